#!/usr/bin/env bash
# Side-by-side timings of the NTFS reader: XPRESS and LZX decompression beside
# wimlib's decoders on the same WOF chunks, LZNT1 (reading a compressed file)
# beside ntfs-3g's ntfscat, the MFT walk on a generated volume of 10^6
# records, catalog encode/decode and Compare on 10^6 entries.
#   bench/ntfs.sh [build folder, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/ntfs/ntfs_bench
helper=$build/internal/image/ntfs/ntfs_wimchunk
for p in "$bench" "$helper"; do
  [ -x "$p" ] || { echo "missing $p: build the release preset (with libwim-dev)" >&2; exit 1; }
done
data=$build/bench-data/ntfs
mkdir -p "$data"
now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }

# Sample: program code and text, 32 MiB.
sample=$data/sample.bin
if [ ! -f "$sample" ]; then
  # head stops reading early: the writers' broken pipe is expected.
  { cat /usr/bin/cmake /usr/lib/x86_64-linux-gnu/libstdc++.so.6 /usr/share/common-licenses/* 2>/dev/null
    cat /usr/bin/* 2>/dev/null; } | head -c $((32 << 20)) > "$sample.part" || true
  [ "$(stat -c %s "$sample.part")" -eq $((32 << 20)) ] || { echo "sample: too little data" >&2; exit 1; }
  mv "$sample.part" "$sample"
fi
size=$(stat -c %s "$sample")

ratios=()
for algo in "0 xpress 4096" "3 xpress 16384" "1 lzx 32768"; do
  set -- $algo
  wof=$data/sample.$2.$3
  [ -f "$wof" ] || "$helper" wof "$2" "$3" 50 "$sample" "$wof"
  ours=$("$bench" wof "$1" "$wof" "$size" 3)
  peer=$("$helper" bench "$2" "$3" "$wof" "$size" 3)
  echo "$2 chunks of $3: ours $ours MB/s, wimlib $peer MB/s"
  ratios+=("$(calc "$ours / $peer")")
done

# LZNT1: a 32 MiB compressed file on a 4 KiB-cluster volume.
img=$data/lznt1.img
if [ ! -f "$img" ]; then
  truncate -s 256M "$img"
  mkntfs -q -F -f -c 4096 "$img" >/dev/null 2>&1
  mnt=$(mktemp -d)
  ntfs-3g -o compression "$img" "$mnt"
  mkdir "$mnt/c"
  setfattr -n system.ntfs_attrib_be -v 0x00000810 "$mnt/c"
  cat "$sample" > "$mnt/c/sample.bin"
  fusermount -u "$mnt"
  rmdir "$mnt"
fi
ours=$("$bench" stream "$img" c/sample.bin 3 "$size")
t0=$(now)
for _ in 1 2 3; do ntfscat "$img" /c/sample.bin > /dev/null; done
t1=$(now)
peer=$(calc "$size * 3 / ($t1 - $t0) / 1000000")
printf 'lznt1 compressed file: ours %s MB/s, ntfscat %.1f MB/s\n' "$ours" "$peer"
ratios+=("$(calc "$ours / $peer")")

mft=$data/mft-1m.img
[ -f "$mft" ] || "$bench" genmft "$mft" 1000000
echo "MFT walk of 10^6 records: $("$bench" walk "$mft") records/s"
read -r enc dec cmp _ < <("$bench" catalog 1000000)
echo "catalog of 10^6 entries: encode $enc MB/s, decode $dec MB/s; Compare $cmp entries/s"

# Geometric mean of ours against the reference decoders.
python3 -c "import math,sys; r=[float(x) for x in sys.argv[1:]]; print('ratio: %.3f' % math.exp(sum(map(math.log,r))/len(r)))" "${ratios[@]}"
