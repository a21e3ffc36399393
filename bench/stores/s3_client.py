"""The standard S3 client side of bench/stores.sh: uploads the given files
with botocore, or reads 1 MiB ranges of the given keys, with N threads, and
prints the seconds it took."""
import concurrent.futures
import json
import random
import sys
import time

import botocore.session
from botocore.config import Config

cfg = json.loads(sys.argv[1])
session = botocore.session.get_session()
client = session.create_client(
    "s3", endpoint_url=cfg["endpoint"], aws_access_key_id=cfg["access"], aws_secret_access_key=cfg["secret"],
    region_name="us-east-1", config=Config(max_pool_connections=64, s3={"addressing_style": "path"}))


def put(job):
    path, key = job
    with open(path, "rb") as f:
        client.put_object(Bucket=cfg["bucket"], Key=key, Body=f.read(), IfNoneMatch="*")


def ranges(seed):
    rng = random.Random(seed)
    for _ in range(cfg["reads"]):
        key = rng.choice(cfg["keys"])
        off = rng.randrange(0, cfg["size"] - (1 << 20))
        body = client.get_object(Bucket=cfg["bucket"], Key=key, Range="bytes=%d-%d" % (off, off + (1 << 20) - 1))["Body"]
        body.read()


start = time.monotonic()
with concurrent.futures.ThreadPoolExecutor(cfg["threads"]) as ex:
    if cfg["op"] == "put":
        list(ex.map(put, cfg["jobs"]))
    else:
        list(ex.map(ranges, range(cfg["threads"])))
print("%.6f" % (time.monotonic() - start))
