#!/usr/bin/env bash
# A RabbitMQ broker for the tests, everything in one folder and on loopback only:
#   rabbitmq.sh prepare DIR   free ports (DIR/port, DIR/tls_port), a certificate for localhost and
#                             127.0.0.1 (DIR/cert.pem, DIR/key.pem), the configuration and the
#                             enabled plugins (the AMQP 1.0 listener shares the AMQP ports), the
#                             account and virtual hosts
#   rabbitmq.sh run DIR       runs the broker in the foreground (the caller detaches it)
#   rabbitmq.sh wait DIR      waits until it serves
#   rabbitmq.sh stop DIR      stops the broker and its port mapper
# Accounts: vorn with the password in DIR/password (all rights in "/" and "vornvh"); AMQP 1.0 clients that
# log in as ANONYMOUS act as vorn. The Erlang port mapper and the node's distribution port listen on
# 127.0.0.1 on ports of this run, so several brokers can run side by side. The broker proposes a
# heartbeat of 1 s, so a client that does not keep its heartbeat going is dropped within seconds.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: rabbitmq.sh prepare|run|wait|stop DIR" >&2; exit 2; }
bin=/usr/lib/rabbitmq/bin
[ -x "$bin/rabbitmq-server" ] || { echo "rabbitmq-server is not installed" >&2; exit 3; }

freeport() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

broker_env() {
  export HOME="$dir"
  export RABBITMQ_NODENAME="vorn$(cat "$dir/port")@localhost"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$(cat "$dir/port")"
  export RABBITMQ_DIST_PORT="$(cat "$dir/dist_port")"
  export ERL_EPMD_ADDRESS=127.0.0.1
  export ERL_EPMD_PORT="$(cat "$dir/epmd_port")"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_MNESIA_BASE="$dir/mnesia"
  export RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_LOGS="$dir/log/broker.log"
  export RABBITMQ_PID_FILE="$dir/broker.pid"
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

case "$cmd" in
prepare)
  mkdir -p "$dir/mnesia" "$dir/log"
  freeport >"$dir/port"
  freeport >"$dir/tls_port"
  freeport >"$dir/dist_port"
  freeport >"$dir/epmd_port"
  printf '%s' vorn-amqp-test-password >"$dir/password"
  head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/.erlang.cookie"
  chmod 0400 "$dir/.erlang.cookie"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  chmod 0644 "$dir/key.pem"
  echo '[rabbitmq_amqp1_0].' >"$dir/enabled_plugins"
  # The account and the virtual hosts, loaded at boot (the password as the broker stores it:
  # base64 of a 4-byte salt followed by SHA-256 of salt and password).
  hash=$(/usr/bin/python3 -c 'import base64,hashlib,os,sys; s=os.urandom(4); print(base64.b64encode(s+hashlib.sha256(s+sys.argv[1].encode()).digest()).decode())' "$(cat "$dir/password")")
  cat >"$dir/definitions.json" <<DEFS
{"users": [{"name": "vorn", "password_hash": "$hash", "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ["administrator"]}],
 "vhosts": [{"name": "/"}, {"name": "vornvh"}],
 "permissions": [{"user": "vorn", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"},
                 {"user": "vorn", "vhost": "vornvh", "configure": ".*", "write": ".*", "read": ".*"}]}
DEFS
  cat >"$dir/rabbitmq.conf" <<CFG
listeners.tcp.1 = 127.0.0.1:$(cat "$dir/port")
listeners.ssl.1 = 127.0.0.1:$(cat "$dir/tls_port")
ssl_options.certfile = $dir/cert.pem
ssl_options.keyfile = $dir/key.pem
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
definitions.import_backend = local_filesystem
definitions.local.path = $dir/definitions.json
heartbeat = 1
amqp1_0.default_user = vorn
amqp1_0.default_vhost = /
management_agent.disable_metrics_collector = true
log.console = false
log.file.level = warning
CFG
  ;;
run)
  broker_env
  exec "$bin/rabbitmq-server"
  ;;
wait)
  broker_env
  "$bin/rabbitmqctl" -q wait "$dir/broker.pid" --timeout 120 >/dev/null
  ;;
stop)
  [ -f "$dir/port" ] || exit 0
  broker_env
  "$bin/rabbitmqctl" -q stop >/dev/null 2>&1 || { [ -f "$dir/broker.pid" ] && kill "$(cat "$dir/broker.pid")" 2>/dev/null; } || true
  epmd -port "$ERL_EPMD_PORT" -kill >/dev/null 2>&1 || true
  ;;
*)
  echo "usage: rabbitmq.sh prepare|run|wait|stop DIR" >&2
  exit 2
  ;;
esac
