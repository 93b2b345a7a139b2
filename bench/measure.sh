#!/usr/bin/env bash
# Measures what playing costs, side by side with the players people use:
# oggstream, paplay and sox's play each play 20 s of one generated file
# (48 kHz stereo Ogg Vorbis, quality 5) through a private PulseAudio server
# with a null sink, in alternating rounds; a plain ov_read loop over the same
# 20 s gives the decode-only floor. Prints a table of medians and the ratios.
#
#   bench/measure.sh [--rounds N] [--build DIR] [--no-bench]
#
# Cost runs read the client's CPU time and peak memory (wait4) and the
# server's CPU time (/proc/PID/stat before and after). Time to sound and
# pacing come from separate runs that record the sink's monitor with parec,
# since a recording raises the server CPU it would measure. When no server can
# be started, oggstream alone runs on SDL's dummy driver.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$ROOT/tools/deps.sh"
. "$ROOT/tools/pulse.sh"

ROUNDS=3
BUILD=$ROOT/build/bench
RUN_BENCH=1
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) ROUNDS=$2; shift 2 ;;
        --build) BUILD=$(realpath -m "$2"); shift 2 ;;
        --no-bench) RUN_BENCH=0; shift ;;
        *) echo "usage: $0 [--rounds N] [--build DIR] [--no-bench]" >&2; exit 2 ;;
    esac
done

# sox plays through PulseAudio with its pulse output module.
install_missing $BUILD_PACKAGES libbenchmark-dev $PULSE_PACKAGES sox libsox-fmt-pulse

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DOGGSTREAM_BENCH=ON >/dev/null
cmake --build "$BUILD" --target oggstream run_probe make_bench_ogg decode_floor decode_bench \
    mixer_bench >/dev/null

