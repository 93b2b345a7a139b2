#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: a normal build, one with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the thread-using suites under ThreadSanitizer. Every run must pass.
# The real-server tests run through each sound server that is installed here
# (this command installs none) and are skipped, and said so, where one is not.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"

install_missing $BUILD_PACKAGES $TEST_PACKAGES

# Said before the suites and again after them, where it is seen.
skipped=()
for server in pulseaudio pipewire; do
    if missing=$(server_installed "$server"); then
        echo "Real-server tests: $server is installed; they run through it"
    else
        skipped+=("Real-server tests: SKIPPED on $server: $missing")
        echo "${skipped[-1]}"
    fi
done

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp

# run_suite NAME CXXFLAGS TARGET [ctest arguments...] [-DCMAKE_OPTION...]
run_suite() {
    local name=$1 flags=$2 target=$3 options=() tests=() argument
    shift 3
    for argument in "$@"; do
        case $argument in
            -D*) options+=("$argument") ;;
            *) tests+=("$argument") ;;
        esac
    done
    echo "== $name build"
    configure_and_build "$ROOT/build/test-$name" --target "$target" -- \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOGGSTREAM_THREAD_CHECKS=ON "-DCMAKE_CXX_FLAGS=$flags" \
        "-DCMAKE_EXE_LINKER_FLAGS=$flags" "${options[@]}"
    echo "== $name tests"
    ctest --test-dir "$ROOT/build/test-$name" --output-on-failure -j "$jobs" "${tests[@]}"
}

run_suite normal "" all -DOGGSTREAM_BENCH=ON  # the benchmarks are built, so they keep compiling
run_suite sanitized "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" all
run_suite thread "-fsanitize=thread" thread_suites -L threads
if [ ${#skipped[@]} -gt 0 ]; then
    printf '%s\n' "${skipped[@]}"
fi
