#!/usr/bin/python3
"""Stand-in for one of the bundle's programs (zq-core, zq-adapter,
zq-dashboard) inside the system test's container: records how it was
started (program, arguments, working directory) and keeps running until it
is told to stop."""

import json
import os
import signal
import sys

LOG = "/run/zq-standins/starts.log"

record = {
    "program": os.path.basename(sys.argv[0]),
    "argv": sys.argv[1:],
    "cwd": os.getcwd(),
    "pid": os.getpid(),
    "uid": os.getuid(),
}
os.makedirs(os.path.dirname(LOG), exist_ok=True)
with open(LOG, "a") as log:
    log.write(json.dumps(record) + "\n")

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    signal.pause()
