#!/usr/bin/python3
# A stand-in node program for the update executor's tests. The test writes one copy per version,
# with VERSION and PLAN filled in; the service stand-in starts it as the service's program. It
# reports running, then writes health.json into VORN_CONFIG_DIR at the planned moments of a
# scaled clock shared with the test (VORN_TEST_CLOCK = "<start unix seconds>:<factor>"), and ends
# on SIGTERM.
import datetime
import json
import os
import signal
import sys
import time

VERSION = "@VERSION@"
PLAN = @PLAN@  # [[seconds after start on the scaled clock, {health fields}], ...]

t0, k = (float(x) for x in os.environ["VORN_TEST_CLOCK"].split(":"))


def now():
    return t0 + (time.time() - t0) * k


def stamp(t):
    d = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return d.strftime("%Y-%m-%dT%H:%M:%S.") + "%06dZ" % d.microsecond


def replace(path, text):
    with open(path + ".t", "w") as f:
        f.write(text)
    os.rename(path + ".t", path)


signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
start = now()
time.sleep(0.3)  # the service manager records the start first
status = os.environ.get("VORN_SERVICE_STATUS")
if status:
    replace(status, json.dumps({"state": 4, "pid": os.getpid()}) + "\n")
folder = os.environ["VORN_CONFIG_DIR"]
for offset, fields in PLAN:
    while now() < start + offset:
        time.sleep(0.005)
    h = {"version": VERSION, "pid": os.getpid(), "dbOpen": True, "initialized": True, "headsLinked": 0}
    h.update(fields)
    h["updatedOn"] = stamp(now())
    replace(os.path.join(folder, "health.json"), json.dumps(h))
while True:
    time.sleep(1)
