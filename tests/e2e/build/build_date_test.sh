#!/usr/bin/env bash
# The build date of `api --version`: a copy of the server's sources built as scripts/run.sh builds them
# keeps its date through a build that does nothing, and takes a new one when an edited source is rebuilt.
# Usage: build_date_test.sh CHECKOUT [cmake arguments of the build under test...]
# The cmake arguments give the copy the compile flags of that build, so the compiler cache hits.
set -euo pipefail
checkout=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/drovik_build_date_XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r "$checkout/CMakeLists.txt" "$checkout/platform" "$checkout/server" "$checkout/scripts" "$work/"

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Builds the copy as scripts/run.sh does (configure again, then build the launcher); the output is in
# $work/build.log.
build() {
  "$work/scripts/build.sh" --server-only "$work/build" "$@" --target api >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "the build failed"; }
}
build_date() { "$work/build/bin/api" --version 2>&1 | sed -n 's/^built-date: //p'; }
expect_no_work() {  # what
  grep -q "ninja: no work to do." "$work/build.log" || { cat "$work/build.log" >&2; fail "$1 did some work"; }
}

build "$@"
first=$(build_date)
[ -n "$first" ] || fail "api --version printed no build date"

build "$@"
expect_no_work "a second build of an unchanged copy"
[ "$(build_date)" = "$first" ] || fail "a build that did nothing changed the date from '$first' to '$(build_date)'"

# The date has a resolution of one second: wait until the clock shows another one.
until [ "$(LC_ALL=C date)" != "$first" ]; do sleep 0.1; done
touch "$work/server/src/server/svr_health.cpp"
build "$@"
grep -q "Linking CXX shared library bin/libdrovik.so" "$work/build.log" || fail "the edit did not relink libdrovik"
rebuilt=$(build_date)
[ "$rebuilt" != "$first" ] || fail "a rebuild after an edit kept the date '$first'"

build "$@"
expect_no_work "a build after the rebuild"
[ "$(build_date)" = "$rebuilt" ] || fail "a build that did nothing changed the date from '$rebuilt'"
echo "build dates: first '$first', after the edit '$rebuilt'"
