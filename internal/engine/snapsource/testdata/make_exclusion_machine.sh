#!/usr/bin/env bash
# Makes a machine for the exclusion and catalog tests in the folder $1: one
# MBR disk with three NTFS volumes filled through an ntfs-3g mount, and
# machine.json with the registry values that name paging files and the
# files backups leave out.
#   C: the Windows volume: paging and hibernation files, Windows\Temp with a
#      subfolder and a folder that is a symbolic link, a diff-area file.
#   D: a paging file, *.tmp files in its root and in a subfolder.
#   no letter: "System Volume Information" is a file there, so the
#      diff-area file (kept in another folder) is found through the MFT.
#   E: folders to choose: nested folders, a hard link, a link, cloud
#      placeholders, Outlook data in and out of place, signature folders.
# Every file of 8 KiB (two clusters) holds its own path, repeated.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
for t in sfdisk mkntfs ntfs-3g fusermount setfattr python3 yes; do
  command -v "$t" >/dev/null || { echo "make_exclusion_machine: $t is missing (install fdisk, ntfs-3g, fuse3, attr, python3)" >&2; exit 1; }
done
MARK='{3808876b-c176-4e48-b7ae-04046e6cc752}'
rm -f disk.img && truncate -s 96M disk.img
sfdisk -q disk.img <<'T'
label: dos
label-id: 0x0ec1c0de
unit: sectors

start=2048, size=40960, type=7
start=43008, size=40960, type=7
start=83968, size=40960, type=7
start=124928, size=40960, type=7
T
mkdir -p mnt
vol() { # START_SECTOR LABEL FILL
  truncate -s 20M part.img
  mkntfs -F -Q -q -L "$2" -p "$1" -H 255 -S 63 -s 512 -c 4096 part.img >/dev/null 2>&1
  ntfs-3g part.img mnt
  trap 'fusermount -u mnt 2>/dev/null || true' EXIT
  "$3"
  fusermount -u mnt
  trap - EXIT
  dd if=part.img of=disk.img bs=512 seek="$1" conv=notrunc,sparse status=none
  rm -f part.img
}
# Each file holds its own path, repeated: the tests find it in the clusters.
f8k() { mkdir -p "$(dirname "mnt/$1")"; (yes "$1" || true) | head -c 8192 > "mnt/$1"; }
reparse() { # FOLDER TARGET: makes FOLDER a directory symbolic link
  python3 - "$2" > hex.txt <<'P'
import struct, sys
t = ("\\??\\" + sys.argv[1]).encode("utf-16le"); p = sys.argv[1].encode("utf-16le")
body = struct.pack("<HHHHI", 0, len(t), len(t), len(p), 0) + t + p
print("0x" + (struct.pack("<IHH", 0xA000000C, len(body), 0) + body).hex())
P
  setfattr -n system.ntfs_reparse_data -v "$(cat hex.txt)" "mnt/$1"
  rm -f hex.txt
}
fillC() {
  f8k pagefile.sys
  f8k hiberfil.sys
  f8k Windows/Temp/a.tmp
  f8k Windows/Temp/sub/b.dat
  f8k Windows/Temp/sub/deeper/c.log
  mkdir -p mnt/Windows/Temp/linked
  f8k Windows/Temp/linked/inside.txt
  reparse Windows/Temp/linked 'C:\Elsewhere'
  f8k Windows/System32/kernel.dll
  f8k Users/bob/Temp/x.txt
  f8k keep/one.log
  f8k keep/TWO.LOG
  f8k keep/three.txt
  for i in 01 02 03 04 05 06 07 08 09 10; do f8k "many/f$i.dat"; done
  f8k many/g01.dat
  f8k "System Volume Information/{11111111-2222-3333-4444-555555555555}$MARK"
  f8k "System Volume Information/tracking.log"
}
fillD() {
  f8k pagefile.sys
  f8k r.tmp
  f8k sub/s.tmp
  f8k keep.txt
}
fillN() {
  f8k hiberfil.sys
  echo "not a folder" > "mnt/System Volume Information"
  f8k "x/{99999999-8888-7777-6666-555555555555}$MARK"
  f8k data.bin
}
reparseFile() { # FILE TAG: gives FILE a reparse point of that tag
  python3 - "$2" > hex.txt <<'P'
import struct, sys
tag = int(sys.argv[1], 16)
if tag == 0xA000000C:
    t = "\\??\\E:\\Docs\\a.txt".encode("utf-16le")
    body = struct.pack("<HHHHI", 0, len(t), len(t), len(t), 0) + t + t
else:
    body = b"\x01\x00\x00\x00cloud-data"
print("0x" + (struct.pack("<IHH", tag, len(body), 0) + body).hex())
P
  setfattr -n system.ntfs_reparse_data -v "$(cat hex.txt)" "mnt/$1"
  rm -f hex.txt
}
fillE() {
  mkdir -p mnt/Docs
  printf hello > mnt/Docs/a.txt
  f8k Docs/b.bin
  f8k Docs/README
  f8k Docs/Sub/c.txt
  f8k Docs/Sub/skip.tmp
  f8k Docs/Temp/t1.txt
  f8k Docs/Temp/x/t2.txt
  mkdir -p mnt/Other
  ln mnt/Docs/Sub/c.txt mnt/Other/c-link.txt
  : > mnt/Docs/link.txt
  reparseFile Docs/link.txt A000000C
  # The attributes first: a file with a cloud tag cannot be looked up
  # through the mount once the kernel's cached entry has expired.
  : > mnt/Docs/cloud.txt
  setfattr -n system.ntfs_attrib_be -v 0x00001020 mnt/Docs/cloud.txt
  reparseFile Docs/cloud.txt 9000601A
  : > mnt/Docs/cloud2.txt
  reparseFile Docs/cloud2.txt 9000001A
  f8k Mails/old.pst
  f8k Windows.old/x.pst
  f8k '$Recycle.Bin/y.pst'
  f8k Users/bob/AppData/Roaming/Microsoft/Signatures/sig.htm
  f8k Users/bob/Documents/mail.PST
  f8k Users/eve/notes.txt
  f8k "System Volume Information/z.txt"
}
vol 2048 Windows fillC
vol 43008 Daten fillD
vol 83968 Ohne fillN
vol 124928 Ordner fillE
rmdir mnt

