#!/usr/bin/python3
"""An S3 peer over HTTP on loopback that checks every request's signature and answers chosen cases.

What s3rver cannot show: it computes no SigV4 signature and ignores customer-provided keys. Each
request is re-signed with botocore's S3 signer (secret SECRET, region us-east-1, the request's own
x-amz-date and payload hash) and appended to DIR/requests.jsonl as {"method", "path", "headers",
"sigOK"}. Objects live in memory (content type kept); keys whose last element starts with one of
the chosen names below get that answer instead (a GET asking for the checksum of a "badsum" key
gets a wrong one):

  err403...   403 without body          nosuch...  404 NoSuchKey
  toolong...  400 KeyTooLongError (PUT) err500...  500 InternalError
  nodel...    403 AccessDenied (DELETE only)

Multipart uploads are kept until completed or aborted; the open ones are listed, one
{"key", "uploadId", "parts"} object a line, in DIR/uploads.jsonl after every change.

  s3_recorder.py --dir DIR --secret SECRET    (writes DIR/port once listening)
"""
import argparse
import datetime
import itertools
import json
import os
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LOCK = threading.Lock()
OBJECTS = {}  # key -> (bytes, content type, stated CRC-32 or None)
UPLOADS = {}  # upload id -> (key, {part number: bytes})
UPLOAD_IDS = itertools.count(1)
STATE = {}

CHOSEN = {
    "err403": (403, None, None),
    "nosuch": (404, "NoSuchKey", "The specified key does not exist."),
    "toolong": (400, "KeyTooLongError", "Your key is too long"),
    "err500": (500, "InternalError", "We encountered an internal error."),
}


def signature_ok(method, url, headers):
    given = headers.get("authorization", "")
    if "Credential=" not in given:
        return False
    access = given.split("Credential=")[1].split("/")[0]
    signed = given.split("SignedHeaders=")[1].split(",")[0].split(";")
    when = datetime.datetime.strptime(headers["x-amz-date"], "%Y%m%dT%H%M%SZ")
    req = AWSRequest(method=method, url=url, headers={k: headers[k] for k in signed if k in headers and k != "host"})
    req.headers["Host"] = headers["host"]
    signer = S3SigV4Auth(Credentials(access, STATE["secret"]), "s3", "us-east-1")
    stated = headers.get("x-amz-content-sha256")
    signer.payload = lambda request: stated
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = when
        dt.datetime.now.return_value = when
        signer.add_auth(req)
    return req.headers["Authorization"] == given


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, code, name, message):
        if name is None:
            return self.answer(code)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message>"
                "<RequestId>R1</RequestId></Error>" % (name, message)).encode()
        self.answer(code, body, {"Content-Type": "application/xml"})

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        url = "http://" + headers.get("host", "") + self.path
        ok = signature_ok(self.command, url, headers)
        with LOCK, open(os.path.join(STATE["dir"], "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "headers": headers, "sigOK": ok}) + "\n")
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)
        # Path style: /bucket/key
        parts = urllib.parse.unquote(parsed.path).split("/", 2)
        key = parts[2] if len(parts) > 2 else ""
        last = key.rstrip("/").split("/")[-1]
        for name, (code, err, msg) in CHOSEN.items():
            # A key that is too long is refused when it is written; the others always.
            if last.startswith(name) and (name != "toolong" or self.command == "PUT"):
                return self.error(code, err, msg)
        if last.startswith("nodel") and self.command == "DELETE":
            return self.error(403, "AccessDenied", "Access Denied")
        if not ok:
            return self.error(403, "SignatureDoesNotMatch", "The request signature we calculated does not match")
        upload = query.get("uploadId", [None])[0]
        if self.command == "POST" and "uploads" in query:
            with LOCK:
                upload = "upload-%d" % next(UPLOAD_IDS)
                UPLOADS[upload] = (key, {})
                self.save_uploads()
            xml = "<InitiateMultipartUploadResult><Key>%s</Key><UploadId>%s</UploadId></InitiateMultipartUploadResult>"
            return self.answer(200, (xml % (key, upload)).encode(), {"Content-Type": "application/xml"})
        if upload is not None:
            return self.multipart(upload, key, query, body)
        if self.command == "GET" and not key:
            prefix = query.get("prefix", [""])[0]
            with LOCK:
                keys = sorted(k for k in OBJECTS if k.startswith(prefix))
            xml = "<ListBucketResult><IsTruncated>false</IsTruncated>" + "".join(
                "<Contents><Key>%s</Key><Size>%d</Size></Contents>" % (k, len(OBJECTS[k][0])) for k in keys)
            return self.answer(200, (xml + "</ListBucketResult>").encode(), {"Content-Type": "application/xml"})
        if self.command in ("GET", "HEAD"):
            with LOCK:
                obj = OBJECTS.get(key)
            if obj is None:
                return self.error(404, "NoSuchKey" if self.command == "GET" else None, "The specified key does not exist.")
            data, ctype, crc = obj
            rng = headers.get("range", "")
            code = 200
            if rng.startswith("bytes="):
                a, _, b = rng[6:].partition("-")
                data = data[int(a):int(b) + 1] if b else data[int(a):]
                code = 206
            h = {"Content-Type": ctype, "Last-Modified": "Tue, 15 Dec 2026 10:00:00 GMT", "ETag": "\"e\""}
            if crc and headers.get("x-amz-checksum-mode") == "ENABLED":
                h["x-amz-checksum-crc32"] = "AAAAAA==" if last.startswith("badsum") else crc
            if self.command == "HEAD":
                self.send_response(200)
                for k, v in h.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                return None
            return self.answer(code, data, h)
        if self.command == "PUT":
            src = headers.get("x-amz-copy-source")
            if src:
                skey = urllib.parse.unquote(src).split("/", 1)[1]
                with LOCK:
                    obj = OBJECTS.get(skey)
                    if obj is None:
                        return self.error(404, "NoSuchKey", "The specified key does not exist.")
                    OBJECTS[key] = obj
                return self.answer(200, b"<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>")
            with LOCK:
                OBJECTS[key] = (body, headers.get("content-type", "binary/octet-stream"),
                                headers.get("x-amz-checksum-crc32"))
            return self.answer(200, b"", {"ETag": "\"e\""})
        if self.command == "DELETE":
            with LOCK:
                OBJECTS.pop(key, None)
            return self.answer(204)
        return self.error(405, "MethodNotAllowed", "not served")

    def multipart(self, upload, key, query, body):
        with LOCK:
            up = UPLOADS.get(upload)
            if up is None or up[0] != key:
                return self.error(404, "NoSuchUpload", "The specified upload does not exist.")
            if self.command == "PUT":
                up[1][int(query.get("partNumber", ["0"])[0])] = body
                self.save_uploads()
                return self.answer(200, b"", {"ETag": "\"p%d\"" % len(up[1])})
            if self.command == "POST":
                OBJECTS[key] = (b"".join(up[1][n] for n in sorted(up[1])), "binary/octet-stream", None)
            elif self.command != "DELETE":
                return self.error(405, "MethodNotAllowed", "not served")
            del UPLOADS[upload]
            self.save_uploads()
        if self.command == "DELETE":
            return self.answer(204)
        xml = b"<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>"
        return self.answer(200, xml, {"Content-Type": "application/xml"})

    @staticmethod
    def save_uploads():
        # Called with LOCK held.
        with open(os.path.join(STATE["dir"], "uploads.jsonl"), "w") as f:
            for upload, (key, parts) in sorted(UPLOADS.items()):
                f.write(json.dumps({"key": key, "uploadId": upload, "parts": len(parts)}) + "\n")

    do_GET = do_HEAD = do_PUT = do_DELETE = do_POST = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--secret", required=True)
    a = ap.parse_args()
    STATE["dir"] = a.dir
    STATE["secret"] = a.secret
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(os.path.join(a.dir, "port.tmp"), "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(os.path.join(a.dir, "port.tmp"), os.path.join(a.dir, "port"))
    srv.serve_forever()


if __name__ == "__main__":
    main()
