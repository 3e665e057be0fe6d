#!/usr/bin/python3
"""An independent reader and writer of the node's sealed archives, for the tests.

Written from the byte layout alone with Debian's Python: the standard library for the preamble,
JSON and gzip, hashlib for the entropy key, argon2-cffi for Argon2id and PyNaCl for
XChaCha20-Poly1305.

  archive_peer.py open ARCHIVE (--passphrase P | --entropy FILE)
      prints {"headerText": <stored header bytes>, "header": {...}, "payload": {...}}
  archive_peer.py seal OUT --kind K --payload FILE (--passphrase P | --entropy FILE)
                  [--note N] [--source-os OS] [--expires-at RFC3339] [--raw]
      writes an archive; --raw seals the payload file's bytes as the gzip input as they are
"""
import argparse
import base64
import datetime
import gzip
import hashlib
import json
import os
import struct
import sys

import argon2.low_level
import nacl.bindings as sodium

MAGIC = b"VORNARCH"


def derive(header, passphrase, entropy):
    salt = base64.b64decode(header["salt"])
    if header["kdf"] == "entropy":
        return hashlib.sha256(salt + entropy).digest()
    if header["kdf"] == "argon2id":
        return argon2.low_level.hash_secret_raw(
            passphrase.encode("utf-8"), salt, time_cost=header["kdfTime"], memory_cost=header["kdfMemoryKiB"],
            parallelism=header["kdfThreads"], hash_len=32, type=argon2.low_level.Type.ID, version=19)
    raise SystemExit("unknown kdf " + header["kdf"])


def read_entropy(path):
    if not path:
        return b""
    with open(path, "rb") as f:
        return f.read()


def cmd_open(a):
    with open(a.archive, "rb") as f:
        data = f.read()
    if data[:8] != MAGIC:
        raise SystemExit("bad magic")
    version, hlen = struct.unpack(">HI", data[8:14])
    if version > 1:
        raise SystemExit("newer version")
    header_bytes = data[14:14 + hlen]
    header = json.loads(header_bytes)
    key = derive(header, a.passphrase or "", read_entropy(a.entropy))
    nonce = base64.b64decode(header["nonce"])
    plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(data[14 + hlen:], header_bytes, nonce, key)
    payload = json.loads(gzip.decompress(plain))
    json.dump({"headerText": header_bytes.decode("utf-8"), "header": header, "payload": payload}, sys.stdout)


def cmd_seal(a):
    with open(a.payload, "rb") as f:
        body = f.read()
    if not a.raw:
        body = gzip.compress(body)
    argon = a.passphrase is not None
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    header = {
        "format": 1,
        "kind": a.kind,
        "schemaVersion": 1,
        "createdAt": now,
        "product": "vornd",
        "productVersion": "9.9.9",
        "sourceHostname": "peer-host",
        "sourceOs": a.source_os,
    }
    if a.note:
        header["note"] = a.note
    if not a.raw:
        comps = json.loads(body and gzip.decompress(body)).get("components")
        if comps:
            header["components"] = comps
    header["expiresAt"] = a.expires_at or "0001-01-01T00:00:00Z"
    header["kdf"] = "argon2id" if argon else "entropy"
    if argon:
        header.update({"kdfTime": 3, "kdfMemoryKiB": 65536, "kdfThreads": 4})
    header["salt"] = base64.b64encode(os.urandom(16)).decode()
    nonce = os.urandom(24)
    header["nonce"] = base64.b64encode(nonce).decode()
    header_bytes = json.dumps(header, separators=(",", ":")).encode("utf-8")
    key = derive(header, a.passphrase or "", read_entropy(a.entropy))
    sealed = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(body, header_bytes, nonce, key)
    with open(a.out, "wb") as f:
        f.write(MAGIC + struct.pack(">HI", 1, len(header_bytes)) + header_bytes + sealed)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    o = sub.add_parser("open")
    o.add_argument("archive")
    o.add_argument("--passphrase")
    o.add_argument("--entropy")
    s = sub.add_parser("seal")
    s.add_argument("out")
    s.add_argument("--kind", required=True)
    s.add_argument("--payload", required=True)
    s.add_argument("--passphrase")
    s.add_argument("--entropy")
    s.add_argument("--note", default="")
    s.add_argument("--source-os", default="windows")
    s.add_argument("--expires-at", default="")
    s.add_argument("--raw", action="store_true")
    a = p.parse_args()
    {"open": cmd_open, "seal": cmd_seal}[a.cmd](a)


if __name__ == "__main__":
    main()
