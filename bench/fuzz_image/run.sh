#!/usr/bin/env bash
# Fuzzes the request image decoder under ASan and UBSan with mutated PNG and JPEG seeds. Run by hand:
#   bench/fuzz_image/run.sh [inputs (100000)] [rng seed (1)]   any sanitizer report aborts the run
#   bench/fuzz_image/run.sh compare                            pixels against stb_image, seed by seed
# Builds on its own from the sources (no build folder needed); not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp -d /tmp/drovik_fuzz_image_XXXXXX)
trap 'rm -rf "$out"' EXIT

src="$root/server/src/server/vlm_vit"
g++ -std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I"$root/server/inc" \
    "$root/bench/fuzz_image/fuzz_image.cpp" "$root/bench/fuzz_image/seed_images.cpp" \
    "$src/image_decode.cpp" "$src/png_decode.cpp" "$src/jpeg_decode.cpp" \
    -o "$out/fuzz_image" -lpng -ljpeg -lstb -lfmt

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ "${1:-}" = compare ]; then
  "$out/fuzz_image" compare
else
  "$out/fuzz_image" fuzz "${1:-100000}" "${2:-1}"
fi
