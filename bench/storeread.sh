#!/usr/bin/env bash
# Reads of 256 KiB at random offsets of sixteen 8 MiB packs from the page
# cache, at 1 and 8 threads: through the repository backend on a local-folder
# store (its cache of open readers), through the repository's folder backend
# (one open per read), and with pread on files opened once, the machine's
# limit, all in the same run on the same files.
# The ratio is ours against the limit at 8 threads.
# Usage: bench/storeread.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
bin=$build/bench/archive/storeread_bench
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
"$bin"
