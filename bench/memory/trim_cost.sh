#!/usr/bin/env bash
# What handing freed memory back costs a large request: a 1.1 MB chat timed in turns against the built
# `api` (A) and the same `api` with memory return disabled (B: malloc_trim preloaded as a no-op), on
# fresh servers and after each has answered two 20 MB chats (target: A/B at most 1.1); then each
# server's resident size once the requests pause. Run by hand:
#   bench/memory/trim_cost.sh [build-dir] [rounds] [pause-ms]
# pause-ms (default 100): the pause after each request.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-40}
pause_ms=${3:-100}
bin="$build/bin"
[ -x "$bin/api" ] || { echo "no $bin/api: build first (scripts/build.sh)" >&2; exit 1; }

. "$root/bench/lib/api.sh"
make_work trim

g++ -std=c++20 -O2 -shared -fPIC "$root/bench/memory/no_trim.cpp" -o "$work/no_trim.so"
g++ -std=c++20 -O2 "$root/bench/memory/trim_cost.cpp" -o "$work/trim_cost" \
    $(pkg-config --cflags --libs cpp-httplib) -lpthread

start_text_api a
port_a=$port pid_a=$pid
LD_PRELOAD="$work/no_trim.so" start_text_api b
port_b=$port

echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg); A: as built, B: malloc_trim a no-op"
"$work/trim_cost" "$port_a" "$pid_a" "$port_b" "$pid" "$rounds" 2 "$pause_ms"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
