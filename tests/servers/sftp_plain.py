#!/usr/bin/python3
"""An SFTP server on loopback without OpenSSH's extensions (no "statvfs@openssh.com").

  sftp_plain.py --dir DIR --password PW
serves the host's files to any user name that gives the password. Writes DIR/fingerprint (the
host key's "SHA256:..." fingerprint) and then DIR/port once listening.
"""
import argparse
import base64
import hashlib
import os
import socket
import threading

import paramiko


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--password", required=True)
    a = ap.parse_args()
    host_key = paramiko.RSAKey.generate(2048)
    fp = "SHA256:" + base64.b64encode(hashlib.sha256(host_key.asbytes()).digest()).decode().rstrip("=")
    with open(os.path.join(a.dir, "fingerprint"), "w") as f:
        f.write(fp)

    class Server(paramiko.ServerInterface):
        def check_auth_password(self, username, password):
            return paramiko.AUTH_SUCCESSFUL if password == a.password else paramiko.AUTH_FAILED

        def get_allowed_auths(self, username):
            return "password"

        def check_channel_request(self, kind, chanid):
            if kind == "session":
                return paramiko.OPEN_SUCCEEDED
            return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def attrs(fn, path):
        try:
            return paramiko.SFTPAttributes.from_stat(fn(path))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    class Files(paramiko.SFTPServerInterface):
        def stat(self, path):
            return attrs(os.stat, path)

        def lstat(self, path):
            return attrs(os.lstat, path)

        def list_folder(self, path):
            try:
                out = []
                for name in os.listdir(path):
                    st = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(path, name)))
                    st.filename = name
                    out.append(st)
                return out
            except OSError as e:
                return paramiko.SFTPServer.convert_errno(e.errno)

    def serve(conn):
        t = paramiko.Transport(conn)
        t.add_server_key(host_key)
        t.set_subsystem_handler("sftp", paramiko.SFTPServer, Files)
        t.start_server(server=Server())

    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    with open(os.path.join(a.dir, "port.tmp"), "w") as f:
        f.write(str(ls.getsockname()[1]))
    os.rename(os.path.join(a.dir, "port.tmp"), os.path.join(a.dir, "port"))
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
