#!/usr/bin/python3
"""Reference implementation of the encrypted folder's stored file form, for cross-tests.

A stored file is the 36-byte header (0x15 0x17 0x2A, version 0x10, 32-byte nonce) and a DARE
stream under the file key HKDF-SHA-256(pass phrase, salt=nonce, info=empty). This script is
written from the published DARE layout on its own, sharing no code with the C++ implementation.

  dare_ref.py encrypt --pass P [--suite aes|chacha] [--version 1|2] [--package N] IN OUT
  dare_ref.py decrypt --pass P IN OUT

decrypt exits with status 2 and a message on stderr when the file is not a valid stored file.
"""
import argparse
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

MAGIC = b"\x15\x17\x2a"
PAYLOAD = 65536
SUITES = {"aes": 0, "chacha": 1}


class Invalid(Exception):
    pass


def file_key(passphrase: bytes, nonce: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=nonce, info=None).derive(passphrase)


def aead(suite: int, key: bytes):
    if suite == 0:
        return AESGCM(key)
    if suite == 1:
        return ChaCha20Poly1305(key)
    raise Invalid("unsupported cipher suite %d" % suite)


def seal_v2(key: bytes, suite: int, plain: bytes) -> bytes:
    cipher = aead(suite, key)
    rand = bytearray(os.urandom(12))
    chunks = [plain[i:i + PAYLOAD] for i in range(0, len(plain), PAYLOAD)]
    out = bytearray()
    for seq, chunk in enumerate(chunks):
        final = seq == len(chunks) - 1
        r = bytearray(rand)
        r[0] = (r[0] | 0x80) if final else (r[0] & 0x7F)
        header = bytes([0x20, suite]) + struct.pack("<H", len(chunk) - 1) + bytes(r)
        nonce = bytearray(r)
        struct.pack_into("<I", nonce, 8, struct.unpack_from("<I", nonce, 8)[0] ^ seq)
        out += header + cipher.encrypt(bytes(nonce), chunk, header[:4])
    return bytes(out)


def seal_v1(key: bytes, suite: int, plain: bytes, package: int) -> bytes:
    cipher = aead(suite, key)
    rand = os.urandom(8)
    out = bytearray()
    for seq, i in enumerate(range(0, len(plain), package)):
        chunk = plain[i:i + package]
        header = bytes([0x10, suite]) + struct.pack("<H", len(chunk) - 1) + struct.pack("<I", seq) + rand
        out += header + cipher.encrypt(header[4:16], chunk, header[:4])
    return bytes(out)


def open_stream(key: bytes, body: bytes) -> bytes:
    out = bytearray()
    pos, seq = 0, 0
    version = suite = ref = None
    final_seen = False
    while pos < len(body):
        if final_seen:
            raise Invalid("data after the final package")
        if len(body) - pos < 16:
            raise Invalid("truncated package header")
        header = body[pos:pos + 16]
        v, s = header[0], header[1]
        n = struct.unpack_from("<H", header, 2)[0] + 1
        if version is None:
            version, suite = v, s
            if v not in (0x10, 0x20):
                raise Invalid("unsupported version %#x" % v)
            cipher = aead(s, key)
            ref = bytearray(header[4:16])
            ref[0] &= 0x7F
        if v != version or s != suite:
            raise Invalid("version or suite changed within the stream")
        if len(body) - pos < 16 + n + 16:
            raise Invalid("truncated package")
        sealed = body[pos + 16:pos + 16 + n + 16]
        if version == 0x10:
            if struct.unpack_from("<I", header, 4)[0] != seq:
                raise Invalid("package out of order")
            nonce = header[4:16]
        else:
            final = bool(header[4] & 0x80)
            want = bytearray(ref)
            if final:
                want[0] |= 0x80
            if bytes(want) != header[4:16]:
                raise Invalid("nonce changed within the stream")
            if not final and n != PAYLOAD:
                raise Invalid("short package that is not final")
            nonce = bytearray(header[4:16])
            struct.pack_into("<I", nonce, 8, struct.unpack_from("<I", nonce, 8)[0] ^ seq)
            nonce = bytes(nonce)
            final_seen = final
        try:
            out += cipher.decrypt(nonce, sealed, header[:4])
        except InvalidTag:
            raise Invalid("authentication failed")
        pos += 16 + n + 16
        seq += 1
    if version == 0x20 and not final_seen:
        raise Invalid("stream ends without its final package")
    return bytes(out)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["encrypt", "decrypt"])
    ap.add_argument("--pass", dest="passphrase", required=True)
    ap.add_argument("--suite", choices=sorted(SUITES), default="aes")
    ap.add_argument("--version", type=int, choices=[1, 2], default=2)
    ap.add_argument("--package", type=int, default=PAYLOAD, help="payload size of 1.0 packages")
    ap.add_argument("input")
    ap.add_argument("output")
    a = ap.parse_args()
    passphrase = a.passphrase.encode("utf-8")
    with open(a.input, "rb") as f:
        data = f.read()
    if a.mode == "encrypt":
        nonce = os.urandom(32)
        key = file_key(passphrase, nonce)
        if a.version == 2:
            body = seal_v2(key, SUITES[a.suite], data)
        else:
            body = seal_v1(key, SUITES[a.suite], data, a.package)
        result = MAGIC + b"\x10" + nonce + body
    else:
        try:
            if len(data) < 36 or data[:3] != MAGIC or data[3] != 0x10:
                raise Invalid("not a stored file")
            result = open_stream(file_key(passphrase, data[4:36]), data[36:])
        except Invalid as e:
            print("dare_ref: %s" % e, file=sys.stderr)
            return 2
    with open(a.output, "wb") as f:
        f.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
