#!/bin/sh
# Runs the black-box tests in a private network namespace, so test servers
# (the daemon on its fixed port, the certificate authority, dashboards) stay
# off the host's network. With pytest-xdist installed the tests are spread
# over ZQ_E2E_JOBS workers (default: two per processor, as the cases mostly
# wait), each in a network namespace of its own.
set -e
here=$(dirname "$0")
jobs=${ZQ_E2E_JOBS:-$(($(nproc) * 2))}
parallel=""
if [ "$jobs" -gt 1 ] && /usr/bin/python3 -c 'import xdist' 2>/dev/null; then
  parallel="-n $jobs --dist load"
fi
exec unshare --net -- /bin/sh -c "ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -o junit_family=xunit2 $parallel '$here/e2e' \"\$@\"" sh "$@"
