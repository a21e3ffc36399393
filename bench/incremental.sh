#!/usr/bin/env bash
# Change detection: the second backup of the image benchmark's disk (8 GiB,
# half used, bench/lib/ntfs_image.sh) after 0.1 %, 1 % and 10 % of its
# files were changed through ntfs-3g (1 MiB rewritten at a random place of
# each, with the journal records Windows writes; at least one file), beside
# restic's second backup of the same image file after the same change. Per step: the bytes our backup read from the shadow copy
# (the machine layer's read log) and both times.
# The ratio is restic's time against ours at 1 %.
# Usage: bench/incremental.sh [build folder, default build/release]
# Needs what bench/image-backup.sh needs; SIZE_GIB sets the disk size.
set -euo pipefail
build=${1:-build/release}
plugin=$build/bin/quorvane-plugin-image
journal_tool=$build/bench/bench_journal
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/ntfs_image.sh"
bench_need "$plugin $journal_tool" "restic shuf od"
gib=${SIZE_GIB:-8}
trap bench_image_cleanup EXIT
bench_prepare "$gib"
journal=$bench_img.p1.usn
"$journal_tool" create "$journal" 0x1B3C
mkdir -p "$work/state"
export RESTIC_PASSWORD=bench RESTIC_REPOSITORY=$work/restic
restic init -q >/dev/null

# The first backups of both: the second ones are measured.
answer=$(bench_backup "$plugin" "$work/state")
case "$answer" in *'"ok":true'*) ;; *) echo "the first backup failed: $answer" >&2; exit 1 ;; esac
used=$(echo "$answer" | sed -n 's/.*"source_bytes":\([0-9]*\).*/\1/p')
echo "used bytes: $((used >> 20)) MiB of $((gib << 10)) MiB, first backup $(cat "$work/seconds")s"
restic backup -q "$bench_img" >/dev/null

# Changes $1 per mille of the files (at least one, the same ones in every
# run): 1 MiB of each rewritten in place, with its journal records.
change() {
  local files=() picked f size at k
  bench_mount
  mapfile -t files < <(cd "$bench_mnt" && find random text copies -type f | sort)
  local count=$(( (${#files[@]} * $1 + 500) / 1000 ))
  [ "$count" -ge 1 ] || count=1
  mapfile -t picked < <(printf '%s\n' "${files[@]}" | shuf -n "$count" --random-source=<(bench_random "pick$1" 65536))
  k=0
  for f in "${picked[@]}"; do
    k=$((k + 1))
    size=$(stat -c %s "$bench_mnt/$f")
    at=$(( $(bench_random "at$1.$k" 4 | od -An -tu4 | tr -d ' ') % (size >> 20) ))
    bench_random "c$1.$k" $((1 << 20)) | dd of="$bench_mnt/$f" bs=1M seek="$at" conv=notrunc status=none
    "$journal_tool" changed "$journal" "$(stat -c %i "$bench_mnt/$f")" "$(stat -c %i "$bench_mnt/${f%/*}")" "${f##*/}"
  done
  echo "  $count of ${#files[@]} files changed, 1 MiB each"
  bench_unmount
}

ratio=""
for permille in 1 10 100; do
  pct=$(awk -v p="$permille" 'BEGIN {printf "%g", p / 10}')
  echo "after $pct % changed:"
  change "$permille"
  rm -f "$work/reads.log"
  python3 - "$bench_machine" "$work/reads.log" <<'P'
import json, sys
d = json.load(open(sys.argv[1])); d["read_log"] = sys.argv[2]; json.dump(d, open(sys.argv[1], "w"))
P
  answer=$(bench_backup "$plugin" "$work/state")
  case "$answer" in *'"ok":true'*) ;; *) echo "the backup failed: $answer" >&2; exit 1 ;; esac
  case "$answer" in *'"mode":"incremental"'*) ;; *) echo "the backup was not incremental: $answer" >&2; exit 1 ;; esac
  ours=$(cat "$work/seconds")
  read_bytes=$(awk '{s += $2} END {printf "%d\n", s}' "$work/reads.log")
  start=$(date +%s.%N)
  restic backup -q "$bench_img" >/dev/null
  end=$(date +%s.%N)
  theirs=$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", e - s}')
  echo "  quorvane backup: ${ours}s, read $((read_bytes >> 20)) MiB of the volume, peak RSS $(( $(cat "$work/rss") / 1024 )) MiB"
  echo "  restic backup of the image file: ${theirs}s"
  r=$(awk -v a="$theirs" -v b="$ours" 'BEGIN {printf "%.2f", a / b}')
  echo "  ratio_$pct: $r"
  [ "$permille" != 10 ] || ratio=$r
done
echo "ratio: $ratio"
