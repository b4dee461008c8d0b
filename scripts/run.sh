#!/usr/bin/env bash
# Builds the tree and starts the server in the foreground on the bundled example model (Ctrl-C stops it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
cd "$root/examples"
exec "$root/build/bin/api" --config ./api_cfg.json "$@"
