#!/usr/bin/env bash
# A folder backup: an NTFS volume of 100,000 files in ten folders, of which
# two (20 % of the files and bytes) are chosen. The image plugin backs them
# up from the volume's shadow copy into a local repository; beside it, in
# the same run, `restic backup` saves the same two folders from an ntfs-3g
# mount of the same volume into a repository of its own. Both repositories
# (ours at T:, restic's) lie outside the volume's file system, as a backup
# drive is not the disk it saves (BENCH_REPOS=beside puts them on it, as
# before). Both figures are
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
bench_repos_apart=1
[ "${BENCH_REPOS:-apart}" != beside ] || bench_repos_apart=0
mnt=""
cleanup() {
  [ -z "$mnt" ] || fusermount -u "$mnt" 2>/dev/null || true
  bench_image_cleanup
}
trap cleanup EXIT
bench_setup $(( (files * 12 / 1024 + 256) * 4 / 1024 + 2 ))
mnt=$work/mnt
mkdir -p "$mnt" "$bench_repos/t/Sicherung" "$work/state"

# The volume: sizes from 1 to 16 KiB (8.5 KiB on average), contents that
# do not compress, so both sides store every byte. NTFS gives a new file's
# clusters from where its last allocation ended, so files written one after
# the other lie side by side: the files of a folder that came in one go (a
# copy, an install, a sync) are mostly contiguous. LAYOUT=folders (the
# default) writes the ten folders one after the other; LAYOUT=interleaved
# writes them a file each in turn, as before, which scatters every folder
# over the whole volume.
layout=${LAYOUT:-folders}
case "$layout" in folders|interleaved) ;; *) echo "LAYOUT is folders or interleaved, not $layout" >&2; exit 1 ;; esac
part_mib=$(( files * 12 / 1024 + 256 ))
truncate -s ${part_mib}M "$work/part.img"
mkntfs -F -Q -q -p 2048 -H 255 -S 63 -s 512 -c 4096 "$work/part.img" >/dev/null 2>&1
ntfs-3g -o big_writes "$work/part.img" "$mnt"
python3 - "$mnt" "$files" "$layout" <<'PY'
import os, random, sys
root, n, layout = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(11)
pool = os.urandom(1 << 22)
# The same files whatever the layout: only the order of writing differs.
sizes = [rnd.randint(1024, 16384) for _ in range(n)]
starts = [rnd.randrange(0, len(pool) - size) for size in sizes]
for i in range(min(n, 1000)):
    os.makedirs(f"{root}/d{i % 10}/s{(i // 10) % 100:02d}", exist_ok=True)
order = range(n) if layout == "interleaved" else sorted(range(n), key=lambda i: (i % 10, i))
for i in order:
    sub = f"{root}/d{i % 10}/s{(i // 10) % 100:02d}"
    size, at = sizes[i], starts[i]
    with open(f"{sub}/f{i:06d}.bin", "wb") as f:
        f.write(pool[at:at + size] if i % 7 else os.urandom(size))
PY
chosen_bytes=$(du -sb --apparent-size "$mnt/d0" "$mnt/d1" | awk '{s += $1} END {print s}')
echo "files: $files, chosen: $((files / 5)) files, $chosen_bytes bytes, layout $layout, repositories $([ "$bench_repos_apart" = 1 ] && echo "apart from" || echo "beside") the volume"

# restic from the ntfs-3g mount.
export RESTIC_PASSWORD="bench key text"
restic init -q -r "$bench_repos/restic" >/dev/null
sync
start=$(date +%s.%N)
restic backup -q -r "$bench_repos/restic" "$mnt/d0" "$mnt/d1" >/dev/null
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
{"folders": {"T:": "$bench_repos/t"}, "shadow_dir": "$work/shadows",
 "disks": [{"number": 0, "image": "$work/disk.img", "bus_type": "sata",
            "volumes": [{"partition": 1, "guid": "5B000000-0000-4000-8000-000000000001", "letters": ["E:\\\\"]}]}]}
J
request='{"type":"request","v":1,"op":"backup","params":{"target":{"type":"local","path":"T:\\Sicherung"},"encryption":{"key":"bench key text"},"device":{"id":"bench","hostname":"bench"},"folders":{"folders":["E:\\d0","E:\\d1"]},"state_dir":"'$work/state'"}}'
sync
start=$(date +%s.%N)
output=$(echo "$request" | QUORVANE_MACHINE="$work/machine.json" "$plugin")
end=$(date +%s.%N)
answer=$(echo "$output" | tail -1)
case "$answer" in *'"ok":true'*) ;; *) echo "the folder backup failed: $answer" >&2; exit 1 ;; esac
# Shared mode stores every 1 MiB block that holds a chosen cluster whole.
blocks=$(echo "$output" | sed -n 's/.*"message":"\([0-9]*\) blocks, .*/\1/p' | head -1)
echo "blocks holding chosen clusters: ${blocks:-?} of $part_mib ($(awk -v b="${blocks:-0}" -v t="$part_mib" 'BEGIN {printf "%.0f", 100 * b / t}') %)"
ours=$(awk -v b="$chosen_bytes" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')

echo "folder backup (image plugin, shadow copy): $ours MB/s"
echo "restic backup (ntfs-3g mount): $restic_rate MB/s"
awk -v a="$ours" -v b="$restic_rate" 'BEGIN {printf "ratio: %.2f\n", a / b}'
