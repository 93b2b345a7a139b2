#!/usr/bin/env bash
# Fuzzes the decoders (Ogg Vorbis and Ogg Opus) with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer for SECONDS (default 300), starting from the seed
# corpus and the regression inputs. The grown corpus stays in DIR/corpus for
# the next run; inputs that break the decoder land in DIR/findings/.
#
#   bash tools/fuzz.sh [SECONDS] [libFuzzer arguments...]
#       against the system's libogg, libvorbis, libopus and libopusfile,
#       uninstrumented, so the fuzzer steers by our decoders' code alone (DIR
#       is build/fuzz)
#   bash tools/fuzz.sh --deep [--jobs N] [SECONDS] [libFuzzer arguments...]
#       against libogg, libvorbis, libopus and libopusfile built from the
#       sources of the installed versions (apt-get source) with the same
#       instrumentation, so that the
#       fuzzer steers by the libraries' code too; N jobs (default 4) fuzz in
#       parallel for SECONDS each, sharing one corpus (DIR is build/fuzz-deep)
#
# Our code stops at the first sanitizer report. The libraries' undefined-
# behaviour checks are recoverable instead, so that the reports they are
# known to make on valid files can be suppressed by source file
# (tests/fuzz/ubsan.supp); any other report in them stops the run as well.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"

deep=false
jobs=4
if [ "${1:-}" = --deep ]; then
    deep=true
    shift
    if [ "${1:-}" = --jobs ]; then
        jobs=$2
        shift 2
    fi
fi
seconds=${1:-300}
shift || true
case $seconds in
    '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2 && exit 2 ;;
esac
case $jobs in
    '' | *[!0-9]* | 0) echo "fuzz.sh: --jobs needs a positive whole number, not '$jobs'" >&2 && exit 2 ;;
esac

packages="$BUILD_PACKAGES libgtest-dev libopusenc-dev clang-14 libclang-rt-14-dev"
$deep && packages="$packages dpkg-dev"
install_missing $packages

sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
flags="$sanitizers -fno-sanitize-recover=all"
configure=()
dir=$ROOT/build/fuzz

# apt_private ARGS...: apt-get with a sources list and package lists of its
# own under DIR/apt, so that neither the system's lists nor its sources change.
apt_private() {
    local apt=$dir/apt
    apt-get -q -o Dir::Etc::SourceList="$apt/sources.list" \
        -o Dir::Etc::SourceParts="$apt/sources.list.d" -o Dir::State::Lists="$apt/lists" \
        -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
        -o APT::Sandbox::User="$(id -un)" "$@"
}

