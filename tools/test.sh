#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: a normal build (gcc), one with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, its thread-safety analysis on and every
# warning an error, over the libraries, the program and the tests), and the
# thread-using suites under ThreadSanitizer (gcc). Every run must pass.
# The real-server tests run through each sound server that is installed here
# (this command installs none) and are skipped, and said so, where one is not.
#
# The three trees build at once (each build's output goes to its log,
# build/test-NAME.log, shown where it fails), beside a distribution's plain
# build (package_check below); then the three suites run one after another,
# each with its tests in parallel.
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

cores=$(nproc)
# Tests at once: most of them wait on real time (a sound server's clock,
# SDL's disk driver, a program in a terminal) far more than they compute,
# so a machine with few cores runs four for each core, up to eight.
jobs=$((cores * 4))
[ "$jobs" -gt 8 ] && jobs=8

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp

names=(normal sanitized thread)
declare -A compilers=([normal]=gcc [sanitized]=clang [thread]=gcc)
declare -A flags=(
    [normal]=""
    [sanitized]="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -Wthread-safety -Werror"
    [thread]="-fsanitize=thread"
)
# The normal tree is optimised as the program users build; the sanitizers
# run at -O1, as they are meant to. Every tree keeps line tables only (-g1):
# a sanitizer's report still names each frame's function, file and line, and
# the compiler writes a fraction of the debug information.
declare -A optimise=([normal]="-O2 -g1" [sanitized]="-O1 -g1" [thread]="-O1 -g1")
declare -A targets=([normal]=all [sanitized]=all [thread]=thread_suites)
# The benchmarks and the sample-tune maker are built in the normal tree, so
# they keep compiling.
declare -A options=([normal]="-DOGGSTREAM_BENCH=ON -DOGGSTREAM_TOOLS=ON" [sanitized]= [thread]=)
declare -A tests=([normal]= [sanitized]= [thread]="-L threads")
# Compiler runs at once per tree: the sanitized tree has the most compiler
# time (clang with ASan and UBSan on the big test files), so it gets a job
# for each core and is never left with a core idle once the others are
# done; the others get half as many, at least two each.
half=$(((cores + 1) / 2))
[ "$half" -lt 2 ] && half=2
declare -A build_jobs=([normal]=$half [sanitized]=$cores [thread]=$half)

# build_tree NAME: configures and builds that tree, its output in its log.
# The sanitized tree's clang checks what each annotated lock guards
# (platform/thread_annotations.h): a warning there fails the build.
build_tree() {
    local name=$1 cc=gcc cxx=g++
    [ "${compilers[$name]}" = clang ] && cc=clang cxx=clang++
    CC=$cc CXX=$cxx CMAKE_BUILD_PARALLEL_LEVEL=${build_jobs[$name]} configure_and_build \
        "$ROOT/build/test-$name" --target "${targets[$name]}" -- \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOGGSTREAM_THREAD_CHECKS=ON \
        "-DCMAKE_CXX_FLAGS=${flags[$name]}" "-DCMAKE_EXE_LINKER_FLAGS=${flags[$name]}" \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${optimise[$name]} -DNDEBUG" \
        ${options[$name]}
}

# package_check: builds as a distribution's package does (its own flags, no
# build type of ours, BUILD_SHARED_LIBS=ON, no tests, the default generator),
# installs into a DESTDIR, and runs what was installed: it must start, find
# every library it links, and install the program and its page alone.
package_check() {
    local dir=$ROOT/build/test-package
    local root=$dir/root prefix=/usr/local
    rm -rf "$root"
    # GoogleTest and Google Benchmark are kept out of reach, as on a machine
    # without them.
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=None -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF \
        -DCMAKE_INSTALL_PREFIX=$prefix -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    CMAKE_BUILD_PARALLEL_LEVEL=$((cores < 4 ? cores : 4)) cmake --build "$dir"
    DESTDIR=$root cmake --install "$dir"
    local program=$root$prefix/bin/oggstream
    "$program" --version
    "$program" --help >/dev/null
    # Every library it needs is found, and none is one of ours.
    ldd "$program"
    if ldd "$program" | grep -q 'not found'; then
        echo "package check: the installed program misses a library" && return 1
    fi
    if readelf -d "$program" | grep NEEDED | grep -E 'lib(platform|pcm|decoder|device|player)'; then
        echo "package check: the installed program needs one of the project's own libraries"
        return 1
    fi
    local installed expected
    installed=$(cd "$root" && find . -type f | sort)
    expected=$(printf '%s\n' ".$prefix/bin/oggstream" ".$prefix/share/man/man1/oggstream.1")
    if [ "$installed" != "$expected" ]; then
        printf 'package check: installed\n%s\nnot\n%s\n' "$installed" "$expected"
        return 1
    fi
}

mkdir -p "$ROOT/build"
echo "== building the ${names[*]} trees and the package check at once"
declare -A builder
for name in "${names[@]}"; do
    build_tree "$name" >"$ROOT/build/test-$name.log" 2>&1 &
    builder[$name]=$!
done
package_check >"$ROOT/build/test-package.log" 2>&1 &
builder[package]=$!
failed=0
for name in "${names[@]}" package; do
    if wait "${builder[$name]}"; then
        echo "== $name build done"
    else
        echo "== $name build FAILED; its output (build/test-$name.log):"
        cat "$ROOT/build/test-$name.log"
        failed=1
    fi
done
[ "$failed" -eq 0 ] || exit 1
echo "== sanitized (clang): the thread-safety analysis finds nothing"
echo "== package check: a plain distribution build installs a program that runs"

for name in "${names[@]}"; do
    echo "== $name tests"
    ctest --test-dir "$ROOT/build/test-$name" --output-on-failure -j "$jobs" ${tests[$name]}
done
if [ ${#skipped[@]} -gt 0 ]; then
    printf '%s\n' "${skipped[@]}"
fi
