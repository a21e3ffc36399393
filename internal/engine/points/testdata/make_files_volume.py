#!/usr/bin/env python3
"""Makes the small NTFS volume of the browse and file-restore tests: folders
to sort and to cut off at 2000 entries, links, a junction and cloud-file
placeholders, with the source bytes beside it.

    make_files_volume.py OUTDIR

OUTDIR gets vol.img and src/ (the bytes of the files as written). The work
is done once per script version, under a lock, as tests run in parallel.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../tests/support"))
from ntfs_fixture import build_once, make_volume, run, unmount  # noqa: E402

OUT = sys.argv[1]


def reparse(path, tag, data):
    value = tag.to_bytes(4, "little") + len(data).to_bytes(2, "little") + bytes(2) + data
    run("setfattr", "-n", "system.ntfs_reparse_data", "-v", "0x" + value.hex(), path)


def build():
    img = os.path.join(OUT, "vol.img")
    mnt = os.path.join(OUT, "mnt")
    src = os.path.join(OUT, "src")
    os.makedirs(src)
    make_volume(img, mnt, 32, "files")
    try:
        def write(rel, data):
            for root in (mnt, src):
                p = os.path.join(root, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as f:
                    f.write(data)

        for d in ("sort/b", "sort/A"):
            os.makedirs(os.path.join(mnt, d))
        write("sort/a.txt", b"a\n")
        write("sort/B.txt", b"bb\n")
        for n in range(2001):
            write("many/f%04d" % n, b"")
        for n in range(2000):
            write("exact/f%04d" % n, b"")
        write("Users/Mirel/a.txt", b"the document of yesterday\n" * 100)
        write("Users/Mirel/.profile", b"profile\n")
        write("Users/Mirel/notes", b"no extension\n")
        write("links/plain.txt", b"plain\n")
        # A symbolic link as Windows makes it: a reparse point of its own tag.
        write("links/ln", b"")
        sub = "plain.txt".encode("utf-16-le")
        sl = ((0).to_bytes(2, "little") + len(sub).to_bytes(2, "little") + len(sub).to_bytes(2, "little") +
              len(sub).to_bytes(2, "little") + (1).to_bytes(4, "little") + sub + sub)
        reparse(os.path.join(mnt, "links/ln"), 0xA000000C, sl)
        os.makedirs(os.path.join(mnt, "links/junc"))
        target = "\\??\\C:\\Windows".encode("utf-16-le")
        printed = "C:\\Windows".encode("utf-16-le")
        buf = target + b"\0\0" + printed + b"\0\0"
        mp = ((0).to_bytes(2, "little") + len(target).to_bytes(2, "little") +
              (len(target) + 2).to_bytes(2, "little") + len(printed).to_bytes(2, "little") + buf)
        reparse(os.path.join(mnt, "links/junc"), 0xA0000003, mp)
        for name, offline in (("cloud_off.txt", True), ("cloud_on.txt", False)):
            write("links/" + name, b"cloud data of " + name.encode() + b"\n")
            path = os.path.join(mnt, "links", name)
            reparse(path, 0x9000101A, bytes(8))
            if offline:
                run("setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00001020", path)
        # A file whose name the destination cannot take.
        write("odd/ok.txt", b"ok\n")
    finally:
        unmount(mnt)


build_once(OUT, __file__, build)
