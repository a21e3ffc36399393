#!/usr/bin/env bash
# A folder backup: an NTFS volume of 100,000 files in ten folders, of which
# two (20 % of the files and bytes) are chosen. The image plugin backs them
# up from the volume's shadow copy into a local repository; beside it, in
# the same run, `restic backup` saves the same two folders from an ntfs-3g
# mount of the same volume into a repository of its own. Both figures are
# MB/s of the chosen files' bytes over the whole run (snapshot, MFT walk
# and placement included for ours); the ratio is ours / restic's.
# Usage: bench/folder-backup.sh [build folder, default build/release]
# Needs root, mkntfs, ntfs-3g with FUSE, sfdisk, python3, restic and
# mkfs.xfs (losetup); FILES sets the file count (default 100000), BENCH_TMP
# the folder for the work (default /work/tmp-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
plugin=$build/bin/quorvane-plugin-image
[ -x "$plugin" ] || { echo "missing $plugin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
for t in mkntfs ntfs-3g fusermount sfdisk python3 restic; do
  command -v $t >/dev/null || { echo "$t is missing: install it (bash tools/install-deps.sh)" >&2; exit 1; }
done
files=${FILES:-100000}
# The work folder as the image benchmarks have it (BENCH_TMP, an XFS file
# system of its own where mkfs.xfs is there): shadow copies are reflinks,
# made at once and deleted at once as Windows' copy-on-write ones are,
# instead of a full copy of the volume that the run would be timed with.
. "$root/bench/lib/ntfs_image.sh"
mnt=""
cleanup() {
  [ -z "$mnt" ] || fusermount -u "$mnt" 2>/dev/null || true
  bench_image_cleanup
}
trap cleanup EXIT
bench_setup $(( (files * 12 / 1024 + 256) * 4 / 1024 + 2 ))
mnt=$work/mnt
mkdir -p "$mnt" "$work/t/Sicherung" "$work/state"

# The volume: sizes from 1 to 16 KiB (8.5 KiB on average), contents that
# do not compress, so both sides store every byte.
part_mib=$(( files * 12 / 1024 + 256 ))
truncate -s ${part_mib}M "$work/part.img"
mkntfs -F -Q -q -p 2048 -H 255 -S 63 -s 512 -c 4096 "$work/part.img" >/dev/null 2>&1
ntfs-3g -o big_writes "$work/part.img" "$mnt"
python3 - "$mnt" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(11)
pool = os.urandom(1 << 22)
for d in range(10):
    os.makedirs(f"{root}/d{d}", exist_ok=True)
for i in range(n):
    d = i % 10
    sub = f"{root}/d{d}/s{(i // 10) % 100:02d}"
    if i < 1000:
        os.makedirs(sub, exist_ok=True)
    size = rnd.randint(1024, 16384)
    at = rnd.randrange(0, len(pool) - size)
    with open(f"{sub}/f{i:06d}.bin", "wb") as f:
        f.write(pool[at:at + size] if i % 7 else os.urandom(size))
PY
chosen_bytes=$(du -sb --apparent-size "$mnt/d0" "$mnt/d1" | awk '{s += $1} END {print s}')
echo "files: $files, chosen: $((files / 5)) files, $chosen_bytes bytes"

# restic from the ntfs-3g mount.
export RESTIC_PASSWORD="bench key text"
restic init -q -r "$work/restic" >/dev/null
sync
start=$(date +%s.%N)
restic backup -q -r "$work/restic" "$mnt/d0" "$mnt/d1" >/dev/null
end=$(date +%s.%N)
restic_rate=$(awk -v b="$chosen_bytes" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
fusermount -u "$mnt"

# The same volume as partition 1 of a disk of this machine, drive E:.
truncate -s 1M "$work/disk.img"
cat "$work/part.img" >>"$work/disk.img"
rm -f "$work/part.img"
truncate -s +1M "$work/disk.img"
sfdisk -q "$work/disk.img" <<T
label: dos
unit: sectors

start=2048, size=$((part_mib * 2048)), type=7
T
cat >"$work/machine.json" <<J
{"folders": {"T:": "$work/t"}, "shadow_dir": "$work/shadows",
 "disks": [{"number": 0, "image": "$work/disk.img", "bus_type": "sata",
            "volumes": [{"partition": 1, "guid": "5B000000-0000-4000-8000-000000000001", "letters": ["E:\\\\"]}]}]}
J
request='{"type":"request","v":1,"op":"backup","params":{"target":{"type":"local","path":"T:\\Sicherung"},"encryption":{"key":"bench key text"},"device":{"id":"bench","hostname":"bench"},"folders":{"folders":["E:\\d0","E:\\d1"]},"state_dir":"'$work/state'"}}'
sync
start=$(date +%s.%N)
answer=$(echo "$request" | QUORVANE_MACHINE="$work/machine.json" "$plugin" | tail -1)
end=$(date +%s.%N)
case "$answer" in *'"ok":true'*) ;; *) echo "the folder backup failed: $answer" >&2; exit 1 ;; esac
ours=$(awk -v b="$chosen_bytes" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')

echo "folder backup (image plugin, shadow copy): $ours MB/s"
echo "restic backup (ntfs-3g mount): $restic_rate MB/s"
awk -v a="$ours" -v b="$restic_rate" 'BEGIN {printf "ratio: %.2f\n", a / b}'
