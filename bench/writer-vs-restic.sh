#!/usr/bin/env bash
# The backup writer against what the machine allows, and side by side with
# restic, in one run on the same data.
#
#   bench/writer-vs-restic.sh [build folder]     (default build/release)
#
# The writer opens its folder as the image plugin opens a local target (the
# store-side backend over the local folder store). Prints its MB/s on tmpfs
# and on disk at 0 %, 50 % and 100 % duplication, then on a 2 GiB file of
# mixed data (a third random, a third text, a third zeros) beside two
# yardsticks measured in the same run:
#   tmpfs: the file's time at the sealing limit of each third,
#          8 / (1/HMAC-SHA256 + 1/zstd -3) from openssl speed and zstd -b3
#          on that third (the zero third costs nothing: all-zero blocks are
#          neither hashed nor sealed); ratio_tmpfs = that time / ours;
#   disk:  `dd conv=fsync` of as many random bytes as the writer stored,
#          into the same folder; ratio_disk = dd's time / ours.
# restic's figures on the same file stay printed beside them, with the
# stream reader's sequential MB/s, random 4 KiB reads per second and the
# peak memory of each run. The last line "ratio: X" is the lower of
# ratio_tmpfs and ratio_disk.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
driver=$build/bench/bench_writer
if [ ! -x "$driver" ]; then
  echo "missing $driver: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
for t in restic openssl zstd dd; do
  command -v $t >/dev/null || { echo "$t is missing: install it (tools/deps/bench.txt)" >&2; exit 1; }
done

shm=/dev/shm
[ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
work_shm=$(mktemp -d "$shm/qv-bench-XXXXXX")
work_disk=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-XXXXXX")
trap 'rm -rf "$work_shm" "$work_disk"' EXIT

mib=$((1024 * 1024))
gen_text() {  # bytes file
  python3 - "$1" "$2" <<'PY'
import random, sys
n, path = int(sys.argv[1]), sys.argv[2]
random.seed(7)
words = ["backup", "restore", "volume", "shadow", "block", "pack", "index", "the", "of",
         "and", "disk", "partition", "file", "folder", "repository", "point", "copy"]
with open(path, "w") as f:
    left = n
    while left > 0:
        chunk = "".join(" ".join(random.choice(words) for _ in range(12)) + "\n" for _ in range(20000))
        f.write(chunk[:left])
        left -= min(left, len(chunk))
PY
}

# Sources on tmpfs, so that reading them costs both sides the same little.
head -c $((1024 * mib)) /dev/urandom >"$work_shm/rnd1.img"
{ head -c $((512 * mib)) "$work_shm/rnd1.img"; head -c $((512 * mib)) /dev/urandom; } >"$work_shm/half.img"
third=$((2048 * mib / 3))
head -c "$third" /dev/urandom >"$work_shm/mixed.img"
gen_text "$third" "$work_shm/text.part"
cat "$work_shm/text.part" >>"$work_shm/mixed.img"
head -c $((2048 * mib - 2 * third)) /dev/zero >>"$work_shm/mixed.img"
mixed_size=$(stat -c %s "$work_shm/mixed.img")

# The sealing limit of each third, from the machine's own tools on it.
head -c "$third" "$work_shm/mixed.img" >"$work_shm/random.part"
. "$root/bench/machine_limits.sh"
hmac=$(speed -hmac sha256)
zrand=$(zstd_rate 4 "$work_shm/random.part")
ztext=$(zstd_rate 4 "$work_shm/text.part")
hmac8=$(speed8 -hmac sha256)
zrand8=$(zstd_rate8 4 "$work_shm/random.part")
ztext8=$(zstd_rate8 4 "$work_shm/text.part")
rm "$work_shm/random.part" "$work_shm/text.part"
limit_time=$(awk -v n="$third" -v h="$hmac" -v r="$zrand" -v t="$ztext" \
  'BEGIN {printf "%.3f", n / 1e6 / (8 / (1 / h + 1 / r)) + n / 1e6 / (8 / (1 / h + 1 / t))}')
limit8_time=$(awk -v n="$third" -v h="$hmac8" -v r="$zrand8" -v t="$ztext8" \
  'BEGIN {printf "%.3f", n / 1e6 / (1 / (1 / h + 1 / r)) + n / 1e6 / (1 / (1 / h + 1 / t))}')
echo "limit hmac-sha256: $hmac MB/s; zstd -b3 random third: $zrand MB/s; text third: $ztext MB/s"
awk -v s="$mixed_size" -v l="$limit_time" -v h="$hmac" -v r="$zrand" -v t="$ztext" 'BEGIN {
  printf "sealing limit random third: %.0f MB/s, text third: %.0f MB/s, zero third: free\n", 8 / (1 / h + 1 / r), 8 / (1 / h + 1 / t)
  printf "mixed file at the sealing limit: %.2f s (%.1f MB/s)\n", l, s / 1e6 / l }'
