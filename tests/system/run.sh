#!/bin/sh
# The system tier: packages the tool from a built tree and runs the system
# test on that package. Usage: run.sh BUILD_DIR
set -e
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "[system] skipped: booting a container needs root"
  exit 77
fi
rm -rf "$build/system-package"
(cd "$build" && cpack -G DEB -B "$build/system-package" >/dev/null)
deb=$(ls "$build"/system-package/zq-configurator_*.deb)
shift
exec /usr/bin/python3 "$here/system_test.py" "$deb" "$@"
