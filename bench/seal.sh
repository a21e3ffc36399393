#!/usr/bin/env bash
# Hashing and sealing 1 MiB blocks (BlockID + Seal) at 1, 4 and 8 threads on
# random, compressible and zero data, beside this machine's own limits
# measured in the same run: openssl speed for SHA-256, HMAC-SHA256 and
# AES-256-GCM, and zstd -b3 on the same data in 1 MiB chunks.
# The sealing limit of a kind of data is what eight tasks could do that only
# hashed (HMAC-SHA256) and compressed (zstd -3) it, one after the other:
#   limit = 8 / (1/HMAC + 1/zstd)
# (AES-GCM left out, which makes the limit stricter than the true one).
# The ratio is, over the three kinds of data, the lowest of
#   (our MB/s at 8 threads) / limit.
# Usage: bench/seal.sh [build folder, default build/release]
set -euo pipefail
build=${1:-build/release}
bin=$build/bench/imagerepo/seal_bench
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
for t in openssl zstd python3 /usr/bin/time; do command -v $t >/dev/null || { echo "missing $t (tools/deps)" >&2; exit 1; }; done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$bin" --write-data "$tmp"
/usr/bin/time -f %M -o "$tmp/rss" "$bin" --benchmark_filter=BM_SealBlock --benchmark_format=json >"$tmp/ours.json" 2>/dev/null

. "$(dirname "$0")/machine_limits.sh"
sha=$(speed -evp sha256)
hmac=$(speed -hmac sha256)
aes=$(speed -evp aes-256-gcm)
hmac8=$(speed8 -hmac sha256)
for k in random compressible zero; do
  zstd_rate 4 "$tmp/$k" >"$tmp/zstd-$k"
  zstd_rate8 4 "$tmp/$k" >"$tmp/zstd8-$k"
done

python3 - "$tmp" "$sha" "$hmac" "$aes" "$hmac8" <<'PY'
import json, sys
tmp, sha, hmac, aes, hmac8 = sys.argv[1], *map(float, sys.argv[2:6])
print(f"limit sha256: {sha:.0f} MB/s")
print(f"limit hmac-sha256: {hmac:.0f} MB/s; eight tasks at once: {hmac8:.0f} MB/s")
print(f"limit aes-256-gcm: {aes:.0f} MB/s")
runs = json.load(open(f"{tmp}/ours.json"))["benchmarks"]
ratios = []
for kind in ["random", "compressible", "zero"]:
    z = float(open(f"{tmp}/zstd-{kind}").read())
    z8 = float(open(f"{tmp}/zstd8-{kind}").read())
    per_task = 1 / (1 / hmac + 1 / z)
    limit = 8 * per_task
    # What eight tasks that only hash and compress get on this machine now.
    limit8 = 1 / (1 / hmac8 + 1 / z8)
    print(f"limit zstd -b3 {kind}: {z:.0f} MB/s; sealing limit 8 / (1/hmac + 1/zstd): {limit:.0f} MB/s")
    print(f"  eight tasks at once: zstd {z8:.0f} MB/s, sealing limit {limit8:.0f} MB/s")
    for r in runs:
        if r.get("label") != kind:
            continue
        mbs = r["bytes_per_second"] / 1e6
        t = r["threads"]
        print(f"ours {kind} {t} threads: {mbs:.0f} MB/s ({mbs / (t * per_task):.2f} of {t} / (1/hmac + 1/zstd))")
        if t == 8:
            print(f"  ours {kind} against eight tasks at once: {mbs / limit8:.2f}")
            ratios.append(mbs / limit)
print(f"peak RSS: {int(open(f'{tmp}/rss').read()) // 1024} MiB")
print(f"ratio: {min(ratios):.2f}")
PY
