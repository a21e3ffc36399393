"""Signs requests with botocore: one JSON request per input line, one
Authorization value per output line. The time of every signature is fixed
by the request's "time" (seconds since 1970)."""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(r):
    fixed = datetime.datetime.fromtimestamp(r["time"], datetime.timezone.utc).replace(tzinfo=None)

    class FixedDatetime(datetime.datetime):
        @classmethod
        def utcnow(cls):
            return fixed

        @classmethod
        def now(cls, tz=None):
            return fixed if tz is None else fixed.replace(tzinfo=tz)

    req = AWSRequest(method=r["method"], url=r["url"], data=r["body"].encode())
    for k, v in r["headers"]:
        req.headers[k] = v
    creds = Credentials(r["access"], r["secret"])
    auth = botocore.auth.S3SigV4Auth(creds, "s3", r["region"])
    patches = [mock.patch.object(botocore.auth.datetime, "datetime", FixedDatetime)]
    if hasattr(botocore.auth, "get_current_datetime"):
        patches.append(mock.patch.object(botocore.auth, "get_current_datetime", lambda *a, **k: fixed))
    for p in patches:
        p.start()
    try:
        auth.add_auth(req)
    finally:
        for p in patches:
            p.stop()
    return req.headers["Authorization"]


for line in sys.stdin:
    if line.strip():
        print(sign(json.loads(line)), flush=True)
