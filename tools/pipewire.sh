# Sourced by scripts that need a real PipeWire session: starts a private one
# (its own session bus, pipewire, wireplumber and pipewire-pulse) with a
# 48 kHz stereo null sink made the default, kept apart from any session bus
# or sound server the user runs, and stops it again. Callers trap
# pipewire_stop on every way out.
#
#   pipewire_start DIR [QUANTUM]
#                        start a session whose files and logs live in DIR;
#                        0 on success (on failure it is stopped again)
#   pipewire_kill        end pipewire, wireplumber and pipewire-pulse at
#                        once with SIGKILL, as a crash of the session would
#                        (the bus stays)
#   pipewire_restart     start the three again as pipewire_start left them,
#                        the same null sink the default; 0 on success
#   pipewire_stop        stop it (safe to call more than once)
#
# After pipewire_start, XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR and
# DBUS_SESSION_BUS_ADDRESS point every client of this shell (pw-play,
# libpipewire, SDL's pipewire driver) at the private session, and
# PULSE_SERVER, PULSE_RUNTIME_PATH and PULSE_CLIENTCONFIG point PulseAudio
# clients (paplay, parec, pactl, libpulse) at its pipewire-pulse.
# PIPEWIRE_SINK is the sink's name (its monitor is "$PIPEWIRE_SINK.monitor")
# and PIPEWIRE_PIDS the processes started, last started first.
#
# The graph runs at 48 kHz with the quantum fixed at QUANTUM frames (1024
# when not given), or with "stock" at PipeWire's own limits (1024 frames
# unless a stream asks otherwise, 32 to 2048 for what streams ask), as a
# user's session has them. No real
# device is probed: the configuration loads no ALSA, Bluetooth or camera
# monitor and no X11 module, nothing uses D-Bus but wireplumber (on the
# private bus, which activates no services), and realtime priority comes
# only from the process's own limits, never from RTKit.

PIPEWIRE_PIDS=""
PIPEWIRE_SINK=oggstream-out
_PIPEWIRE_BUS_PID=""
_PIPEWIRE_DAEMON_PID=""
# The realtime module, as the daemon and pipewire-pulse both load it:
# realtime where the process's limits allow, never through D-Bus.
_PIPEWIRE_RT_MODULE='{ name = libpipewire-module-rt
        args = { nice.level = -11 }
        flags = [ ifexists nofail ]
    }'

# _pipewire_configure DIR: the private configuration under DIR/config.
_pipewire_configure() {
    local dir=$1 quantum=$2 config=$1/config limits=""
    [ "$quantum" = stock ] || limits="
    default.clock.quantum = $quantum
    default.clock.min-quantum = $quantum
    default.clock.max-quantum = $quantum"

    mkdir -p "$config/pipewire" "$config/wireplumber/main.lua.d" "$config/wireplumber/policy.lua.d"

    # A session bus of its own; no service directories, so nothing is
    # activated on it.
    cat >"$dir/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
BUS

    # The daemon: the modules a session needs and nothing that reaches a
    # device, the system or a desktop; one rate, and the quantum's limits.
    # Its data thread
    # runs realtime where the limits allow, as on a desktop, but never
    # through D-Bus (RTKit or the portal).
    cat >"$config/pipewire/pipewire.conf" <<CONF
context.properties = {
    support.dbus = false
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]$limits
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    $_PIPEWIRE_RT_MODULE
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-profiler }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-device-factory }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Freewheel-Driver
            priority.driver = 19000
            node.group = pipewire.freewheel
            node.freewheel = true
        }
    }
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = $PIPEWIRE_SINK
            node.description = $PIPEWIRE_SINK
            media.class = Audio/Sink
            audio.rate = 48000
            audio.channels = 2
            audio.position = [ FL FR ]
            priority.session = 2000
            object.linger = true
        }
    }
]
CONF

    # The PulseAudio protocol, realtime as the daemon, and no extra sink.
    cat >"$config/pipewire/pipewire-pulse.conf" <<CONF
context.properties = {
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    $_PIPEWIRE_RT_MODULE
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse
        args = { }
    }
]
pulse.properties = {
    server.address = [ "unix:native" ]
}
CONF

    # The session manager: its default policy and default-node tracking,
    # no device monitors (these files replace the packaged ones of the same
    # name) and no Bluetooth component.
    cat >"$config/wireplumber/wireplumber.conf" <<CONF
