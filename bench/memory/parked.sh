#!/usr/bin/env bash
# Benchmark of the server's memory under uploads held open: the built `api` (example stand-in
# model) takes 4,000 connections that each announce an 8 MiB chat body and push 2 MiB of it at once, held
# for a while, then closed; prints the server's resident memory before, while held, its peak, 2 s after
# the close and once its connections are gone (it sees a client go once it has read what that client
# still had queued).
# Bodies past a connection's 16 KiB buffer wait on disk in the spool (1 GiB at most; past it, 503): the
# memory is the connections' buffers.
# Run by hand:  bench/memory/parked.sh [build-dir] [connections] [hold-seconds] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
connections=${2:-4000}
hold=${3:-10}
rounds=${4:-3}
bin="$build/bin"
[ -x "$bin/api" ] || { echo "no $bin/api: build first (scripts/build.sh)" >&2; exit 1; }
ulimit -n 20000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

. "$root/bench/lib/api.sh"
make_work memory

g++ -std=c++20 -O2 "$root/bench/memory/parked_uploads.cpp" -o "$work/parked_uploads"

for round in $(seq 1 "$rounds"); do
    port=$(free_port)
    example_cfg "$port" "$work"
    start_api "$work" "$work/api_cfg.json" "$port"
    printf 'round %d: ' "$round"
    "$work/parked_uploads" "$port" "$pid" "$connections" $((8 << 20)) "$hold"
    stop_api
done
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
