#!/usr/bin/env bash
# Measures what playing costs, side by side with the players and streaming
# engines people use, on PulseAudio and on PipeWire in one run, on four
# set-ups, each with its servers private:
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
# The material is made here: a minute of music-like 48 kHz stereo Ogg Vorbis
# at quality 5 and its first 20 and 5 s, and, where oggstream plays Opus,
# the same minute and 20 s as Ogg Opus from opusenc (opus-tools).
#
#   bench/measure.sh [--rounds N] [--presses N] [--seed N]
#                    [--server pulseaudio|pipewire] [--build DIR]
#                    [--ours PROGRAM] [--baseline PROGRAM] [--points "FRAMES..."]
#                    [--no-bench]
#
# Cost runs (20 s of play each, CPU of the client and of the servers from
# the kernel's runtime of their threads, in nanoseconds): every round,
# oggstream in steady play (no key after the start, ended after 20 s),
# oggstream through the eleven steps (the first Escape after 20 s) and the
# player each server ships (paplay, pw-play); in the first round only, on
# the sink that cannot rewind and at PipeWire's stock limits, the players
# whose cost is several times ours (mpv, ogg123, and the two engines'
# programs, bench/sfml_stream and bench/sdl_mixer_stream, in steady play;
# on PipeWire also paplay) and, where oggstream plays Opus, oggstream,
# paplay or pw-play and mpv on the Opus file. The pinned set-up runs one
# round. Every round,
# the decode floor: a hot ov_read loop over 20 s of the file, and the same
# decode at the refill thread's pace over 20 s of wall time. The defaults
# (two rounds, ten presses) take about 20 minutes.
#
# Sound runs record the sink's monitor (a recording raises the server CPU a
# cost run would measure, so they are separate), with a recorder that asks
# for no latency of its own: parec on PulseAudio, pw-record on PipeWire.
# Each starts at a random moment of the sink's period, and each timed press
# comes at a random moment too (--seed N repeats a run's moments; the seed
# is printed). oggstream walks through the eleven steps --presses times (one
# Pause and one Stop each, the first run with 5 s of play before Pause, for
# the pace of the file at the sink); mpv (through its IPC socket) and the
# engines' programs (with a signal) are paused and resumed --presses times
# in one run; paplay and pw-play play --presses times too, for first sound
# (5 s the first time, then 1 s).
#
# --ours measures another build of oggstream in its place; --baseline adds
# a build to set it against, as rows "baseline" and "baseline-steps" on
# every set-up, in the same rounds (an earlier version, say); --points adds,
# on the stock PipeWire session, a row oggstream-FRAMES (steady play and
# sound runs) for each quantum FRAMES that oggstream's stream asks for
# (PIPEWIRE_LATENCY), for the trade of cost against how soon a Pause is
# heard. bench/report prints the tables and the goals of bench/goals.txt;
# the runs are kept in the build's bench/results.txt. SDL_AUDIODRIVER stays
# unset, so oggstream takes its own way to the running server. When no
# server can be started, oggstream alone runs on SDL's dummy driver.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"
. "$ROOT/tools/pulse.sh"
. "$ROOT/tools/pipewire.sh"

ROUNDS=2
PRESSES=10
SEED=$(($(date +%s%N) % 1000000))
SERVERS="pulseaudio pipewire"
BUILD=$ROOT/build/bench
RUN_BENCH=1
OURS=""
BASELINE=""
POINTS=""
usage() {
    echo "usage: $0 [--rounds N] [--presses N] [--seed N] [--server pulseaudio|pipewire]" \
        "[--build DIR] [--ours PROGRAM] [--baseline PROGRAM] [--points \"FRAMES...\"]" \
        "[--no-bench]" >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) ROUNDS=$2; shift 2 ;;
        --presses) PRESSES=$2; shift 2 ;;
        --seed) SEED=$2; shift 2 ;;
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
for number in "$ROUNDS" "$PRESSES" "$SEED"; do
    [[ $number =~ ^[0-9]+$ ]] || usage
done
[ "$ROUNDS" -ge 1 ] && [ "$PRESSES" -ge 1 ] || usage

# ogg123 (vorbis-tools) plays through libao's pulse output; the engines'
# programs need SFML's and SDL_mixer's development files; opusenc makes the
# Opus file. No sound server is installed here: a second server's user
# services can change which one a desktop starts. A server that is not
# installed is skipped, and said so.
# shellcheck disable=SC2086  # the package lists are lists of words
install_missing $BUILD_PACKAGES $TEST_PACKAGES pulseaudio-utils mpv vorbis-tools \
    libsfml-dev libsdl2-mixer-dev opus-tools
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
    decode_bench mixer_bench sfml_stream sdl_mixer_stream >/dev/null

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
    PIPEWIRE_QUANTUM ALSOFT_DRIVERS
