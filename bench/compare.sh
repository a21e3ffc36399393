#!/usr/bin/env bash
# Read-back comparison speed: an 8 GiB GPT disk whose NTFS volume holds
# USED_MIB (default 3072) MiB of incompressible files is backed up by the
# plugin with compare_after; the comparison's MB/s of used bytes (from its
# first "compare" progress line to its "compared with the source" line)
# beside cmp of the same point's stream, read through the point reader,
# against the same bytes of the disk image, timed over the same used bytes.
# The ratio is ours against cmp's.
# Usage: bench/compare.sh [build folder, default build/release]
# Needs mkntfs, ntfs-3g, fuse, sgdisk and python3, and about 12 GiB in TMPDIR.
set -euo pipefail
build=${1:-build/release}
plugin=$build/bin/quorvane-plugin-image
dumper=$build/bench/bench_stream
for b in "$plugin" "$dumper"; do
  [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
for t in mkntfs ntfs-3g fusermount sgdisk python3 cmp; do
  command -v $t >/dev/null || { echo "missing $t: install ntfs-3g, fuse, gdisk, python3 and diffutils" >&2; exit 1; }
done
used=${USED_MIB:-3072}
work=$(mktemp -d)
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && fusermount -u "$work/mnt"
  rm -rf "$work"
}
trap cleanup EXIT
key="bench key text"
part_mib=8190
mkdir -p "$work/t/Sicherung" "$work/mnt" "$work/state"

# The volume, filled through ntfs-3g, then laid into the disk at 1 MiB.
truncate -s ${part_mib}M "$work/part.img"
mkntfs -q -F -f -s 512 -c 4096 -p 2048 -H 255 -S 63 "$work/part.img" >/dev/null 2>&1
ntfs-3g "$work/part.img" "$work/mnt"
python3 - "$work/mnt" "$used" <<'PY'
import os, sys
root, mib = sys.argv[1], int(sys.argv[2])
n = 0
while mib > 0:
    size = min(mib, 256)
    with open(os.path.join(root, "data%03d.bin" % n), "wb") as f:
        for _ in range(size):
            f.write(os.urandom(1 << 20))
    mib -= size
    n += 1
PY
fusermount -u "$work/mnt"
truncate -s 8G "$work/disk.img"
sgdisk -o -n 1:2048:+${part_mib}M -t 1:0700 "$work/disk.img" >/dev/null
dd if="$work/part.img" of="$work/disk.img" bs=1M seek=1 conv=notrunc,sparse status=none
rm -f "$work/part.img"
cat >"$work/machine.json" <<J
{"folders": {"T:": "$work/t"}, "shadow_dir": "$work/shadows",
 "disks": [{"number": 0, "image": "$work/disk.img",
            "volumes": [{"partition": 1, "guid": "5B000000-0000-4000-8000-000000000001", "letters": ["C:\\\\"]}]}]}
J

# Ours: the backup with its read-back, timed from the plugin's own lines.
read -r ours_mb ours_s point < <(QUORVANE_MACHINE="$work/machine.json" python3 - "$plugin" "$key" "$work/state" <<'PY'
import json, subprocess, sys, time
plugin, key, state = sys.argv[1:4]
req = {"type": "request", "v": 1, "op": "backup", "params": {
    "target": {"type": "local", "path": "T:\\Sicherung"}, "encryption": {"key": key},
    "device": {"id": "", "hostname": "bench-pc"}, "sources": ["disk0"],
    "settings": {"compare_after": True}, "state_dir": state}}
p = subprocess.Popen([plugin], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
p.stdin.write((json.dumps(req) + "\n").encode())
p.stdin.close()
start = end = None
mb = None
result = None
for line in p.stdout:
    j = json.loads(line)
    if j.get("type") == "progress" and j.get("phase") == "compare" and start is None:
        start = time.monotonic()
    if j.get("type") == "log" and j.get("message", "").startswith("compared with the source: "):
        end = time.monotonic()
        mb = int(j["message"].split(", ")[1].split(" ")[0])
    if j.get("type") == "result":
        result = j
p.wait()
if not result or not result.get("ok") or start is None or end is None:
    sys.exit("the backup failed: %s" % json.dumps(result))
print(mb, end - start, result["data"]["id"])
PY
)
bytes=$((ours_mb * 1048576))
ours=$(awk -v b="$bytes" -v s="$ours_s" 'BEGIN {printf "%.1f", b / s / 1e6}')
echo "read-back comparison of $ours_mb MiB used: $ours MB/s"

# cmp: the same point's stream through the point reader against the disk.
len=$((part_mib * 1048576))
t0=$(date +%s.%N)
"$dumper" "$work/t/Sicherung/image" "$key" bench-pc "$point" d0.p1 | cmp -i 0:1048576 -n "$len" - "$work/disk.img"
t1=$(date +%s.%N)
theirs=$(awk -v b="$bytes" -v s="$t0" -v e="$t1" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
echo "cmp of the point's stream (point reader) with the source, per used byte: $theirs MB/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio: %.2f\n", a / b}'
