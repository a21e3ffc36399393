# The machine's own rates in MB/s, for the benchmark scripts (sourced, not
# run). Two views of the same tools:
#   one task alone   speed ARGS...        openssl speed, 1 MiB buffers, CPU time
#                    zstd_rate FIELD FILE zstd -b3 in 1 MiB chunks, FIELD 4
#                                         compressing, 6 decompressing
#   eight at once    speed8 ARGS...       openssl speed -multi 8, wall clock,
#                                         the eight tasks' sum
#                    zstd_rate8 FIELD FILE eight zstd -b3 side by side on the
#                                         file's first 32 MiB, summed
# A limit that multiplies the first view by eight assumes eight idle cores,
# which a shared machine does not give: the second view is what eight tasks
# get here now, measured in the same run, and names what of a gap is the
# machine's load.

speed() { openssl speed "$@" -bytes 1048576 -seconds 2 -mr 2>/dev/null | awk -F: '/^\+F:/ {v = $4} END {print v / 1e6}'; }
speed8() { openssl speed -multi 8 -elapsed "$@" -bytes 1048576 -seconds 2 -mr 2>/dev/null | awk -F: '/^\+F:/ {v = $4} END {print v / 1e6}'; }
# zstd -b prints "<level> <size> (<ratio>) <compress> MB/s <decompress> MB/s <file>"
zstd_rate() { zstd -b3 -i2 -B1M -q "$2" 2>&1 | tail -1 | awk -v f="$1" '{print $f}'; }
# Each of the eight reads the file whole into memory: they share the first
# 32 MiB of it, so that eight copies of a large file never fill the memory.
zstd_rate8() {
  local k out sample pids=()
  out=$(mktemp)
  sample=$(mktemp)
  head -c $((32 << 20)) "$2" >"$sample"
  for k in 1 2 3 4 5 6 7 8; do
    zstd_rate "$1" "$sample" >>"$out" &
    pids+=($!)
  done
  wait "${pids[@]}"
  awk '{s += $1} END {print s}' "$out"
  rm -f "$out" "$sample"
}
