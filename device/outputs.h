// The outputs by name, in the order the device tries them, and the device
// made on one of them with a report of what was tried: the one table that
// says where sound can leave.
//
//   pipewire  a PipeWire stream (libpipewire), when a PipeWire daemon answers
//   pulse     a PulseAudio stream (libpulse), when a PulseAudio server answers
//   sdl       SDL2's default device, through the driver SDL_AUDIODRIVER names
//             or the first of SDL's that opens (plain ALSA and the others)
//
// Each entry's open either gives an output or says why not in one line; the
// walk keeps every reason for the caller.
//
// Threads: the table never changes. OpenOutput and CreateDevice may be
// called from any thread (the outputs serialise what they must).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "device/dsound.h"
#include "device/output.h"

namespace audio {

struct OutputEntry {
    const char* name;
    const char* description;  // for --help: "a PipeWire stream"
    // Opens the output; what it finds of its server goes into the context,
    // for the entries after it.
    OutputOpening (*open)(OpenContext& context);
    // Its streams say when their server goes away, so a device on it can
    // reconnect (SDL's device says so only through some of its drivers, and
    // is not reopened: see ReopenOutput).
    bool noticesLoss;
};

// The table, in order.
const std::vector<OutputEntry>& Outputs();

// The entry named `name`, or null.
const OutputEntry* FindOutput(const std::string& name);

// The names in order, "pipewire, pulse, sdl".
std::string OutputNames();

// An output that was tried and did not open, and why.
struct OutputAttempt {
    std::string name;
    std::string reason;
    bool serverSilent = false;  // its server took the connection and never answered
};

struct OpenedOutput {
    std::shared_ptr<Output> output;         // null when none opened
    std::string name;                       // the entry that opened
    std::vector<OutputAttempt> passedOver;  // in the order tried

    // A server was found that never answered.
    bool ServerSilent() const;
    // "pipewire: no PipeWire daemon at ...; pulse: PulseAudio: ...".
    std::string Reasons() const;
};

// The output named `choice` alone or, with an empty choice, the first in
// the table that opens. `diagnostics` lets the libraries print their own
// errors while they probe. An unknown name opens nothing.
OpenedOutput OpenOutput(const std::string& choice, bool diagnostics);

// What a device whose server went away opens in its place: as OpenOutput,
// but only outputs that notice a loss. So never SDL's device: a second loss
// there would go unnoticed, and SDL's drivers would reach the server that
// is starting again through clients of their own, which wait for it with
// no time-out (ALSA's default goes through the server's plugin too).
OpenedOutput ReopenOutput(const std::string& choice, bool diagnostics);

// libpulse, the pulse output's and SDL's pulseaudio driver's, prints its own
// errors on standard error (a runtime directory it cannot make, a cookie it
// cannot load) where the outputs keep ALSA's back unless `diagnostics`
// asks. For the process, this has them go to the system log instead,
// through libpulse's own setting (PULSE_LOG_SYSLOG), unless the environment
// already says where they go or asks for more of them (PULSE_LOG). It
// changes the environment, which libpulse reads at its first line: call it
// at the start, before any other thread runs and before any output opens.
void SendLibpulseLinesToTheSystemLog();

// What DirectSoundCreate8 does, with a choice of output (as for OpenOutput)
// and a report of what was tried in `report` (may be null).
win32::HRESULT CreateDevice(const std::string& choice, bool diagnostics, win32::LPDIRECTSOUND8* out,
                            OpenedOutput* report);

// The device's output and its latest buffer's stream, in one line, for the
// program's report: "PulseAudio 16.1 at ...; stream 44100 Hz, ...". When
// the latest buffer could not be made, why not.
std::string DescribeDevice(win32::IDirectSound8* device);

// The device's output could not open a stream because its server never
// answered.
bool DeviceServerSilent(win32::IDirectSound8* device);

}  // namespace audio
