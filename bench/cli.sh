#!/usr/bin/env bash
# The console's point list and status report on a repository of 1,000
# points and 10 plans, beside `restic snapshots` on a repository of 1,000
# snapshots, in one run.
#
#   bench/cli.sh [build folder]     (default build/release)
#
# Prints the mean wall time of `quorvane-backup points`, of `status` and of
# `restic snapshots` over a few runs each; the last line "ratio: X" is
# restic's time divided by the slower of our two (higher is better).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
program=$build/bin/quorvane-backup
driver=$build/bench/bench_cli_points
for f in "$program" "$build/bin/quorvane-plugin-image" "$driver"; do
  [ -x "$f" ] || { echo "missing $f: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
command -v restic >/dev/null || { echo "restic is missing: install it (tools/deps/bench.txt)" >&2; exit 1; }

points=1000
plans=10
runs=5
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-cli-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/target" "$work/src"
chmod 700 "$work/home"
export QUORVANE_TARVO_HOME=$work/home QUORVANE_LANG=en

"$driver" "$work/target" "$points" "$plans" >/dev/null
export RESTIC_REPOSITORY=$work/restic RESTIC_PASSWORD=bench-password
restic init -q >/dev/null
echo "seed" >"$work/src/a"
for i in $(seq 1 "$points"); do
  echo "$i" >"$work/src/a"
  restic backup -q --host bench --tag "plan$((i % plans))" "$work/src" >/dev/null
done

mean() {  # command... -> mean seconds over $runs runs, after one warm-up
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
start = time.monotonic()
for _ in range(runs):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
print((time.monotonic() - start) / runs)
PY
}

n=$("$program" points | wc -l)
[ "$n" -eq "$points" ] || { echo "points listed $n, want $points" >&2; exit 1; }
t_points=$(mean "$program" points)
t_status=$(mean "$program" status)
t_restic=$(mean restic snapshots --no-lock)
printf 'points_s %.3f\n' "$t_points"
printf 'status_s %.3f\n' "$t_status"
printf 'restic_snapshots_s %.3f\n' "$t_restic"
python3 -c "import sys; print('ratio: %.2f' % (float(sys.argv[1]) / max(float(sys.argv[2]), float(sys.argv[3]))))" \
  "$t_restic" "$t_points" "$t_status"
