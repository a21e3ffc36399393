# The disk image the image benchmarks share (bench/image-backup.sh,
# bench/incremental.sh): a GPT disk of one NTFS partition, about half of
# it used by files, a third random, a third text, a third duplicates of the
# random files, and the machine description that names it. Sourced, not run.
# The caller calls bench_setup first and bench_image_cleanup on its way out.

bench_loop=""
bench_mnt=""
bench_root=""
bench_fs_loop=""
# Where the repositories go (D: and restic's): beside the image unless a
# caller sets bench_repos_apart=1 before bench_prepare, which puts them
# outside the image's file system (see bench_setup).
bench_repos=""
bench_repos_apart=${bench_repos_apart:-0}

# Sets `work`: a folder for the run under BENCH_TMP (default /work/tmp-bench:
# on disk, not in RAM, the image is gigabytes). With mkfs.xfs it is an XFS
# file system of its own (a sparse file on a loop device, $1 GiB), whose
# reflinks let the stand-in make shadow copies copy-on-write and at once,
# as Windows does; without it the stand-in copies every shadow copy's
# data, and the backup's time includes that copy.
bench_setup() {
  local size=$1 root=${BENCH_TMP:-/work/tmp-bench}
  mkdir -p "$root"
  bench_root=$(mktemp -d "$root/run.XXXXXX")
  work=$bench_root
  if command -v mkfs.xfs >/dev/null; then
    truncate -s "${size}G" "$bench_root/fs.img"
    mkfs.xfs -q -m reflink=1 "$bench_root/fs.img"
    bench_fs_loop=$(losetup -f --show "$bench_root/fs.img")
    mkdir -p "$bench_root/fs"
    mount "$bench_fs_loop" "$bench_root/fs"
    work=$bench_root/fs
    echo "work folder: XFS with reflinks (copy-on-write shadow copies)"
  else
    echo "work folder: no mkfs.xfs, every shadow copy is a full copy (bash tools/install-deps.sh)"
  fi
  # Apart: on the folder's own file system, not the image's, as D: is a
  # drive of its own beside C:. The image's file system sits on one loop
  # device, which serves its requests one after the other: a repository on
  # it would make every read of the source wait behind the flushes of the
  # repository's writes, which no two disks of a computer do.
  bench_repos=$work
  if [ "$bench_repos_apart" = 1 ]; then
    bench_repos=$bench_root/repos
    mkdir -p "$bench_repos"
  fi
}

bench_image_cleanup() {
  if [ -n "$bench_mnt" ] && mountpoint -q "$bench_mnt" 2>/dev/null; then fusermount -u "$bench_mnt" || true; fi
  if [ -n "$bench_loop" ]; then losetup -d "$bench_loop" || true; fi
  bench_loop=""
  if [ -n "$bench_root" ] && mountpoint -q "$bench_root/fs" 2>/dev/null; then umount "$bench_root/fs" || true; fi
  if [ -n "$bench_fs_loop" ]; then losetup -d "$bench_fs_loop" || true; fi
  bench_fs_loop=""
  [ -z "$bench_root" ] || rm -rf "$bench_root"
  bench_root=""
}

