#!/usr/bin/env bash
# Upload and ranged-read throughput of the SFTP (full and minimal client),
# WebDAV and S3 stores against sshd, Apache with mod_dav and moto_server on
# loopback, each beside the server's standard client on the same data in
# the same run (OpenSSH sftp, curl, botocore): 64 MiB objects and 1 MiB
# ranges at concurrency 1, 4 and 16. The ratio is the geometric mean of ours
# against the standard clients (the minimal SFTP client is shown, not counted).
# Needs root for the SFTP test account (tests/peers/sftp-user.sh).
# Uploads run in rounds that alternate which side goes first, each after a
# sync; the medians are compared.
# Usage: bench/stores.sh [build folder, default build/release] [sftp|webdav|s3 ...]
set -euo pipefail
build=${1:-build/release}
shift || true
bin=$build/bench/stores/stores_bench
[ -x "$bin" ] || { echo "missing $bin: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
"$bin" "$@"
