#!/usr/bin/python3
"""Prints an access token of the GCS fake for its credentials document, through the service-account
assertion flow (an RS256-signed assertion exchanged at the document's token_uri).

  gcs_token.py CREDENTIALS_JSON
"""
import base64
import json
import sys
import time
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding


def b64(d):
    return base64.urlsafe_b64encode(d).rstrip(b"=").decode()


def main():
    c = json.load(open(sys.argv[1]))
    now = int(time.time())
    head = b64(b'{"alg":"RS256","typ":"JWT"}')
    claims = b64(json.dumps({"iss": c["client_email"], "aud": c["token_uri"], "iat": now, "exp": now + 3600}).encode())
    key = serialization.load_pem_private_key(c["private_key"].encode(), None)
    sig = b64(key.sign((head + "." + claims).encode(), padding.PKCS1v15(), hashes.SHA256()))
    form = urllib.parse.urlencode({"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer",
                                   "assertion": head + "." + claims + "." + sig}).encode()
    print(json.load(urllib.request.urlopen(c["token_uri"], form))["access_token"])


if __name__ == "__main__":
    main()
