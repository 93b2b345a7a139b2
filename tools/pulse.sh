# Sourced by scripts that need a real sound server: starts a private PulseAudio
# server with a 48 kHz stereo null sink, kept apart from any server the user
# runs, and stops it again. Callers trap pulse_stop on every way out.
#
#   pulse_start DIR   start a server whose files live in DIR; 0 on success
#   pulse_kill        end the server at once with SIGKILL, as a crash would
#   pulse_restart     start it again as pulse_start left it (the same socket,
#                     and the same null sink the default); 0 on success
#   pulse_stop        stop it (safe to call more than once)
#
# After pulse_start, PULSE_SERVER, PULSE_RUNTIME_PATH and PULSE_CLIENTCONFIG
# point every client of this shell (paplay, parec, SDL's pulseaudio driver,
# libpulse) at the private server, PULSE_PID is its process and PULSE_SINK its
# sink. XDG_RUNTIME_DIR and PIPEWIRE_RUNTIME_DIR point at the server's own
# runtime directory too, so that a PipeWire client (which a program tries
# first) finds no session there rather than the user's.

PULSE_PID=""
PULSE_SINK=out
_PULSE_DIR=""

pulse_start() {
    local dir=$1
    mkdir -p "$dir/run" "$dir/home"
    chmod 0700 "$dir/run"
    cat >"$dir/server.pa" <<PA
load-module module-null-sink sink_name=$PULSE_SINK rate=48000 channels=2 format=s16le norewinds=1 sink_properties=device.description=$PULSE_SINK
set-default-sink $PULSE_SINK
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native
PA
    printf 'autospawn = no\n' >"$dir/client.conf"
    export PULSE_RUNTIME_PATH=$dir/run
    export PULSE_SERVER=unix:$dir/run/native
    export PULSE_CLIENTCONFIG=$dir/client.conf
    export XDG_RUNTIME_DIR=$dir/run
    export PIPEWIRE_RUNTIME_DIR=$dir/run
    unset PIPEWIRE_REMOTE
    _PULSE_DIR=$dir
    pulse_restart
}

pulse_restart() {
    local dir=$_PULSE_DIR
    HOME=$dir/home pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --system=no --disable-shm=no --log-target=file:"$dir/server.log" \
        </dev/null >/dev/null 2>&1 &
    PULSE_PID=$!
    local tries
    for tries in $(seq 50); do
        if pactl info >/dev/null 2>&1; then return 0; fi
        kill -0 "$PULSE_PID" 2>/dev/null || break
        sleep 0.1
    done
    pulse_stop
    return 1
}

pulse_kill() {
    if [ -n "$PULSE_PID" ]; then
        kill -KILL "$PULSE_PID" 2>/dev/null || true
        wait "$PULSE_PID" 2>/dev/null || true
        PULSE_PID=""
    fi
}

pulse_stop() {
    if [ -n "$PULSE_PID" ]; then
        kill "$PULSE_PID" 2>/dev/null || true
        wait "$PULSE_PID" 2>/dev/null || true
        PULSE_PID=""
    fi
}
