#!/usr/bin/env bash
# Builds what the server needs (the launcher `api`, libdrovik and the stand-in libraries it links) and
# starts the server in the foreground on the bundled example model (Ctrl-C stops it).
# Arguments go on to the server; "--config FILE" serves another configuration, e.g. one in examples/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" --server-only "$root/build" --target api

# The server runs in examples/, so the relative folders of its configurations resolve there; a --config
# path is taken from where this script was called.
args=()
config=./api_cfg.json
while (($#)); do
  if [ "$1" = "--config" ] && (($# > 1)); then
    config=$(realpath -- "$2")
    shift 2
  else
    args+=("$1")
    shift
  fi
done
cd "$root/examples"
exec "$root/build/bin/api" --config "$config" "${args[@]}"