export -n PULSE_SINK

PROBE=$BUILD/bench/run_probe
[ -n "$OURS" ] || OURS=$BUILD/demo/oggstream
RESULTS=$WORK/results
PLAYED=20     # seconds each cost run plays
SOUND_SPAN=5  # seconds of play before Pause in the first recorded run
STRETCH=0.6   # seconds of play before Pause in the others
HOLD=0.3      # seconds a recorded run rests after Pause, Play and Stop (and
              # mpv and the engines after each pause and resume)
SPREAD=0.2    # the random part of each timed press and of each recorded start
RUN_NUMBER=0  # seeds each run apart
SERVER_PIDS=""
SINK=""
RECORDER=""
STARTED=$(date +%s)
echo "Seed $SEED (--seed $SEED repeats this run's moments)."
echo "Making the material (60 s, 48 kHz stereo, quality 5)..."
"$BUILD/bench/make_bench_ogg" "$WORK"

# The Opus file, from the same PCM: opusenc at 128 kbit/s.
opus_encode() {
    head -c "$2" "$WORK/reference.raw" | opusenc --quiet --bitrate 128 --raw --raw-rate 48000 \
        --raw-chan 2 --raw-bits 16 --raw-endianness 0 - "$1"
}
opus_encode "$WORK/test.opus" $((60 * 48000 * 4))
opus_encode "$WORK/cut20.opus" $((20 * 48000 * 4))
# The Opus rows run where oggstream plays the Opus file: it starts on SDL's
# dummy driver and is still playing a second later.
OPUS=0
if OGGSTREAM_OUTPUT=sdl SDL_AUDIODRIVER=dummy "$BUILD/bench/run_probe" --steady 1 -- "$OURS" \
    "$WORK/test.opus" >/dev/null 2>&1; then
    OPUS=1
else
    echo "oggstream does not play Ogg Opus: no Opus rows."
fi

{
    echo "note Set-up: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start;" \
        "$ROUNDS cost round(s) of ${PLAYED} s runs, $PRESSES timed presses of each control" \
        "per set-up, seed $SEED."
    echo "note $(. /etc/os-release && echo "$PRETTY_NAME"); mpv $(mpv --version | awk 'NR==1{print $2}')," \
        "vorbis-tools $(dpkg-query -W -f='${Version}' vorbis-tools)," \
        "SFML $(dpkg-query -W -f='${Version}' libsfml-dev) over OpenAL Soft" \
        "$(dpkg-query -W -f='${Version}' libopenal1), SDL_mixer" \
        "$(dpkg-query -W -f='${Version}' libsdl2-mixer-dev), opus-tools" \
        "$(dpkg-query -W -f='${Version}' opus-tools)."
} >"$WORK/notes"
: >"$RESULTS"

# run SETUP PLAYER cost|sound [run_probe arguments...]: one run, its report
# appended to the results.
run() {
    local setup=$1 player=$2 kind=$3 line
    shift 3
    RUN_NUMBER=$((RUN_NUMBER + 1))
    if line=$("$PROBE" --seed $((SEED + RUN_NUMBER)) "$@"); then
        echo "run $setup $player $kind $line" >>"$RESULTS"
    else
        echo "  $setup $player $kind: run failed ($line)" >&2
    fi
    sleep 0.3  # let the server settle between runs
}

