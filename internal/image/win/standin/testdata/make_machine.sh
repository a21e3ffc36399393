#!/usr/bin/env bash
# Makes the test machine in the folder $1: a GPT disk image (ESP, MSR, NTFS
# system volume, NTFS recovery volume), an MBR disk image (NTFS, FAT16 and an
# extended partition with two logical drives) and machine.json describing
# them as disks 0 and 2. Everything is made with the system's partitioning
# and file-system tools; nothing here reads or writes NTFS by hand.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
for t in sfdisk sgdisk mkntfs mkfs.fat ntfscp ntfstruncate ntfscluster; do
  command -v "$t" >/dev/null || { echo "make_machine: $t is missing (install fdisk, gdisk, ntfs-3g, dosfstools)" >&2; exit 1; }
done
MiB=$((1024 * 1024))

# put IMAGE PART START_SECTOR: copies a partition image into a disk image.
put() { dd if="$2" of="$1" bs=1M seek=$(($3 * 512 / MiB)) conv=notrunc,sparse status=none; rm -f "$2"; }
ntfs() { # FILE SIZE_MIB START_SECTOR LABEL
  truncate -s "$2M" "$1"
  mkntfs -F -Q -q -L "$4" -p "$3" -H 255 -S 63 -s 512 -c 4096 "$1" >/dev/null 2>&1
}
free_bytes() { ntfscluster "$1" 2>/dev/null | awk -F: '/bytes of free space/ {gsub(/ /, "", $2); print $2}'; }
inode() { ntfsinfo -F "$2" "$1" 2>/dev/null | awk '/Dumping Inode/ {print $3; exit}'; }

# ---- disk 0: GPT ----
rm -f gpt.img && truncate -s 128M gpt.img
sgdisk -o -U 0F1D2C3B-4A59-4687-9A1B-C2D3E4F50617 \
  -n 1:2048:+34M -t 1:EF00 -c 1:"EFI system partition" -u 1:6A8F1C2E-3B4D-4E5F-8071-92A3B4C5D6E7 \
  -n 2:0:+16M -t 2:0C01 -c 2:"Microsoft reserved partition" -u 2:7B9A2D3F-4C5E-4F60-9182-A3B4C5D6E7F8 \
  -n 3:0:+56M -t 3:0700 -c 3:"Basic data partition" -u 3:8CAB3E40-5D6F-4071-A293-B4C5D6E7F809 \
  -n 4:0:+16M -t 4:2700 -c 4:"Wiederherstellung" -u 4:9DBC4F51-6E70-4182-B3A4-C5D6E7F8091A \
  -A 4:set:0 -A 4:set:63 gpt.img >/dev/null
start() { sgdisk -i "$2" "$1" | awk '/First sector/ {print $3}'; }
truncate -s 34M esp.part
mkfs.fat -F 32 -s 1 -n ESP -h "$(start gpt.img 1)" esp.part >/dev/null
put gpt.img esp.part "$(start gpt.img 1)"
ntfs sys.part 56 "$(start gpt.img 3)" System
# Files for the cluster tests: a resident one, a plain one and one laid
# into the holes of two truncated files, so that it has several extents.
echo "small" > small.txt
head -c 307200 /dev/urandom > hole.bin
head -c 1048576 /dev/urandom > plain.bin
ntfscp -q sys.part small.txt /small.txt
ntfscp -q sys.part plain.bin /plain.bin
for n in a b c; do ntfscp -q sys.part hole.bin /$n.bin; done
fill=$(( $(free_bytes sys.part) - 700 * 1024 ))
head -c "$fill" /dev/zero > fill.bin
ntfscp -q sys.part fill.bin /fill.bin
ntfstruncate sys.part "$(inode sys.part /a.bin)" 0 >/dev/null 2>&1
ntfstruncate sys.part "$(inode sys.part /c.bin)" 0 >/dev/null 2>&1
head -c 512000 /dev/urandom > frag.bin
ntfscp -q sys.part frag.bin /frag.bin
rm -f small.txt hole.bin plain.bin fill.bin frag.bin
put gpt.img sys.part "$(start gpt.img 3)"
ntfs re.part 16 "$(start gpt.img 4)" Recovery
put gpt.img re.part "$(start gpt.img 4)"

# ---- disk 2: MBR with an extended partition ----
rm -f mbr.img && truncate -s 128M mbr.img
sfdisk -q mbr.img <<'T'
label: dos
label-id: 0x5eedc0de
unit: sectors

start=2048, size=65536, type=7, bootable
start=67584, size=32768, type=6
start=100352, size=102400, type=5
start=102400, size=65536, type=7
start=169984, size=32768, type=27
T
ntfs data.part 32 2048 Daten
put mbr.img data.part 2048
truncate -s 16M fat.part
mkfs.fat -F 16 -n FATVOL -h 67584 fat.part >/dev/null
put mbr.img fat.part 67584
ntfs log.part 32 102400 Logisch
put mbr.img log.part 102400
ntfs winre.part 16 169984 WinRE
put mbr.img winre.part 169984

cat > machine.json <<'J'
{
  "windows_dir": "C:\\Windows",
  "disks": [
    {"number": 0, "image": "gpt.img", "model": "QV Virtual NVMe", "serial": "  QV-0001  ", "bus_type": "nvme",
     "physical_sector": 4096,
     "volumes": [
       {"partition": 1, "guid": "1A000000-0000-4000-8000-000000000001"},
       {"partition": 3, "guid": "1A000000-0000-4000-8000-000000000003", "letters": ["C:\\"]},
       {"partition": 4, "guid": "1A000000-0000-4000-8000-000000000004"}
     ]},
    {"number": 2, "image": "mbr.img", "model": "QV USB Stick", "serial": "QV-USB-2", "bus_type": "usb",
     "volumes": [
       {"partition": 1, "guid": "2A000000-0000-4000-8000-000000000001", "letters": ["D:\\", "C:\\Daten\\"]},
       {"partition": 2, "guid": "2A000000-0000-4000-8000-000000000002", "letters": ["E:\\"]},
       {"partition": 3, "guid": "2A000000-0000-4000-8000-000000000003", "letters": ["F:\\"]},
       {"partition": 4, "guid": "2A000000-0000-4000-8000-000000000004"}
     ]}
  ],
  "registry": {
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management": {
      "PagingFiles": ["C:\\pagefile.sys 0 0"]
    }
  },
  "writers": [
    {"name": "System Writer", "state": 1},
    {"name": "Registry Writer", "state": 1}
  ]
}
J