# Fails unless every built program ($1: a list) and every tool ($2: a
# list) is there.
bench_need() {
  local b t
  for b in $1; do
    [ -x "$b" ] || { echo "missing $b: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
  done
  for t in $2 sgdisk mkntfs ntfs-3g openssl /usr/bin/time losetup; do
    command -v "$t" >/dev/null || { echo "missing $t (bash tools/install-deps.sh)" >&2; exit 1; }
  done
}

# The work folder (room for the image and two repositories), the image of
# $1 GiB, its machine description and the plugin's data folder; the caller
# traps bench_image_cleanup first.
bench_prepare() {
  bench_setup $(($1 * 3))
  bench_image_make "$1"
  bench_machine_make
  export QUORVANE_TARVO_HOME=$work/home
  mkdir -p "$QUORVANE_TARVO_HOME"
  chmod 700 "$QUORVANE_TARVO_HOME"
}

# Bytes of pseudo-random data from a seed: the same seed gives the same bytes.
bench_random() { (openssl enc -aes-128-ctr -pass pass:"$1" -nosalt -pbkdf2 </dev/zero 2>/dev/null || true) | head -c "$2"; }
# Text of words and numbers from a seed, compressible as logs and documents are.
bench_text() { bench_random "$1" "$2" | base64 -w 76 | tr '+/0-4' ' \n.,;:!'; }

# The partition as a loop device: sets bench_loop.
bench_attach() {
  bench_loop=$(losetup -f --show -o $((bench_first * 512)) --sizelimit $(((bench_last - bench_first + 1) * 512)) "$bench_img")
}
bench_detach() {
  [ -z "$bench_loop" ] || losetup -d "$bench_loop"
  bench_loop=""
}
# Mounts the partition through ntfs-3g at $work/mnt (attaching it first).
bench_mount() {
  bench_attach
  bench_mnt=$work/mnt
  mkdir -p "$bench_mnt"
  ntfs-3g "$bench_loop" "$bench_mnt"
}
bench_unmount() {
  fusermount -u "$bench_mnt"
  bench_detach
  sync
}

# Makes $work/disk.img of $1 GiB (sparse) and fills its volume; sets
# bench_img, bench_first and bench_last (the partition's first and last
# sector) and bench_files (the number of files of each kind).
bench_image_make() {
  local gib=$1 i
  bench_img=$work/disk.img
  truncate -s "${gib}G" "$bench_img"
  sgdisk -o -n 1:2048:-1M -t 1:0700 -u 1:8CAB3E40-5D6F-4071-A293-B4C5D6E7F809 "$bench_img" >/dev/null
  bench_first=2048
  bench_last=$(sgdisk -i 1 "$bench_img" | awk '/Last sector/ {print $3}')
  bench_attach
  mkntfs -F -Q -q -c 4096 "$bench_loop" >/dev/null 2>&1
  bench_detach
  bench_mount
  local third=$((gib * 1024 / 6))  # MiB per kind: half the disk over three kinds
  bench_files=$((third / 64))
  mkdir -p "$bench_mnt/random" "$bench_mnt/text" "$bench_mnt/copies"
  for i in $(seq 1 "$bench_files"); do bench_random "r$i" $((64 << 20)) >"$bench_mnt/random/f$i.bin"; done
  for i in $(seq 1 "$bench_files"); do bench_text "t$i" $((48 << 20)) >"$bench_mnt/text/f$i.txt"; done
  for i in $(seq 1 "$bench_files"); do cp "$bench_mnt/random/f$i.bin" "$bench_mnt/copies/f$i.bin"; done
  bench_unmount
}

# The machine description naming the image as disk 0 with C: on it, the
# repository folder D: at $bench_repos/d; its path is in bench_machine.
bench_machine_make() {
  bench_machine=$work/machine.json
  mkdir -p "$bench_repos/d/Sicherung/image"
  cat >"$bench_machine" <<J
{"folders": {"D:": "$bench_repos/d"}, "shadow_dir": "$work/shadows",
 "disks": [{"number": 0, "image": "$bench_img",
            "volumes": [{"partition": 1, "guid": "5B000000-0000-4000-8000-000000000001", "letters": ["C:\\\\"]}]}]}
J
}

# One backup of disk 0 by the plugin $1 into the repository at D:; the
# request's state_dir is $2 when given. Prints the answer's last line; the
# peak RSS (KiB) goes to $work/rss and the seconds to $work/seconds.
bench_backup() {
  local plugin=$1 state=${2:-} extra=""
  [ -z "$state" ] || extra=',"state_dir":"'$state'"'
  local request='{"type":"request","v":1,"op":"backup","params":{"target":{"type":"local","path":"D:\\Sicherung"},"encryption":{"key":"bench key text"},"device":{"id":"bench","hostname":"bench"},"sources":["disk0"]'$extra'}}'
  local start end answer
  start=$(date +%s.%N)
  answer=$(echo "$request" | QUORVANE_MACHINE="$bench_machine" /usr/bin/time -f "%M" -o "$work/rss" "$plugin" | tail -1)
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}' >"$work/seconds"
  echo "$answer"
}

# MB/s of $1 bytes in $2 seconds.
bench_rate() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }
