#!/bin/sh
# Runs one libFuzzer target for a bounded time over its seeds and its corpus:
# the corpus folder (under the build tree) keeps what the fuzzer finds from
# one run to the next, and the seeds and the source tree stay as they are.
# A crash, a leak, a slow input, running out of memory or a sanitizer report
# fails the run; the input that did it is kept in the artifact folder.
#   run.sh <fuzzer> <seed folder> <artifact folder> <seconds> <corpus folder> [libFuzzer flags...]
set -eu
fuzzer=$1 seeds=$2 artifacts=$3 seconds=$4 corpus=$5
shift 5
mkdir -p "$artifacts" "$corpus"
# Readable stack traces: the sanitizers of clang 19 do not find the
# symbolizer on their own.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  export ASAN_SYMBOLIZER_PATH
fi
# New inputs go to the first folder, the corpus; the seeds are only read.
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$@" "$corpus" "$seeds"
