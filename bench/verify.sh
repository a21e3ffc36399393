#!/usr/bin/env bash
# Verification and prune figures. Verification reads a point of random data
# back with 8 workers, through the image plugin's own backend chain over a
# local folder, with the packs in the page cache. Beside it, measured in
# the same run on the same data: the compute limit of eight tasks that only
# authenticate, decrypt and decompress,
#   limit = 8 / (1/HMAC-SHA256 + 1/AES-256-GCM decrypt + 1/zstd -d)
# (openssl speed and zstd -b3 on the data in 1 MiB chunks), the raw read
# rate of the same packs (cat to /dev/null) and, where restic is installed,
# `restic check --read-data` of a repository of the same data. Prune runs
# once on a synthetic repository of 10^4 one-block packs of which half are
# unreachable (a condemning run, then a removing run: wall time and peak
# memory), and `restic prune` of the restic repository above is timed for
# comparison. The ratio is verification MB/s against the compute limit.
# Usage: bench/verify.sh [build folder, default build/release] [MiB, default 2048]
# (2 GiB: at 512 MiB the opening of the point and the start of the workers,
# some 0.1 s, were a third of the figure; a disk-sized check never sees them.)
set -euo pipefail
build=${1:-build/release}
mib=${2:-2048}
bin=$build/bench/imagerepo/upkeep_bench
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
for t in openssl zstd; do command -v $t >/dev/null || { echo "missing $t (tools/deps)" >&2; exit 1; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
"$bin" make "$work/repo" "$mib" "$work/data.bin"
packs=$work/repo/image/packs
bytes=$(du -sb "$packs" | cut -f1)
. "$(dirname "$0")/machine_limits.sh"
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'; }
head -c $((256 << 20)) "$work/data.bin" >"$work/sample.bin"
# The machine is shared: the yardsticks and ours take turns, three rounds,
# and each figure is its best round.
raw=0 hmac=0 aes=0 unzstd=0 hmac8=0 aes8=0 unzstd8=0 ours=0
for round in 1 2 3; do
  t0=$(now)
  find "$packs" -type f -exec cat {} + >/dev/null
  t1=$(now)
  raw=$(max "$raw" "$(awk -v b="$bytes" -v a="$t0" -v z="$t1" 'BEGIN {printf "%.1f", b / 1e6 / (z - a)}')")
  hmac=$(max "$hmac" "$(speed -hmac sha256)")
  aes=$(max "$aes" "$(speed -decrypt -evp aes-256-gcm)")
  unzstd=$(max "$unzstd" "$(zstd_rate 6 "$work/sample.bin")")
  hmac8=$(max "$hmac8" "$(speed8 -hmac sha256)")
  aes8=$(max "$aes8" "$(speed8 -decrypt -evp aes-256-gcm)")
  unzstd8=$(max "$unzstd8" "$(zstd_rate8 6 "$work/sample.bin")")
  find "$packs" -type f -exec cat {} + >/dev/null  # the packs stay in the page cache
  line=$("$bin" verify "$work/repo")
  echo "round $round: $line"
  ours=$(max "$ours" "$(echo "$line" | awk '{print $2}')")
done
rm -f "$work/sample.bin"
limit=$(awk -v h="$hmac" -v a="$aes" -v z="$unzstd" 'BEGIN {printf "%.1f", 8 / (1 / h + 1 / a + 1 / z)}')
echo "raw read of the packs: $raw MB/s"
echo "limit hmac-sha256: $hmac MB/s; aes-256-gcm decrypt: $aes MB/s; zstd -d: $unzstd MB/s"
echo "compute limit 8 / (1/hmac + 1/aes-gcm + 1/zstd -d): $limit MB/s"
limit8=$(awk -v h="$hmac8" -v a="$aes8" -v z="$unzstd8" 'BEGIN {printf "%.1f", 1 / (1 / h + 1 / a + 1 / z)}')
echo "eight tasks at once: hmac-sha256 $hmac8 MB/s, aes-256-gcm decrypt $aes8 MB/s, zstd -d $unzstd8 MB/s; their limit: $limit8 MB/s"
echo "ours (best round): $ours MB/s"
awk -v o="$ours" -v r="$raw" 'BEGIN {printf "ours against the raw read: %.2f\n", o / r}'
awk -v o="$ours" -v l="$limit8" 'BEGIN {printf "ours against eight tasks at once: %.2f\n", o / l}'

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
awk -v o="$ours" -v l="$limit" 'BEGIN {printf "ratio: %.2f\n", o / l}'
