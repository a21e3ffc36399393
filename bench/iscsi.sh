#!/usr/bin/env bash
# The iSCSI target against tgtd (the reference target of this platform) on
# the same raw image file, one after the other in one run: iscsi-perf
# sequential reads of 1 MiB (4 in flight) and random reads of 4 KiB (32 in
# flight), 8 seconds each, on loopback without authentication.
# The ratio is the lower of ours / tgtd over the two.
# Usage: bench/iscsi.sh [build folder, default build/release]   (as root, for tgtd)
set -euo pipefail
build=${1:-build/release}
bin=$build/bench/bench_blockdev
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
for t in iscsi-perf tgtd tgtadm; do command -v $t >/dev/null || { echo "missing $t: install libiscsi-bin and tgt (tools/install-deps.sh)" >&2; exit 1; }; done
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
head -c $((512 << 20)) /dev/urandom >"$tmp/disk.img"

# The average of an iscsi-perf run: "<MB/s> <iops>".
perf() {
  timeout -s INT 8 iscsi-perf "$@" 2>&1 | tr '\r' '\n' | grep -o 'iops average [0-9]* ([0-9]* MB/s)' | tail -1 |
    awk '{gsub(/\(/, "", $4); print $4, $3}'
}

ours_port=$((20000 + RANDOM % 10000))
mkfifo "$tmp/in"
"$bin" serve "$tmp/disk.img" "$ours_port" iqn.2026-12.bench:ours <"$tmp/in" >"$tmp/ours.log" &
pids+=($!)
exec 3>"$tmp/in"
until grep -q ready "$tmp/ours.log" 2>/dev/null; do sleep 0.1; done
ours=iscsi://127.0.0.1:$ours_port/iqn.2026-12.bench:ours/0
read -r seq_ours _ < <(perf -b 2048 -m 4 "$ours")
read -r _ rnd_ours < <(perf -r -b 8 -m 32 "$ours")
exec 3>&-

tgt_port=$((ours_port + 1))
ctl=$((RANDOM % 1000 + 100))
tgtd -f -C "$ctl" --iscsi portal=127.0.0.1:$tgt_port >"$tmp/tgtd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do tgtadm -C "$ctl" --mode system --op show >/dev/null 2>&1 && break; sleep 0.1; done
tgtadm -C "$ctl" --lld iscsi --op new --mode target --tid 1 -T iqn.2026-12.bench:tgt
tgtadm -C "$ctl" --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 -b "$tmp/disk.img"
tgtadm -C "$ctl" --lld iscsi --op bind --mode target --tid 1 -I ALL
tgt=iscsi://127.0.0.1:$tgt_port/iqn.2026-12.bench:tgt/1
read -r seq_tgt _ < <(perf -b 2048 -m 4 "$tgt")
read -r _ rnd_tgt < <(perf -r -b 8 -m 32 "$tgt")

echo "sequential 1 MiB reads: ours $seq_ours MB/s, tgtd $seq_tgt MB/s"
echo "random 4 KiB reads: ours $rnd_ours IOPS, tgtd $rnd_tgt IOPS"
python3 -c "print('ratio: %.3f' % min($seq_ours / $seq_tgt, $rnd_ours / $rnd_tgt))"
