#!/usr/bin/env bash
# Benchmark of the HTTP front: GET /health requests per second of the built server (`api` with the
# example stand-in model) against a bare cpp-httplib server from the same library, as a ratio
# (wrk: 2 threads, 4 keep-alive connections), measured in turns (server, bare, server, bare, ...) and
# given as the median of the rounds' ratios (target: at least 0.95); then the latency of GET /health on
# new connections while 300 idle connections and 128 that send a body a byte a second stay open
# (target: under 100 ms).
# Run by hand:  bench/http/run.sh [build-dir] [seconds] [health-requests] [rounds]
# The bare server gets the same worker-pool size as the server (3) so the ratio measures the front's
# own cost; a last line shows the bare server with the library's default pool for reference.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-10}
health_requests=${3:-50}
rounds=${4:-3}
bin="$build/bin"
[ -x "$bin/api" ] || { echo "no $bin/api: build first (scripts/build.sh)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing: scripts/bootstrap.sh installs it" >&2; exit 1; }

. "$root/bench/lib/api.sh"
make_work http

rps() {  # port -> requests per second
    wrk -t2 -c4 -d"${seconds}s" "http://127.0.0.1:$1/health" | awk '/^Requests\/sec:/ {print $2}'
}

g++ -std=c++20 -O2 "$root/bench/http/bare_server.cpp" -o "$work/bare_server" $(pkg-config --cflags --libs cpp-httplib) -lpthread
g++ -std=c++20 -O2 "$root/bench/http/held_connections.cpp" -o "$work/held_connections" -lpthread

svr_port=$(free_port)
example_cfg "$svr_port" "$work"
start_api "$work" "$work/api_cfg.json" "$svr_port"

bare_port=$(free_port)
"$work/bare_server" "$bare_port" 3 &
pids+=($!)
wait_health "$bare_port"

bare_default_port=$(free_port)
"$work/bare_server" "$bare_default_port" 0 &
pids+=($!)
wait_health "$bare_default_port"

ratios=()
for round in $(seq 1 "$rounds"); do
    server=$(rps "$svr_port")
    bare=$(rps "$bare_port")
    ratio=$(awk -v s="$server" -v b="$bare" 'BEGIN { printf "%.3f", s / b }')
    ratios+=("$ratio")
    printf 'round %d: server /health %9.0f req/s, bare cpp-httplib (3 threads) %9.0f req/s, ratio %s\n' \
        "$round" "$server" "$bare" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ r[NR] = $1 } END {
    printf "ratio server/bare: median %.3f, range %.3f-%.3f over %d rounds (target >= 0.95)\n",
        r[int((NR + 1) / 2)], r[1], r[NR], NR }'
printf 'bare cpp-httplib (default pool): %9.0f req/s\n' "$(rps "$bare_default_port")"
"$work/held_connections" "$svr_port" "$health_requests" 300 128