echo "eight tasks at once: hmac-sha256 $hmac8 MB/s, zstd -b3 random third $zrand8 MB/s, text third $ztext8 MB/s"
awk -v s="$mixed_size" -v l="$limit8_time" 'BEGIN {printf "mixed file at their limit: %.2f s (%.1f MB/s)\n", l, s / 1e6 / l}'

run_writer() {  # output file, then the command
  local out=$1
  shift
  "$@" >"$out"
  awk '/^peak_rss_mb/ {print "  (peak RSS " $2 " MiB)" > "/dev/stderr"}' "$out"
}
figure() {
  local out
  out=$(mktemp)
  run_writer "$out" "$@"
  awk '/^write_mb_s/ {print $2}' "$out"
  rm -f "$out"
}

for place in tmpfs disk; do
  if [ "$place" = tmpfs ]; then dir=$work_shm; else dir=$work_disk; fi
  repo=$dir/dup-repo
  rm -rf "$repo"
  echo "writer_${place}_dup0_mb_s: $(figure "$driver" write "$repo" "$work_shm/rnd1.img" p0)"
  echo "writer_${place}_dup50_mb_s: $(figure "$driver" write "$repo" "$work_shm/half.img" p50)"
  echo "writer_${place}_dup100_mb_s: $(figure "$driver" write "$repo" "$work_shm/rnd1.img" p100)"
  rm -rf "$repo"
done

# The same 2 GiB file of mixed data, both into a local repository: on tmpfs
# (the programs' own work) and on disk (what a backup to a local disk gets).
export RESTIC_PASSWORD=quorvane-bench
restic_run() {  # repository folder
  restic init -q --repo "$1" >/dev/null
  local start end
  start=$(date +%s.%N)
  restic backup -q --repo "$1" "$work_shm/mixed.img" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$mixed_size" -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", s / 1e6 / (b - a)}'
}
ours_shm=$(figure "$driver" write "$work_shm/ours" "$work_shm/mixed.img" mixed)
rm -rf "$work_shm/ours"
echo "ours_mixed_tmpfs_mb_s: $ours_shm"
theirs_shm=$(restic_run "$work_shm/restic")
rm -rf "$work_shm/restic"
echo "restic_mixed_tmpfs_mb_s: $theirs_shm (ours against it: $(awk -v o="$ours_shm" -v t="$theirs_shm" 'BEGIN {printf "%.2f", o / t}'))"
ratio_tmpfs=$(awk -v o="$ours_shm" -v s="$mixed_size" -v l="$limit_time" 'BEGIN {printf "%.2f", l / (s / 1e6 / o)}')
echo "ratio_tmpfs: $ratio_tmpfs (against the sealing limit)"
echo "ours_mixed_tmpfs against eight tasks at once: $(awk -v o="$ours_shm" -v s="$mixed_size" -v l="$limit8_time" 'BEGIN {printf "%.2f", l / (s / 1e6 / o)}')"

disk_out=$work_shm/disk.out
run_writer "$disk_out" "$driver" write "$work_disk/ours" "$work_shm/mixed.img" mixed
ours=$(awk '/^write_mb_s/ {print $2}' "$disk_out")
stored=$(awk '/^stored_bytes/ {print $2}' "$disk_out")
echo "ours_mixed_mb_s: $ours ($stored bytes stored)"
sync
start=$(date +%s.%N)
dd if="$work_shm/rnd1.img" of="$work_disk/dd.bin" bs=1M count="$stored" iflag=count_bytes conv=fsync status=none
end=$(date +%s.%N)
rm -f "$work_disk/dd.bin"
dd_time=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
echo "dd conv=fsync of $stored random bytes: $dd_time s ($(awk -v n="$stored" -v t="$dd_time" 'BEGIN {printf "%.1f", n / 1e6 / t}') MB/s)"
theirs=$(restic_run "$work_disk/restic")
echo "restic_mixed_mb_s: $theirs (ours against it: $(awk -v o="$ours" -v t="$theirs" 'BEGIN {printf "%.2f", o / t}'))"
ratio_disk=$(awk -v o="$ours" -v s="$mixed_size" -v d="$dd_time" 'BEGIN {printf "%.2f", d / (s / 1e6 / o)}')
echo "ratio_disk: $ratio_disk (against dd)"

"$driver" read "$work_disk/ours" mixed "$mixed_size" | sed 's/^read_seq_mb_s /stream_seq_mb_s: /; s/^read_rand_4k_per_s /stream_rand_4k_per_s: /; s/^peak_rss_mb /stream_peak_rss_mb: /'

awk -v a="$ratio_tmpfs" -v b="$ratio_disk" 'BEGIN {printf "ratio: %.2f\n", a < b ? a : b}'
