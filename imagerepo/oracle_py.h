// The independent opener used by the tests: written from the format alone,
// in Python with python3-cryptography, zlib and the zstd tool.
#pragma once

namespace quorvane::imagerepo::testutil {

// Holds a Python script that derives the repository's keys and opens its sealed objects. Its
// arguments start with the master key in hex, the key version and a mode: keys prints four derived
// keys and the public key as JSON, block opens one sealed block, and manifest opens one manifest
// object. Each mode starts from the same HKDF keys, which have the version in their info. A
// block's own key also takes in its ID, so a block under another ID fails to decrypt. In block
// mode the plain bytes are written and the codec printed only after the asserts on padding, length
// and ID have passed.
inline constexpr const char* kPythonOpener = R"PY(
import sys, hmac, hashlib, zlib, subprocess, json
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SALT = b"moltrask-vepre/4"
def hk(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=info).derive(ikm)

master = bytes.fromhex(sys.argv[1]); ver = int(sys.argv[2]); mode = sys.argv[3]
V = ver.to_bytes(4, "big")
k = {n: hk(master, V + n.encode()) for n in ["id-data", "id-meta", "data", "meta", "sign"]}

def unzstd(p):
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=p, capture_output=True, check=True).stdout

if mode == "keys":
    pub = Ed25519PrivateKey.from_private_bytes(k["sign"]).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    print(json.dumps({n: k[n].hex() for n in ["id-data", "id-meta", "data", "meta"]} | {"pub": pub.hex()}))
elif mode == "block":
    sealed = open(sys.argv[4], "rb").read(); idb = bytes.fromhex(sys.argv[5]); out = sys.argv[6]
    kind, codec = sealed[0], sealed[1]
    assert kind in (1, 2) and int.from_bytes(sealed[2:6], "big") == ver
    key = hk(k["meta" if kind == 2 else "data"], b"block" + idb)
    body = AESGCM(key).decrypt(sealed[6:18], sealed[18:], b"QVB1" + sealed[:6] + idb)
    assert len(body) % 4096 == 0
    plen = int.from_bytes(body[0:4], "big"); slen = int.from_bytes(body[4:8], "big")
    payload = body[8:8 + slen]
    assert len(body) == (8 + slen + 4095) // 4096 * 4096
    assert body[8 + slen:] == bytes(len(body) - 8 - slen)
    plain = {0: lambda p: p, 1: lambda p: zlib.decompress(p, -15), 2: unzstd}[codec](payload)
    assert len(plain) == plen
    assert hmac.new(k["id-meta" if kind == 2 else "id-data"], plain, hashlib.sha256).digest() == idb
    open(out, "wb").write(plain)
    print(codec)
elif mode == "manifest":
    obj = open(sys.argv[4], "rb").read(); point = sys.argv[5]; device = sys.argv[6]
    assert obj[:4] == b"QVM1" and hashlib.sha256(obj[:-32]).digest() == obj[-32:]
    kv = obj[4:8]
    assert int.from_bytes(kv, "big") == ver
    key = hk(k["meta"], b"file:manifest")
    aad = b"QVM1" + kv + point.encode() + b"\0" + device.encode()
    plain = AESGCM(key).decrypt(obj[8:20], obj[20:-32], aad)
    m = json.loads(plain)
    assert m["point"] == point and m["device"] == device and m["keyVersion"] == ver
    sys.stdout.write(plain.decode())
)PY";

}  // namespace quorvane::imagerepo::testutil
