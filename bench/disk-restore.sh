#!/usr/bin/env bash
# Whole-disk restore speed: a point of a GPT disk whose one partition holds
# 4 GiB of incompressible data, restored by the plugin onto a loop device
# (read-back check included), beside dd writing the same bytes onto the
# same device with oflag=direct bs=4M.
# The ratio is our MB/s against dd's. That dd leaves its bytes in the page
# cache of the loop device's backing file, while the restore must flush
# them onto the medium before it reads them back; so a second line shows dd
# with conv=fsync, the medium's own write speed, and our ratio against it.
# Usage: bench/disk-restore.sh [build folder, default build/release]
# Needs root (loop devices), sgdisk and openssl; SIZE_MIB sets the used size.
set -euo pipefail
build=${1:-build/release}
plugin=$build/bin/quorvane-plugin-image
maker=$build/bench/bench_diskpoint
for b in "$plugin" "$maker"; do
  [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
size=${SIZE_MIB:-4096}
work=$(mktemp -d)
loop=""
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop" || true
  rm -rf "$work"
}
trap cleanup EXIT
key="bench key text"
mkdir -p "$work/d/Sicherung/image" "$work/state"

# The saved disk: 1 MiB before the partition, 1 MiB after it for the GPT backup.
truncate -s $((size + 2))M "$work/src.img"
sgdisk -o -n 1:2048:+${size}M -t 1:0700 "$work/src.img" >/dev/null
# (The generator stops on a broken pipe once head has enough.)
(openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 </dev/zero 2>/dev/null || true) | head -c $((size * 1048576)) |
  dd of="$work/src.img" bs=1M seek=1 conv=notrunc iflag=fullblock status=none
cat >"$work/src.json" <<J
{"folders": {"D:": "$work/d"}, "disks": [{"number": 0, "image": "$work/src.img"}]}
J
QUORVANE_MACHINE="$work/src.json" "$maker" "$work/d/Sicherung/image" "$key" bench-device p1

truncate -s $((size + 2))M "$work/dest.img"
loop=$(losetup -f --show "$work/dest.img")
cat >"$work/dest.json" <<J
{"folders": {"D:": "$work/d"}, "disks": [{"number": 0, "image": "$loop"}]}
J
bytes=$(stat -c %s "$work/src.img")
request='{"type":"request","op":"restore","params":{"target":{"type":"local","path":"D:\\Sicherung"},"encryption":{"key":"'$key'"},"restore_point":{"id":"p1"},"what":"disk","source":"disk0","destination":"HD1","state_dir":"'$work/state'"}}'

start=$(date +%s.%N)
answer=$(echo "$request" | QUORVANE_MACHINE="$work/dest.json" "$plugin" | tail -1)
end=$(date +%s.%N)
case "$answer" in *'"ok":true'*) ;; *) echo "the restore failed: $answer" >&2; exit 1 ;; esac
ours=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
echo "restore with read-back: $ours MB/s"

start=$(date +%s.%N)
dd if="$work/src.img" of="$loop" bs=4M oflag=direct status=none
end=$(date +%s.%N)
dd_rate=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
echo "dd oflag=direct bs=4M: $dd_rate MB/s"

start=$(date +%s.%N)
dd if="$work/src.img" of="$loop" bs=4M oflag=direct conv=fsync status=none
end=$(date +%s.%N)
synced=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
echo "dd oflag=direct bs=4M conv=fsync: $synced MB/s"
awk -v a="$ours" -v b="$synced" 'BEGIN {printf "ratio against dd with conv=fsync: %.2f\n", a / b}'
awk -v a="$ours" -v b="$dd_rate" 'BEGIN {printf "ratio: %.2f\n", a / b}'
