# Sourced by run.sh and test.sh: the Debian packages the project needs, and a
# function that installs those that are missing (through sudo when not root).

BUILD_PACKAGES="cmake ninja-build pkg-config g++ libvorbis-dev libogg-dev libsdl2-dev libsoxr-dev libpulse-dev libpipewire-0.3-dev libopusfile-dev"
# clang and its sanitizer runtimes: the test command's sanitized tree, built
# with clang's thread-safety analysis (-Wthread-safety).
TEST_PACKAGES="libgtest-dev libbenchmark-dev libopusenc-dev clang libclang-rt-14-dev"
# The real sound servers that the real-server tests play through, each in a
# private session of its own (tools/pulse.sh, tools/pipewire.sh). The README's
# commands never install them: a second server's user services can change
# which sound server a desktop starts. CI installs them (.ci/run).
PULSE_PACKAGES="pulseaudio pulseaudio-utils"
PIPEWIRE_PACKAGES="pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon pulseaudio-utils"
SERVER_PACKAGES="$PULSE_PACKAGES $PIPEWIRE_PACKAGES"

# server_installed pulseaudio|pipewire: true when the programs that server's
# private session needs are all installed; otherwise says which is missing
# and which packages bring it.
server_installed() {
    local programs packages name program
    case $1 in
        pulseaudio) name=PulseAudio programs="pulseaudio pactl parec" packages=$PULSE_PACKAGES ;;
        pipewire)
            name=PipeWire packages=$PIPEWIRE_PACKAGES
            programs="dbus-daemon pipewire wireplumber pipewire-pulse pw-cli pw-record pactl parec"
            ;;
        *) echo "unknown sound server: $1" && return 1 ;;
    esac
    for program in $programs; do
        if ! command -v "$program" >/dev/null; then
            echo "$name is not installed ($program is missing; packages $packages)"
            return 1
        fi
    done
}

install_missing() {
    local missing=() package
    for package in "$@"; do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR [--target TARGET --] [cmake arguments...]
configure_and_build() {
    local dir=$1 target=all
    shift
    if [ "${1:-}" = --target ]; then
        target=$2
        shift 3
    fi
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    # The build's progress goes to standard error: the run command's standard
    # output is the program's alone, for a script that reads it.
    cmake --build "$dir" --target "$target" >&2
}

# Run on its own (bash tools/deps.sh), it installs what the build needs, for
# a build by hand (the README's "Installing").
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    install_missing $BUILD_PACKAGES
fi
