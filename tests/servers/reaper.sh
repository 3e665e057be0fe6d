#!/usr/bin/env bash
# reaper.sh TOKEN PID — ends what test program PID started, once that program has ended, however it
# ended (exit, crash, SIGKILL, a time-out of the test runner).
#
# The program starts this script with its standard input on a pipe whose write end only the
# program holds, and marks every process it starts with VORN_TEST_OWNER=TOKEN in its environment
# (inherited by whatever those start, even a process that leaves the program's tree for a session
# of its own, such as the service host a node starts). The pipe closes when the program ends; every
# process still carrying the mark then gets SIGTERM, and SIGKILL after 3 s, in rounds until none is
# left (a supervisor may start its service again once). The program's scratch folders
# (<prefix>-PID-XXXXXX under /dev/shm and the temporary folder) go last.
set -u
token=${1:?usage: reaper.sh TOKEN PID}
owner=${2:?usage: reaper.sh TOKEN PID}
mark="VORN_TEST_OWNER=$token"

# The wait: nothing is ever written, so the read ends at the end of the pipe.
while IFS= read -r _; do :; done

# marked: the pids whose environment carries the mark (this script's own environment does not).
marked() {
  local f pid
  for f in $(grep -lzxF -- "$mark" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$pid" != "$$" ] && echo "$pid"
  done
}

for _ in 1 2 3 4 5; do
  pids=$(marked)
  [ -z "$pids" ] && break
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null
  for _ in $(seq 30); do
    [ -z "$(marked)" ] && break
    sleep 0.1
  done
  left=$(marked)
  # shellcheck disable=SC2086
  [ -n "$left" ] && kill -KILL $left 2>/dev/null
done

for base in /dev/shm "${TMPDIR:-/tmp}"; do
  for d in "$base"/*-"$owner"-??????; do
    [ -d "$d" ] && [ -O "$d" ] && rm -rf -- "$d"
  done
done
exit 0
