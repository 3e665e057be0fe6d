#!/usr/bin/python3
"""Signs a request with botocore's S3 SigV4 signer, to cross-check the node's own signer.

Reads one JSON object from standard input: method, url, headers (the signed ones, without
Authorization and x-amz-date), access, secret, region, amzdate ("20261215T235900Z"); prints the
Authorization header botocore computes.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

r = json.load(sys.stdin)
when = datetime.datetime.strptime(r["amzdate"], "%Y%m%dT%H%M%SZ")
req = AWSRequest(method=r["method"], url=r["url"], headers=r["headers"])
signer = S3SigV4Auth(Credentials(r["access"], r["secret"]), "s3", r["region"])
# The payload hash is the one the request states (UNSIGNED-PAYLOAD for streamed bodies).
stated = {k.lower(): v for k, v in r["headers"].items()}.get("x-amz-content-sha256")
if stated:
    signer.payload = lambda request: stated
with mock.patch("botocore.auth.datetime") as dt:
    dt.datetime.utcnow.return_value = when
    dt.datetime.now.return_value = when
    signer.add_auth(req)
print(req.headers["Authorization"])
