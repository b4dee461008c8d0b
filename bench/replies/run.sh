#!/usr/bin/env bash
# Benchmark of tarnel's memory on JSON replies: the densest shapes a peer can send within the 4 MiB reply
# cap and the value bound (empty objects and arrays, numbers, empty texts, chains of 98 nested arrays,
# objects of 1,000 members), each padded with an unread text to just under 4 MiB, read by the hub list
# (`trovella list`), the model list (`remote-list api`, decoded into rows) and the prompt templates of
# `pull api` (as JSON and as texts holding JSON, which the pull decodes; each successful pull is followed
# by `list api` reading back what it wrote); then the honest hub list of 10,000 rows of 19 fields and
# replies past the bounds. Each row is one run of the built tarnel in a private mount namespace against
# a loopback peer; the peak is /usr/bin/time's maximum resident size of tarnel (and the children it waited
# for: the ModelScope stub of a pull).
# Run by hand:  sudo bench/replies/run.sh [build-dir]
# Target: every peak below 128 MiB; the 10,000-row list is read (status 0).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || { echo "no build in $build: build first (scripts/build.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: scripts/bootstrap.sh installs it" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root for a private mount namespace" >&2; exit 1; }
cmake --build "$build" --target tarnel bench_reply_memory >&2
export DROVIK_BIN_DIR="$build/bin" DROVIK_SOURCE_DIR="$root"
bench="$build/bench/bench_reply_memory"

# Just under the value bound and the reply cap.
values=$(sed -n 's/.*kMaxJsonValues = \([0-9]*\);.*/\1/p' "$root/manager/pkg/convert/convert.h")
near=$((values - 100))
pad=$((4194304 - 300))

echo "cores $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg); value bound $values, reply cap 4194304 bytes"
printf '%-22s %-13s %8s %9s %4s %8s  %s\n' command shape values bytes exit "peak MiB" "refusal"
for shape in objects arrays numbers strings deep keys; do "$bench" hub "$shape" "$near" "$pad"; done
for shape in objects strings keys; do "$bench" models "$shape" "$near" "$pad"; done
# One 256 KiB name pads each of 1,000 rows: 256 MB of table, printed a row at a time.
"$bench" models wide 1000
for shape in objects text-objects text-strings text-numbers text-keys text-deep; do
    "$bench" templates "$shape" "$near" "$pad"
done
# A model record whose configuration lists paths, each joined under the model folder as it is written.
"$bench" info paths "$near"
echo "-- the honest hub list, and replies past the bounds"
"$bench" hub rows 200000
"$bench" hub objects 1390000
"$bench" templates text-objects 1330000
