#include "bench/bench_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace bench {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A small deterministic generator, so the passage is the same on every run.
struct Lcg {
    std::uint32_t state;
    std::uint32_t Next() { return state = state * 1664525u + 1013904223u; }
    double Unit() { return (Next() >> 8) / 16777216.0; }  // [0, 1)
};

// Notes of a pentatonic scale over two octaves, from 220 Hz.
double NoteFrequency(std::uint32_t index) {
    static constexpr int kSteps[] = {0, 2, 4, 7, 9, 12, 14, 16, 19, 21};
    return 220.0 * std::pow(2.0, kSteps[index % 10] / 12.0);
}

}  // namespace

oggwriter::Pcm Music(double seconds) {
    oggwriter::Pcm pcm;
    pcm.channels = kChannels;
    pcm.rate = kRate;
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    pcm.samples.resize(frames * kChannels);

    // Each channel plays its own random melody of 125 ms notes with three
    // harmonics and a decaying envelope, over quiet noise.
    constexpr std::size_t kNoteFrames = kRate / 8;
    Lcg melody[kChannels] = {{1u}, {2u}};
    Lcg noise{3u};
    double frequency[kChannels] = {};
    double phase[kChannels] = {};
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t inNote = f % kNoteFrames;
        for (int c = 0; c < kChannels; ++c) {
            if (inNote == 0) frequency[c] = NoteFrequency(melody[c].Next() >> 16);
            phase[c] += 2.0 * kPi * frequency[c] / kRate;
            if (phase[c] > 2.0 * kPi) phase[c] -= 2.0 * kPi;
            const double t = static_cast<double>(inNote) / kRate;
            const double envelope = std::min(1.0, t * 200.0) * std::exp(-t * 6.0);
            const double tone = std::sin(phase[c]) + 0.5 * std::sin(2.0 * phase[c]) +
                                0.25 * std::sin(3.0 * phase[c]);
            const double value = 0.25 * envelope * tone + 0.01 * (noise.Unit() - 0.5);
            pcm.samples[f * kChannels + c] =
                static_cast<std::int16_t>(std::lround(value * 32767.0));
        }
    }
    return pcm;
}

}  // namespace bench
