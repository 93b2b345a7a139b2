#!/usr/bin/env bash
# Measures what playing costs, side by side with the players people use, on
# PulseAudio and on PipeWire in one run: oggstream, paplay, sox's play, mpv
# (its pulse and, on PipeWire, its pipewire output), ogg123 and, on
# PipeWire, pw-play each play 20 s of one generated file (48 kHz stereo Ogg
# Vorbis, quality 5) in alternating rounds, on four set-ups:
#
#   pulse-norewinds  a private PulseAudio server, null sink with norewinds=1
#   pulse-rewinds    the same server, a null sink that rewinds
#   pipewire         a private PipeWire session (tools/pipewire.sh) at
#                    PipeWire's stock quantum limits, as a user's session
#                    has them, its null sink the default, reached natively
#                    and through pipewire-pulse
#   pipewire-1024    the same session with every quantum pinned at 1024
#                    frames (oggstream and pw-play only)
#
# A plain ov_read loop over the same 20 s gives the decode-only floor.
# bench/report prints the table and the goals of bench/goals.txt.
#
#   bench/measure.sh [--rounds N] [--server pulseaudio|pipewire] [--build DIR]
#                    [--ours PROGRAM] [--baseline PROGRAM] [--points "FRAMES..."]
#                    [--no-bench]
#
# --ours measures another build of oggstream in its place; --baseline adds
# a build to set it against, as a row "baseline" on every set-up, in the
# same rounds (an earlier version, say); --points adds,
# on the stock PipeWire session, a row oggstream-FRAMES for each quantum
# FRAMES that oggstream's stream asks for (PIPEWIRE_LATENCY), for the trade
# of cost against how soon a Pause is heard.
#
# Cost runs read the client's CPU time and peak memory (wait4) and the
# servers' CPU time and wake-ups (/proc before and after). Separate, shorter
# runs record the sink's monitor, since a recording raises the server CPU it
# would measure: first sound, the pace of the file at the sink, and for
# oggstream the time from Pause and from Stop to silence, from the call and
# from the Escape key (mpv: from its pause command). The recorder asks for
# no latency, so that it changes neither a stream's nor the sink's: parec
# on PulseAudio, pw-record on PipeWire. SDL_AUDIODRIVER stays unset, so
# oggstream takes its own way to the running server. When no server can be
# started, oggstream alone runs on SDL's dummy driver.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"
. "$ROOT/tools/pulse.sh"
. "$ROOT/tools/pipewire.sh"

ROUNDS=2
SERVERS="pulseaudio pipewire"
BUILD=$ROOT/build/bench
RUN_BENCH=1
OURS=""
BASELINE=""
POINTS=""
usage() {
    echo "usage: $0 [--rounds N] [--server pulseaudio|pipewire] [--build DIR]" \
        "[--ours PROGRAM] [--baseline PROGRAM] [--points \"FRAMES...\"] [--no-bench]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) ROUNDS=$2; shift 2 ;;
        --server)
            case ${2:-} in pulseaudio | pipewire) SERVERS=$2 ;; *) usage ;; esac
            shift 2 ;;
        --build) BUILD=$(realpath -m "$2"); shift 2 ;;
        --ours) OURS=$(realpath "$2"); shift 2 ;;
        --baseline) BASELINE=$(realpath "$2"); shift 2 ;;
        --points) POINTS=$2; shift 2 ;;
        --no-bench) RUN_BENCH=0; shift ;;
        *) usage ;;
    esac
done

# sox plays through PulseAudio (or pipewire-pulse) with its pulse output
# module, ogg123 (vorbis-tools) through libao's. No sound server is
# installed here: a second server's user services can change which one a
# desktop starts. A server that is not installed is skipped, and said so.
# shellcheck disable=SC2086  # the package lists are lists of words
install_missing $BUILD_PACKAGES $TEST_PACKAGES pulseaudio-utils sox libsox-fmt-pulse mpv \
    vorbis-tools
measured=""
for server in $SERVERS; do
    if why=$(server_installed "$server"); then
        measured="$measured $server"
    else
        echo "SKIPPED: $why"
    fi
done
SERVERS=$measured

# The bench is built beside the tests (it shares their helpers); only its
# own targets are built here.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
    -DOGGSTREAM_BENCH=ON >/dev/null
cmake --build "$BUILD" --target oggstream run_probe report make_bench_ogg decode_floor \
    decode_bench mixer_bench >/dev/null