WORK=$(mktemp -d)
cleanup() {
    pulse_stop
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

PROBE=$BUILD/bench/run_probe
OURS=$BUILD/demo/oggstream
echo "Making the material (60 s, 48 kHz stereo, quality 5)..."
"$BUILD/bench/make_bench_ogg" "$WORK"
mkdir -p "$WORK/results"

# run NAME [run_probe arguments...]: one run, its report appended to NAME's file.
run() {
    local name=$1 line
    shift
    if line=$("$PROBE" "$@"); then
        echo "$line" >>"$WORK/results/$name"
    else
        echo "  $name: run failed ($line)" >&2
    fi
    sleep 0.5  # let the server settle between runs
}

# median NAME KEY [per-second]: the median of KEY over NAME's runs; with
# per-second, each value divided by that run's seconds played (20 when the run
# reports none). Prints "-" when there is nothing to take a median of.
median() {
    local file=$WORK/results/$1 key=$2 per=${3:-}
    [ -s "$file" ] || { echo -; return; }
    awk -v key="$key" -v per="$per" '
        {
            value = ""; played = 20
            for (i = 1; i <= NF; i++) {
                split($i, kv, "=")
                if (kv[1] == key) value = kv[2]
                if (kv[1] == "played") played = kv[2]
            }
            if (value == "" || value !~ /^-?[0-9.]+$/) next
            v[n++] = (per != "" ? value / played : value)
        }
        END {
            if (n == 0) { print "-"; exit }
            for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            m = (n % 2) ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
            printf "%.6g\n", m
        }' "$file"
}

# fmt VALUE SCALE DECIMALS: VALUE times SCALE, or "-".
fmt() {
    if [ "$1" = - ]; then echo -; else awk -v v="$1" -v s="$2" -v d="$3" 'BEGIN { printf "%.*f", d, v * s }'; fi
}

# ratio A B: A / B to three places, or "-".
ratio() {
    if [ "$1" = - ] || [ "$2" = - ]; then echo -; else awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.3f", a / b }'; fi
}

# verdict OK: "met" or "NOT met" from an awk condition on numbers.
verdict() {
    if [ "$1" = - ]; then echo "not measured"; elif [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi
}
holds() {  # holds A OP B
    if [ "$1" = - ] || [ "$3" = - ]; then echo -; else awk -v a="$1" -v b="$3" "BEGIN { print (a $2 b) ? 1 : 0 }"; fi
}

SERVER=pulseaudio
if ! pulse_start "$WORK/pulse"; then
    SERVER=none
    echo "No PulseAudio server could be started here; measuring oggstream alone on SDL's dummy driver."
fi

PLAYERS=(oggstream paplay sox-play)
if [ $SERVER = pulseaudio ]; then
    echo "PulseAudio $(pulseaudio --version | awk '{print $2}'), null sink at 48 kHz stereo, norewinds=1; $ROUNDS rounds."
    for round in $(seq "$ROUNDS"); do
        echo "Cost round $round of $ROUNDS..."
        run oggstream --server-pid "$PULSE_PID" --steps 20 --dir "$WORK" -- "$OURS"
        run paplay --server-pid "$PULSE_PID" -- paplay "$WORK/cut20.ogg"
        run sox-play --server-pid "$PULSE_PID" -- play -q "$WORK/cut20.ogg"
        run floor -- "$BUILD/bench/decode_floor" "$WORK/test.ogg" 20
    done
    for round in $(seq "$ROUNDS"); do
        echo "Time-to-sound round $round of $ROUNDS..."
        # 21 s, so that the recording holds the first 20 s of the file whole.
        run oggstream.sound --capture "$PULSE_SINK.monitor" --reference "$WORK/reference.raw" \
            --steps 21 --dir "$WORK" -- "$OURS"
        run paplay.sound --capture "$PULSE_SINK.monitor" --reference "$WORK/reference.raw" \
            -- paplay "$WORK/cut20.ogg"
        run sox-play.sound --capture "$PULSE_SINK.monitor" --reference "$WORK/reference.raw" \
            -- play -q "$WORK/cut20.ogg"
    done
else
    PLAYERS=(oggstream)
    for round in $(seq "$ROUNDS"); do
        echo "Round $round of $ROUNDS (dummy driver)..."
        SDL_AUDIODRIVER=dummy run oggstream --steps 20 --dir "$WORK" -- "$OURS"
        run floor -- "$BUILD/bench/decode_floor" "$WORK/test.ogg" 20
    done
fi

echo
echo "Medians of $ROUNDS runs. CPU and wake-ups (voluntary context switches, client and"
echo "server together) per second played; peak resident memory of the client; times from"
echo "process start; pause: from Pause to silence at the sink."
ROW='%-12s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n'
# shellcheck disable=SC2059
printf "$ROW" program client server total wake-ups "peak RSS" "1st msg" "1st sound" "20 s" pause
# shellcheck disable=SC2059
printf "$ROW" "" "CPU ms/s" "CPU ms/s" "CPU ms/s" "per s" MiB ms ms "took s" "ends ms"
declare -A CLIENT TOTAL RSS SOUND
for name in "${PLAYERS[@]}" floor; do
    client=$(median "$name" cpu per-second)
    server=$(median "$name" server_cpu per-second)
    total=-
    if [ "$client" != - ] && [ "$server" != - ]; then
        total=$(awk -v a="$client" -v b="$server" 'BEGIN { printf "%.6g", a + b }')
    fi
    rss=$(median "$name" maxrss_kib)
    first=-
    [ "$name" = oggstream ] && first=$(median "$name" first_output)
    sound=$(median "$name.sound" sound)
    pacing=$(median "$name.sound" pacing20)
    CLIENT[$name]=$client TOTAL[$name]=$total RSS[$name]=$rss SOUND[$name]=$sound
    [ "$name" = oggstream ] && { FIRST=$first; PACING=$pacing; }
    wakeups=$(median "$name" wakeups per-second)
    serverWakeups=$(median "$name" server_wakeups per-second)
    if [ "$wakeups" != - ] && [ "$serverWakeups" != - ]; then
        wakeups=$(awk -v a="$wakeups" -v b="$serverWakeups" 'BEGIN { printf "%.6g", a + b }')
    fi
    pause=-
    [ "$name" = oggstream ] && pause=$(median "$name.sound" pause_latency)
    label=$name
    [ "$name" = floor ] && label="decode only"
    # shellcheck disable=SC2059
    printf "$ROW" "$label" "$(fmt "$client" 1000 2)" "$(fmt "$server" 1000 2)" \
        "$(fmt "$total" 1000 2)" "$(fmt "$wakeups" 1 0)" "$(fmt "$rss" 0.0009765625 1)" \
        "$(fmt "$first" 1000 1)" "$(fmt "$sound" 1000 1)" "$(fmt "$pacing" 1 3)" "$(fmt "$pause" 1000 0)"
done

echo
echo "Goals (oggstream against the others in this run):"
if [ $SERVER = pulseaudio ]; then
    r=$(ratio "${TOTAL[oggstream]}" "${TOTAL[paplay]}")
    echo "  1. client+server CPU / paplay's: $r (<= 1): $(verdict "$(holds "$r" '<=' 1)")"
else
    echo "  1. client+server CPU / paplay's: not measured (no server)"
fi
r=$(ratio "${CLIENT[oggstream]}" "${CLIENT[floor]}")
echo "     client CPU / decode-only floor: $r (<= 2): $(verdict "$(holds "$r" '<=' 2)")"
if [ $SERVER = pulseaudio ]; then
    smallest=$(printf '%s\n' "${RSS[paplay]}" "${RSS[sox-play]}" | grep -v '^-$' | sort -n | head -1)
    smallest=${smallest:--}
    r=$(ratio "${RSS[oggstream]}" "$smallest")
    echo "  2. peak RSS / smallest peer's: $r (< 1): $(verdict "$(holds "$r" '<' 1)")"
fi
echo "  3. start to first message: $(fmt "$FIRST" 1000 1) ms (<= 50): $(verdict "$(holds "$FIRST" '<=' 0.050)")"
if [ $SERVER = pulseaudio ]; then
    r=$(ratio "${SOUND[oggstream]}" "${SOUND[paplay]}")
    echo "     start to first sound / paplay's: $r (< 1): $(verdict "$(holds "$r" '<' 1)")"
    echo "  6. wall time of 20 s of audio: $(fmt "$PACING" 1 3) s (<= 20.25): $(verdict "$(holds "$PACING" '<=' 20.25)")"
fi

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
