#!/usr/bin/env bash
# Benchmark of loading and saving system.yaml with many keys: the built tarnel runs `system --list` (load)
# and `system --sys linux` (load and save) on a file with N kept keys, in a private mount namespace over
# /opt (needs root). Prints the median of three wall-clock times and the peak resident size per size.
# Run by hand:  sudo bench/config/run.sh [build-dir] [key counts...]
# Target: time grows linearly with the keys: 100,000 take about four times what 25,000 take,
# and seconds, not minutes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(25000 100000)
tarnel="$build/bin/tarnel"
[ -x "$tarnel" ] || { echo "no $tarnel: build first (scripts/build.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: scripts/bootstrap.sh installs it" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for a private mount namespace" >&2; exit 1; }

work=$(mktemp -d /tmp/drovik_bench_config_XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/opt/quorvi/vmx/tarnel/configs"
conf="$work/opt/quorvi/vmx/tarnel/configs/system.yaml"

# Runs tarnel with /opt replaced by the work folder; prints "seconds peak-KB".
timed() {
    unshare -m --propagation private /bin/sh -c \
        'mount --bind "$1/opt" /opt && shift && exec /usr/bin/time -f "%e %M" -o "$0" "$@" >/dev/null' \
        "$work/time.out" "$work" "$tarnel" "$@"
    cat "$work/time.out"
}

median() { sort -n | sed -n 2p; }

echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${counts[@]}"; do
    for what in list save; do
        secs=()
        kb=0
        for _ in 1 2 3; do
            { printf 'system:\n    quorviType: linux\nextra:\n'; seq 1 "$n" | sed 's/^/    Key/; s/$/: v/'; } >"$conf"
            if [ "$what" = list ]; then r=$(timed system --list); else r=$(timed system --sys linux); fi
            secs+=("${r% *}")
            kb=${r#* }
        done
        printf '%-7s keys %-4s median %6.2f s  peak %s KB\n' "$n" "$what" \
            "$(printf '%s\n' "${secs[@]}" | median)" "$kb"
    done
done
