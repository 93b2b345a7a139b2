// What the engine offers the program beyond DirectSound's own calls: the
// outputs by name, the device made on a chosen one with a report of what
// was tried, the device's report line, and the position a buffer's listener
// hears. With device/dsound.h, the one header of the device layer that the
// player and the program include.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/dsound.h"

namespace audio {

class Output;
struct OutputOpening;
struct OpenContext;

// One output the device can play through (the table is in outputs.cpp):
//
//   pipewire  a PipeWire stream (libpipewire), when a PipeWire daemon answers
//   pulse     a PulseAudio stream (libpulse), when a PulseAudio server answers
//   sdl       SDL2's default device, through the driver SDL_AUDIODRIVER names
//             or the first of SDL's that opens (plain ALSA and the others)
struct OutputEntry {
    const char* name;
    const char* description;  // for --help: "a PipeWire stream"
    // Opens the output; what it finds of its server goes into the context,
    // for the entries after it.
    OutputOpening (*open)(OpenContext& context);
    // Its streams say when their server goes away, so a device on it can
    // reconnect (SDL's device says so only through some of its drivers, and
    // is not reopened: see ReopenOutput in device/outputs.h).
    bool noticesLoss;
};

// The table, in the order the device tries it. It never changes.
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

// What DirectSoundCreate8 does, with a choice of output (a name of the
// table, or empty for the first that opens; `diagnostics` lets the
// libraries print their own errors) and a report of what was tried in
// `report` (may be null). Any thread.
win32::HRESULT CreateDevice(const std::string& choice, bool diagnostics, win32::LPDIRECTSOUND8* out,
                            OpenedOutput* report);

// The device's output and its latest buffer's stream, in one line, for the
// program's report: "PulseAudio 16.1 at ...; stream 44100 Hz, ...". When
// the latest buffer could not be made, why not.
std::string DescribeDevice(win32::IDirectSound8* device);

// The device's output could not open a stream because its server never
// answered.
bool DeviceServerSilent(win32::IDirectSound8* device);

// The play cursor and the frame the listener hears now, as bytes of the
// ring: the play cursor less what the stream holds unheard. For a buffer of
// another device layer, whose play cursor is all it knows, that cursor for
// both. Either pointer may be null.
win32::HRESULT GetHeardPosition(win32::IDirectSoundBuffer* buffer, win32::DWORD* playCursor,
                                win32::DWORD* heardCursor);

// libpulse, the pulse output's and SDL's pulseaudio driver's, prints its own
// errors on standard error (a runtime directory it cannot make, a cookie it
// cannot load) where the outputs keep ALSA's back unless `diagnostics`
// asks. For the process, this has them go to the system log instead,
// through libpulse's own setting (PULSE_LOG_SYSLOG), unless the environment
// already says where they go or asks for more of them (PULSE_LOG). It
// changes the environment, which libpulse reads at its first line: call it
// at the start, before any other thread runs and before any output opens.
void SendLibpulseLinesToTheSystemLog();

}  // namespace audio
