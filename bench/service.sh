#!/usr/bin/env bash
# The service's pipe beside a bare AF_UNIX line echo, through the same
# client: the median round trip of a ping on one connection, requests per
# second over 16 parallel connections, and a new connection's first answer
# (connect, one request, its answer).
#
#   bench/service.sh [build folder]     (default build/release)
#
# Prints "ratio_<name>: X" per figure, the echo's against ours (higher is
# better), and last "ratio: X", the first figure's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
program=$build/bin/quorvane-backup
[ -x "$program" ] || { echo "missing $program: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-bench-service-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"
chmod 700 "$work/home"

# Our service, announced on its first output line once it serves.
mkfifo "$work/announce"
QUORVANE_TARVO_HOME=$work/home QUORVANE_LANG=en "$program" service -debug -pipe "$work/service.sock" \
  </dev/null >"$work/announce" 2>"$work/service.err" &
pids+=($!)
exec 3<"$work/announce"
read -r -t 60 _ <&3 || { echo "the service did not start:" >&2; cat "$work/service.err" >&2; exit 1; }

# The bare echo: every line back as it came, one thread per connection.
python3 - "$work/echo.sock" >"$work/echo.out" <<'PY' &
import os, socket, sys, threading
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(sys.argv[1]); srv.listen(64)
print("ready", flush=True)
def serve(c):
    f = c.makefile("rb")
    for line in f:
        c.sendall(line)
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
pids+=($!)
python3 - "$work/echo.out" <<'PY'
import sys, time
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    with open(sys.argv[1]) as f:
        if f.read().startswith("ready"):
            sys.exit(0)
    time.sleep(0.01)
sys.exit("the echo did not start")
PY

python3 - "$work/service.sock" "$work/echo.sock" <<'PY'
import socket, statistics, sys, threading, time

LINE = b'{"id":1,"method":"POST","path":"/api/ping"}\n'

def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s

def ask(s, buf):
    s.sendall(LINE)
    while b"\n" not in buf[0]:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        buf[0] += chunk
    _, _, buf[0] = buf[0].partition(b"\n")

def ping_p50(path, n=3000):
    s, buf, times = connect(path), [b""], []
    for _ in range(200):
        ask(s, buf)
    for _ in range(n):
        t = time.perf_counter(); ask(s, buf); times.append(time.perf_counter() - t)
    s.close()
    return statistics.median(times)

def parallel_rps(path, conns=16, each=1000):
    socks = [connect(path) for _ in range(conns)]
    start = threading.Barrier(conns + 1)
    def work(s):
        buf = [b""]
        start.wait()
        for _ in range(each):
            ask(s, buf)
    ts = [threading.Thread(target=work, args=(s,)) for s in socks]
    for t in ts: t.start()
    start.wait(); t0 = time.perf_counter()
    for t in ts: t.join()
    elapsed = time.perf_counter() - t0
    for s in socks: s.close()
    return conns * each / elapsed

def first_answer(path, n=500):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        s = connect(path); ask(s, [b""])
        times.append(time.perf_counter() - t)
        s.close()
    return statistics.median(times)

ours, echo = sys.argv[1], sys.argv[2]
p_ours, p_echo = ping_p50(ours), ping_p50(echo)
r_ours, r_echo = parallel_rps(ours), parallel_rps(echo)
f_ours, f_echo = first_answer(ours), first_answer(echo)
print(f"ping p50: ours {p_ours*1e6:.1f} us, echo {p_echo*1e6:.1f} us")
print(f"16 connections: ours {r_ours:.0f}/s, echo {r_echo:.0f}/s")
print(f"first answer: ours {f_ours*1e6:.1f} us, echo {f_echo*1e6:.1f} us")
print(f"ratio_ping: {p_echo / p_ours:.3f}")
print(f"ratio_parallel: {r_ours / r_echo:.3f}")
print(f"ratio_first: {f_echo / f_ours:.3f}")
print(f"ratio: {p_echo / p_ours:.3f}")
PY