# Writes deb-src entries for every Debian archive that the system's own
# sources name (one-line .list files and deb822 .sources files alike).
write_source_entries() {
    local apt=$dir/apt etc=/etc/apt file
    rm -rf "$apt/sources.list.d" && mkdir -p "$apt/sources.list.d" "$apt/lists/partial"
    : >"$apt/sources.list"
    for file in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        sed -n -E 's/^[[:space:]]*deb[[:space:]]+(.*debian.*)$/deb-src \1/p' "$file" \
            >>"$apt/sources.list"
    done
    for file in "$etc"/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        # One stanza per paragraph: kept when it is of type deb and its URIs
        # name a Debian archive, with its type made deb-src.
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ && /(^|\n)URIs:[^\n]*debian/ {
                 sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
            "$file" >"$apt/sources.list.d/$(basename "$file")"
    done
    if ! grep -qs . "$apt/sources.list" "$apt"/sources.list.d/*.sources; then
        echo "fuzz.sh: the system's APT sources name no Debian archive to take deb-src entries from" >&2
        exit 1
    fi
}

# Fetches the sources of the installed libogg, libvorbis, libopus and
# libopusfile, pinned to their versions, into DIR/src (once per version).
fetch_sources() {
    local pins=() package pin
    for package in libogg-dev libvorbis-dev libopus-dev libopusfile-dev; do
        pins+=("$(dpkg-query -W -f='${source:Package}=${source:Version}' "$package")")
    done
    local stamp=$dir/src/fetched
    if [ "$(cat "$stamp" 2>/dev/null)" = "${pins[*]}" ]; then return 0; fi
    echo "== fetching the sources of ${pins[*]}"
    write_source_entries
    if ! apt_private update >"$dir/apt/update.log" 2>&1; then
        sed 's/^/    /' "$dir/apt/update.log" >&2
        echo "fuzz.sh: apt-get update with the deb-src entries failed (see above)" >&2
        exit 1
    fi
    rm -rf "$dir/src" && mkdir -p "$dir/src"
    for pin in "${pins[@]}"; do
        if ! (cd "$dir/src" && apt_private source "$pin" >"$dir/apt/source.log" 2>&1); then
            sed 's/^/    /' "$dir/apt/source.log" >&2
            echo "fuzz.sh: apt-get source $pin failed: no reachable archive has that version's source" >&2
            exit 1
        fi
    done
    echo "${pins[*]}" >"$stamp"
}

# Builds static, instrumented libogg, libvorbis, libopus and libopusfile into
# DIR/prefix (once per fetch and set of flags): libogg and libvorbis with
# their CMake builds, libopus and libopusfile with their configure scripts
# (libopus 1.3.1's CMake build needs files its release leaves out, and
# libopusfile 0.12 has none); libopusfile without its HTTP support, which
# the program does not use.
build_libraries() {
    local prefix=$dir/prefix lib src build
    local libflags="$sanitizers -fsanitize-recover=undefined"
    local stamp="$(cat "$dir/src/fetched") $libflags"
    if [ "$(cat "$prefix/built" 2>/dev/null)" = "$stamp" ]; then return 0; fi
    rm -rf "$prefix" "$dir/libs"
    for lib in libogg libvorbis opus opusfile; do
        src=$(find "$dir/src" -mindepth 1 -maxdepth 1 -type d -name "$lib-*" | head -n 1)
        build=$dir/libs/$lib
        echo "== building $(basename "$src") with the fuzzer's instrumentation"
        case $lib in
            libogg | libvorbis)
                CC=clang-14 cmake --no-warn-unused-cli -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
                    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DINSTALL_DOCS=OFF \
                    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
                    -DCMAKE_PREFIX_PATH="$prefix" -DOGG_ROOT="$prefix" "-DCMAKE_C_FLAGS=$libflags" >/dev/null
                cmake --build "$build" >/dev/null
                cmake --install "$build" >/dev/null
                ;;
            opus | opusfile)
                local options=(--disable-extra-programs)
                [ "$lib" = opusfile ] && options=(--disable-http --disable-examples)
                mkdir -p "$build"
                (cd "$build" && CC=clang-14 CFLAGS="-g -O2 $libflags" \
                    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$src/configure" --prefix="$prefix" \
                    --libdir="$prefix/lib" --disable-shared --enable-static --disable-doc \
                    "${options[@]}" >configure.log 2>&1 && make -j4 >make.log 2>&1 &&
                    make install >install.log 2>&1) ||
                    { echo "fuzz.sh: building $lib failed (see $build/*.log)" >&2 && exit 1; }
                ;;
        esac
    done
    echo "$stamp" >"$prefix/built"
}

if $deep; then
    dir=$ROOT/build/fuzz-deep
    mkdir -p "$dir"
    fetch_sources
    build_libraries
    # pkg-config finds the static libraries first and names what they need.
    export PKG_CONFIG_PATH=$dir/prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
    configure=(-DPKG_CONFIG_ARGN=--static)
fi

CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOGGSTREAM_FUZZER=ON "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" "${configure[@]}" >/dev/null
cmake --build "$dir" --target decoder_fuzzer make_fuzz_corpus
if $deep && ldd "$dir/tests/decoder_fuzzer" | grep -q -e libvorbis -e libogg -e libopus; then
    echo "fuzz.sh: the fuzz target still links the system's libogg, libvorbis, libopus or libopusfile" >&2
    exit 1
fi

"$dir/tests/make_fuzz_corpus" "$dir/seeds"
mkdir -p "$dir/corpus" "$dir/findings"
regressions=()
[ -n "$(ls "$ROOT/tests/fuzz/regressions")" ] && regressions=("$ROOT/tests/fuzz/regressions")

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export LSAN_OPTIONS=suppressions=$ROOT/tests/fuzz/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$ROOT/tests/fuzz/ubsan.supp:print_suppressions=0
fuzzer=("$dir/tests/decoder_fuzzer" -timeout=10 -rss_limit_mb=2048 -max_len=65536
    -artifact_prefix="$dir/findings/")
inputs=("$dir/corpus" "$dir/seeds" "${regressions[@]}")
if ! $deep; then
    echo "== fuzzing the decoder for $seconds s; findings go to $dir/findings/"
    exec "${fuzzer[@]}" -max_total_time="$seconds" "$@" "${inputs[@]}"
fi

echo "== fuzzing the decoder and the libraries with $jobs jobs for $seconds s;" \
    "logs in $dir/logs/, findings in $dir/findings/"
rm -rf "$dir/logs" && mkdir -p "$dir/logs"
status=0
(cd "$dir/logs" && "${fuzzer[@]}" -jobs="$jobs" -workers="$jobs" -max_total_time="$seconds" \
    "$@" "${inputs[@]}") || status=$?
# What the corpus reaches now, in our code and the libraries together.
"${fuzzer[@]}" -runs=0 "$dir/corpus" "$dir/seeds" 2>&1 | grep -m 1 -E '(INITED|DONE).*cov:' || true
findings=$(find "$dir/findings" -type f | wc -l)
echo "== $findings finding(s) in $dir/findings/; keep each that shows a fault, once mended," \
    "in tests/fuzz/regressions/ under a name that says what it broke"
exit "$status"
