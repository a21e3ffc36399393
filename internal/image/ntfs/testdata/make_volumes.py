#!/usr/bin/env python3
"""Makes the NTFS test volumes: mkntfs on sparse image files, filled through an
ntfs-3g mount, with the oracles the tests compare against (ntfsls, ntfsinfo,
the source bytes, the ACLs ntfs-3g reports). WOF chunks come from wimlib
through the ntfs_wimchunk helper.

    make_volumes.py OUTDIR WIMCHUNK

The volumes are made once per script version: a stamp in OUTDIR names the
script's hash, and a lock keeps parallel test processes from racing.
"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tests/support"))
from ntfs_fixture import build_once, make_volume, run, unmount  # noqa: E402

OUT, WIMCHUNK = sys.argv[1], sys.argv[2]


def text_data(rng, n):
    words = [b"backup", b"volume", b"cluster", b"record", b"stream", b"snapshot", b"\n", b"  ", b"0123456789"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


def binary_data(rng, n):
    # Half predictable structure, half noise: exercises matches and literals.
    out = bytearray()
    while len(out) < n:
        k = rng.randrange(1, 400)
        if rng.random() < 0.5:
            out += bytes(rng.randrange(256) for _ in range(min(k, 64)))
        else:
            out += bytes([0xE8, rng.randrange(256), rng.randrange(256), 0, 0]) * (k // 5 + 1)
    return bytes(out[:n])


class Volume:
    def __init__(self, name, cluster, size_mb, opts):
        self.dir = os.path.join(OUT, name)
        self.img = os.path.join(self.dir, "vol.img")
        self.src = os.path.join(self.dir, "src")
        self.mnt = os.path.join(self.dir, "mnt")
        os.makedirs(self.src)
        make_volume(self.img, self.mnt, size_mb, name, cluster, opts)

    def write(self, rel, data, keep=True):
        path = os.path.join(self.mnt, rel)
        with open(path, "wb") as f:
            f.write(data)
        if keep:
            dst = os.path.join(self.src, rel.replace(":", "@"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(dst, "wb") as f:
                f.write(data)

    def mkdir(self, rel, compressed=False):
        os.makedirs(os.path.join(self.mnt, rel), exist_ok=True)
        if compressed:
            run("setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000810", os.path.join(self.mnt, rel))

    def close(self):
        unmount(self.mnt)
        with open(os.path.join(self.dir, "ntfsls.txt"), "wb") as f:
            run("ntfsls", "-R", "-a", "-s", "-i", self.img, stdout=f, stderr=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "ntfsinfo.txt"), "wb") as f:
            run("ntfsinfo", "-m", self.img, stdout=f, stderr=subprocess.DEVNULL)


def common(v, rng, small_files, compression):
    v.mkdir("plain")
    for n in (0, 1, 700, 4095, 4096, 5000, 65537, 1048576 + 3, 3 * 1048576 + 77):
        v.write("plain/f%d.bin" % n, bytes(rng.randrange(256) for _ in range(min(n, 4096))) * (n // 4096) +
                bytes(rng.randrange(256) for _ in range(n % 4096)))
    # Sparse: holes at the start, in the middle and at the end.
    v.mkdir("sparse")
    path = os.path.join(v.mnt, "sparse/holes.bin")
    content = bytearray(5 * 1048576)
    with open(path, "wb") as f:
        for off in (1048576, 3 * 1048576 + 12345):
            chunk = bytes(rng.randrange(256) for _ in range(70000))
            f.seek(off)
            f.write(chunk)
            content[off:off + len(chunk)] = chunk
        f.truncate(len(content))
    os.makedirs(os.path.join(v.src, "sparse"), exist_ok=True)
    with open(os.path.join(v.src, "sparse/holes.bin"), "wb") as f:
        f.write(content)
    # Named streams.
    v.mkdir("streams")
    v.write("streams/host.txt", b"main content\n")
    v.write("streams/host.txt:small", b"tiny")
    v.write("streams/host.txt:big", text_data(rng, 200000))
    # Many named streams push the record over its size: an attribute list.
    v.write("streams/many.txt", b"many streams\n")
    for i in range(60):
        v.write("streams/many.txt:s%02d" % i, text_data(rng, 100 + i))
    # Fragmented: fill the volume with files, free every other one, and
    # write files that can only go into the holes.
    v.mkdir("frag")
    v.mkdir("fill")
    block = bytes(256 * 1024)
    count = 0
    try:
        while True:
            with open(os.path.join(v.mnt, "fill/x%05d" % count), "wb") as f:
                f.write(block)
            count += 1
    except OSError:
        pass
    for i in range(0, count, 2):
        os.remove(os.path.join(v.mnt, "fill/x%05d" % i))
    if os.path.exists(os.path.join(v.mnt, "fill/x%05d" % count)):
        os.remove(os.path.join(v.mnt, "fill/x%05d" % count))
    run("sync")
    # Written back to front, chunk by chunk: every chunk gets clusters before
    # the previous one's, so the runs step backwards on the volume.
    big = binary_data(rng, 1500000)
    with open(os.path.join(v.mnt, "frag/big.bin"), "wb") as f:
        f.truncate(len(big))
        step = 131072
        for off in reversed(range(0, len(big), step)):
            f.seek(off)
            f.write(big[off:off + step])
            f.flush()
            os.fsync(f.fileno())
    os.makedirs(os.path.join(v.src, "frag"), exist_ok=True)
    with open(os.path.join(v.src, "frag/big.bin"), "wb") as f:
        f.write(big)
    v.write("frag/big2.bin", text_data(rng, 800000))
    # Many small files in nested folders.
    for i in range(small_files):
        d = "small/d%02d" % (i % 37)
        v.mkdir(d)
        v.write("%s/file%05d.txt" % (d, i), b"file %d\n" % i * (i % 9))
    if compression:
        v.mkdir("comp", compressed=True)
        v.write("comp/text.txt", text_data(rng, 300000))
        v.write("comp/bin.bin", binary_data(rng, 200000))
        v.write("comp/random.bin", bytes(rng.randrange(256) for _ in range(70000)))
        v.write("comp/zeros.bin", bytes(200000))
        v.write("comp/small.txt", b"short compressed file\n")
        v.write("comp/mixed.bin", text_data(rng, 65536) + bytes(rng.randrange(256) for _ in range(65536)) + bytes(65536) + text_data(rng, 1000))


def wof_files(v, rng):
    os.makedirs(os.path.join(v.src, "wof"), exist_ok=True)
    v.mkdir("wof")
    lines = []
    for alg, kind, chunk in ((0, "xpress", 4096), (1, "lzx", 32768), (2, "xpress", 8192), (3, "xpress", 16384)):
        for label, data in (("text", text_data(rng, 300001)), ("bin", binary_data(rng, 100000))):
            name = "wof/%s%d_%s" % (kind, chunk, label)
            raw = os.path.join(v.src, name)
            with open(raw, "wb") as f:
                f.write(data)
            comp = raw + ".wofdata"
            run(WIMCHUNK, "wof", kind, str(chunk), "50", raw, comp)
            path = os.path.join(v.mnt, name)
            with open(path, "wb") as f:
                f.truncate(len(data))
            with open(path + ":WofCompressedData", "wb") as f:
                f.write(open(comp, "rb").read())
            reparse = (bytes.fromhex("17000080") + (16).to_bytes(2, "little") + bytes(2) +
                       (1).to_bytes(4, "little") + (2).to_bytes(4, "little") +
                       (1).to_bytes(4, "little") + alg.to_bytes(4, "little"))
            run("setfattr", "-n", "system.ntfs_reparse_data", "-v", "0x" + reparse.hex(), path)
            lines.append("%s %d %d\n" % (name, alg, len(data)))
    with open(os.path.join(v.dir, "wof.txt"), "w") as f:
        f.writelines(lines)


def acls(v):
    v.mkdir("acl")
    lines = []
    for mode in (0o600, 0o640, 0o755, 0o444, 0o700):
        rel = "acl/m%o" % mode
        v.write(rel, b"mode %o\n" % mode)
        os.chmod(os.path.join(v.mnt, rel), mode)
    for mode in (0o600, 0o640, 0o755, 0o444, 0o700):
        rel = "acl/m%o" % mode
        out = subprocess.run(["getfattr", "-e", "hex", "-n", "system.ntfs_acl", os.path.join(v.mnt, rel)],
                             check=True, capture_output=True, text=True).stdout
        value = [l for l in out.splitlines() if l.startswith("system.ntfs_acl=")][0].split("=0x")[1]
        lines.append("%s %s\n" % (rel, value))
    with open(os.path.join(v.dir, "acl.txt"), "w") as f:
        f.writelines(lines)


def build():
    rng = random.Random(8)
    v = Volume("c4096", 4096, 96, "permissions")
    common(v, rng, 1500, True)
    wof_files(v, rng)
    acls(v)
    v.close()
    v = Volume("c512", 512, 64, "permissions")
    common(v, rng, 300, True)
    acls(v)
    v.close()
    v = Volume("c2048", 2048, 64, "")
    common(v, rng, 200, True)
    v.close()
    v = Volume("c65536", 65536, 160, "")
    common(v, rng, 200, False)
    v.close()


build_once(OUT, __file__, build)
