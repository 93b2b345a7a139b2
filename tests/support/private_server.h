// The private sound server that tests/server_test.sh starts for a
// real-server suite, as the suite finds it in its environment: the
// server's kind, its default null sink, its processes, and the requests
// that have the script kill it and start it again. Outside such a session
// there is none, and the suite's cases are skipped (on_private_server.h).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The rate of the private sessions' null sinks (tools/pulse.sh,
// tools/pipewire.sh): fixtures at this rate are resampled nowhere.
constexpr long kPrivateSinkRate = 48000;

struct PrivateServer {
    std::string kind;  // "pulseaudio" or "pipewire"
    std::string sink;  // the default sink; its monitor is sink + ".monitor"
    // The server's processes: PulseAudio's daemon, or PipeWire's daemon,
    // wireplumber and pipewire-pulse (not the session's bus).
    std::vector<pid_t> pids;

    // The daemon itself among `pids` (pulseaudio, or pipewire: not its
    // clients, which stall with it); 0 when none is.
    pid_t Daemon() const;
    // Have server_test.sh end the server at once (SIGKILL), or start it
    // again as it was, its null sink the default; true once done.
    bool Kill() const;
    bool Restart() const;

    std::string control, reply;  // the script's request and reply FIFOs
};

// The session this process runs in; none outside tests/server_test.sh.
std::optional<PrivateServer> FindPrivateServer();

// OGGSTREAM_REQUIRE_SERVERS=1 (as CI sets it): a real-server test that
// cannot run fails instead of being skipped.
bool ServersRequired();

}  // namespace test_support
