#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with this
# command's arguments, from the directory this command was started in.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"

install_missing $BUILD_PACKAGES
configure_and_build "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DOGGSTREAM_TOOLS=ON

# --- play (the program's own part) ---
# Runs the program with this command's arguments, from the directory this
# command was started in. Where they name no FILE and there is no ./test.ogg,
# it plays the sample tune, made once in the build folder.
BUILD="$ROOT/build/release"

# True when the arguments name a FILE or ask for the help or the version,
# as the program reads them: a FILE after "--", or an argument that is no
# option and no option's argument (--output, and what it may be shortened
# to, takes the next one unless it is given after "=").
names_file() {
    while [ $# -gt 0 ]; do
        case $1 in
            --) [ $# -gt 1 ]; return ;;
            -h | --h* | --vers*) return 0 ;;
            --o*=*) ;;
            --o*) shift ;;
            -?*) ;;
            *) return 0 ;;
        esac
        [ $# -gt 0 ] && shift
    done
    return 1
}

if [ ! -f test.ogg ] && ! names_file "$@"; then
    if [ ! -f "$BUILD/test.ogg" ]; then
        "$BUILD/tools/make_sample_ogg" "$BUILD/test.ogg"
    fi
    echo "No test.ogg here: playing the sample tune in $BUILD/test.ogg" >&2
    set -- "$@" "$BUILD/test.ogg"
fi
exec "$BUILD/demo/oggstream" "$@"
