#!/usr/bin/env bash
# Prepares vsftpd for the tests in a folder of its own:
#   vsftpd.sh prepare DIR plain|explicit|implicit
# makes the account vornftp (password in DIR/password, home "/"; the configuration's local_root
# locks it into the folder DIR/root), for TLS a self-signed certificate for 127.0.0.1 (DIR/cert.pem,
# DIR/key.pem), a free loopback port in DIR/port and the configuration DIR/vsftpd.conf (passive
# ports on 127.0.0.1; with TLS the login and the data connections must be protected, and data
# connections must resume the control connection's TLS session, vsftpd's default). The caller
# starts /usr/sbin/vsftpd DIR/vsftpd.conf as a detached process. Needs root (the account).
set -euo pipefail
cmd=${1:-}
dir=${2:-}
mode=${3:-plain}
[ "$cmd" = prepare ] && [ -n "$dir" ] || { echo "usage: vsftpd.sh prepare DIR plain|explicit|implicit" >&2; exit 2; }
[ -x /usr/sbin/vsftpd ] || { echo "vsftpd is not installed" >&2; exit 3; }
[ "$(id -u)" -eq 0 ] || { echo "preparing vsftpd needs root (test account)" >&2; exit 3; }

mkdir -p "$dir/root" "$dir/empty"
chmod 0755 "$dir" "$dir/empty"
password=vorn-ftp-test-password
printf '%s' "$password" >"$dir/password"
# The account's home is "/": vsftpd changes into the home at login before local_root picks the
# served folder, so a home that names the removed folder of an earlier run would fail every later
# login ("500 OOPS: cannot change directory"). Tests prepare their servers at the same time: the
# account is made, mended and given its password under one lock (chpasswd refuses to run while
# another holds the password files).
exec 8>/run/lock/vorn-vsftpd-account.lock
flock 8
id -u vornftp >/dev/null 2>&1 || useradd -M -d / -s /bin/sh vornftp
[ "$(getent passwd vornftp | cut -d: -f6)" = / ] || usermod -d / vornftp
echo "vornftp:$password" | chpasswd
flock -u 8
exec 8>&-
chown vornftp "$dir/root"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '%s' "$port" >"$dir/port"
cat >"$dir/vsftpd.conf" <<CFG
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$dir/root
chroot_local_user=YES
allow_writeable_chroot=YES
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=40000
pasv_max_port=60000
seccomp_sandbox=NO
secure_chroot_dir=$dir/empty
pam_service_name=vsftpd
userlist_enable=NO
vsftpd_log_file=$dir/vsftpd.log
log_ftp_protocol=YES
CFG
if [ "$mode" != plain ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  cat >>"$dir/vsftpd.conf" <<CFG
ssl_enable=YES
allow_anon_ssl=NO
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_tlsv1=YES
ssl_sslv2=NO
ssl_sslv3=NO
require_ssl_reuse=YES
rsa_cert_file=$dir/cert.pem
rsa_private_key_file=$dir/key.pem
CFG
  [ "$mode" = implicit ] && echo "implicit_ssl=YES" >>"$dir/vsftpd.conf"
fi
exit 0
