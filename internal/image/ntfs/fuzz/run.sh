#!/bin/sh
# Runs one libFuzzer target for a bounded time over a copy of its seeds: the
# fuzzer adds what it finds to its corpus folder, and the tree stays clean.
# A crash, a leak, a slow input, running out of memory or a sanitizer report
# fails the run; the input that did it is kept in the artifact folder.
#   run.sh <fuzzer> <seed folder> <artifact folder> <seconds>
set -eu
fuzzer=$1 seeds=$2 artifacts=$3 seconds=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/ntfs-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -R "$seeds"/. "$work"/
mkdir -p "$artifacts"
# Readable stack traces: the sanitizers of clang 19 do not find the
# symbolizer on their own.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  export ASAN_SYMBOLIZER_PATH
fi
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$work"
