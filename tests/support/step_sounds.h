// What the console program's steps make of the file's sound from the Stop
// and restart on (steps 5 to 11): the file at full level, at volume -2000 (a
// gain of one tenth), at full level again, panned hard left, hard right,
// centred, and silence after the last Stop; and what each of those makes of
// a decoded stereo frame.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>

#include "tests/support/pcm.h"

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

// What each setting makes of a decoded frame, worked out here on integers
// rather than with the mixer's code. Volume -2000 (hundredths of a decibel)
// is a gain of 10^(-2000/2000), one tenth exactly, rounded half away from
// zero. Pan -10000 leaves the left side at full level and scales the right
// by 10^(-5), which no 16-bit sample survives: the far side is exactly 0.
inline std::int16_t OneTenth(std::int16_t sample) {
    const int magnitude = (std::abs(static_cast<int>(sample)) + 5) / 10;
    return static_cast<std::int16_t>(sample < 0 ? -magnitude : magnitude);
}

inline StereoFrame Expected(StepSound sound, const StereoFrame& decoded) {
    switch (sound) {
        case StepSound::Full:
            return decoded;
        case StepSound::Tenth:
            return {OneTenth(decoded.left), OneTenth(decoded.right)};
        case StepSound::LeftOnly:
            return {decoded.left, 0};
        case StepSound::RightOnly:
            return {0, decoded.right};
        case StepSound::Silence:
            break;
    }
    return {0, 0};
}

}  // namespace test_support
