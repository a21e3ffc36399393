#!/usr/bin/env bash
# Whole-disk restore speed: a point of a GPT disk whose one partition holds
# 4 GiB of incompressible data, restored by the plugin onto a loop device
# (read-back check included), beside dd writing the same bytes onto the
# same device with oflag=direct bs=4M.
# The ratio is our MB/s against dd's. The restore forces the device's
# cache at its end, dd does not; so a second line shows dd with conv=fsync
# and our ratio against it.
#
# The loop device reads and writes its backing file with direct I/O
# (losetup --direct-io=on), as a disk has no page cache below it: dd's
# direct writes then reach the medium, and the restore's read-back, which
# bypasses the cache, reads the medium too. With a loop device in the
# default mode both land in the page cache of the backing file, so dd
# measures memory (over 1 GB/s on a quiet machine, twice what the medium
# takes) and the read-back compares the cache's copy; LOOP_DIO=0 measures
# that mode all the same.
#
# Where things lie, so that both sides are measured alike:
# - The saved disk and the repository sit in RAM (/dev/shm) when it has
#   room, on a file system apart from the loop device's backing file: a
#   restore reads its repository from another drive than the one it
#   writes, and dd reads its source from RAM too. Without room they fall
#   back to BENCH_TMP, beside the backing file, and a line says so.
# - The backing file (under BENCH_TMP, default /work/tmp-bench, on disk) is
#   written through once before the timed runs, so that no run pays the
#   file system's first allocation of its blocks that the next one is
#   spared, and every timed run starts after a sync, so that none pays the
#   writeback another left behind.
# - ROUNDS=n runs ours and dd n times in turn, printing each round's
#   seconds; the figures are the bytes of all rounds over their summed times.
# Usage: bench/disk-restore.sh [build folder, default build/release]
# Needs root (loop devices), sgdisk and openssl; SIZE_MIB sets the used size.
set -euo pipefail
shopt -s inherit_errexit
build=${1:-build/release}
plugin=$build/bin/quorvane-plugin-image
maker=$build/bench/bench_diskpoint
for b in "$plugin" "$maker"; do
  [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
size=${SIZE_MIB:-4096}
rounds=${ROUNDS:-1}
disk_root=${BENCH_TMP:-/work/tmp-bench}
mkdir -p "$disk_root"
# The saved disk and the repository take about twice the used size.
need_kib=$(( (2 * size + 512) * 1024 ))
shm_kib=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 {print $4}')
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
if [ -n "$shm_kib" ] && [ "$shm_kib" -gt "$need_kib" ] && [ "$avail_kib" -gt $((need_kib + 2097152)) ]; then
  src_root=/dev/shm
  echo "saved disk and repository: in RAM, apart from the destination's file system"
else
  src_root=$disk_root
  echo "saved disk and repository: no room in RAM, beside the destination's backing file (reads compete with the writes)"
fi
src=$(mktemp -d "$src_root/disk-restore.XXXXXX")
work=$(mktemp -d "$disk_root/disk-restore.XXXXXX")
loop=""
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop" || true
  rm -rf "$work" "$src"
}
trap cleanup EXIT
key="bench key text"
mkdir -p "$src/d/Sicherung/image" "$work/state"

# The saved disk: 1 MiB before the partition, 1 MiB after it for the GPT backup.
truncate -s $((size + 2))M "$src/src.img"
sgdisk -o -n 1:2048:+${size}M -t 1:0700 "$src/src.img" >/dev/null
# (The generator stops on a broken pipe once head has enough.)
(openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 </dev/zero 2>/dev/null || true) | head -c $((size * 1048576)) |
  dd of="$src/src.img" bs=1M seek=1 conv=notrunc iflag=fullblock status=none
cat >"$src/src.json" <<J
{"folders": {"D:": "$src/d"}, "disks": [{"number": 0, "image": "$src/src.img"}]}
J
QUORVANE_MACHINE="$src/src.json" "$maker" "$src/d/Sicherung/image" "$key" bench-device p1

truncate -s $((size + 2))M "$work/dest.img"
loop=$(losetup -f --show "$work/dest.img")
if [ "${LOOP_DIO:-1}" = 1 ]; then
  losetup --direct-io=on "$loop" 2>/dev/null || true
fi
dio=$(cat "/sys/block/${loop#/dev/}/loop/dio" 2>/dev/null || echo 0)
if [ "$dio" = 1 ]; then
  echo "loop device: direct I/O onto its backing file"
else
  echo "loop device: through the page cache of its backing file"
fi
dd if=/dev/zero of="$loop" bs=1M count=$((size + 2)) oflag=direct conv=fsync status=none
cat >"$work/dest.json" <<J
{"folders": {"D:": "$src/d"}, "disks": [{"number": 0, "image": "$loop"}]}
J
bytes=$(stat -c %s "$src/src.img")
request='{"type":"request","op":"restore","params":{"target":{"type":"local","path":"D:\\Sicherung"},"encryption":{"key":"'$key'"},"restore_point":{"id":"p1"},"what":"disk","source":"disk0","destination":"HD1","state_dir":"'$work/state'"}}'

# Seconds of one command, after a sync.
timed() {
  sync
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", e - s}'
}
restore() {
  local answer
  answer=$(echo "$request" | QUORVANE_MACHINE="$work/dest.json" "$plugin" | tail -1)
  case "$answer" in *'"ok":true'*) ;; *) echo "the restore failed: $answer" >&2; return 1 ;; esac
}
ours_s=0 dd_s=0 synced_s=0
for round in $(seq "$rounds"); do
  t1=$(timed restore)
  ours_s=$(awk -v a="$ours_s" -v b="$t1" 'BEGIN {print a + b}')
  t2=$(timed dd if="$src/src.img" of="$loop" bs=4M oflag=direct status=none)
  dd_s=$(awk -v a="$dd_s" -v b="$t2" 'BEGIN {print a + b}')
  t3=$(timed dd if="$src/src.img" of="$loop" bs=4M oflag=direct conv=fsync status=none)
  synced_s=$(awk -v a="$synced_s" -v b="$t3" 'BEGIN {print a + b}')
  echo "round $round: restore $t1 s, dd $t2 s, dd with conv=fsync $t3 s"
done
rate() { awk -v b="$bytes" -v n="$rounds" -v s="$1" 'BEGIN {printf "%.1f", b * n / s / 1e6}'; }
ours=$(rate "$ours_s")
dd_rate=$(rate "$dd_s")
synced=$(rate "$synced_s")
echo "rounds: $rounds, load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "restore with read-back: $ours MB/s"
echo "dd oflag=direct bs=4M: $dd_rate MB/s"
echo "dd oflag=direct bs=4M conv=fsync: $synced MB/s"
awk -v a="$ours" -v b="$synced" 'BEGIN {printf "ratio against dd with conv=fsync: %.2f\n", a / b}'
awk -v a="$ours" -v b="$dd_rate" 'BEGIN {printf "ratio: %.2f\n", a / b}'
