#!/usr/bin/env bash
# Configures and builds the tree into build/ (or the folder given), after installing what is missing.
# Usage: scripts/build.sh [build-dir] [extra cmake arguments...] [--target NAME...]
# Without --target everything is built; with it only those targets and what they need.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
dir=${1:-$root/build}
shift || true
cmake_args=()
targets=()
while (($#)); do
  if [ "$1" = "--target" ] && (($# > 1)); then
    targets+=(--target "$2")
    shift 2
  else
    cmake_args+=("$1")
    shift
  fi
done
cmake -S "$root" -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
