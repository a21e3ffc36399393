#!/usr/bin/env bash
# The backup writer side by side with restic, in one run on the same data.
#
#   bench/writer-vs-restic.sh [build folder]     (default build/release)
#
# Prints the writer's MB/s into a folder repository on tmpfs and on disk at
# 0 %, 50 % and 100 % duplication, our writer and `restic backup` on the same
# 2 GiB file of mixed data (a third random, a third text, a third zeros),
# the stream reader's sequential MB/s and random 4 KiB reads per second, and
# last the line "ratio: <ours / restic>" on the mixed file into a repository
# on disk (with "ratio_tmpfs" before it for repositories on tmpfs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
driver=$build/bench/bench_writer
if [ ! -x "$driver" ]; then
  echo "missing $driver: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
if ! command -v restic >/dev/null; then
  echo "restic is missing: install the Debian package restic (tools/deps/bench.txt)" >&2
  exit 1
fi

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
rm "$work_shm/text.part"
head -c $((2048 * mib - 2 * third)) /dev/zero >>"$work_shm/mixed.img"
mixed_size=$(stat -c %s "$work_shm/mixed.img")

figure() { "$@" | awk '/^write_mb_s/ {print $2}'; }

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
echo "restic_mixed_tmpfs_mb_s: $theirs_shm"
awk -v o="$ours_shm" -v t="$theirs_shm" 'BEGIN {printf "ratio_tmpfs: %.2f\n", o / t}'

ours=$(figure "$driver" write "$work_disk/ours" "$work_shm/mixed.img" mixed)
echo "ours_mixed_mb_s: $ours"
theirs=$(restic_run "$work_disk/restic")
echo "restic_mixed_mb_s: $theirs"

"$driver" read "$work_disk/ours" mixed "$mixed_size" | sed 's/^read_seq_mb_s /stream_seq_mb_s: /; s/^read_rand_4k_per_s /stream_rand_4k_per_s: /'

awk -v o="$ours" -v t="$theirs" 'BEGIN {printf "ratio: %.2f\n", o / t}'