context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
CONF
    cat >"$config/wireplumber/main.lua.d/90-enable-all.lua" <<'LUA'
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
LUA
}

# _pipewire_daemon NAME COMMAND...: starts one process of the session in
# the private environment, its output in DIR/NAME.log.
_pipewire_daemon() {
    local name=$1
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY -u PIPEWIRE_REMOTE \
        HOME="$_PIPEWIRE_DIR/home" XDG_CONFIG_HOME="$_PIPEWIRE_DIR/config" \
        XDG_STATE_HOME="$_PIPEWIRE_DIR/state" XDG_DATA_HOME="$_PIPEWIRE_DIR/data" \
        "$@" </dev/null >"$_PIPEWIRE_DIR/$name.log" 2>&1 &
    PIPEWIRE_PIDS="$! $PIPEWIRE_PIDS"
}

# _pipewire_wait TRIES COMMAND...: true once COMMAND succeeds, polling every
# 0.1 s while every process of the session lives.
_pipewire_wait() {
    local tries=$1 pid
    shift
    for _ in $(seq "$tries"); do
        "$@" >/dev/null 2>&1 && return 0
        for pid in $PIPEWIRE_PIDS; do
            kill -0 "$pid" 2>/dev/null || return 1
        done
        sleep 0.1
    done
    return 1
}

_pipewire_default_is_ours() {
    [ "$(pactl get-default-sink 2>/dev/null)" = "$PIPEWIRE_SINK" ]
}

pipewire_start() {
    _PIPEWIRE_DIR=$1
    local dir=$1 quantum=${2:-1024}
    mkdir -p "$dir/run" "$dir/home" "$dir/state" "$dir/data"
    chmod 0700 "$dir/run"
    _pipewire_configure "$dir" "$quantum"
    printf 'autospawn = no\n' >"$dir/client.conf"

    export XDG_RUNTIME_DIR=$dir/run
    export PIPEWIRE_RUNTIME_DIR=$dir/run
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/run/bus
    export PULSE_RUNTIME_PATH=$dir/run/pulse
    export PULSE_SERVER=unix:$dir/run/pulse/native
    export PULSE_CLIENTCONFIG=$dir/client.conf
    unset PIPEWIRE_REMOTE

    _pipewire_daemon dbus dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile
    _PIPEWIRE_BUS_PID=${PIPEWIRE_PIDS%% *}
    _pipewire_wait 50 test -S "$dir/run/bus" || { pipewire_stop; return 1; }
    pipewire_restart
}

pipewire_restart() {
    _pipewire_daemon pipewire pipewire
    _PIPEWIRE_DAEMON_PID=${PIPEWIRE_PIDS%% *}
    _pipewire_wait 50 pw-cli info 0 || { pipewire_stop; return 1; }
    _pipewire_daemon wireplumber wireplumber
    _pipewire_daemon pipewire-pulse pipewire-pulse
    _pipewire_wait 100 pactl info || { pipewire_stop; return 1; }
    # The sink appears once wireplumber runs; the default is set once it is
    # there, and holds once wireplumber has taken it up.
    _pipewire_wait 100 pactl set-default-sink "$PIPEWIRE_SINK" || { pipewire_stop; return 1; }
    _pipewire_wait 100 _pipewire_default_is_ours || { pipewire_stop; return 1; }
    return 0
}

pipewire_kill() {
    local pid
    # The daemon first, as when it crashes; its clients go with it.
    kill -KILL "$_PIPEWIRE_DAEMON_PID" 2>/dev/null || true
    for pid in $PIPEWIRE_PIDS; do
        [ "$pid" = "$_PIPEWIRE_BUS_PID" ] || kill -KILL "$pid" 2>/dev/null || true
    done
    for pid in $PIPEWIRE_PIDS; do
        [ "$pid" = "$_PIPEWIRE_BUS_PID" ] || wait "$pid" 2>/dev/null || true
    done
    PIPEWIRE_PIDS=$_PIPEWIRE_BUS_PID
}

pipewire_stop() {
    local pid
    for pid in $PIPEWIRE_PIDS; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    PIPEWIRE_PIDS=""
}
