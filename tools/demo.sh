#!/usr/bin/env bash
# The system's main job, shown as a person would see it: a sample computer
# (one disk image with Windows-like folders and files), a repository set up
# in a local folder with a password typed on standard input, a backup of the
# whole-computer plan and of a folder plan, the status, the points, the files
# of a folder, a file restored and compared with its source, a check of every
# block, a second backup after a change, and pruning by a retention rule.
#
#   tools/demo.sh [BIN_FOLDER]     (default: build/release/bin)
#
# Everything lives in one temporary folder that is removed at the end; no
# network is used. Filling the sample volume mounts it through ntfs-3g (FUSE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(cd "${1:-$root/build/release/bin}" && pwd)
prog="$bin/quorvane-backup"
[ -x "$prog" ] && [ -x "$bin/quorvane-plugin-image" ] || {
  echo "demo: $bin has no quorvane-backup and quorvane-plugin-image (build them first)" >&2
  exit 1
}
for t in sgdisk mkntfs mkfs.fat ntfs-3g fusermount cmp; do
  command -v "$t" >/dev/null || { echo "demo: $t is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
done

# The repository must not lie on the volume of "/" (there it would share the
# disk being backed up), so the demo lives in memory-backed /dev/shm.
[ -d /dev/shm ] && [ -w /dev/shm ] || { echo "demo: needs a writable /dev/shm" >&2; exit 1; }
work=$(mktemp -d /dev/shm/quorvane-demo.XXXXXX)
mnt="$work/mnt"
cleanup() {
  fusermount -u "$mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export QUORVANE_TARVO_HOME="$work/home"
export QUORVANE_MACHINE="$work/computer/machine.json"
export QUORVANE_LANG="${DEMO_LANG:-en}"
export TZ="${TZ:-Europe/Berlin}"
unset QUORVANE_TARVO_PROGRESS QUORVANE_TARVO_NOW
mkdir -p "$QUORVANE_TARVO_HOME" "$work/computer" "$work/target" "$work/restored" "$mnt"
chmod 700 "$QUORVANE_TARVO_HOME"
password="demo password $(date +%s)"

step() { printf '\n$ quorvane-backup %s\n' "$*"; }
run() { step "$*"; "$prog" "$@"; }
shown=()

# ---- the sample computer: one GPT disk with the EFI system partition, the
# reserved partition, the NTFS system volume C: and a recovery volume ----
echo "Making a sample computer in $work/computer ..."
cd "$work/computer"
disk=disk0.img
truncate -s 128M "$disk"
sgdisk -o -U 5D1E2C3B-4A59-4687-9A1B-C2D3E4F50617 \
  -n 1:2048:+34M -t 1:EF00 -c 1:"EFI system partition" \
  -n 2:0:+16M -t 2:0C01 -c 2:"Microsoft reserved partition" \
  -n 3:0:+56M -t 3:0700 -c 3:"Basic data partition" \
  -n 4:0:+16M -t 4:2700 -c 4:"Wiederherstellung" -A 4:set:0 -A 4:set:63 "$disk" >/dev/null
first() { sgdisk -i "$1" "$disk" | awk '/First sector/ {print $3}'; }
put() { dd if="$1" of="$disk" bs=512 seek="$2" conv=notrunc,sparse status=none; }
truncate -s 34M esp.part
mkfs.fat -F 32 -s 1 -n ESP -h "$(first 1)" esp.part >/dev/null
put esp.part "$(first 1)"
rm esp.part
sys=$(first 3)
truncate -s 56M sys.part
mkntfs -F -Q -q -L System -p "$sys" -H 255 -S 63 -s 512 -c 4096 sys.part >/dev/null 2>&1
ntfs-3g sys.part "$mnt"
mkdir -p "$mnt/Windows/System32" "$mnt/Users/Mirel/Documents" "$mnt/Users/Mirel/Pictures" "$mnt/Daten/Projekte"
printf '[boot loader]\ntimeout=0\n' >"$mnt/Windows/win.ini"
head -c 2000000 /dev/urandom >"$mnt/Windows/System32/kernel.bin"
printf 'Liebe Mirel,\nanbei die Unterlagen für Montag.\nViele Grüße\n' >"$mnt/Users/Mirel/Documents/brief.txt"
seq 1 20000 | sed 's/$/;Posten;19,99/' >"$mnt/Users/Mirel/Documents/kassenbuch.csv"
head -c 1500000 /dev/urandom >"$mnt/Users/Mirel/Pictures/urlaub.jpg"
printf 'Projektplan: Umbau der Werkstatt\n' >"$mnt/Daten/Projekte/plan.txt"
seq 1 3000 | sed 's/$/;Werkbank;Eiche;149,00/' >"$mnt/Daten/Projekte/material.csv"
head -c 60000 /dev/urandom >"$mnt/Daten/Projekte/skizze.png"
cp "$mnt/Users/Mirel/Documents/brief.txt" "$work/brief.original.txt"
fusermount -u "$mnt"
put sys.part "$sys"
rm sys.part
truncate -s 16M re.part
mkntfs -F -Q -q -L Recovery -p "$(first 4)" -H 255 -S 63 -s 512 -c 4096 re.part >/dev/null 2>&1
put re.part "$(first 4)"
rm re.part
cat >machine.json <<J
{
  "windows_dir": "C:\\\\Windows",
  "firmware": "uefi",
  "shadow_dir": "$work/computer/shadows",
  "disks": [
    {"number": 0, "image": "$work/computer/$disk", "model": "Demo NVMe", "serial": "DEMO-0001", "bus_type": "nvme",
     "volumes": [
       {"partition": 1, "guid": "5D000000-0000-4000-8000-000000000001"},
       {"partition": 3, "guid": "5D000000-0000-4000-8000-000000000003", "letters": ["C:\\\\"]},
       {"partition": 4, "guid": "5D000000-0000-4000-8000-000000000004"}
     ]}
  ],
  "registry": {
    "HKLM\\\\SOFTWARE\\\\Microsoft\\\\Windows NT\\\\CurrentVersion": {"ProductName": "Windows 11 Pro", "CurrentBuildNumber": "22631"}
  },
  "writers": [{"name": "System Writer", "state": 1}, {"name": "Registry Writer", "state": 1}]
}
J
echo "The sample computer has one disk (128 MiB) with C: holding Windows, Users\\Mirel and Daten."

# ---- set-up: the password typed twice, then the third group of the
# recovery code typed back, as a person does at the console ----
step "setup -target $work/target"
mkfifo "$work/setup.in" "$work/setup.out"
"$prog" setup -target "$work/target" <"$work/setup.in" >"$work/setup.out" 2>&1 &
setup_pid=$!
exec 3>"$work/setup.in" 4<"$work/setup.out"
printf '%s\n%s\n' "$password" "$password" >&3
code=""
typed=""
while IFS= read -r line <&4; do
  # The group typed back is not echoed by a pipe: show it where the prompt
  # ends, as a terminal would.
  if [ -n "$typed" ] && [[ $line == *": "* ]]; then
    line="${line%%: *}: $typed"$'\n'"${line#*: }"
    typed=""
  fi
  printf '%s\n' "$line"
  if [[ $line =~ ^\ {6}(([0-9A-Z]{4}-){6}[0-9A-Z]{4})$ ]]; then
    code=${BASH_REMATCH[1]}
    typed=${code:10:4}
    printf '%s\n' "$typed" >&3
  fi
done
exec 3>&- 4<&-
wait "$setup_pid"
[ -n "$code" ] || { echo "demo: setup showed no recovery code" >&2; exit 1; }
shown+=("set-up")

run backup
shown+=("a backup of the whole computer")
stored() { du -sk "$work/target" | awk '{printf "%.1f MB", $1 / 1024}'; }
first_size=$(stored)
echo "The repository at the target now takes $first_size."

# A folder plan beside it: the project folder of C:, kept for three points.
run job add -name Projekte -folders 'C:\Daten\Projekte' -keep 3
run backup -job Projekte
shown+=("a backup of a folder plan")

run status
run points
# The newest point of the whole computer (the folder plan's is newer still).
point=$("$prog" points | awk '$NF == "disk0" {print $1; exit}')
run files "$point" C/Users/Mirel/Documents
run restore "$point" C/Users/Mirel/Documents/brief.txt -to "$work/restored"
restored=$(find "$work/restored" -name brief.txt -type f | head -n 1)
[ -n "$restored" ] || { echo "demo: the restored file is not there" >&2; exit 1; }
printf '\n$ cmp %s brief.txt\n' "$restored"
cmp "$restored" "$work/brief.original.txt"
echo "The restored file is the same as the original, byte for byte."
shown+=("status, points and files" "a file restored")

run verify
shown+=("a check of every block")

# ---- a change on C:, then the next backup ----
printf '\n(changing a file on C: ...)\n'
take_sys() { dd if="$disk" of=sys.part bs=512 skip="$sys" count=$((56 * 2048)) status=none; }
cd "$work/computer"
take_sys
ntfs-3g sys.part "$mnt"
printf 'Nachtrag: der Termin ist am Dienstag.\n' >>"$mnt/Users/Mirel/Documents/brief.txt"
fusermount -u "$mnt"
put sys.part "$sys"
rm sys.part
run backup
echo "The repository grew from $first_size to $(stored): the second point reuses every block that did not change."
shown+=("a second backup after a change, reusing the unchanged blocks")

run job edit -name image -keep 1
run prune
run points
shown+=("pruning by a retention rule")

summary=""
for s in "${shown[@]}"; do summary+="${summary:+, }$s"; done
printf '\nDemo done: %s.\n' "$summary"
