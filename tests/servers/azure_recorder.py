#!/usr/bin/python3
"""An Azure Blob peer over HTTPS on loopback that answers chosen cases and records every request.

What azurite cannot show: a blob stored without a customer-provided key (a keyed property read is
refused with BlobDoesNotUseCustomerSpecifiedEncryption), and server-side copies that stay
"pending" before they end in "success" or "failed". Each request is appended to DIR/requests.jsonl
as {"method", "path", "headers"}.

  azure_recorder.py --dir DIR --cert CERT --key KEY    (writes DIR/port once listening)
"""
import argparse
import json
import os
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
COPIES = {}  # blob -> list of statuses still to report
STATE = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        with LOCK, open(os.path.join(STATE["dir"], "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")

    def answer(self, code, headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def blob(self):
        return self.path.split("?")[0].split("/", 2)[-1]

    def do_HEAD(self):
        self.record()
        blob = self.blob()
        base = {"Content-Type": "text/plain", "Last-Modified": "Tue, 15 Dec 2026 10:00:00 GMT"}
        if blob in COPIES:
            with LOCK:
                status = COPIES[blob].pop(0) if len(COPIES[blob]) > 1 else COPIES[blob][0]
            return self.answer(200, dict(base, **{"x-ms-copy-status": status}))
        if blob == "plain.txt":
            if self.headers.get("x-ms-encryption-key"):
                return self.answer(409, {"x-ms-error-code": "BlobDoesNotUseCustomerSpecifiedEncryption"})
            return self.answer(200, base)
        self.answer(404, {"x-ms-error-code": "BlobNotFound"})

    def do_PUT(self):
        self.record()
        blob = self.blob()
        if self.headers.get("x-ms-copy-source"):
            plan = {"dst-pending": ["pending", "pending", "success"], "dst-failed": ["pending", "failed"],
                    "dst-now": ["success"], "dst-empty": [""]}.get(blob, ["success"])
            with LOCK:
                COPIES[blob] = plan[1:] or plan
            return self.answer(202, {"x-ms-copy-status": plan[0]} if plan[0] else {})
        self.answer(201)

    def do_GET(self):
        self.record()
        self.answer(404, {"x-ms-error-code": "BlobNotFound"})

    do_DELETE = do_GET


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    a = ap.parse_args()
    STATE["dir"] = a.dir
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(os.path.join(a.dir, "port.tmp"), "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(os.path.join(a.dir, "port.tmp"), os.path.join(a.dir, "port"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
