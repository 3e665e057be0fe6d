#!/usr/bin/env bash
# A Firebird server for the tests, everything in one folder and on loopback only:
#   firebird.sh prepare DIR   a free port (DIR/port), a server root DIR/root (configuration, the
#                             security database with the account vorn, password in DIR/password),
#                             the lock and temporary folders, and DIR/data for the databases
#                             (DIR/data/probe.fdb, made here, is what "wait" logs in to)
#   firebird.sh run DIR       runs the server in the foreground (the caller detaches it)
#   firebird.sh wait DIR      waits until it accepts a login (up to 150 s)
# The server reads only DIR/root (FIREBIRD), so it never touches a system instance of the package,
# and several servers can run side by side. The account vorn is an administrator: it may create
# databases (the "firebirdsql_createdb" driver) anywhere the server can write.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: firebird.sh prepare|run|wait DIR" >&2; exit 2; }
lib=/usr/lib/x86_64-linux-gnu/firebird/3.0
[ -x /usr/sbin/firebird ] && [ -d "$lib/plugins" ] || { echo "firebird3.0-server is not installed" >&2; exit 3; }

server_env() {
  export FIREBIRD="$dir/root"
  export FIREBIRD_LOCK="$dir/lock"
  export FIREBIRD_TMP="$dir/tmp"
  export FIREBIRD_MSG="$lib"
}

case "$cmd" in
prepare)
  mkdir -p "$dir/root" "$dir/lock" "$dir/tmp" "$dir/data"
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' >"$dir/port"
  printf '%s' vorn-pass >"$dir/password"
  for f in plugins intl UDF firebird.msg; do ln -sfn "$lib/$f" "$dir/root/$f"; done
  cp /etc/firebird/3.0/plugins.conf "$dir/root/plugins.conf"
  cat >"$dir/root/firebird.conf" <<CFG
RemoteServicePort = $(cat "$dir/port")
RemoteBindAddress = 127.0.0.1
ServerMode = Super
SecurityDatabase = $dir/root/security3.fdb
AuthServer = Srp
UserManager = Srp
WireCrypt = Enabled
UdfAccess = None
IpcName = vorn_fb_$(cat "$dir/port")
CFG
  cat >"$dir/root/databases.conf" <<CFG
security.db = $dir/root/security3.fdb
{
	RemoteAccess = false
}
CFG
  server_env
  # The security database and the account, made by the embedded engine before the server runs.
  /usr/bin/isql-fb -q -user SYSDBA >"$dir/prepare-isql.log" 2>&1 <<SQL
CREATE DATABASE '$dir/root/security3.fdb';
CREATE USER vorn PASSWORD '$(cat "$dir/password")' GRANT ADMIN ROLE USING PLUGIN Srp;
CREATE USER SYSDBA PASSWORD '$(cat "$dir/password")' USING PLUGIN Srp;
COMMIT;
GRANT CREATE DATABASE TO USER vorn;
COMMIT;
CREATE DATABASE '$dir/data/probe.fdb';
SQL
  ;;
run)
  server_env
  exec /usr/sbin/firebird
  ;;
wait)
  server_env
  for _ in $(seq 1500); do
    if echo 'SELECT 1 FROM RDB$DATABASE;' | /usr/bin/isql-fb -q -user vorn -password "$(cat "$dir/password")" \
      "127.0.0.1/$(cat "$dir/port"):$dir/data/probe.fdb" >/dev/null 2>&1; then exit 0; fi
    sleep 0.1
  done
  echo "the Firebird server did not answer" >&2
  exit 1
  ;;
*)
  echo "usage: firebird.sh prepare|run|wait DIR" >&2
  exit 2
  ;;
esac
