#!/usr/bin/env bash
# Block table and index figures: build time and peak memory at 10^6,
# 2^21+1 and 10^7 records, lookups per second in memory (10^6 records) and
# spilled (2^21+1 records) at 1, 8 and 16 threads through one mutex as the
# index takes them, and the load time of an index of 10^6 blocks.
# The ratio is spilled lookups against in-memory lookups on one thread: what
# keeping a large table in a file costs.
# Usage: bench/blocktable.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
bin=$build/bench/imagerepo/blocktable_bench
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Each figure in its own process, so each peak memory is its own.
"$bin" build 1000000 | tee -a "$out"
"$bin" build 2097153 | tee -a "$out"
"$bin" build 10000000 | tee -a "$out"
"$bin" lookup 1000000 | grep lookups | tee -a "$out"
"$bin" lookup 2097153 | grep lookups | tee -a "$out"
"$bin" index 1000000 | tee -a "$out"
mem=$(awk '/lookups in memory, 1 threads/ {print $(NF-2)}' "$out")
spill=$(awk '/lookups spilled, 1 threads/ {print $(NF-2)}' "$out")
awk -v a="$spill" -v b="$mem" 'BEGIN {printf "ratio: %.2f\n", a / b}'
