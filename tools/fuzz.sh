#!/usr/bin/env bash
# Fuzzes the Ogg decoder with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer for SECONDS (default 300), starting from the seed
# corpus and the regression inputs. The grown corpus stays in build/fuzz/corpus
# for the next run; inputs that break the decoder land in build/fuzz/findings/.
# Extra arguments go to libFuzzer (for instance -jobs=4).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"

seconds=${1:-300}
shift || true
install_missing $BUILD_PACKAGES libgtest-dev clang-14 libclang-rt-14-dev

dir=$ROOT/build/fuzz
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOGGSTREAM_FUZZER=ON "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$dir" --target decoder_fuzzer make_fuzz_corpus

"$dir/tests/make_fuzz_corpus" "$dir/seeds"
mkdir -p "$dir/corpus" "$dir/findings"
regressions=()
[ -n "$(ls "$ROOT/tests/fuzz/regressions")" ] && regressions=("$ROOT/tests/fuzz/regressions")

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export LSAN_OPTIONS=suppressions=$ROOT/tests/fuzz/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
echo "== fuzzing the decoder for $seconds s; findings go to $dir/findings/"
"$dir/tests/decoder_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -artifact_prefix="$dir/findings/" "$@" \
    "$dir/corpus" "$dir/seeds" "${regressions[@]}"
