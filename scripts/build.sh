#!/usr/bin/env bash
# Configures and builds the tree into build/ (or the folder given), after installing what is missing.
# Usage: scripts/build.sh [--server-only|--manager] [build-dir] [extra cmake arguments...] [--target NAME...]
# Without --target everything is built; with it only those targets and what they need. --server-only
# installs and configures only what the launcher, libdrovik and the stand-ins need (no manager, no tests);
# --manager installs and configures that and the manager and the package tool, without the tests. A later
# build without either configures the same folder for everything again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
level=all
server_only=OFF
testing=ON
case "${1:-}" in
  --server-only) level=server server_only=ON; shift ;;
  --manager) level=manager testing=OFF; shift ;;
esac
"$root/scripts/bootstrap.sh" "$level"
dir=${1:-$root/build}
shift || true
cmake_args=(-DDROVIK_SERVER_ONLY=$server_only -DBUILD_TESTING=$testing)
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
