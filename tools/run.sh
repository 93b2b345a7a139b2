#!/usr/bin/env bash
# Installs what is missing, builds the program and plays test.ogg from the
# directory this command was started in.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"

install_missing $BUILD_PACKAGES
configure_and_build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF

# --- play (the program's own part) ---
# Plays ./test.ogg when there is one; otherwise the sample tune, made once in
# the build folder, from there.
BUILD="$ROOT/build/release"
if [ ! -f test.ogg ]; then
    if [ ! -f "$BUILD/test.ogg" ]; then
        "$BUILD/tools/make_sample_ogg" "$BUILD/test.ogg"
    fi
    echo "No test.ogg here: playing the sample tune in $BUILD/test.ogg" >&2
    # A relative capture file for SDL's disk driver still lands where the
    # command was started.
    if [ -n "${SDL_DISKAUDIOFILE:-}" ] && [ "${SDL_DISKAUDIOFILE#/}" = "$SDL_DISKAUDIOFILE" ]; then
        export SDL_DISKAUDIOFILE="$PWD/$SDL_DISKAUDIOFILE"
    fi
    cd "$BUILD"
fi
exec "$BUILD/demo/oggstream"
