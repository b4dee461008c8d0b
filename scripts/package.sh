#!/usr/bin/env bash
# Builds the server's runtime targets and writes the server package into OUT_DIR: a gzip'd tar holding
# zyn-openai-api/ (the launcher api, lib/ with libdrovik and the stand-ins, the package script, api_cfg.json
# and the example model) for the package tool zyn-pkg. The last line of output is the package's path.
# Usage: scripts/package.sh OUT_DIR
# DROVIK_BUILD_DIR packages that build folder as it stands, without building: the tests package the build
# they run in, and a build started there would relink libraries other tests are loading.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: scripts/package.sh OUT_DIR}
build=${DROVIK_BUILD_DIR:-}

if [ -z "$build" ]; then
  build=$root/build
  [ -f "$build/CMakeCache.txt" ] || "$root/scripts/build.sh" "$build" >&2
  # Only what the package holds: a build configured by scripts/run.sh for the server alone has no zyn-pkg.
  cmake --build "$build" --target api >&2
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
app=$stage/zyn-openai-api
mkdir -p "$app/lib/skel" "$app/res/models" "$app/logs"
cp "$build/bin/api" "$app/"
cp -P "$build"/bin/lib*.so* "$app/lib/"
cp "$root/platform/server_package/zyn-openai-api.sh" "$root/platform/server_package/api_cfg.json" "$app/"
cp "$root/platform/server_package/zyn-keep" "$app/.zyn-keep"
cp -r "$root/examples/models/standin-echo-llm" "$app/res/models/"
chmod 0755 "$app/api" "$app/zyn-openai-api.sh"

mkdir -p "$out"
file=$(cd "$out" && pwd)/zyn-openai-api.tar.gz
tar -C "$stage" --owner=0 --group=0 -czf "$file" zyn-openai-api
echo "$file"
