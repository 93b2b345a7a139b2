/*
 * Walks a fixed table of audio outputs in order and keeps the first that opens, along with the
 * reason each earlier one gave for failing. One OpenContext lives for the whole walk: the PipeWire
 * and PulseAudio openers note in it whether their server stayed silent, and SDL's opener, last in
 * the table, receives those notes. Reordering the table therefore changes what SDL's opener knows
 * as well as which output is preferred.
 */
#include "device/outputs.h"

#include <cstdlib>

// OGGSTREAM_WITH_<OUTPUT> says which outputs this build has (the build's
// options); one left out has no entry and no code here.
#if !defined(OGGSTREAM_WITH_PIPEWIRE) || !defined(OGGSTREAM_WITH_PULSE) || \
    !defined(OGGSTREAM_WITH_SDL)
#error "OGGSTREAM_WITH_PIPEWIRE, _PULSE and _SDL must say which outputs are built (CMake does)"
#endif

namespace audio {
namespace {

#if OGGSTREAM_WITH_PIPEWIRE
OutputOpening OpenPipeWire(OpenContext& context) {
    OutputOpening opening = OpenPipeWireOutput();
    // Noted on failure too, since only then does the walk go on to an entry that can read it.
    context.pipewireSilent = opening.serverSilent;
    return opening;
}
#endif

#if OGGSTREAM_WITH_PULSE
OutputOpening OpenPulse(OpenContext& context) {
    OutputOpening opening = OpenPulseOutput();
    context.pulseSilent = opening.serverSilent;
    return opening;
}
#endif

#if OGGSTREAM_WITH_SDL
OutputOpening OpenSdl(OpenContext& context) { return OpenSdlOutput(context); }
#endif

}  // namespace

// The table is built once, on the first call, and never changed, so pointers from FindOutput stay
// good while the program runs.
const std::vector<OutputEntry>& Outputs() {
    // PipeWire's own protocol first: through pipewire-pulse the PulseAudio
    // protocol costs more (docs/performance.md). SDL last, for plain ALSA
    // and the rest.
    static const std::vector<OutputEntry> table = {
#if OGGSTREAM_WITH_PIPEWIRE
        {"pipewire", "a PipeWire stream", &OpenPipeWire, true},
#endif
#if OGGSTREAM_WITH_PULSE
        {"pulse", "a PulseAudio stream", &OpenPulse, true},
#endif
#if OGGSTREAM_WITH_SDL
        {"sdl", "SDL2's default device", &OpenSdl, false},
#endif
    };
    return table;
}

const OutputEntry* FindOutput(const std::string& name) {
    for (const OutputEntry& entry : Outputs())
        if (name == entry.name) return &entry;
    return nullptr;
}

std::string OutputNames() {
    std::string names;
    for (const OutputEntry& entry : Outputs())
        names += (names.empty() ? "" : ", ") + std::string(entry.name);
    return names;
}

// Failed attempts stay listed after a later entry opens, so this can be true of an output that
// works.
bool OpenedOutput::ServerSilent() const {
    for (const OutputAttempt& attempt : passedOver)
        if (attempt.serverSilent) return true;
    return false;
}

std::string OpenedOutput::Reasons() const {
    std::string reasons;
    for (const OutputAttempt& attempt : passedOver)
        reasons += (reasons.empty() ? "" : "; ") + attempt.name + ": " + attempt.reason;
    return reasons;
}

namespace {

// The walk of OpenOutput and ReopenOutput.
OpenedOutput Open(const std::string& choice, bool diagnostics, bool onlyNoticingLoss) {
    OpenedOutput opened;
    OpenContext context;
    context.diagnostics = diagnostics;
    // Checked before the walk, which would otherwise match nothing and return without a reason.
    if (!choice.empty() && !FindOutput(choice)) {
        opened.passedOver.push_back({choice, "no output of that name (" + OutputNames() + ")"});
        return opened;
    }
    for (const OutputEntry& entry : Outputs()) {
        if (!choice.empty() && choice != entry.name) continue;
        // An entry skipped here leaves no attempt behind: reopening with "sdl" passes the name
        // check, yet returns no output and empty Reasons.
        if (onlyNoticingLoss && !entry.noticesLoss) continue;
        OutputOpening opening = entry.open(context);
        if (opening.output) {
            opened.output = std::move(opening.output);
            opened.name = entry.name;
            return opened;
        }
        opened.passedOver.push_back({entry.name, opening.reason, opening.serverSilent});
    }
    return opened;
}

}  // namespace

OpenedOutput OpenOutput(const std::string& choice, bool diagnostics) {
    return Open(choice, diagnostics, false);
}

OpenedOutput ReopenOutput(const std::string& choice, bool diagnostics) {
    return Open(choice, diagnostics, true);
}

// A variable that is set, even to nothing, counts as the user's choice and leaves all three alone.
// Since setenv changes the whole process's environment, call this before other threads may read it
// and before libpulse does.
void SendLibpulseLinesToTheSystemLog() {
    for (const char* chosen : {"PULSE_LOG", "PULSE_LOG_SYSLOG", "PULSE_LOG_JOURNAL"})
        if (std::getenv(chosen)) return;
    setenv("PULSE_LOG_SYSLOG", "1", 0);
}

}  // namespace audio