WORK=$(mktemp -d)
cleanup() {
    pulse_stop
    pipewire_stop
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The measurement chooses the server, the sink and the latencies; the
# players must not.
unset SDL_AUDIODRIVER PIPEWIRE_REMOTE OGGSTREAM_OUTPUT PULSE_LATENCY_MSEC PIPEWIRE_LATENCY \
    PIPEWIRE_QUANTUM
export -n PULSE_SINK

PROBE=$BUILD/bench/run_probe
[ -n "$OURS" ] || OURS=$BUILD/demo/oggstream
RESULTS=$WORK/results
PLAYED=20       # seconds each cost run plays
SOUND_SPAN=5    # seconds each recorded run plays whole
HOLD=0.5        # seconds oggstream rests after Pause, Play and Stop when recorded
PAUSE_AT=6      # seconds from mpv's start to its pause command, when recorded
SERVER_PIDS=""
SINK=""
RECORDER=""
echo "Making the material (60 s, 48 kHz stereo, quality 5)..."
"$BUILD/bench/make_bench_ogg" "$WORK"
: >"$RESULTS"

# run SETUP PLAYER cost|sound [run_probe arguments...]: one run, its report
# appended to the results.
run() {
    local setup=$1 player=$2 kind=$3 line
    shift 3
    if line=$("$PROBE" "$@"); then
        echo "run $setup $player $kind $line" >>"$RESULTS"
    else
        echo "  $setup $player $kind: run failed ($line)" >&2
    fi
    sleep 0.5  # let the server settle between runs
}

# player_args PLAYER cost|sound: ARGS becomes the run_probe arguments that
# run PLAYER, for a cost run or for a recorded one.
player_args() {
    local file=$WORK/cut$PLAYED.ogg steps=$PLAYED mpv_ao
    ARGS=()
    if [ "$2" = sound ]; then
        file=$WORK/cut$SOUND_SPAN.ogg steps=$SOUND_SPAN.5
        ARGS=(--capture "$SINK" --recorder "$RECORDER" --reference "$WORK/reference.raw"
            --span "$SOUND_SPAN")
        case $1 in oggstream* | baseline) ARGS+=(--hold "$HOLD") ;; esac
    else
        for pid in $SERVER_PIDS; do ARGS+=(--server-pid "$pid"); done
    fi
    case $1 in
        oggstream) ARGS+=(--steps "$steps" --dir "$WORK" -- "$OURS") ;;
        baseline) ARGS+=(--steps "$steps" --dir "$WORK" -- "$BASELINE") ;;
        oggstream-*)  # the stream asks the graph for this quantum
            ARGS+=(--steps "$steps" --dir "$WORK" -- env "PIPEWIRE_LATENCY=${1#oggstream-}/48000"
                "$OURS") ;;
        paplay) ARGS+=(--played "$PLAYED" -- paplay "$file") ;;
        sox-play) ARGS+=(--played "$PLAYED" -- play -q "$file") ;;
        pw-play) ARGS+=(--played "$PLAYED" -- pw-play "$file") ;;
        ogg123) ARGS+=(--played "$PLAYED" -- ogg123 -q -d pulse "$file") ;;
        mpv-*)
            mpv_ao=${1#mpv-}
            ARGS+=(--played "$PLAYED")
            if [ "$2" = sound ]; then
                # The whole 20 s: paused after the recorded span, and quit
                # a second after it plays again.
                rm -f "$WORK/mpv.socket"
                file=$WORK/cut$PLAYED.ogg
                ARGS+=(--ipc-pause "$WORK/mpv.socket" --pause-at "$PAUSE_AT" --hold "$HOLD")
            fi
            ARGS+=(-- mpv --no-config --no-terminal --no-video "--ao=$mpv_ao"
                "--input-ipc-server=$WORK/mpv.socket" "$file") ;;
    esac
}

# round SETUP PLAYERS...: every player once for its cost, then once recorded
# at the default sink's monitor. SERVER_PIDS are the server's processes.
# A PulseAudio sink that rewinds is not recorded: its monitor holds back
# what the sink could still rewrite, by the sink's latency, and hands on
# both what it had and what the sink wrote again after a rewind, so no
# recorder that leaves the latency alone can time what was heard there.
round() {
    local setup=$1 player kind kinds="cost sound"
    shift
    SINK=$(pactl get-default-sink)
    [ "$setup" = pulse-rewinds ] && kinds=cost
    for kind in $kinds; do
        for player in "$@"; do
            player_args "$player" "$kind"
            run "$setup" "$player" "$kind" "${ARGS[@]}"
        done
    done
}

floor_round() {
    run floor decode-only cost --played "$PLAYED" -- "$BUILD/bench/decode_floor" "$WORK/test.ogg" \
        "$PLAYED"
}

# use_sink NAME OTHER: NAME becomes the default and runs; OTHER is suspended,
# so that its idle rendering does not count.
use_sink() {
    pactl suspend-sink "$1" 0
    pactl set-default-sink "$1"
    pactl suspend-sink "$2" 1
}

