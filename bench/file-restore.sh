#!/usr/bin/env bash
# File restore and browse beside the tools that read NTFS directly.
# Restore: a 2 GiB folder of mixed files (large random files, many small text
# files) on an NTFS volume made with mkntfs and filled through ntfs-3g is
# saved as a point of a local repository; our restore of it (the plugin's
# "restore" of files) in MB/s beside `cp -a` of the same folder out of an
# ntfs-3g mount of the source image.
# Browse: a volume of 10^6 entries (BENCH_ENTRIES to change it): the time of our
# "browse" of one of its folders (which loads the volume's whole file
# list) beside `ntfsls -R` over the volume.
# The ratio is the lower of ours against theirs (speed, and time inverted).
# Needs ntfs-3g, fuse and python3, and room for about 10 GiB in TMPDIR.
# Usage: bench/file-restore.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
plugin=$build/bin/quorvane-plugin-image
maker=$build/bench/bench_files
for b in "$plugin" "$maker"; do
  [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
for t in mkntfs ntfs-3g ntfsls fusermount python3; do
  command -v $t >/dev/null || { echo "missing $t: install ntfs-3g, fuse and python3" >&2; exit 1; }
done
entries=${BENCH_ENTRIES:-1000000}
work=$(mktemp -d)
cleanup() {
  for m in "$work"/mnt*; do mountpoint -q "$m" 2>/dev/null && fusermount -u "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT
key=bench-key
mkdir -p "$work/d/Sicherung" "$work/mnt" "$work/mnt2"
echo "{\"folders\":{\"D:\":\"$work/d\"}}" > "$work/machine.json"
export QUORVANE_MACHINE=$work/machine.json
target='{"type":"local","path":"D:\\Sicherung"}'
now() { date +%s.%N; }

# --- 1: restore of a 2 GiB folder ---
truncate -s 3G "$work/src.img"
mkntfs -q -F -f "$work/src.img" >/dev/null
ntfs-3g "$work/src.img" "$work/mnt"
python3 - "$work/mnt/data" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(5)
os.makedirs(root)
for i in range(8):  # 1 GiB of large incompressible files
    with open(os.path.join(root, "big%02d.bin" % i), "wb") as f:
        for _ in range(128):
            f.write(os.urandom(1 << 20))
words = [b"backup ", b"restore ", b"volume ", b"cluster ", b"0123456789 ", b"\n"]
done = 0
n = 0
while done < (1 << 30):  # 1 GiB of small and middling files
    d = os.path.join(root, "d%03d" % (n % 200))
    os.makedirs(d, exist_ok=True)
    size = rng.choice((700, 4096, 20000, 65536, 300000))
    chunk = b"".join(rng.choice(words) for _ in range(64))
    data = (chunk * (size // len(chunk) + 1))[:size]
    with open(os.path.join(d, "f%06d.txt" % n), "wb") as f:
        f.write(data)
    done += size
    n += 1
PY
fusermount -u "$work/mnt"
"$maker" point "$work/d/Sicherung/image" "$work/src.img" "$key" files
req() { printf '{"type":"request","op":"%s","params":%s}\n' "$1" "$2"; }
t0=$(now)
out=$(req restore "{\"target\":$target,\"encryption\":{\"key\":\"$key\"},\"restore_point\":{\"id\":\"files\"},\"what\":\"files\",\"files\":[\"C/data\"],\"destination\":\"$work/ours\"}" | "$plugin" | tail -1)
t1=$(now)
echo "$out" | grep -q '"ok":true' || { echo "restore failed: $out" >&2; exit 1; }
bytes=$(du -sb "$work/ours" | cut -f1)
ours=$(awk -v b="$bytes" -v s="$(awk -v a="$t0" -v b="$t1" "BEGIN {print b - a}")" 'BEGIN {printf "%.1f", b / 1048576 / s}')
ntfs-3g -o ro "$work/src.img" "$work/mnt"
t0=$(now)
cp -a "$work/mnt/data" "$work/theirs"
t1=$(now)
fusermount -u "$work/mnt"
theirs=$(awk -v b="$bytes" -v s="$(awk -v a="$t0" -v b="$t1" "BEGIN {print b - a}")" 'BEGIN {printf "%.1f", b / 1048576 / s}')
echo "restore of a 2 GiB folder: ours $ours MB/s, cp -a from ntfs-3g $theirs MB/s"
rm -rf "$work/ours" "$work/theirs" "$work/src.img"

# --- 2: browse of a volume of $entries entries ---
truncate -s 8G "$work/many.img"
mkntfs -q -F -f "$work/many.img" >/dev/null
ntfs-3g "$work/many.img" "$work/mnt2"
python3 - "$work/mnt2" "$entries" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
per = 1000
for i in range(0, n, per):
    d = os.path.join(root, "d%04d" % (i // per))
    os.mkdir(d)
    for j in range(min(per, n - i) - 1):
        open(os.path.join(d, "f%04d" % j), "wb").close()
PY
fusermount -u "$work/mnt2"
"$maker" point "$work/d/Sicherung/image" "$work/many.img" "$key" many
t0=$(now)
out=$(req browse "{\"target\":$target,\"encryption\":{\"key\":\"$key\"},\"restore_point\":{\"id\":\"many\"},\"path\":\"C/d0001\"}" | "$plugin" | tail -1)
t1=$(now)
echo "$out" | grep -q '"ok":true' || { echo "browse failed: $out" >&2; exit 1; }
ourTime=$(awk -v a="$t0" -v b="$t1" "BEGIN {print b - a}")
t0=$(now)
ntfsls -R "$work/many.img" >/dev/null
t1=$(now)
theirTime=$(awk -v a="$t0" -v b="$t1" "BEGIN {print b - a}")
echo "browse of $entries entries: ours $ourTime s, ntfsls -R $theirTime s"
awk -v a="$ours" -v b="$theirs" -v c="$ourTime" -v d="$theirTime" \
  'BEGIN {r1 = a / b; r2 = d / c; printf "ratio: %.2f\n", (r1 < r2 ? r1 : r2)}'
