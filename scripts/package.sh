#!/usr/bin/env bash
# Builds the Debian package of the tool into build/ (or the build directory
# given as the argument) and prints its path. Install it with
#   apt install ./build/zq-configurator_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_WERROR=ON >/dev/null
cmake --build "$dir" --target zq-configurator -j"$(nproc)" >&2
(cd "$dir" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
deb="$dir/zq-configurator_${version}_$(dpkg --print-architecture).deb"

# Every shared library the executable links must come from a declared
# dependency, or the package would install a binary that cannot start.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
owner() {  # the package of a library file; dpkg may know it under /lib or /usr/lib
  local real; real=$(readlink -f "$1")
  for f in "$1" "$real" "${real#/usr}" "/usr${real}"; do
    dpkg -S "$f" 2>/dev/null | head -n1 | cut -d: -f1 && return
  done
  return 0
}
for lib in $(readelf -d "$dir/zq-configurator" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  path=$(ldconfig -p | awk -v l="$lib" '$1 == l { print $NF; exit }')
  pkg=$(owner "$path")
  if [ -z "$pkg" ] || ! grep -qxF "$pkg" <<<"$names"; then
    echo "package.sh: $lib (package '${pkg:-unknown}') is not among the Depends: $depends" >&2
    exit 1
  fi
done
echo "$deb"
