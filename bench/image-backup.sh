#!/usr/bin/env bash
# Image backup speed: a GPT disk image (8 GiB) whose NTFS volume holds about
# half its size in files (a third random, a third text, a third duplicates
# of the random files), saved by the plugin's backup into a local-folder
# repository, beside `restic backup` of the same raw image file and
# `partclone.ntfs -c -O /dev/null` over the same partition (its read-only
# pass of the used clusters). Rates are over the volume's used bytes; the
# peak RSS of our backup is printed too.
# Both repositories (ours at D:, restic's) lie outside the image's file
# system, as a backup drive is not the disk it saves (BENCH_REPOS=beside
# puts them on it, as before). The page cache is left as the image's
# making leaves it, the same for all three sides: dropping it is
# machine-wide, and the machines these run on are shared.
# The ratio is our rate against restic's.
# Usage: bench/image-backup.sh [build folder, default build/release]
# Needs root (loop device, ntfs-3g mount), sgdisk, mkntfs, ntfs-3g, restic,
# partclone, openssl, GNU time and mkfs.xfs; SIZE_GIB sets the disk size (used: half),
# BENCH_TMP the folder for the image (default /work/tmp-bench).
set -euo pipefail
build=${1:-build/release}
plugin=$build/bin/quorvane-plugin-image
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/ntfs_image.sh"
bench_need "$plugin" "restic partclone.ntfs"
bench_repos_apart=1
[ "${BENCH_REPOS:-apart}" != beside ] || bench_repos_apart=0
gib=${SIZE_GIB:-8}
trap bench_image_cleanup EXIT
bench_prepare "$gib"

# A repository made by the plugin's own backup: the first run configures it.
answer=$(bench_backup "$plugin")
case "$answer" in *'"ok":true'*) ;; *) echo "the backup failed: $answer" >&2; exit 1 ;; esac
used=$(echo "$answer" | sed -n 's/.*"source_bytes":\([0-9]*\).*/\1/p')
ours=$(bench_rate "$used" "$(cat "$work/seconds")")
echo "used bytes: $((used >> 20)) MiB of $((gib << 10)) MiB, repositories $([ "$bench_repos_apart" = 1 ] && echo "apart from" || echo "beside") the image"
echo "quorvane backup: $ours MB/s of used bytes, peak RSS $(( $(cat "$work/rss") / 1024 )) MiB"

export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$bench_repos/restic
restic init -q >/dev/null
start=$(date +%s.%N)
restic backup -q "$bench_img" >/dev/null
end=$(date +%s.%N)
theirs=$(bench_rate "$used" "$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')")
echo "restic backup of the image file: $theirs MB/s of used bytes"

bench_attach
start=$(date +%s.%N)
partclone.ntfs -q -c -s "$bench_loop" -O /dev/null >/dev/null 2>&1
end=$(date +%s.%N)
bench_detach
pc=$(bench_rate "$used" "$(awk -v s="$start" -v e="$end" 'BEGIN {print e - s}')")
echo "partclone.ntfs -c -O /dev/null: $pc MB/s of used bytes"
awk -v a="$ours" -v b="$pc" 'BEGIN {printf "ratio_partclone: %.2f\n", a / b}'
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio_restic: %.2f\n", a / b}'
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "ratio: %.2f\n", a / b}'
