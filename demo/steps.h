// The eleven steps the program walks through: each does its control, then
// prints its message, and all but the last then wait for Escape. The one
// table that both the walk (main.cpp) and --help read.
#pragma once

namespace Tul {

class StreamingPlayer;

struct Step {
    void (*control)(StreamingPlayer&);
    const char* message;  // printed after the control, Shift_JIS (messages.h)
    const char* name;     // what it does, short, for the status line
    const char* summary;  // what it does, for --help
};

constexpr int kStepCount = 11;
extern const Step kSteps[kStepCount];

}  // namespace Tul
