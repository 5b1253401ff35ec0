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
# The package as operators get it (debhelper), made from the built tree
# without compiling it again.
deb=$(bash "$here/../../scripts/package.sh" "$build")
shift
exec /usr/bin/python3 "$here/system_test.py" "$deb" "$@"
