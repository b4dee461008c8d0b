#!/usr/bin/env bash
# Benchmark of a newcomer's first run and of CI, each on a fresh clone of the current commit, pinned to
# two cores (taskset -c 0,1) as on a small CI machine. Run by hand:  bench/ci/run.sh [first-run|ci|all]
#   first-run  scripts/run.sh until the server first answers GET /health, the compiler cache disabled.
#   ci         .ci/run with an empty compiler cache of its own (cold), then .ci/run on a second fresh
#              clone in another folder with the cache the first one filled (warm).
# Each figure is whole seconds of wall time, with the machine's load before and after (uptime): a busy
# machine makes every figure slower. Uncommitted changes are not measured: commit first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
what=${1:-all}
cores=0,1
commit=$(git -C "$root" rev-parse HEAD)

work=$(mktemp -d /tmp/drovik_bench_ci_XXXXXX)
group=""
cleanup() {
    if [ -n "$group" ]; then kill -- "-$group" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

load() { uptime | sed 's/.*load average/load average/'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", b - a }'; }  # start end

clone() {  # folder
    git clone -q --no-checkout "$root" "$1"
    git -C "$1" checkout -q --detach "$commit"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

first_run() {
    local dir=$work/first-run port start end
    clone "$dir"
    # The example serves on a fixed port; this run takes a free one on the loopback interface instead.
    port=$(free_port)
    sed -i -e "s|\"port\": 8888|\"port\": $port|" -e 's|"ip": "0.0.0.0"|"ip": "127.0.0.1"|' \
        "$dir/examples/api_cfg.json"
    echo "first-run: $(load)"
    start=$(date +%s.%N)
    CCACHE_DISABLE=1 setsid taskset -c "$cores" "$dir/scripts/run.sh" </dev/null >"$work/first-run.log" 2>&1 &
    group=$!
    until curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; do
        if ! kill -0 "$group" 2>/dev/null; then
            echo "first-run: scripts/run.sh ended before answering; its output:" >&2
            tail -n 30 "$work/first-run.log" >&2
            exit 1
        fi
        sleep 0.2
    done
    end=$(date +%s.%N)
    kill -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
    group=""
    echo "first-run: scripts/run.sh to the first /health: $(seconds "$start" "$end") s" \
        "(cores $cores, no compiler cache)"
    echo "first-run: $(load)"
}

ci_once() {  # label folder
    local label=$1 dir=$2 start end rc=0
    clone "$dir"
    CCACHE_DIR=$work/ccache ccache -z >/dev/null
    echo "ci $label: $(load)"
    start=$(date +%s.%N)
    CCACHE_DIR=$work/ccache taskset -c "$cores" "$dir/.ci/run" </dev/null >"$work/ci-$label.log" 2>&1 || rc=$?
    end=$(date +%s.%N)
    echo "ci $label: .ci/run $(seconds "$start" "$end") s, exit $rc (cores $cores); compiler cache:" \
        "$(CCACHE_DIR=$work/ccache ccache -s | awk '/^ *Hits:/ {h = $2} /^ *Misses:/ {m = $2} END {print h " hits, " m " misses"}')"
    echo "ci $label: $(load)"
    if [ "$rc" -ne 0 ]; then
        echo "ci $label: the end of its output:" >&2
        tail -n 30 "$work/ci-$label.log" >&2
    fi
}

case "$what" in
    first-run) first_run ;;
    ci) ci_once cold "$work/ci-a"; ci_once warm "$work/ci-b" ;;
    all) first_run; ci_once cold "$work/ci-a"; ci_once warm "$work/ci-b" ;;
    *) echo "usage: bench/ci/run.sh [first-run|ci|all]" >&2; exit 2 ;;
esac