# player_args PLAYER cost|sound [FIRST]: ARGS becomes the run_probe arguments
# that run PLAYER, for a cost run or for a recorded one (FIRST: the first
# of a player's recorded runs).
player_args() {
    local player=$1 kind=$2 first=${3:-} file=$WORK/cut$PLAYED.ogg long=$WORK/test.ogg mpv_ao
    local program=$OURS stretch=$STRETCH
    ARGS=()
    case $player in
        *-opus) file=$WORK/cut$PLAYED.opus long=$WORK/test.opus player=${player%-opus} ;;
    esac
    case $player in baseline*) program=$BASELINE ;; esac
    if [ "$kind" = sound ]; then
        file=$WORK/cut1.ogg
        ARGS=(--capture "$SINK" --recorder "$RECORDER" --spread "$SPREAD" --hold "$HOLD")
        if [ -n "$first" ]; then
            file=$WORK/cut$SOUND_SPAN.ogg
            ARGS+=(--reference "$WORK/reference.raw" --span "$SOUND_SPAN")
            stretch=$SOUND_SPAN.5
        fi
    else
        for pid in $SERVER_PIDS; do ARGS+=(--server-pid "$pid"); done
    fi
    case $player in
        oggstream | baseline)
            if [ "$kind" = sound ]; then
                ARGS+=(--steps "$stretch" --dir "$WORK" -- "$program")
            else
                ARGS+=(--steady "$PLAYED" --dir "$WORK" -- "$program" "$long")
            fi ;;
        oggstream-steps | baseline-steps) ARGS+=(--steps "$PLAYED" --dir "$WORK" -- "$program") ;;
        oggstream-*)  # the stream asks the graph for this quantum
            ARGS+=(--dir "$WORK")
            if [ "$kind" = sound ]; then ARGS+=(--steps "$stretch"); else ARGS+=(--steady "$PLAYED"); fi
            ARGS+=(-- env "PIPEWIRE_LATENCY=${player#oggstream-}/48000" "$OURS") ;;
        paplay) ARGS+=(--played "$PLAYED" -- paplay "$file") ;;
        pw-play) ARGS+=(--played "$PLAYED" -- pw-play "$file") ;;
        ogg123) ARGS+=(--played "$PLAYED" -- ogg123 -q -d pulse "$file") ;;
        sfml | sdl-mixer)
            local engine=$BUILD/bench/sfml_stream
            [ "$player" = sdl-mixer ] && engine=$BUILD/bench/sdl_mixer_stream
            if [ "$kind" = sound ]; then
                ARGS+=(--pauses "$PRESSES" --pause-at 1 --signal -- "$engine" "$long")
            else
                ARGS+=(--steady "$PLAYED" -- "$engine" "$long")
            fi ;;
        mpv-*)
            mpv_ao=${player#mpv-}
            if [ "$kind" = sound ]; then
                rm -f "$WORK/mpv.socket"
                ARGS+=(--pauses "$PRESSES" --pause-at 1 --ipc "$WORK/mpv.socket")
                file=$long
            else
                ARGS+=(--played "$PLAYED")
            fi
            ARGS+=(-- mpv --no-config --no-terminal --no-video "--ao=$mpv_ao"
                "--input-ipc-server=$WORK/mpv.socket" "$file") ;;
    esac
}

# cost SETUP PLAYERS...: each player once, for its cost. SERVER_PIDS are the
# server's processes.
cost() {
    local setup=$1 player
    shift
    for player in "$@"; do
        player_args "$player" cost
        run "$setup" "$player" cost "${ARGS[@]}"
    done
}

# sound SETUP PLAYERS...: each player recorded at the default sink's monitor:
# oggstream's rows, paplay and pw-play --presses times (oggstream: one Pause
# and one Stop a run; paplay and pw-play: 5 s the first time, for the pace
# at the sink, then a second, for first sound at as many moments as ours),
# the others once (--presses pauses in the run).
# A PulseAudio sink that rewinds is not recorded: its monitor holds back
# what the sink could still rewrite, by the sink's latency, and hands on
# both what it had and what the sink wrote again after a rewind, so no
# recorder that leaves the latency alone can time what was heard there.
sound() {
    local setup=$1 player times i
    shift
    SINK=$(pactl get-default-sink)
    for player in "$@"; do
        case $player in
            oggstream* | baseline* | paplay | pw-play) times=$PRESSES ;;
            *) times=1 ;;
        esac
        for i in $(seq "$times"); do
            player_args "$player" sound "$([ "$i" = 1 ] && echo first)"
            run "$setup" "$player" sound "${ARGS[@]}"
        done
    done
}

floor_round() {
    run floor decode-hot cost --played "$PLAYED" -- "$BUILD/bench/decode_floor" \
        "$WORK/test.ogg" "$PLAYED"
    run floor decode-paced cost --played "$PLAYED" -- "$BUILD/bench/decode_floor" --paced \
        "$WORK/test.ogg" "$PLAYED"
}

# opus_of PLAYERS...: each player again on the Opus file, where oggstream
# plays Opus.
opus_of() {
    local player
    [ "$OPUS" = 1 ] || return 0
    for player in "$@"; do echo "$player-opus"; done
}

# use_sink NAME OTHER: NAME becomes the default and runs; OTHER is suspended,
# so that its idle rendering does not count.
use_sink() {
    pactl suspend-sink "$1" 0
    pactl set-default-sink "$1"
    pactl suspend-sink "$2" 1
}

