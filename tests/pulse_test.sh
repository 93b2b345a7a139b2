#!/usr/bin/env bash
# Runs the given test program against a private PulseAudio server (see
# tools/pulse.sh) and stops the server on every way out. Exits 77, which
# ctest reports as skipped, when no server can be started here.
#
#   pulse_test.sh PROGRAM [ARGS...]
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/pulse.sh"

for tool in pulseaudio pactl parec; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed (packages pulseaudio, pulseaudio-utils)"
        exit 77
    fi
done

dir=$(mktemp -d -t oggstream-pulse-server-XXXXXX)
cleanup() {
    pulse_stop
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

if ! pulse_start "$dir"; then
    echo "SKIPPED: no PulseAudio server could be started here. Its log:"
    cat "$dir/server.log" 2>/dev/null
    exit 77
fi
echo "PulseAudio server $PULSE_PID at $PULSE_SERVER, sink $PULSE_SINK"
export PULSE_SINK
"$@"
