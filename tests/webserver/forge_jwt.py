#!/usr/bin/python3
"""Makes admin tokens with PyJWT for the web server's tests, printed on standard output.

forge_jwt.py MODE KEY_HEX SUB AUD [TOKEN]
  hs512, hs256  a token signed with the key (seq 1, valid for 10 minutes)
  none          the same claims, unsigned (alg "none")
  tamper        TOKEN with its audience changed and the old signature kept
"""
import base64
import json
import sys
import time

import jwt

mode, key_hex, sub, aud = sys.argv[1:5]
now = int(time.time())
claims = {"seq": 1, "iss": "quorvelle_vornd", "sub": sub, "aud": [aud], "exp": now + 600, "nbf": now, "iat": now, "jti": "x"}
if mode in ("hs512", "hs256"):
    print(jwt.encode(claims, bytes.fromhex(key_hex), algorithm=mode.upper()))
elif mode == "none":
    print(jwt.encode(claims, None, algorithm="none"))
elif mode == "tamper":
    head, body, sig = sys.argv[5].split(".")
    payload = json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))
    payload["aud"] = [aud]
    body = base64.urlsafe_b64encode(json.dumps(payload, separators=(",", ":")).encode()).rstrip(b"=").decode()
    print(".".join([head, body, sig]))
else:
    sys.exit("unknown mode " + mode)
