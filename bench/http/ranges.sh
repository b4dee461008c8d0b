#!/usr/bin/env bash
# Benchmark of one hostile request with many byte ranges: a chat request whose "model" is long (the error
# reply quotes it) and whose Range header asks for the whole reply again and again. Gives the reply's
# size, the server's peak RSS (VmHWM) before and after the request, and the time to the reply's end, for
# a fresh `api` (example stand-in model) per round, with the median of the rounds.
# Run by hand:  bench/http/ranges.sh [build-dir] [model-bytes] [ranges] [rounds]
# Defaults: a model of 1,048,576 bytes, 2,000 ranges ("bytes=0-,0-,..."), 3 rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
model_bytes=${2:-1048576}
ranges=${3:-2000}
rounds=${4:-3}
bin="$build/bin"
[ -x "$bin/api" ] || { echo "no $bin/api: build first (scripts/build.sh)" >&2; exit 1; }

. "$root/bench/lib/api.sh"
make_work ranges

peak_rss_mb() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }

# Sends the request and reads the reply to its end: prints the reply's bytes and seconds.
ask() {  # port
    python3 - "$1" "$model_bytes" "$ranges" <<'EOF'
import json, socket, sys, time
port, model_bytes, ranges = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = json.dumps({"model": "q" * model_bytes, "messages": [{"role": "user", "content": "hi"}]}).encode()
head = ("POST /v1/chat/completions HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nRange: bytes=" + ",".join(["0-"] * ranges) + "\r\n"
        "Content-Length: %d\r\n\r\n" % len(body)).encode()
start = time.monotonic()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(head + body)
total = 0
while True:
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    total += len(chunk)
print(total, "%.2f" % (time.monotonic() - start))
EOF
}

peaks=()
for round in $(seq 1 "$rounds"); do
    port=$(free_port)
    example_cfg "$port" "$work"
    start_api "$work" "$work/api_cfg.json" "$port"
    before=$(peak_rss_mb "$pid")
    read -r reply_bytes seconds < <(ask "$port")
    if kill -0 "$pid" 2>/dev/null; then
        after=$(peak_rss_mb "$pid")
        alive=yes
    else
        after=lost
        alive="no (the server ended)"
    fi
    peaks+=("$after")
    printf 'round %d: reply %d bytes in %s s; peak RSS %s MB before, %s MB after; server alive: %s\n' \
        "$round" "$reply_bytes" "$seconds" "$before" "$after" "$alive"
    stop_api
done
printf '%s\n' "${peaks[@]}" | sort -n | awk -v m="$model_bytes" -v r="$ranges" '{ p[NR] = $1 } END {
    printf "peak RSS after one request (model of %d bytes, %d ranges): median %s MB over %d rounds\n",
        m, r, p[int((NR + 1) / 2)], NR }'
