#!/usr/bin/env bash
# Builds the Debian package of the tool with debhelper (debian/) from a CMake
# build tree and prints its path. The tree is build/ or the directory given
# as the argument; one that a build has configured already is taken as it
# is, so a built tree is not compiled again, and a missing one is configured
# as scripts/ build it. Install the package with
#   apt install ./build/zq-configurator_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(realpath -m "${1:-build}")
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON >/dev/null
fi
version=$(dpkg-parsechangelog -S Version)
deb="$dir/zq-configurator_${version}_$(dpkg --print-architecture).deb"
rm -f "$deb"
# debian/rules writes its intermediate files under debian/; they are cleared
# before and after (not with its clean target, whose dh_clean also sweeps
# editors' backup files from the whole work tree); the build tree is left
# alone.
clean() {
  rm -rf debian/.debhelper debian/zq-configurator debian/files debian/debhelper-build-stamp \
    debian/*.substvars debian/*.debhelper.log
}
clean
trap clean EXIT
DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" ZQ_BUILD_DIR="$dir" \
  debian/rules binary >&2

# Every shared library the executable links must come from a declared
# dependency, or the package would install a binary that cannot start.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
owner() {  # the package of a library file; dpkg may know it under /lib or /usr/lib
  local real; real=$(readlink -f "$1")
  for f in "$1" "$real" "${real#/usr}" "/usr${real}"; do
    # sed reads all of dpkg's output: a reader that stops early (head) would
    # end dpkg with SIGPIPE, which pipefail turns into a failure.
    local pkg; pkg=$(dpkg -S "$f" 2>/dev/null | sed -n '1s/:.*//p') || true
    [ -n "$pkg" ] && { echo "$pkg"; return; }
  done
  return 0
}
for lib in $(readelf -d "$dir/zq-configurator" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l && !found { print $NF; found = 1 }')
  pkg=$(owner "$path")
  if [ -z "$pkg" ] || ! grep -qxF "$pkg" <<<"$names"; then
    echo "package.sh: $lib (package '${pkg:-unknown}') is not among the Depends: $depends" >&2
    exit 1
  fi
done
echo "$deb"
