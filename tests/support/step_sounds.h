// What the console program's steps make of the file's sound from the Stop
// and restart on (steps 5 to 11): the file at full level, at volume -2000 (a
// gain of one tenth), at full level again, panned hard left, hard right,
// centred, and silence after the last Stop.
#pragma once

#include <array>

namespace test_support {

enum class StepSound { Full, Tenth, LeftOnly, RightOnly, Silence };

constexpr std::array<StepSound, 7> kSoundsFromTheRestart = {
    StepSound::Full,      StepSound::Tenth, StepSound::Full,   StepSound::LeftOnly,
    StepSound::RightOnly, StepSound::Full,  StepSound::Silence};

inline const char* Name(StepSound sound) {
    switch (sound) {
        case StepSound::Full:
            return "full";
        case StepSound::Tenth:
            return "volume -2000";
        case StepSound::LeftOnly:
            return "pan left";
        case StepSound::RightOnly:
            return "pan right";
        case StepSound::Silence:
            return "silence";
    }
    return "?";
}

}  // namespace test_support
