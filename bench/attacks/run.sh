#!/usr/bin/env bash
# Hostile clients against the built `api` (stand-in text model), one attack at a time from one client on
# loopback, each on a fresh server, while four honest clients are timed (see attacks.cpp for the targets);
# then, in full mode, /health throughput against a bare cpp-httplib server (bench/http/run.sh).
# Run by hand:
#   bench/attacks/run.sh [build-dir] [full|quick] [attack ...]
# full: 30 s per attack; quick: 12 s per attack and no throughput run. Attacks (default all): slow_small
# silent chunked head_drip half_close mix idle_upload slow_readers long_chats never_read; by name only:
# chunked_big chunked_mid head_body chunked_upload head_body_upload send_and_go churn_holders (six times
# as long: 180 s in full mode). Attacks with long chats (long_chats, mix) run a model that echoes the
# user's words at 1 ms a token, so that a chat of 10,000 characters lasts about 10 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mode=${2:-full}
shift $(($# > 2 ? 2 : $#))
attacks=("$@")
[ ${#attacks[@]} -gt 0 ] ||
    attacks=(slow_small silent chunked head_drip half_close mix idle_upload slow_readers long_chats never_read)
case $mode in
full) seconds=30 ;;
quick) seconds=12 ;;
*) echo "mode is full or quick" >&2; exit 2 ;;
esac
bin="$build/bin"
[ -x "$bin/api" ] || { echo "no $bin/api: build first (scripts/build.sh)" >&2; exit 1; }

# 4,100 connections on each side, and the server's own bound is a quarter of its descriptor limit.
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 8192 ] || echo "warning: descriptor limit $(ulimit -n): the server holds fewer connections" >&2

. "$root/bench/lib/api.sh"
make_work attacks
g++ -std=c++20 -O2 "$root"/bench/attacks/{attacks,flood,honest}.cpp -o "$work/attacks" -lpthread

echo "api: $bin/api; mode $mode ($seconds s per attack); cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg)"
"$work/attacks" header
for attack in "${attacks[@]}"; do
    port=$(free_port)
    rm -rf "$work/srv"
    mkdir -p "$work/srv"
    case $attack in
    long_chats | mix) text_cfg "$port" "$work/srv" \
        '{"reply_mode": "echo", "token_delay_ms": 1, "context_size": 262144}' ;;
    *) text_cfg "$port" "$work/srv" ;;
    esac
    start_api "$work/srv" "$work/srv/api_cfg.json" "$port"
    "$work/attacks" "$port" "$pid" "$attack" "$seconds" || echo "$attack: the client failed ($?)"
    stop_api
done
echo "load after the attacks: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$mode" = full ]; then
    "$root/bench/http/run.sh" "$build" 5 20 3 | grep -E '^(round|ratio)'
fi
