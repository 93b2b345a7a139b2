// The status line that a terminal on standard error shows while the steps
// run (platform/diagnostic.h draws it), in English, for example:
//
//   playing 0:12.3 / 2:05 | 3/11 resume | vol 0.0 dB | pan centre | Esc: stop and rewind | out
//   pulse
//
// the player's state ("lost, reconnecting" while its sound server is gone);
// the position heard and the file's length; the step (its number and what
// it did); the volume; the pan; what the next Escape does; the output that
// plays. What matters most comes first: a narrow terminal leaves out whole
// parts from the end, so that 80 columns show everything up to the pan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/pcm_decoder.h"
#include "platform/win32_types.h"
#include "player/streaming_player.h"

namespace Tul {

struct StatusFacts {
    int step = 1;                // from 1
    int steps = 1;               // how many there are
    const char* did = "";        // what the step did
    const char* next = nullptr;  // what the next Escape does; null after the last step
    PlayState state = PlayState::None;
    bool soundLost = false;         // the sound server is gone and none has taken the sound back
    std::uint64_t heardFrames = 0;  // the position heard in the file
    std::uint64_t totalFrames = 0;  // the file's length; 0 when not known
    std::uint32_t rate = 0;         // frames per second
    win32::LONG volume = 0;         // hundredths of a decibel
    win32::LONG pan = 0;            // hundredths of a decibel, left below 0
    std::string output;             // the output's name; empty when not known
};

// The line's parts, in order, each after the first with its separator (see
// console::SetStatusLine); a number is never split between two parts.
std::vector<std::string> StatusParts(const StatusFacts& facts);

// The status line of a player while the steps run, where standard error is
// a terminal and `quiet` (-q) is not set; taken off the screen at End or
// when the object goes.
class StatusLine {
public:
    StatusLine(const StreamingPlayer& player, const PCMDecoder& decoder, int steps,
               std::string output, bool quiet);
    ~StatusLine() { End(); }
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

    // Draws the line for step `step` (from 1), which `did`; `next` is what
    // the next Escape does (null after the last step).
    void Show(int step, const char* did, const char* next);
    void End();

    // True where the line shows (standard error a terminal, not quiet).
    bool Shown() const { return on; }

private:
    const StreamingPlayer& player;
    const bool on;
    StatusFacts facts;
};

}  // namespace Tul
