#!/usr/bin/python3
"""Cross-check peer of the secret cipher and Ed25519 tests, built on the cryptography package.

  open KEY TEXT_B64      -> prints the opened plain text (hex)
  seal KEY PLAIN_HEX     -> prints a sealed text (base64 of nonce, ciphertext and tag)
  sign MESSAGE_HEX       -> prints "<public key base64> <signature hex>"
"""
import base64
import hashlib
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization


def main():
    cmd = sys.argv[1]
    if cmd == "open":
        key = hashlib.sha256(sys.argv[2].encode()).digest()
        raw = base64.b64decode(sys.argv[3], validate=True)
        print(AESGCM(key).decrypt(raw[:12], raw[12:], None).hex())
    elif cmd == "seal":
        key = hashlib.sha256(sys.argv[2].encode()).digest()
        nonce = os.urandom(12)
        print(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(sys.argv[3]), None)).decode())
    elif cmd == "sign":
        priv = Ed25519PrivateKey.generate()
        pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        sig = priv.sign(bytes.fromhex(sys.argv[2]))
        print(base64.b64encode(pub).decode(), sig.hex())


if __name__ == "__main__":
    main()
