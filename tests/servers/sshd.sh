#!/usr/bin/env bash
# Prepares an OpenSSH server for the tests in a folder of its own:
#   sshd.sh prepare DIR
# makes the host key (DIR/host_ed25519, .pub), the users' keys (DIR/user_ed25519 without and
# DIR/user_pass_ed25519 with the pass phrase in DIR/key_pass, DIR/user_rsa in PEM form), the banner
# the server sends before login (DIR/banner), the test accounts (vornsftp with
# the password in DIR/password and both keys; vorndrop, whose SFTP session ends right after the
# version exchange), a folder DIR/root owned by vornsftp, a free loopback port in DIR/port and the
# server's configuration DIR/sshd_config. The caller starts /usr/sbin/sshd -D -e -f DIR/sshd_config
# as a detached process. Needs root (accounts, /run/sshd).
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ "$cmd" = prepare ] && [ -n "$dir" ] || { echo "usage: sshd.sh prepare DIR" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ -x /usr/sbin/sshd ] || { echo "openssh-server is not installed" >&2; exit 3; }
[ "$(id -u)" -eq 0 ] || { echo "preparing sshd needs root (test accounts)" >&2; exit 3; }

mkdir -p /run/sshd "$dir/authorized_keys" "$dir/root"
chmod 0755 "$dir"
password=vorn-sftp-test-password
printf '%s' "$password" >"$dir/password"
printf '%s' 'vorn key pass phrase' >"$dir/key_pass"
for u in vornsftp vorndrop; do
  id -u "$u" >/dev/null 2>&1 || useradd -M -d / -s /bin/sh "$u" 2>/dev/null || id -u "$u" >/dev/null
  echo "$u:$password" | chpasswd
done
chown vornsftp "$dir/root"

ssh-keygen -q -t ed25519 -N '' -f "$dir/host_ed25519" -C vorn-test-host
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_ed25519" -C vorn-test-user
ssh-keygen -q -t ed25519 -N "$(cat "$dir/key_pass")" -f "$dir/user_pass_ed25519" -C vorn-test-user-pass
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f "$dir/user_rsa" -C vorn-test-user-rsa
cat "$dir/user_ed25519.pub" "$dir/user_pass_ed25519.pub" "$dir/user_rsa.pub" >"$dir/authorized_keys/vornsftp"
printf '%s\n' '  Vorn test server: authorised use only.  ' >"$dir/banner"
chmod 0644 "$dir"/authorized_keys/* "$dir"/*.pub
cp "$here/sftp_drop.py" "$dir/sftp_drop.py"
chmod 0755 "$dir/sftp_drop.py"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '%s' "$port" >"$dir/port"
cat >"$dir/sshd_config" <<CFG
Port $port
ListenAddress 127.0.0.1
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys/%u
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
PermitEmptyPasswords no
AllowUsers vornsftp vorndrop
StrictModes no
UsePAM no
MaxStartups 100:30:200
MaxSessions 100
Banner $dir/banner
Subsystem sftp internal-sftp
Match User vorndrop
  ForceCommand /usr/bin/python3 $dir/sftp_drop.py
CFG
/usr/sbin/sshd -t -f "$dir/sshd_config"
