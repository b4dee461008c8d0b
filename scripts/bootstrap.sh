#!/usr/bin/env bash
# Installs the Debian packages (and the end-to-end client's npm packages) a build needs.
# Usage: scripts/bootstrap.sh [server|manager|all]
#   server: what configuring and building the launcher, libdrovik and the stand-ins needs (scripts/run.sh);
#   manager: that, plus the manager's and the package tool's libraries and what the manager's walk in the
#     README runs (procps for the process list, curl, python3); no test tools, no Node.js;
#   all (the default): that, plus what the tests need, Node.js and the e2e client included.
# Idempotent: does nothing when everything is already there; never reads standard input.
set -euo pipefail
level=${1:-all}
case "$level" in server|manager|all) ;; *) echo "usage: $0 [server|manager|all]" >&2; exit 2 ;; esac

server_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev libstb-dev libssl-dev libpng-dev libjpeg62-turbo-dev
)
# The manager, the package-tool stand-in and the manager's walk.
manager_packages=(
  libyaml-cpp-dev libcurl4-openssl-dev libzip-dev libre2-dev zlib1g-dev libarchive-dev
  procps curl python3
)
# The tests and the benchmarks.
test_packages=(
  libgtest-dev libgmock-dev
  openssl wrk time util-linux binutils tar clang-format
)

packages=("${server_packages[@]}")
[ "$level" = server ] || packages+=("${manager_packages[@]}")
[ "$level" = all ] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from another Debian source that bundles npm; only add Debian's when there is none.
if [ "$level" = all ] && ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

[ "$level" = all ] || exit 0
# The end-to-end suite's client packages, pinned by its lock file.
root=$(cd "$(dirname "$0")/.." && pwd)
e2e="$root/tests/e2e/openai"
if [ -f "$e2e/package-lock.json" ] && [ ! -d "$e2e/node_modules" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund </dev/null)
fi