# The baseline's row, where there is one, right after oggstream's.
ours=(oggstream)
[ -n "$BASELINE" ] && ours+=(baseline)

measured=0
if [[ " $SERVERS " == *" pulseaudio "* ]]; then
    # No PipeWire of the machine may answer SDL or the players here.
    mkdir -p "$WORK/no-pipewire"
    chmod 700 "$WORK/no-pipewire"
    export XDG_RUNTIME_DIR=$WORK/no-pipewire PIPEWIRE_RUNTIME_DIR=$WORK/no-pipewire
    if pulse_start "$WORK/pulse"; then
        SERVER_PIDS=$PULSE_PID
        RECORDER=pulseaudio
        version=$(pulseaudio --version | awk '{print $2}')
        pactl load-module module-null-sink sink_name=rewinds rate=48000 channels=2 \
            format=s16le sink_properties=device.description=rewinds >/dev/null
        echo "title pulse-norewinds PulseAudio $version, null sink with norewinds=1" >>"$RESULTS"
        echo "title pulse-rewinds PulseAudio $version, null sink that rewinds" >>"$RESULTS"
        echo "PulseAudio $version: $ROUNDS rounds on two null sinks (about $((ROUNDS * 9 / 2)) min)."
        for r in $(seq "$ROUNDS"); do
            echo "PulseAudio round $r of $ROUNDS..."
            use_sink "$PULSE_SINK" rewinds
            round pulse-norewinds "${ours[@]}" paplay sox-play mpv-pulse ogg123
            use_sink rewinds "$PULSE_SINK"
            round pulse-rewinds "${ours[@]}" paplay mpv-pulse ogg123
            floor_round
        done
        measured=1
    else
        echo "No PulseAudio server could be started here."
    fi
    pulse_stop
fi

# pipewire_rounds SETUP QUANTUM ROUNDS TITLE PLAYERS...: a PipeWire session
# with that quantum (stock: PipeWire's own limits), ROUNDS rounds of PLAYERS.
pipewire_rounds() {
    local setup=$1 quantum=$2 rounds=$3 title=$4 version r
    shift 4
    if ! pipewire_start "$WORK/$setup" "$quantum"; then
        echo "No PipeWire session could be started here."
        return 1
    fi
    version=$(pipewire --version | sed -n 's/^Linked with libpipewire //p')
    # The sound servers of the session, without its bus.
    SERVER_PIDS=$(for pid in $PIPEWIRE_PIDS; do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dbus-daemon ] || echo "$pid"
    done)
    RECORDER=pipewire
    echo "title $setup PipeWire $version, $title" >>"$RESULTS"
    echo "PipeWire $version, $title: $rounds rounds."
    for r in $(seq "$rounds"); do
        echo "PipeWire ($setup) round $r of $rounds..."
        round "$setup" "$@"
        [[ " $SERVERS " == *" pulseaudio "* ]] || [ "$setup" != pipewire ] || floor_round
    done
    pipewire_stop
}

if [[ " $SERVERS " == *" pipewire "* ]]; then
    points=()
    for frames in $POINTS; do points+=("oggstream-$frames"); done
    pipewire_rounds pipewire stock "$ROUNDS" "stock quantum limits, null sink" \
        "${ours[@]}" "${points[@]}" paplay sox-play pw-play mpv-pipewire mpv-pulse ogg123 &&
        measured=1
    pipewire_rounds pipewire-1024 1024 "$ROUNDS" "every quantum pinned at 1024, null sink" \
        "${ours[@]}" pw-play && measured=1
fi

if [ $measured = 0 ]; then
    echo "Measuring oggstream alone on SDL's dummy driver."
    echo "title dummy No server: SDL's dummy driver" >>"$RESULTS"
    for r in $(seq "$ROUNDS"); do
        echo "Round $r of $ROUNDS (dummy driver)..."
        player_args oggstream cost
        OGGSTREAM_OUTPUT=sdl SDL_AUDIODRIVER=dummy run dummy oggstream cost "${ARGS[@]}"
        floor_round
    done
fi

echo "title floor Decoding alone (the floor)" >>"$RESULTS"
# Kept, so that the report can be printed again: bench/report RESULTS GOALS.
cp "$RESULTS" "$BUILD/bench/results.txt"
echo
"$BUILD/bench/report" "$RESULTS" "$ROOT/bench/goals.txt"

if [ $RUN_BENCH = 1 ]; then
    echo
    echo "Decoding (goal 4):"
    # Many short repetitions in random order, so that a slow patch of a shared
    # machine falls on both sides alike.
    "$BUILD/bench/decode_bench" --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true 2>&1 | grep -E '_median|ov_read,'
    echo
    echo "Mixing (goal 5, percent of one core for one second of sound):"
    "$BUILD/bench/mixer_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        2>&1 | grep -E 'median'
fi
