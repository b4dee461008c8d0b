#!/usr/bin/env bash
# Benchmark of a newcomer's first run and of CI, each on a fresh clone of the current commit, pinned to
# two cores (taskset -c 0,1) as on a small CI machine. Run by hand:  bench/ci/run.sh [first-run|ci|all|fresh-root]
#   first-run  scripts/run.sh until the server first answers GET /health, the compiler cache disabled;
#              then scripts/package.sh in the same clone, which must succeed.
#   fresh-root the same inside a fresh minimal Debian 12 root (debootstrap --variant=minbase, as root), the
#              package installs included; then checks that the run installed no test tools, and with
#              "fresh-root test" runs scripts/test.sh --quick in that root too.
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
    # The package script must work in the folder the run command configured for the server alone.
    "$dir/scripts/package.sh" "$work/package" >"$work/package.log" 2>&1 ||
        { echo "first-run: scripts/package.sh failed after scripts/run.sh:" >&2; tail -n 5 "$work/package.log" >&2; exit 1; }
}

# Runs $1 in the fresh root as root, with its own /proc, /dev and /sys.
in_root() {
    chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        bash -c "$1"
}

fresh_root() {  # [test]
    local rootfs=$work/root port start end m
    [ "$(id -u)" -eq 0 ] || { echo "fresh-root: needs root (debootstrap, chroot)" >&2; exit 1; }
    command -v debootstrap >/dev/null || apt-get install -y -qq --no-install-recommends debootstrap </dev/null
    debootstrap --variant=minbase bookworm "$rootfs" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
    cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
    for m in proc sys dev dev/pts; do mount --bind "/$m" "$rootfs/$m"; done
    # The root's mounts must be gone before cleanup removes the folder: they are the machine's own.
    unmount_root() { for m in dev/pts dev sys proc; do umount -l "$work/root/$m" 2>/dev/null || true; done; }
    trap 'unmount_root; cleanup' EXIT
    git clone -q --no-checkout "$root" "$rootfs/src"
    git -C "$rootfs/src" checkout -q --detach "$commit"
    port=$(free_port)
    sed -i -e "s|\"port\": 8888|\"port\": $port|" -e 's|"ip": "0.0.0.0"|"ip": "127.0.0.1"|' \
        "$rootfs/src/examples/api_cfg.json"
    echo "fresh-root: $(in_root 'dpkg-query -W | wc -l') packages in the new root; $(load)"
    start=$(date +%s.%N)
    setsid taskset -c "$cores" chroot "$rootfs" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        /src/scripts/run.sh </dev/null >"$work/fresh-root.log" 2>&1 &
    group=$!
    until curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1; do
        kill -0 "$group" 2>/dev/null || { tail -n 30 "$work/fresh-root.log" >&2; exit 1; }
        sleep 0.5
    done
    end=$(date +%s.%N)
    echo "fresh-root: scripts/run.sh to the first /health: $(seconds "$start" "$end") s (cores $cores)"
    curl -fs "http://127.0.0.1:$port/v1/chat/completions" -H 'Content-Type: application/json' \
        -d '{"model": "standin-echo-llm", "messages": [{"role": "user", "content": "Hello"}]}' | head -c 300
    echo
    kill -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
    group=""
    echo "fresh-root: $(in_root 'dpkg-query -W | wc -l') packages after the run; test tools present:" \
        "$(in_root 'for p in nodejs npm libgtest-dev libgmock-dev; do dpkg-query -W -f="\${Status}" $p 2>/dev/null |
              grep -q "ok installed" && printf "%s " $p; done; ls -d /src/tests/e2e/openai/node_modules 2>/dev/null'
          )(none when empty)"
    echo "fresh-root: $(load)"
    if [ "${1:-}" = test ]; then
        # npm checks the registry's certificate: give the root this network's own authorities, as the
        # machine running this has them.
        mkdir -p "$rootfs/usr/local/share/ca-certificates"
        cp -r /usr/local/share/ca-certificates/. "$rootfs/usr/local/share/ca-certificates/" 2>/dev/null || true
        in_root 'command -v update-ca-certificates >/dev/null && update-ca-certificates >/dev/null || true'
        in_root 'cd /src && scripts/test.sh --quick' >"$work/fresh-root-test.log" 2>&1 &&
            echo "fresh-root: scripts/test.sh --quick passed: $(grep -E 'tests passed|tests failed' "$work/fresh-root-test.log")" ||
            { echo "fresh-root: scripts/test.sh --quick failed:" >&2; tail -n 30 "$work/fresh-root-test.log" >&2; exit 1; }
    fi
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
    fresh-root) fresh_root "${2:-}" ;;
    *) echo "usage: bench/ci/run.sh [first-run|ci|all|fresh-root [test]]" >&2; exit 2 ;;
esac
