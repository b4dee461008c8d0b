#!/usr/bin/env bash
# Checks the format, then builds and runs every test: the normal build (everything), then the
# AddressSanitizer/UBSan build, then the ThreadSanitizer build of the server's tests.
# "--quick" runs only the normal build. Each sanitizer build builds only what its tests need:
# the target tests_<label> holds the test programs of one ctest label and what they run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

run_suite() {  # build-dir ctest-args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

"$root/scripts/bootstrap.sh"
"$root/scripts/check_format.sh"

# Warnings fail the build (DROVIK_WERROR), so that a new one is never lost among old ones. The
# benchmarks' programs are built too (never run here), so that none stops compiling unseen.
"$root/scripts/build.sh" "$root/build" -DDROVIK_WERROR=ON --target all --target bench
run_suite "$root/build"
[ "${1:-}" = "--quick" ] && exit 0

echo "== AddressSanitizer/UBSan build"
# Each test program runs whole here: faster than a process per test under ASan (docs/figures.md).
"$root/scripts/build.sh" "$root/build-asan" -DDROVIK_WERROR=ON -DDROVIK_CTEST_WHOLE_PROGRAMS=ON \
  -DDROVIK_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug --target tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$root/build-asan" -LE no-sanitizer

echo "== ThreadSanitizer build (server)"
"$root/scripts/build.sh" "$root/build-tsan" -DDROVIK_WERROR=ON -DDROVIK_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug \
  --target tests_server
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite "$root/build-tsan" -L server -LE no-sanitizer
