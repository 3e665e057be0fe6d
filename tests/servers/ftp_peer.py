#!/usr/bin/python3
"""A plain FTP server for the tests (pyftpdlib) on a free loopback port.

  ftp_peer.py --dir DIR --user U --password P [--mode plain|abort|norein]

Serves DIR/root to the one user, writes the port to DIR/port once it listens. Mode "abort" ends
every transfer of a file whose name begins with "abort" with the reply 426 after the data (both
ways); mode "norein" does not know the REIN command. MLSD is offered, as pyftpdlib does.
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


class AbortingDTP(DTPHandler):
    def close(self):
        if not self._closed and self.file_obj is not None and self._resp and self._resp[0].startswith("226"):
            if os.path.basename(self.file_obj.name).startswith("abort"):
                self.transfer_finished = False
                self._resp = ("426 Connection closed; transfer aborted.", logging.warning)
        super().close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--mode", default="plain")
    a = ap.parse_args()
    root = os.path.join(a.dir, "root")
    os.makedirs(root, exist_ok=True)
    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, root, perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = auth
    Handler.passive_ports = None
    Handler.permit_foreign_addresses = False
    if a.mode == "abort":
        Handler.dtp_handler = AbortingDTP
    if a.mode == "norein":
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "REIN"}
    logging.basicConfig(filename=os.path.join(a.dir, "ftp.log"), level=logging.INFO)
    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(a.dir, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
