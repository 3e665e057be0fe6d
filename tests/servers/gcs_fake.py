#!/usr/bin/python3
"""A small Google Cloud Storage peer on loopback for the tests and the benchmark.

Serves the JSON API calls the node makes: object listings (prefix, delimiter, page tokens), object
attributes, media reads with a byte range, resumable uploads, deletes and rewrites (answered in two
steps, so a client must follow the rewrite token), plus an OAuth token endpoint that checks the
RS256 signature of the assertion against the key of the credentials document it writes. Objects
written with a customer-supplied key are refused without that key. Deleting an object whose name
holds "nodel" is refused with 403, so a client's handling of a delete that fails can be shown.

  gcs_fake.py --dir DIR --bucket NAME [--bucket NAME2]
writes DIR/credentials.json and, once listening, DIR/port.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

LOCK = threading.Lock()
OBJECTS = {}  # (bucket, name) -> dict(path, size, contentType, metadata, updated, keyHash)
SESSIONS = {}  # id -> dict(bucket, name, meta, keyHash, path, received)
TOKENS = set()
STATE = {}


def b64url_decode(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", ctype="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(code)
        if body or code not in (204, 304):
            self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def error(self, code, reason, message):
        self.reply(code, {"error": {"code": code, "message": message, "errors": [{"reason": reason, "message": message}]}})

    def body(self):
        if getattr(self, "_body", None) is None:
            n = int(self.headers.get("Content-Length") or 0)
            self._body = self.rfile.read(n) if n else b""
        return self._body

    def key_hash(self, prefix="x-goog-encryption-"):
        key = self.headers.get(prefix + "key")
        if not key:
            return None
        raw = base64.b64decode(key)
        digest = base64.b64encode(hashlib.sha256(raw).digest()).decode()
        if len(raw) != 32 or self.headers.get(prefix + "key-sha256") != digest:
            return "bad"
        return digest

    def authorised(self):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer ") and auth[7:] in TOKENS:
            return True
        self.error(401, "authError", "Invalid Credentials")
        return False

    def parts(self):
        u = urllib.parse.urlsplit(self.path)
        return [urllib.parse.unquote(p) for p in u.path.split("/")], urllib.parse.parse_qs(u.query)

    def bucket_ok(self, bucket):
        if bucket in STATE["buckets"]:
            return True
        self.error(404, "notFound", "The specified bucket does not exist.")
        return False

    def obj_json(self, bucket, name, o):
        d = {"kind": "storage#object", "bucket": bucket, "name": name, "size": str(o["size"]),
             "updated": rfc3339(o["updated"]), "contentType": o["contentType"] or "application/octet-stream"}
        if o["metadata"]:
            d["metadata"] = o["metadata"]
        return d

    # ---- token endpoint and reads ----------------------------------------------------------------
    def do_POST(self):
        self._body = None
        self.body()
        p, q = self.parts()
        if p[1:] == ["token"]:
            return self.token()
        if not self.authorised():
            return
        if p[1:4] == ["upload", "storage", "v1"] and p[4] == "b" and p[6] == "o":
            return self.start_upload(p[5], q)
        if len(p) == 12 and p[1:4] == ["storage", "v1", "b"] and p[7] == "rewriteTo":
            return self.rewrite(p[4], p[6], p[9], p[11], q)
        self.error(404, "notFound", "no such call")

    def token(self):
        form = urllib.parse.parse_qs(self.body().decode())
        try:
            assertion = form["assertion"][0]
            head, claims, sig = assertion.split(".")
            STATE["public"].verify(b64url_decode(sig), (head + "." + claims).encode(), padding.PKCS1v15(), hashes.SHA256())
            c = json.loads(b64url_decode(claims))
            if c["iss"] != STATE["email"] or c["aud"] != STATE["token_uri"]:
                raise ValueError("wrong issuer or audience")
        except Exception as e:  # noqa: BLE001 - any fault of the assertion is a refusal
            return self.reply(400, {"error": "invalid_grant", "error_description": str(e)})
        tok = secrets.token_hex(16)
        TOKENS.add(tok)
        self.reply(200, {"access_token": tok, "expires_in": 3600, "token_type": "Bearer"})

    def do_GET(self):
        self._body = None
        self.body()
        if not self.authorised():
            return
        p, q = self.parts()
        if len(p) == 6 and p[1:4] == ["storage", "v1", "b"] and p[5] == "o":
            return self.list(p[4], q)
        if len(p) == 7 and p[1:4] == ["storage", "v1", "b"] and p[5] == "o":
            return self.get(p[4], p[6], q)
        self.error(404, "notFound", "no such call")

    def list(self, bucket, q):
        if not self.bucket_ok(bucket):
            return
        prefix = q.get("prefix", [""])[0]
        delim = q.get("delimiter", [""])[0]
        page = int(q.get("maxResults", ["1000"])[0])
        after = q.get("pageToken", [""])[0]
        with LOCK:
            names = sorted(n for (b, n) in OBJECTS if b == bucket and n.startswith(prefix))
        entries = []  # (sort key, kind, value)
        seen = set()
        for n in names:
            rest = n[len(prefix):]
            if delim and delim in rest:
                pre = prefix + rest[: rest.index(delim) + len(delim)]
                if pre not in seen:
                    seen.add(pre)
                    entries.append((pre, "prefix"))
            else:
                entries.append((n, "item"))
        entries = [e for e in entries if e[0] > after]
        out = {"kind": "storage#objects"}
        chosen = entries[:page]
        if len(entries) > page:
            out["nextPageToken"] = chosen[-1][0]
        items, prefixes = [], []
        with LOCK:
            for name, kind in chosen:
                if kind == "prefix":
                    prefixes.append(name)
                elif (bucket, name) in OBJECTS:
                    items.append(self.obj_json(bucket, name, OBJECTS[(bucket, name)]))
        if items:
            out["items"] = items
        if prefixes:
            out["prefixes"] = prefixes
        self.reply(200, out)

    def get(self, bucket, name, q):
        if not self.bucket_ok(bucket):
            return
        with LOCK:
            o = OBJECTS.get((bucket, name))
        if o is None:
            return self.error(404, "notFound", "No such object: %s/%s" % (bucket, name))
        if q.get("alt", [""])[0] != "media":
            return self.reply(200, self.obj_json(bucket, name, o))
        kh = self.key_hash()
        if o["keyHash"] != kh:
            if o["keyHash"] is None:
                return self.error(400, "customerEncryptionKeyIsIncorrect", "The object is not encrypted with a customer key.")
            return self.error(400, "customerEncryptionKeyIsIncorrect", "The provided encryption key is incorrect.")
        start = 0
        rng = self.headers.get("Range")
        if rng:
            start = int(rng.split("=")[1].split("-")[0])
            if start >= o["size"] and o["size"] > 0:
                return self.error(416, "requestedRangeNotSatisfiable", "Request range not satisfiable")
        length = o["size"] - start
        self.send_response(206 if rng else 200)
        self.send_header("Content-Type", o["contentType"] or "application/octet-stream")
        self.send_header("Content-Length", str(length))
        if rng:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, o["size"] - 1, o["size"]))
        self.end_headers()
        with open(o["path"], "rb") as f:
            f.seek(start)
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)

    # ---- writes ----------------------------------------------------------------------------------
    def start_upload(self, bucket, q):
        meta = json.loads(self.body() or b"{}")
        if not self.bucket_ok(bucket):
            return
        kh = self.key_hash()
        if kh == "bad":
            return self.error(400, "invalid", "Missing or invalid encryption key headers")
        sid = secrets.token_hex(8)
        path = os.path.join(STATE["dir"], "up-" + sid)
        open(path, "wb").close()
        SESSIONS[sid] = {"bucket": bucket, "name": q.get("name", [meta.get("name", "")])[0], "meta": meta,
                         "keyHash": kh, "path": path, "received": 0}
        self.reply(200, b"", headers={"Location": "http://%s/upload/session/%s" % (self.headers["Host"], sid)})

    def do_PUT(self):
        self._body = None
        self.body()
        p, _ = self.parts()
        if p[1:3] != ["upload", "session"] or p[3] not in SESSIONS:
            return self.error(404, "notFound", "no such upload")
        s = SESSIONS[p[3]]
        data = self.body()
        rng = self.headers.get("Content-Range", "")
        spec = rng.split(" ", 1)[1]
        where, total = spec.split("/")
        if where != "*":
            first = int(where.split("-")[0])
            if first != s["received"]:
                return self.error(400, "invalid", "chunk does not continue the upload")
        with open(s["path"], "ab") as f:
            f.write(data)
        s["received"] += len(data)
        if total == "*" or int(total) != s["received"]:
            return self.reply(308, b"", headers={"Range": "bytes=0-%d" % (s["received"] - 1)})
        final = os.path.join(STATE["dir"], "obj-" + secrets.token_hex(8))
        os.rename(s["path"], final)
        o = {"path": final, "size": s["received"], "contentType": s["meta"].get("contentType", ""),
             "metadata": s["meta"].get("metadata") or {}, "updated": time.time(), "keyHash": s["keyHash"]}
        with LOCK:
            old = OBJECTS.get((s["bucket"], s["name"]))
            OBJECTS[(s["bucket"], s["name"])] = o
        if old:
            os.unlink(old["path"])
        del SESSIONS[p[3]]
        self.reply(200, self.obj_json(s["bucket"], s["name"], o))

    def do_DELETE(self):
        self._body = None
        self.body()
        p, _ = self.parts()
        if p[1:3] == ["upload", "session"]:
            s = SESSIONS.pop(p[3], None)
            if s:
                os.unlink(s["path"])
            return self.reply(499 if s else 404, b"")
        if not self.authorised():
            return
        if len(p) == 7 and p[1:4] == ["storage", "v1", "b"] and p[5] == "o":
            if not self.bucket_ok(p[4]):
                return
            if "nodel" in p[6]:
                return self.error(403, "forbidden", "deleting %s is not allowed" % p[6])
            with LOCK:
                o = OBJECTS.pop((p[4], p[6]), None)
            if o is None:
                return self.error(404, "notFound", "No such object: %s/%s" % (p[4], p[6]))
            os.unlink(o["path"])
            return self.reply(204)
        self.error(404, "notFound", "no such call")

    def rewrite(self, bucket, src, dbucket, dst, q):
        self.body()
        if not self.bucket_ok(bucket) or not self.bucket_ok(dbucket):
            return
        with LOCK:
            o = OBJECTS.get((bucket, src))
        if o is None:
            return self.error(404, "notFound", "No such object: %s/%s" % (bucket, src))
        if o["keyHash"] != self.key_hash("x-goog-copy-source-encryption-"):
            return self.error(400, "customerEncryptionKeyIsIncorrect", "The source key is missing or incorrect.")
        if not q.get("rewriteToken"):
            # A large copy is answered in steps: the first answer only hands out a token.
            return self.reply(200, {"kind": "storage#rewriteResponse", "done": False, "rewriteToken": "step-1",
                                    "totalBytesRewritten": "0", "objectSize": str(o["size"])})
        final = os.path.join(STATE["dir"], "obj-" + secrets.token_hex(8))
        with open(o["path"], "rb") as a, open(final, "wb") as b:
            while True:
                chunk = a.read(1 << 20)
                if not chunk:
                    break
                b.write(chunk)
        n = dict(o, path=final, updated=time.time(), keyHash=self.key_hash())
        with LOCK:
            old = OBJECTS.get((dbucket, dst))
            OBJECTS[(dbucket, dst)] = n
        if old:
            os.unlink(old["path"])
        self.reply(200, {"kind": "storage#rewriteResponse", "done": True, "resource": self.obj_json(dbucket, dst, n)})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--bucket", action="append", default=[])
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    port = srv.server_address[1]
    STATE.update(dir=a.dir, buckets=set(a.bucket), public=key.public_key(), email="vorn-test@fake.iam",
                 base="http://127.0.0.1:%d" % port, token_uri="http://127.0.0.1:%d/token" % port)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    creds = {"type": "service_account", "project_id": "vorn-test", "private_key_id": "1", "private_key": pem,
             "client_email": STATE["email"], "token_uri": STATE["token_uri"]}
    with open(os.path.join(a.dir, "credentials.json"), "w") as f:
        json.dump(creds, f)
    with open(os.path.join(a.dir, "port.tmp"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(a.dir, "port.tmp"), os.path.join(a.dir, "port"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
