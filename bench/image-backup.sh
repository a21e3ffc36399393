#!/usr/bin/env bash
# Image backup speed: a GPT disk image (8 GiB) whose NTFS volume holds about
# half its size in files (a third random, a third text, a third duplicates
# of the random files), saved by the plugin's backup into a local-folder
# repository, beside `restic backup` of the same raw image file and
# `partclone.ntfs -c -O /dev/null` over the same partition (its read-only
# pass of the used clusters). Rates are over the volume's used bytes; the
# peak RSS of our backup is printed too.
# The ratio is our rate against restic's.
# Usage: bench/image-backup.sh [build folder, default build/release]
# Needs root (loop device, ntfs-3g mount), sgdisk, mkntfs, ntfs-3g, restic,
# partclone, openssl and GNU time; SIZE_GIB sets the disk size (used: half).
set -euo pipefail
build=${1:-build/release}
plugin=$build/bin/quorvane-plugin-image
for b in "$plugin"; do
  [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
for t in sgdisk mkntfs ntfs-3g restic partclone.ntfs openssl /usr/bin/time losetup; do
  command -v "$t" >/dev/null || { echo "missing $t (bash tools/install-deps.sh)" >&2; exit 1; }
done
gib=${SIZE_GIB:-8}
work=$(mktemp -d)
loop=""
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && fusermount -u "$work/mnt" || true
  [ -z "$loop" ] || losetup -d "$loop" || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt" "$work/d/Sicherung/image" "$work/state" "$work/restic"
key="bench key text"

# The disk: one NTFS partition from 1 MiB to 1 MiB before the end.
img=$work/disk.img
truncate -s ${gib}G "$img"
sgdisk -o -n 1:2048:-1M -t 1:0700 -u 1:8CAB3E40-5D6F-4071-A293-B4C5D6E7F809 "$img" >/dev/null
first=2048
last=$(sgdisk -i 1 "$img" | awk '/Last sector/ {print $3}')
loop=$(losetup -f --show -o $((first * 512)) --sizelimit $(((last - first + 1) * 512)) "$img")
mkntfs -F -Q -q -c 4096 "$loop" >/dev/null 2>&1
ntfs-3g "$loop" "$work/mnt"
third=$((gib * 1024 / 6))  # MiB per kind: half the disk over three kinds
random() { (openssl enc -aes-128-ctr -pass pass:"$1" -nosalt -pbkdf2 </dev/zero 2>/dev/null || true) | head -c "$2"; }
mkdir -p "$work/mnt/random" "$work/mnt/text" "$work/mnt/copies"
n=$((third / 64))
for i in $(seq 1 "$n"); do random "r$i" $((64 << 20)) >"$work/mnt/random/f$i.bin"; done
# Text: words and numbers, compressible as logs and documents are.
for i in $(seq 1 "$n"); do
  random "t$i" $((48 << 20)) | base64 -w 76 | tr '+/0-4' ' \n.,;:!' >"$work/mnt/text/f$i.txt"
done
for i in $(seq 1 "$n"); do cp "$work/mnt/random/f$i.bin" "$work/mnt/copies/f$i.bin"; done
fusermount -u "$work/mnt"
losetup -d "$loop"
loop=""
sync

cat >"$work/machine.json" <<J
{"folders": {"D:": "$work/d"}, "shadow_dir": "$work/shadows",
 "disks": [{"number": 0, "image": "$img",
            "volumes": [{"partition": 1, "guid": "5B000000-0000-4000-8000-000000000001", "letters": ["C:\\\\"]}]}]}
J
export QUORVANE_TARVO_HOME=$work/home
mkdir -p "$QUORVANE_TARVO_HOME"
chmod 700 "$QUORVANE_TARVO_HOME"
# A repository made by the plugin's own backup: the first run configures it.
request='{"type":"request","v":1,"op":"backup","params":{"target":{"type":"local","path":"D:\\Sicherung"},"encryption":{"key":"'$key'"},"device":{"id":"bench","hostname":"bench"},"sources":["disk0"]}}'
start=$(date +%s.%N)
answer=$(echo "$request" | QUORVANE_MACHINE="$work/machine.json" /usr/bin/time -f "%M" -o "$work/rss" "$plugin" | tail -1)
end=$(date +%s.%N)
case "$answer" in *'"ok":true'*) ;; *) echo "the backup failed: $answer" >&2; exit 1 ;; esac
used=$(echo "$answer" | sed -n 's/.*"source_bytes":\([0-9]*\).*/\1/p')
ours=$(awk -v b="$used" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
echo "used bytes: $((used >> 20)) MiB of $((gib << 10)) MiB"
echo "quorvane backup: $ours MB/s of used bytes, peak RSS $(( $(cat "$work/rss") / 1024 )) MiB"

export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$work/restic
restic init -q >/dev/null
start=$(date +%s.%N)
restic backup -q "$img" >/dev/null
end=$(date +%s.%N)
theirs=$(awk -v b="$used" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
echo "restic backup of the image file: $theirs MB/s of used bytes"

loop=$(losetup -f --show -o $((first * 512)) --sizelimit $(((last - first + 1) * 512)) "$img")
start=$(date +%s.%N)
partclone.ntfs -q -c -s "$loop" -O /dev/null >/dev/null 2>&1
end=$(date +%s.%N)
pc=$(awk -v b="$used" -v s="$start" -v e="$end" 'BEGIN {printf "%.1f", b / (e - s) / 1e6}')
echo "partclone.ntfs -c -O /dev/null: $pc MB/s of used bytes"
awk -v a="$ours" -v b="$pc" 'BEGIN {printf "ratio_partclone: %.2f\n", a / b}'
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio_restic: %.2f\n", a / b}'
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio: %.2f\n", a / b}'
