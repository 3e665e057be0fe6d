#!/bin/sh
# A stand-in of the node program for installer tests: "version", "svc install" and "svc remove"
# through the service manager stand-in (vorn-sc on PATH), and "serve" as a service that reports
# running and ends on the stop control, and "check-config", the configuration check, which passes
# unless FAKE_VORND_CONFIG=broken. FAKE_VORND_VERSION changes the printed version and
# FAKE_VORND_HANG makes "version" hang; "serve" writes a set-up code as the node does.
self=$(readlink -f "$0")
case "$1" in
  version)
    [ -n "$FAKE_VORND_HANG" ] && sleep 30
    echo "${FAKE_VORND_VERSION:-3.1.2}"
    ;;
  svc)
    case "$2" in
      install)
        vorn-sc query vornd >/dev/null 2>&1 && exit 0
        vorn-sc create vornd 2 "$self" serve || exit 1
        ;;
      remove)
        if [ "$(vorn-sc query vornd 2>/dev/null)" = "4" ]; then
          vorn-sc stop vornd >/dev/null || exit 1
          while [ "$(vorn-sc query vornd)" != "1" ]; do sleep 0.1; done
        fi
        vorn-sc query vornd >/dev/null 2>&1 || exit 0
        vorn-sc delete vornd || exit 1
        ;;
      *) echo "unknown svc command $2"; exit 1 ;;
    esac
    ;;
  check-config)
    if [ "$FAKE_VORND_CONFIG" = broken ]; then
      echo "configuration check failed: the vornd database in /var/lib/quorvelle/vorn/db cannot be opened: Corruption: CURRENT file corrupted"
      exit 1
    fi
    echo "the node is running and holds the configuration in /var/lib/quorvelle/vorn: it opened it, so it was not opened again"
    ;;
  serve)
    trap 'vorn-sc report 3; exit 0' TERM
    # As the node without an administrator: its one-time set-up code, owner-only, written whole
    # (FAKE_VORND_SETUP_CODE gives it; "none" writes none, as a node that has an administrator).
    # Only ever inside a stand-in root.
    data="${VORN_STANDIN_ROOT:+$VORN_STANDIN_ROOT/var/lib/quorvelle/vorn}"
    if [ -n "$data" ] && [ "$FAKE_VORND_SETUP_CODE" != none ] && [ ! -s "$data/setup-code" ]; then
      mkdir -p "$data"
      (umask 077 && printf '%s\n' "${FAKE_VORND_SETUP_CODE:-KQ7M-3XPD-W9TB}" > "$data/setup-code.tmp") &&
        mv "$data/setup-code.tmp" "$data/setup-code"
    fi
    vorn-sc report 4
    while :; do sleep 1 & wait $!; done
    ;;
  *)
    echo "unknown command $1"
    exit 1
    ;;
esac
