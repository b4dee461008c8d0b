#!/usr/bin/env bash
# Fails when a C or C++ file tracked by git differs from what clang-format (.clang-format) makes of it,
# and prints those files and the command that formats them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check_format: not a git checkout, nothing to check" >&2
  exit 0
fi

# clang-format names each differing file in its diagnostics ("file:line:col: error: ...").
rc=0
output=$(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' |
  xargs -0 -r -n 32 -P 4 clang-format --dry-run --Werror 2>&1) || rc=$?
unformatted=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$output" |
  sort -u)
if [ -n "$unformatted" ]; then
  echo "These files are not formatted as .clang-format says:" >&2
  printf '  %s\n' $unformatted >&2
  echo "Format them with (from $root):" >&2
  echo "  clang-format -i" $unformatted >&2
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "check_format: clang-format failed:" >&2
  echo "$output" >&2
  exit 1
fi
