"""What the NTFS fixture scripts share: running tools, making and mounting a
fresh volume, and building a fixture folder once per script version.

Tests run in parallel and each asks for the fixture, so the folder is built
under a lock, and a stamp naming the hash of the calling script and of this
module says whether what is there is current.
"""
import fcntl
import hashlib
import os
import shutil
import subprocess


def run(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def make_volume(img, mnt, size_mb, label, cluster=None, opts=""):
    """A sparse image file of size_mb with a new NTFS volume, mounted on mnt
    through ntfs-3g with Windows-style stream names."""
    os.makedirs(mnt)
    with open(img, "wb") as f:
        f.truncate(size_mb << 20)
    cmd = ["mkntfs", "-q", "-F", "-f"]
    if cluster:
        cmd += ["-c", str(cluster)]
    run(*cmd, "-L", label, img, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("ntfs-3g", "-o", ",".join(o for o in ("streams_interface=windows", opts) if o), img, mnt)


def unmount(mnt):
    run("fusermount", "-u", mnt)
    os.rmdir(mnt)


def _clear(out):
    # Whatever an interrupted build left: mounts first, then everything but
    # the lock that is held.
    for root, dirs, _ in os.walk(out, topdown=False):
        for d in dirs:
            p = os.path.join(root, d)
            if os.path.ismount(p):
                subprocess.run(["fusermount", "-u", p])
    for name in os.listdir(out):
        if name == "lock":
            continue
        p = os.path.join(out, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.remove(p)


def build_once(out, script, build):
    """Runs build() to fill out unless the folder already holds what this
    version of `script` (a path) makes."""
    os.makedirs(out, exist_ok=True)
    stamp = os.path.join(out, "stamp")
    digest = hashlib.sha256()
    for path in (script, __file__):
        with open(path, "rb") as f:
            digest.update(f.read())
    want = digest.hexdigest()
    with open(os.path.join(out, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp) and open(stamp).read() == want:
            return
        _clear(out)
        build()
        with open(stamp, "w") as f:
            f.write(want)
