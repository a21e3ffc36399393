#!/usr/bin/env bash
# Verification and prune figures. Verification reads a point of random data
# back with 8 workers; beside it the raw read rate of the same packs
# (cat to /dev/null) and, where restic is installed, `restic check
# --read-data` of a repository of the same data. Prune runs once on a
# synthetic repository of 10^4 one-block packs of which half are unreachable
# (a condemning run, then a removing run: wall time and peak memory), and
# `restic prune` of the restic repository above is timed for comparison.
# The ratio is verification MB/s against the raw read rate of its packs.
# Usage: bench/verify.sh [build folder, default build/release] [MiB, default 512]
set -euo pipefail
build=${1:-build/release}
mib=${2:-512}
bin=$build/bench/imagerepo/upkeep_bench
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
"$bin" make "$work/repo" "$mib" "$work/data.bin"
bytes=$(du -sb "$work/repo/packs" | cut -f1)
t0=$(now)
find "$work/repo/packs" -type f -exec cat {} + >/dev/null
t1=$(now)
raw=$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN {printf "%.1f", b / 1e6 / (z - a)}')
echo "raw read of the packs: $raw MB/s"
ours=$("$bin" verify "$work/repo" | tee /dev/stderr | awk '{print $2}')

"$bin" packs "$work/many" 10000
"$bin" prune "$work/many"
"$bin" prune "$work/many"

if command -v restic >/dev/null; then
  export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$work/restic"
  restic init -q >/dev/null
  restic backup -q "$work/data.bin" >/dev/null
  t0=$(now)
  restic check -q --read-data >/dev/null
  t1=$(now)
  awk -v m="$mib" -v a="$t0" -v z="$t1" -v o="$ours" \
    'BEGIN {r = m * 1048576 / 1e6 / (z - a); printf "restic check --read-data: %.1f MB/s; ours against it: %.2f\n", r, o / r}'
  restic forget -q --keep-last 1 >/dev/null 2>&1 || true
  t0=$(now)
  restic prune -q >/dev/null
  t1=$(now)
  awk -v a="$t0" -v z="$t1" 'BEGIN {printf "restic prune (one snapshot of the data): %.2f s\n", z - a}'
else
  echo "restic is not installed: no peer figures"
fi
awk -v o="$ours" -v r="$raw" 'BEGIN {printf "ratio: %.2f\n", o / r}'