# The baseline's rows, where there is one, right after oggstream's.
ours=(oggstream)
ours_steps=(oggstream-steps)
if [ -n "$BASELINE" ]; then
    ours+=(baseline)
    ours_steps+=(baseline-steps)
fi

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
        echo "PulseAudio $version: $ROUNDS round(s) on two null sinks."
        for r in $(seq "$ROUNDS"); do
            echo "PulseAudio round $r of $ROUNDS..."
            far=() far_opus=()
            if [ "$r" = 1 ]; then
                far=(mpv-pulse ogg123 sfml sdl-mixer)
                # shellcheck disable=SC2207  # opus_of gives a list of words
                far_opus=($(opus_of oggstream paplay mpv-pulse))
            fi
            use_sink "$PULSE_SINK" rewinds
            cost pulse-norewinds "${ours[@]}" "${ours_steps[@]}" paplay "${far[@]}" \
                "${far_opus[@]}"
            use_sink rewinds "$PULSE_SINK"
            cost pulse-rewinds "${ours[@]}" "${ours_steps[@]}" paplay
            floor_round
        done
        echo "PulseAudio: recorded runs..."
        use_sink "$PULSE_SINK" rewinds
        sound pulse-norewinds "${ours[@]}" paplay mpv-pulse sfml sdl-mixer
        measured=1
    else
        echo "No PulseAudio server could be started here."
    fi
    pulse_stop
fi

# pipewire_rounds SETUP QUANTUM TITLE ROUNDS: a PipeWire session with that
# quantum (stock: PipeWire's own limits), ROUNDS rounds of CORE and, in the
# first, of FAR, then the recorded runs of SOUNDED.
pipewire_rounds() {
    local setup=$1 quantum=$2 title=$3 rounds=$4 version r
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
    echo "PipeWire $version, $title: $rounds round(s)."
    for r in $(seq "$rounds"); do
        echo "PipeWire ($setup) round $r of $rounds..."
        cost "$setup" "${CORE[@]}"
        [ "$r" = 1 ] && cost "$setup" "${FAR[@]}"
        [[ " $SERVERS " == *" pulseaudio "* ]] || [ "$setup" != pipewire ] || floor_round
    done
    echo "PipeWire ($setup): recorded runs..."
    sound "$setup" "${SOUNDED[@]}"
    pipewire_stop
}

if [[ " $SERVERS " == *" pipewire "* ]]; then
    points=()
    for frames in $POINTS; do points+=("oggstream-$frames"); done
    CORE=("${ours[@]}" "${points[@]}" "${ours_steps[@]}" pw-play)
    # shellcheck disable=SC2207  # opus_of gives a list of words
    FAR=(paplay mpv-pipewire ogg123 sfml sdl-mixer $(opus_of oggstream pw-play mpv-pipewire))
    SOUNDED=("${ours[@]}" "${points[@]}" pw-play mpv-pipewire mpv-pulse sfml sdl-mixer)
    pipewire_rounds pipewire stock "stock quantum limits, null sink" "$ROUNDS" && measured=1
    # Pinned, as the real-server tests run it: one round, to keep the whole
    # measurement within about 20 minutes.
    CORE=("${ours[@]}" "${ours_steps[@]}" pw-play)
    FAR=()
    SOUNDED=("${ours[@]}" pw-play)
    pipewire_rounds pipewire-1024 1024 "every quantum pinned at 1024, null sink" 1 && measured=1
fi

if [ $measured = 0 ]; then
    echo "Measuring oggstream alone on SDL's dummy driver."
    echo "title dummy No server: SDL's dummy driver" >>"$RESULTS"
    for r in $(seq "$ROUNDS"); do
        echo "Round $r of $ROUNDS (dummy driver)..."
        OGGSTREAM_OUTPUT=sdl SDL_AUDIODRIVER=dummy cost dummy oggstream oggstream-steps
        floor_round
    done
fi

echo "title floor Decoding alone (the floor): a hot ov_read loop, and at the refill thread's pace" \
    >>"$RESULTS"
{
    cat "$WORK/notes"
    echo "note Took $((($(date +%s) - STARTED + 30) / 60)) min; load average" \
        "$(cut -d' ' -f1-3 /proc/loadavg) at the end."
    cat "$RESULTS"
} >"$BUILD/bench/results.txt"
# Kept, so that the report can be printed again: bench/report RESULTS GOALS.
echo
"$BUILD/bench/report" "$BUILD/bench/results.txt" "$ROOT/bench/goals.txt"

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
