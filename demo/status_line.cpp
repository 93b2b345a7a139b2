/*
 * Turns the player's state into the short text parts of a terminal status line. The constructor
 * takes the facts that stay fixed (step count, output name, rate, length); Show then adds the
 * current step and the player's present values, and StatusParts formats them for the console.
 * Whether the line shows is decided once, at construction; where it does not, Show and End do
 * nothing.
 */
#include "demo/status_line.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/diagnostic.h"

namespace Tul {
namespace {

// At or below this, a volume or the side a pan turns away from is silent.
constexpr win32::LONG kSilent = -10000;

const char* StateName(PlayState state, bool soundLost) {
    // Lost sound hides whatever state the player reports.
    if (soundLost) return "lost, reconnecting";
    switch (state) {
        case PlayState::Playing:
            return "playing";
        case PlayState::Paused:
            return "paused";
        case PlayState::Stopped:
            return "stopped";
        case PlayState::None:
            break;
    }
    return "not ready";
}

// m:ss.t, the tenths cut (not rounded) so that the shown time never runs
// ahead of what was heard.
std::string Position(std::uint64_t frames, std::uint32_t rate) {
    // The rate stays 0 when the decoder gave no format, and it is the divisor below.
    if (rate == 0) return "-:--.-";
    // At 44100 Hz, 543000 frames give 123 tenths, shown as 0:12.3.
    const std::uint64_t tenths = frames * 10 / rate;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu.%llu",
                  static_cast<unsigned long long>(tenths / 600),
                  static_cast<unsigned long long>(tenths / 10 % 60),
                  static_cast<unsigned long long>(tenths % 10));
    return text;
}

// m:ss, to the nearest second.
std::string Length(std::uint64_t frames, std::uint32_t rate) {
    if (rate == 0 || frames == 0) return "-:--";
    // Adding half the rate before dividing rounds to the nearest second: 5500000 frames at 44100
    // Hz are 124.7 s, shown as 2:05.
    const std::uint64_t seconds = (frames + rate / 2) / rate;
    char text[32];
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

std::string Decibels(win32::LONG hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dB", hundredths / 100.0);
    return text;
}

std::string Volume(win32::LONG volume) {
    return volume <= kSilent ? "vol silent" : "vol " + Decibels(volume);
}

// A pan turns the sound to one side by lowering the other.
std::string Pan(win32::LONG pan) {
    if (pan == 0) return "pan centre";
    const char* side = pan < 0 ? "pan left" : "pan right";
    const win32::LONG lowered = -std::labs(pan);
    // At -10000 the other side is silent, so the side alone is named; a pan of 600 gives "pan
    // right 6.0 dB".
    if (lowered <= kSilent) return side;
    return std::string(side) + " " + Decibels(-lowered);
}

}  // namespace

std::vector<std::string> StatusParts(const StatusFacts& facts) {
    // `did` is joined to a string, so it must not be null; `next` may be.
    std::vector<std::string> parts = {
        StateName(facts.state, facts.soundLost),
        " " + Position(facts.heardFrames, facts.rate),
        " / " + Length(facts.totalFrames, facts.rate),
        " | " + std::to_string(facts.step) + "/" + std::to_string(facts.steps) + " " + facts.did,
        " | " + Volume(facts.volume),
        " | " + Pan(facts.pan),
    };
    if (facts.next != nullptr) parts.push_back(std::string(" | Esc: ") + facts.next);
    if (!facts.output.empty()) parts.push_back(" | out " + facts.output);
    return parts;
}

StatusLine::StatusLine(const StreamingPlayer& player, const PCMDecoder& decoder, int steps,
                       std::string output, bool quiet)
    : player(player), on(!quiet && console::StatusLineCanShow()) {
    if (!on) return;
    facts.steps = steps;
    facts.output = std::move(output);
    win32::WAVEFORMATEX format{};
    // If this fails, the rate stays 0 and both times show as dashes.
    if (decoder.FillWaveFormat(&format)) facts.rate = format.nSamplesPerSec;
    facts.totalFrames = decoder.GetTotalFrames();
}

void StatusLine::Show(int step, const char* did, const char* next) {
    if (!on) return;
    facts.step = step;
    facts.did = did;
    facts.next = next;
    facts.state = player.GetState();
    facts.soundLost = player.IsSoundLost();
    facts.heardFrames = player.GetPlayedFrames();
    facts.volume = player.GetVolume();
    facts.pan = player.GetPan();
    console::SetStatusLine(StatusParts(facts));
}

void StatusLine::End() {
    // `on` never changes, so an explicit End followed by the destructor's tells the console twice.
    if (on) console::EndStatusLine();
}

}  // namespace Tul
