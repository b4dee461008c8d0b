#!/usr/bin/env bash
# Benchmark of the inference core over the stand-in engine, in process. Run by hand:
#   bench/core/run.sh [build-dir]
# Needs a build folder configured for everything (scripts/build.sh; not the run command's server-only one).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
[ -f "$build/CMakeCache.txt" ] || { echo "no build in $build: build first (scripts/build.sh)" >&2; exit 1; }
# The build's own program (target bench), linked with drovik_core and the stand-ins as the build links them.
cmake --build "$build" --target bench_core_bench >&2
"$build/bench/bench_core_bench"
