#!/usr/bin/env bash
# Benchmark of the inference core over the stand-in engine, in process. Run by hand:
#   bench/core/run.sh [build-dir]
# Needs a build with drovik_core and the stand-ins (scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
lib="$build/server/libdrovik_core.a"
[ -f "$lib" ] || { echo "no $lib: build first (scripts/build.sh)" >&2; exit 1; }
out=$(mktemp -d /tmp/drovik_core_bench_bin_XXXXXX)
trap 'rm -rf "$out"' EXIT

g++ -std=c++20 -O2 "$root/bench/core/core_bench.cpp" -o "$out/core_bench" \
    -I"$root/server/inc" -I"$root/server/my_utils/inc" \
    -I"$root/platform/pyrrow/include" -I"$root/platform/murkel/include" -I"$root/platform/fennic/include" \
    "$lib" \
    -L"$build/bin" -Wl,-rpath,"$build/bin" -lpyrrow -lmurkel -lfennic -ltessaro \
    $(pkg-config --cflags --libs cpp-httplib) -lfmt -lpthread -ldl
"$out/core_bench"
