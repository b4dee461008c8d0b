#!/usr/bin/env bash
# What a large request costs against another build of the server: the same 1.1 MB chat timed in turns
# against the `api` of build A and the `api` of build B (the stand-in text model answering at once), on
# fresh servers and after each has answered two 20 MB chats; A/B is the figure (e.g. this checkout's build
# against one of an earlier commit: `git worktree add ../old <commit> && ../old/scripts/build.sh
# --server-only ../old/build --target api`). Run by hand:
#   bench/http/chat_cost.sh <build-dir-A> <build-dir-B> [rounds] [pause-ms]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 <build-dir-A> <build-dir-B> [rounds] [pause-ms]" >&2; exit 2; }
build_a=$(cd "$1" && pwd)
build_b=$(cd "$2" && pwd)
rounds=${3:-40}
pause_ms=${4:-100}
for b in "$build_a" "$build_b"; do
    [ -x "$b/bin/api" ] || { echo "no $b/bin/api: build first" >&2; exit 1; }
done

. "$root/bench/lib/api.sh"
make_work chat_cost

g++ -std=c++20 -O2 "$root/bench/memory/trim_cost.cpp" -o "$work/chat_cost" \
    $(pkg-config --cflags --libs cpp-httplib) -lpthread

bin="$build_a/bin"
start_text_api a
port_a=$port pid_a=$pid
bin="$build_b/bin"
start_text_api b
port_b=$port

echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg); A: $build_a, B: $build_b"
"$work/chat_cost" "$port_a" "$pid_a" "$port_b" "$pid" "$rounds" 2 "$pause_ms"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
