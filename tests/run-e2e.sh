#!/bin/sh
# Runs the black-box tests in a private network namespace, so test servers
# (the daemon on its fixed port, the certificate authority, dashboards) stay
# off the host's network.
set -e
here=$(dirname "$0")
exec unshare --net -- /bin/sh -c "ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider -o junit_family=xunit2 '$here/e2e' \"\$@\"" sh "$@"
