#!/usr/bin/env bash
# Installs the Debian packages (and the end-to-end client's npm packages) the build and tests need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev libstb-dev libpng-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev
  libyaml-cpp-dev libcurl4-openssl-dev libssl-dev libzip-dev libre2-dev zlib1g-dev libarchive-dev
  openssl curl wrk time util-linux binutils procps tar python3 clang-format
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from another Debian source that bundles npm; only add Debian's when there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The end-to-end suite's client packages, pinned by its lock file.
root=$(cd "$(dirname "$0")/.." && pwd)
e2e="$root/tests/e2e/openai"
if [ -f "$e2e/package-lock.json" ] && [ ! -d "$e2e/node_modules" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund </dev/null)
fi
