#!/usr/bin/env bash
# Runs a test program against a private sound server of the kind named (see
# tools/pulse.sh and tools/pipewire.sh) and stops the server on every way
# out. Exits 77, which ctest reports as skipped, with a SKIPPED line when
# that server is not installed here or cannot be started; with
# OGGSTREAM_REQUIRE_SERVERS=1 (as CI sets it) that is a failure instead.
#
#   server_test.sh pulseaudio|pipewire PROGRAM [ARGS...]
#
# The program runs with every sound client pointed at the private server
# only, SDL_AUDIODRIVER unset (so the program chooses its output itself),
# OGGSTREAM_TEST_SERVER the server's kind, OGGSTREAM_TEST_SERVER_PIDS its
# processes (for PipeWire pipewire, wireplumber and pipewire-pulse) and OGGSTREAM_TEST_SINK the
# name of its null sink, the default one, whose monitor is that name with
# ".monitor" appended.
#
# While the program runs, it may have this script kill the server and start
# it again: it writes "kill" or "restart" and a newline to the FIFO that
# OGGSTREAM_TEST_SERVER_CONTROL names, and reads the status ("0" when done)
# and a newline from OGGSTREAM_TEST_SERVER_REPLY. "kill" ends the server at
# once with SIGKILL (for PipeWire the daemon, then wireplumber and
# pipewire-pulse, as a crash of the session); "restart" starts it again as
# it was, the same null sink the default, and answers once it serves.
set -u
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"

if [ $# -lt 2 ]; then
    echo "usage: $0 pulseaudio|pipewire PROGRAM [ARGS...]" >&2
    exit 2
fi
server=$1
shift
case $server in
    pulseaudio) . "$ROOT/tools/pulse.sh" && name=PulseAudio ;;
    pipewire) . "$ROOT/tools/pipewire.sh" && name=PipeWire ;;
    *)
        echo "unknown sound server: $server (pulseaudio or pipewire)" >&2
        exit 2
        ;;
esac
skip() {
    if [ "${OGGSTREAM_REQUIRE_SERVERS:-0}" = 1 ]; then
        echo "FAILED: $1 (OGGSTREAM_REQUIRE_SERVERS=1: every server must run)"
        exit 1
    fi
    echo "SKIPPED: $1"
    exit 77
}
if ! missing=$(server_installed "$server"); then
    skip "$missing"
fi

dir=$(mktemp -d -t oggstream-server-XXXXXX)
cleanup() {
    case $server in
        pulseaudio) pulse_stop ;;
        pipewire) pipewire_stop ;;
    esac
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

start() {
    case $server in
        pulseaudio) pulse_start "$dir" && sink=$PULSE_SINK ;;
        pipewire) pipewire_start "$dir" && sink=$PIPEWIRE_SINK ;;
    esac
}
if ! start; then
    echo "No private $name server could be started here. Its logs:"
    for log in "$dir"/*.log; do
        [ -f "$log" ] && echo "--- $(basename "$log")" && cat "$log"
    done
    skip "$name could not be started"
fi
echo "$name at $PULSE_SERVER, default sink $sink"
unset SDL_AUDIODRIVER
export OGGSTREAM_TEST_SERVER=$server OGGSTREAM_TEST_SINK=$sink
case $server in
    pulseaudio) export OGGSTREAM_TEST_SERVER_PIDS=$PULSE_PID ;;
    pipewire)
        # The sound daemons, not the session bus that the session runs.
        OGGSTREAM_TEST_SERVER_PIDS=
        for pid in $PIPEWIRE_PIDS; do
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dbus-daemon ] ||
                OGGSTREAM_TEST_SERVER_PIDS="$OGGSTREAM_TEST_SERVER_PIDS $pid"
        done
        export OGGSTREAM_TEST_SERVER_PIDS
        ;;
esac
export OGGSTREAM_TEST_SERVER_CONTROL=$dir/control OGGSTREAM_TEST_SERVER_REPLY=$dir/reply
mkfifo "$OGGSTREAM_TEST_SERVER_CONTROL" "$OGGSTREAM_TEST_SERVER_REPLY" "$dir/idle"
# Both ends held here, so that neither side's open waits for the other; the
# idle FIFO is never written, and a timed read of it is a sleep that starts
# no process.
exec 3<>"$OGGSTREAM_TEST_SERVER_CONTROL" 4<>"$OGGSTREAM_TEST_SERVER_REPLY" 5<>"$dir/idle"
serve() {
    case $server:$1 in
        pulseaudio:kill) pulse_kill ;;
        pulseaudio:restart) pulse_restart ;;
        pipewire:kill) pipewire_kill ;;
        pipewire:restart) pipewire_restart ;;
        *) return 2 ;;
    esac
}
# In the background, so that a signal to this script ends the program and
# stops the server at once rather than once the program has ended.
"$@" <&0 3<&- 4<&- 5<&- &
program=$!
stop_program() {
    kill "$program" 2>/dev/null
    exit "$1"
}
trap 'stop_program 129' HUP
trap 'stop_program 130' INT
trap 'stop_program 143' TERM
# Served within 20 ms. A request is read only once it is there, and then
# whole: a read that timed out halfway through a line would leave the rest
# for the next one.
while kill -0 "$program" 2>/dev/null; do
    if read -r -t 0 <&3 && read -r request <&3; then
        serve "$request" </dev/null 3<&- 4<&- 5<&-
        echo $? >&4
    else
        read -r -t 0.02 <&5 || true
    fi
done
wait "$program"
