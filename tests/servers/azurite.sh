#!/usr/bin/env bash
# Starts or stops the azurite blob service on a free loopback port, over HTTPS with a leaf
# certificate issued by a certificate authority made for this run (as a private CA would): only
# the authority, <dir>/ca.pem, is to be trusted.
#   azurite.sh start <dir>   writes <dir>/port, <dir>/pid, <dir>/ca.pem; data lives in <dir>/data
#   azurite.sh stop <dir>
# The account is azurite's development account; its host is devstoreaccount1.blob.localhost.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:?start or stop}
dir=${2:?folder}
case "$cmd" in
start)
  mkdir -p "$dir/data"
  [ -d "$here/node_modules/azurite" ] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vorn test authority" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=devstoreaccount1.blob.localhost" \
    -keyout "$dir/key.pem" -out "$dir/leaf.csr" >/dev/null 2>&1
  cat >"$dir/leaf.ext" <<'EXT'
subjectAltName=DNS:devstoreaccount1.blob.localhost,DNS:*.blob.localhost,DNS:localhost,IP:127.0.0.1
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
  openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -extfile "$dir/leaf.ext" -out "$dir/leaf.pem" >/dev/null 2>&1
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  node "$here/node_modules/azurite/dist/src/blob/main.js" --blobHost 127.0.0.1 --blobPort "$port" \
    --location "$dir/data" --cert "$dir/leaf.pem" --key "$dir/key.pem" --silent --disableTelemetry \
    >"$dir/azurite.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 1 200); do
    if (echo >/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then echo "$port" >"$dir/port"; exit 0; fi
    sleep 0.1
  done
  echo "azurite did not start" >&2
  cat "$dir/azurite.log" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  ;;
esac
