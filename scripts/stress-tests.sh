#!/usr/bin/env bash
# Runs the HTTP front's test suites and the end-to-end server program many times on two cores shared with
# four busy loops, in the normal, ASan/UBSan and TSan builds, and prints how often each test failed.
# Usage: scripts/stress-tests.sh [--runs N] [--builds normal,asan,tsan] [--filter GTEST_FILTER]
#                                [--e2e-filter GTEST_FILTER] [--cores LIST]
#   --runs N      runs per build (default: 30 normal, 10 ASan/UBSan, 10 TSan)
#   --filter      the tests of server_tests to run (default: the front's suites, below)
#   --e2e-filter  the tests of e2e_server_tests to run (default: all of them)
#   --cores       the cores the tests and the busy loops share (default: 0,1)
# Each run starts each test program once with --gtest_filter. The builds are those of scripts/test.sh
# (build/, build-asan/, build-tsan/, the same flags), of the two test programs and what they run only.
# Exits 1 when any test failed in any run; the logs of failed runs are kept and their folder printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

front_filter='ConnectionPolicy.*:HttpSpool.*:HttpConnections.*:GateTest.*'
e2e_filter='*'
builds=normal,asan,tsan
runs=
cores=0,1
# A whole program past this is stopped and counted as a failure of the test it was running.
program_timeout=900

usage() { sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2; }
while (($#)); do
  (($# > 1)) || usage
  case "$1" in
    --runs) runs=$2 ;;
    --builds) builds=$2 ;;
    --filter) front_filter=$2 ;;
    --e2e-filter) e2e_filter=$2 ;;
    --cores) cores=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -z "$runs" ] || [[ "$runs" =~ ^[1-9][0-9]*$ ]] || usage

logs=$(mktemp -d "${TMPDIR:-/tmp}/drovik_stress_XXXXXX")
busy=()
any_failed=0
current=  # the test program running (its `timeout`), ended with the script
stop_busy() {
  local p
  for p in "${busy[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy[@]}"; do wait "$p" 2>/dev/null || true; done
  busy=()
}
cleanup() {
  if [ -n "$current" ]; then
    kill "$current" 2>/dev/null || true
    wait "$current" 2>/dev/null || true
  fi
  stop_busy
  ((any_failed)) || rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build_dir() { case "$1" in normal) echo "$root/build" ;; asan) echo "$root/build-asan" ;; tsan) echo "$root/build-tsan" ;; esac; }
default_runs() { case "$1" in normal) echo 30 ;; *) echo 10 ;; esac; }

# Builds the two test programs (and what they run) as scripts/test.sh builds that build.
build() {  # normal|asan|tsan
  local targets=(--target server_tests --target e2e_server_tests)
  case "$1" in
    normal) "$root/scripts/build.sh" "$(build_dir normal)" -DDROVIK_WERROR=ON "${targets[@]}" ;;
    asan) "$root/scripts/build.sh" "$(build_dir asan)" -DDROVIK_WERROR=ON -DDROVIK_CTEST_WHOLE_PROGRAMS=ON \
      -DDROVIK_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug "${targets[@]}" ;;
    tsan) "$root/scripts/build.sh" "$(build_dir tsan)" -DDROVIK_WERROR=ON -DDROVIK_SANITIZE=thread \
      -DCMAKE_BUILD_TYPE=Debug "${targets[@]}" ;;
  esac
}

# The failed tests of one program's log, one a line: GoogleTest's result lines, and the test that was
# running when the program died (a sanitizer report, a crash, the time-out), or "(after the tests, exit N)"
# when it failed with no test running (e.g. a leak report at exit).
failed_tests() {  # log exit-status
  sed -n 's/^\[  FAILED  \] \([^ ,]*\).* ([0-9]* ms)$/\1/p' "$1" | sort -u
  [ "$2" -ne 0 ] || return 0
  local running
  running=$(awk '/^\[ RUN      \]/ { t = $4 } /^\[       OK \]|^\[  FAILED  \]/ { t = "" } END { print t }' "$1")
  if [ -n "$running" ]; then
    echo "$running (died, exit $2)"
  elif ! grep -q '^\[  FAILED  \].* ms)$' "$1"; then
    echo "(after the tests, exit $2)"
  fi
}

declare -A failures  # "build program test" -> runs it failed in
summary=()

run_build() {  # normal|asan|tsan
  local name=$1 dir n program filter i log rc start test tests_ran count seconds failed
  dir=$(build_dir "$name")
  n=${runs:-$(default_runs "$name")}
  echo "== $name build: building"
  build "$name"
  local env=()
  case "$name" in
    asan) env=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1) ;;
    tsan) env=(TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1) ;;
  esac
  # The busy loops run only while the tests do.
  for i in 1 2 3 4; do
    taskset -c "$cores" sh -c 'while :; do :; done' &
    busy+=($!)
  done
  for program in server_tests e2e_server_tests; do
    filter=$front_filter
    [ "$program" = e2e_server_tests ] && filter=$e2e_filter
    tests_ran=0
    start=$(date +%s)
    for ((i = 1; i <= n; i++)); do
      log="$logs/$name-$program-$i.log"
      rc=0
      # In the background, so that a signal to this script is handled at once.
      env "${env[@]}" timeout -k 10 "$program_timeout" taskset -c "$cores" "$dir/bin/$program" \
        --gtest_filter="$filter" --gtest_color=no >"$log" 2>&1 &
      current=$!
      wait "$current" || rc=$?
      current=
      count=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log")
      [ -z "$count" ] || tests_ran=$count
      failed=$(failed_tests "$log" "$rc")
      if [ -z "$failed" ]; then
        rm -f "$log"
        continue
      fi
      any_failed=1
      while IFS= read -r test; do
        failures["$name $program $test"]=$((${failures["$name $program $test"]:-0} + 1))
      done <<<"$failed"
      echo "  $program run $i of $n: failed: $(echo "$failed" | paste -sd ' ')"
    done
    seconds=$(($(date +%s) - start))
    summary+=("$name: $program --gtest_filter='$filter': $tests_ran tests a run, $n runs in $seconds s")
  done
  stop_busy
}

IFS=, read -ra wanted <<<"$builds"
for b in "${wanted[@]}"; do
  case "$b" in normal | asan | tsan) ;; *) echo "unknown build '$b' (normal, asan, tsan)" >&2; exit 2 ;; esac
done
for b in "${wanted[@]}"; do run_build "$b"; done

echo "== Summary (cores $cores shared with 4 busy loops)"
printf '%s\n' "${summary[@]}"
if ((any_failed)); then
  for key in "${!failures[@]}"; do
    read -r b program test <<<"$key"
    echo "FAILED $b $program $test: failed ${failures[$key]} of ${runs:-$(default_runs "$b")}"
  done | sort
  echo "Logs of the failed runs: $logs"
  exit 1
fi
echo "Every test passed every run."