cat > machine.json <<J
{
  "windows_dir": "C:\\\\Windows",
  "disks": [
    {"number": 0, "image": "disk.img", "model": "QV Exclusions", "serial": "QV-EX-1", "bus_type": "sata",
     "volumes": [
       {"partition": 1, "guid": "3A000000-0000-4000-8000-000000000001", "letters": ["C:\\\\"]},
       {"partition": 2, "guid": "3A000000-0000-4000-8000-000000000002", "letters": ["D:\\\\"]},
       {"partition": 3, "guid": "3A000000-0000-4000-8000-000000000003"},
       {"partition": 4, "guid": "3A000000-0000-4000-8000-000000000004", "letters": ["E:\\\\"]}
     ]}
  ],
  "registry": {
    "HKLM\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\Session Manager\\\\Memory Management": {
      "ExistingPageFiles": ["\\\\??\\\\C:\\\\pagefile.sys", "\\\\??\\\\D:\\\\pagefile.sys"],
      "PagingFiles": ["C:\\\\other.sys 0 0"]
    },
    "HKLM\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\BackupRestore\\\\FilesNotToSnapshot": {
      "Temp": ["%SystemRoot%\\\\Temp\\\\* /s"]
    },
    "HKLM\\\\SYSTEM\\\\CurrentControlSet\\\\Control\\\\BackupRestore\\\\FilesNotToBackup": {
      "Tmp": ["\\\\*.tmp"],
      "Users": ["C:\\\\Users\\\\*\\\\Temp\\\\*"],
      "Single": "C:\\\\keep\\\\three.txt",
      "Other": ["E:\\\\*", "%NOT_DEFINED_HERE%\\\\x", "", "C:"]
    }
  }
}
J
