#!/usr/bin/env python3
"""A loopback HTTP(S) peer for the script HTTP client and the chat/SMS senders.

Paths: /echo (method, path, headers and body back as JSON), /status/<code>, /cookies (two
Set-Cookie headers), /slow?head=<s>&body=<s> (waits before the head, then before the body),
/big?n=<bytes>, /gzip (a gzip-coded body when the client asks for it), /redirect/<n> (302 down to
/echo). Any other path records the request in requests.jsonl and answers with the status and body
that the file reply.json names for it ({"<path>": [status, body, content-type]}), else 200 "ok".
Writes its port to <dir>/port.
"""
import argparse, gzip, json, os, ssl, sys, threading, time, urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--dir", required=True)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, code, data=b"", ctype="text/plain", extra=()):
        self.send_response(code)
        for k, v in extra:
            self.send_header(k, v)
        if code not in (204, 304):
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD" and code not in (204, 304):
            self.wfile.write(data)

    def any(self):
        u = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(u.query))
        data = self.body()
        p = u.path
        if p == "/echo":
            out = {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()},
                   "body": data.decode("utf-8", "replace")}
            return self.send(200, json.dumps(out).encode(), "application/json")
        if p.startswith("/status/"):
            code = int(p.split("/")[2])
            return self.send(code, ("status %d" % code).encode())
        if p == "/cookies":
            return self.send(200, b"c", extra=[("Set-Cookie", "a=1; Path=/; HttpOnly"), ("Set-Cookie", "b=2; Max-Age=60; Secure")])
        if p == "/slow":
            time.sleep(float(q.get("head", 0)))
            self.send_response(200)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.flush()
            time.sleep(float(q.get("body", 0)))
            self.wfile.write(b"late")
            return
        if p == "/big":
            n = int(q.get("n", 1 << 20))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            chunk = b"x" * 65536
            while n > 0:
                self.wfile.write(chunk[: min(n, len(chunk))])
                n -= len(chunk)
            return
        if p == "/gzip":
            text = b"squeezed " * 100
            if "gzip" in (self.headers.get("Accept-Encoding") or ""):
                return self.send(200, gzip.compress(text), extra=[("Content-Encoding", "gzip")])
            return self.send(200, text)
        if p.startswith("/redirect/"):
            n = int(p.split("/")[2])
            return self.send(302, b"", extra=[("Location", "/redirect/%d" % (n - 1) if n > 1 else "/echo")])
        rec = {"method": self.command, "path": self.path, "headers": {k: v for k, v in self.headers.items()},
               "body": data.decode("utf-8", "replace")}
        with lock:
            with open(os.path.join(args.dir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(rec) + "\n")
        reply = {}
        try:
            with open(os.path.join(args.dir, "reply.json")) as f:
                reply = json.load(f)
        except OSError:
            pass
        code, text, ctype = reply.get(p, [200, "ok", "text/plain"])
        return self.send(code, text.encode(), ctype)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = any

    def handle_one_request(self):
        # Any method name the client sends is served by the same handler.
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.any()
            self.wfile.flush()
        except (ConnectionError, TimeoutError):
            self.close_connection = True


srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
srv.daemon_threads = True
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(os.path.join(args.dir, "port.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
srv.serve_forever()
