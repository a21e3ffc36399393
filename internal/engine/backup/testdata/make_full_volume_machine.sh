#!/usr/bin/env bash
# Makes a machine in the folder $1 whose one NTFS volume (E:, 512 MiB) holds
# 448 MiB of random files: more new data than the repository writer keeps
# in packs on their way to the storage, so a storage that refuses packs
# fails the backup in the middle of the partition. machine.json logs every
# read of the shadow copy to reads.log.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
for t in sfdisk mkntfs ntfscp; do
  command -v "$t" >/dev/null || { echo "make_full_volume_machine: $t is missing (install fdisk, ntfs-3g)" >&2; exit 1; }
done
rm -f disk.img && truncate -s 514M disk.img
sfdisk -q disk.img <<'T'
label: dos
label-id: 0x0ec1f011
unit: sectors

start=2048, size=1048576, type=7
T
truncate -s 512M part.img
mkntfs -F -Q -q -L Voll -p 2048 -H 255 -S 63 -s 512 -c 4096 part.img >/dev/null 2>&1
for n in 1 2 3 4; do
  head -c $((112 << 20)) /dev/urandom > r.bin
  ntfscp -q part.img r.bin "/random$n.bin"
done
rm -f r.bin
dd if=part.img of=disk.img bs=1M seek=1 conv=notrunc,sparse status=none
rm -f part.img
cat > machine.json <<'J'
{
  "windows_dir": "C:\\Windows",
  "disks": [
    {"number": 0, "image": "disk.img", "bus_type": "sata",
     "volumes": [{"partition": 1, "letters": ["E:\\"], "guid": "4B000000-0000-4000-8000-000000000001"}]}
  ],
  "read_log": "reads.log"
}
J
