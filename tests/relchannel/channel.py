#!/usr/bin/python3
"""A release channel for the tests: a signing key, signed files, packages and an HTTPS server.

  channel.py serve --dir DIR --root ROOT
      makes DIR/release.key (Ed25519, PEM), DIR/release.pub (its public key in standard base64),
      a test CA (DIR/ca.pem) and a certificate for 127.0.0.1 and localhost signed by it, then serves
      ROOT over HTTPS on a free loopback port and writes DIR/port once listening.
  channel.py sign --key KEY --in FILE --out SIG
      writes the raw 64-byte Ed25519 signature of FILE's exact bytes.
  channel.py package --key KEY --out PKG --spec SPEC
      writes a gzip tar archive from SPEC (JSON): {"entries": [{"name": N, and one of "text": T,
      "file": PATH, "sign": NAME (the signature of an earlier entry's bytes), "hex": H}]}, in order.
"""
import argparse
import base64
import datetime
import gzip
import http.server
import io
import json
import os
import ssl
import sys
import tarfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID
import ipaddress


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def make_signing_key(d):
    key = ed25519.Ed25519PrivateKey.generate()
    with open(os.path.join(d, "release.key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    with open(os.path.join(d, "release.pub"), "w") as f:
        f.write(base64.b64encode(pub).decode() + "\n")


def make_tls(d):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vorn release test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(d, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(d, "server.pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def serve(a):
    make_signing_key(a.dir)
    make_tls(a.dir)
    root = a.root

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def __init__(self, *args, **kw):
            super().__init__(*args, directory=root, **kw)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(a.dir, "server.pem"))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = os.path.join(a.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, os.path.join(a.dir, "port"))
    srv.serve_forever()


def sign(a):
    with open(a.input, "rb") as f:
        data = f.read()
    with open(a.out, "wb") as f:
        f.write(load_key(a.key).sign(data))


def package(a):
    with open(a.spec) as f:
        spec = json.load(f)
    key = load_key(a.key) if a.key else None
    done = {}
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for e in spec["entries"]:
            if "text" in e:
                data = e["text"].encode()
            elif "file" in e:
                with open(e["file"], "rb") as f:
                    data = f.read()
            elif "sign" in e:
                data = key.sign(done[e["sign"]])
            else:
                data = bytes.fromhex(e.get("hex", ""))
            done[e["name"]] = data
            info = tarfile.TarInfo(e["name"])
            info.size = len(data)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(data))
    with gzip.open(a.out, "wb", compresslevel=1) as f:
        f.write(buf.getvalue())


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--dir", required=True)
    s.add_argument("--root", required=True)
    g = sub.add_parser("sign")
    g.add_argument("--key", required=True)
    g.add_argument("--in", dest="input", required=True)
    g.add_argument("--out", required=True)
    p = sub.add_parser("package")
    p.add_argument("--key")
    p.add_argument("--out", required=True)
    p.add_argument("--spec", required=True)
    a = ap.parse_args()
    {"serve": serve, "sign": sign, "package": package}[a.cmd](a)


if __name__ == "__main__":
    main()
