#!/usr/bin/env bash
# Benchmark of the resumable downloader: one file (1 GiB by default) over loopback, fetched by tarnel's
# downloader and by `curl -o` in the same run, compared by throughput; the downloader's peak resident
# size; and a run cut at half followed by a run that must transfer only the missing half.
# The downloader runs in a small driver linked with tarnel's core that calls DownloadWithResume as
# `tarnel trovella download` does (progress bar included), so no login or hub is needed.
# Run by hand:  bench/download/run.sh [build-dir] [size-MiB]
# Targets: throughput >= 0.9 of curl's, peak resident size < 32 MB, resume transfers size - size/2 bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
mib=${2:-1024}
[ -f "$build/CMakeCache.txt" ] || { echo "no build in $build: build first (scripts/build.sh)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: scripts/bootstrap.sh installs it" >&2; exit 1; }

. "$root/bench/lib/api.sh"
make_work download

# The build's own programs (target bench), linked with tarnel's core as the build links it.
cmake --build "$build" --target bench_file_server bench_resume_fetch >&2
file_server=$build/bench/bench_file_server
resume_fetch=$build/bench/bench_resume_fetch

size=$((mib * 1048576))
head -c "$size" /dev/urandom >"$work/file.bin"

"$file_server" "$work/file.bin" >"$work/server.out" &
pid=$!
for _ in $(seq 1 100); do grep -q '^files=' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
files_url=$(sed -n 's/^files=\([^ ]*\) .*/\1/p' "$work/server.out")
control_url=$(sed -n 's/.* control=\(.*\)/\1/p' "$work/server.out")
[ -n "$files_url" ] || { echo "the file server did not start" >&2; exit 1; }

fetch() {  # name -> runs the driver into $work/dest, its "seconds peak-KB" in $work/<name>.time
    HOME="$work/home" /usr/bin/time -f '%e %M' -o "$work/$1.time" \
        "$resume_fetch" "$files_url" "$work/dest" file.bin >/dev/null 2>"$work/$1.err"
}
mbps() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.0f", s / 1048576 / (t > 0 ? t : 0.001) }'; }

cat "$work/file.bin" >/dev/null  # both readers start from the page cache
/usr/bin/time -f '%e %M' -o "$work/curl.time" curl -sS -o "$work/curl.out" "$files_url"
cmp -s "$work/file.bin" "$work/curl.out" || { echo "curl's copy differs" >&2; exit 1; }
rm -f "$work/curl.out"
fetch whole || { cat "$work/whole.err" >&2; exit 1; }
cmp -s "$work/file.bin" "$work/dest/file.bin" || { echo "the downloader's copy differs" >&2; exit 1; }
rm -f "$work/dest/file.bin"

read -r curl_s curl_kb <"$work/curl.time"
read -r tarnel_s tarnel_kb <"$work/whole.time"
curl_mbps=$(mbps "$curl_s")
tarnel_mbps=$(mbps "$tarnel_s")
printf 'curl -o:        %6s s  %6s MiB/s  peak %6s KB\n' "$curl_s" "$curl_mbps" "$curl_kb"
printf 'downloader:     %6s s  %6s MiB/s  peak %6s KB\n' "$tarnel_s" "$tarnel_mbps" "$tarnel_kb"
awk -v a="$tarnel_mbps" -v b="$curl_mbps" 'BEGIN { printf "throughput ratio downloader/curl: %.3f (target >= 0.9)\n", a / b }'
awk -v k="$tarnel_kb" 'BEGIN { printf "downloader peak resident size: %.1f MB (target < 32)\n", k * 1024 / 1e6 }'

half=$((size / 2))
curl -fsS "$control_url/cut?bytes=$half" >/dev/null
if fetch cut; then echo "the cut run did not fail" >&2; exit 1; fi
before=$(curl -fsS "$control_url/sent")
fetch resumed || { cat "$work/resumed.err" >&2; exit 1; }
after=$(curl -fsS "$control_url/sent")
cmp -s "$work/file.bin" "$work/dest/file.bin" || { echo "the resumed copy differs" >&2; exit 1; }
echo "resume after a cut at $half bytes: transferred $((after - before)) bytes (missing: $((size - half)));" \
    "$(cat "$work/resumed.err")"
