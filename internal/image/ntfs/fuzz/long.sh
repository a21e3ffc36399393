#!/bin/sh
# The long fuzz run (`make fuzz-long`): every NTFS fuzz target for minutes
# instead of the tests' seconds, over the corpus kept in the fuzz tree, with
# allocations above 256 MiB counted as findings and the record target
# reading streams up to 64 MiB so that large but bounded allocations and
# quadratic paths show. Prints one line per target and last the number of
# targets that found something.
#   long.sh <fuzz build folder of the package> <source folder of the package> [seconds per target]
set -u
bin=$1 src=$2 seconds=${3:-300}
found=0
for t in xpress lzx lznt1 record catalog; do
  log="$bin/fuzz-long/$t.log"
  mkdir -p "$bin/fuzz-long"
  if QUORVANE_FUZZ_MAX_READ=$((64 << 20)) sh "$src/fuzz/run.sh" "$bin/ntfs_fuzz_$t" "$bin/fuzz-seeds/$t" \
      "$bin/fuzz-artifacts/$t" "$seconds" "$bin/fuzz-corpus/$t" -malloc_limit_mb=256 -max_len=65536 >"$log" 2>&1; then
    echo "$t: nothing found in ${seconds}s ($(grep -c . "$log") log lines, corpus $(ls "$bin/fuzz-corpus/$t" | wc -l) inputs)"
  else
    found=$((found + 1))
    echo "$t: FOUND: $(grep -m1 -E 'ERROR|SUMMARY|Test unit written' "$log")"
    grep -E 'Test unit written|SUMMARY' "$log" | sed 's/^/  /'
  fi
done
echo "targets with findings: $found"
[ "$found" -eq 0 ]
