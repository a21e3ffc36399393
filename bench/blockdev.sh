#!/usr/bin/env bash
# A point's whole disk through the copy-on-write overlay from a local
# repository: sequential 1 MiB and random 4 KiB reads beside reading the
# same point's stream through the point reader directly, and the mirror's
# copy of the disk into a local file beside dd of the same bytes.
# The ratio is the lowest of ours / theirs over the three.
# Usage: bench/blockdev.sh [build folder, default build/release] [MiB, default 512]
set -euo pipefail
build=${1:-build/release}
mib=${2:-512}
bin=$build/bench/bench_blockdev
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
command -v dd >/dev/null || { echo "missing dd" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" disk "$tmp" "$mib"
