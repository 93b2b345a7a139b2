// make_sample_ogg PATH: writes nine seconds of a little tune of our own as a
// stereo 44.1 kHz Ogg Vorbis file, a sample for the player to stream.
//
// The tune is a melody over a bass line, each note a few harmonics under an
// attack-and-decay envelope. The melody leans left and the bass right, so
// that panning is heard as well as volume.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/ogg_writer.h"

namespace {

constexpr long kRate = 44100;
constexpr double kBeatSeconds = 0.375;  // 160 beats a minute
constexpr double kPi = 3.14159265358979323846;

struct Note {
    int midi;  // 0: a rest
    int beats;
};

// Twenty-four beats in each voice.
const Note kMelody[] = {
    {72, 1}, {76, 1}, {79, 1}, {76, 1}, {77, 1}, {81, 1}, {79, 2}, {76, 1}, {79, 1}, {84, 1},
    {83, 1}, {81, 1}, {77, 1}, {79, 2}, {74, 1}, {77, 1}, {76, 1}, {72, 1}, {74, 2}, {72, 2},
};
const Note kBass[] = {
    {48, 4}, {53, 2}, {48, 2}, {48, 4}, {53, 2}, {55, 2}, {55, 2}, {48, 2}, {55, 2}, {48, 2},
};

double Frequency(int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); }

// Adds one voice's notes into `out`, starting at frame 0.
void Render(const Note* notes, std::size_t count, double level, std::vector<double>& out) {
    std::size_t start = 0;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t length = static_cast<std::size_t>(notes[n].beats * kBeatSeconds * kRate);
        if (notes[n].midi > 0) {
            const double frequency = Frequency(notes[n].midi);
            const std::size_t attack = kRate / 100;  // 10 ms
            const std::size_t release = kRate / 25;  // 40 ms, so no note clicks off
            for (std::size_t i = 0; i < length && start + i < out.size(); ++i) {
                const double t = static_cast<double>(i) / kRate;
                double envelope = std::exp(-3.0 * t);
                if (i < attack) envelope *= static_cast<double>(i) / attack;
                if (length - i < release) envelope *= static_cast<double>(length - i) / release;
                double tone = 0.0;
                for (int harmonic = 1; harmonic <= 4; ++harmonic) {
                    tone +=
                        std::sin(2.0 * kPi * frequency * harmonic * t) / std::pow(harmonic, 1.5);
                }
                out[start + i] += level * envelope * tone;
            }
        }
        start += length;
    }
}

oggwriter::Pcm Tune() {
    const std::size_t frames = static_cast<std::size_t>(24 * kBeatSeconds * kRate);
    std::vector<double> melody(frames, 0.0);
    std::vector<double> bass(frames, 0.0);
    Render(kMelody, sizeof kMelody / sizeof kMelody[0], 0.35, melody);
    Render(kBass, sizeof kBass / sizeof kBass[0], 0.30, bass);

    oggwriter::Pcm pcm;
    pcm.channels = 2;
    pcm.rate = kRate;
    pcm.samples.reserve(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double left = 0.75 * melody[i] + 0.45 * bass[i];
        const double right = 0.45 * melody[i] + 0.75 * bass[i];
        for (double value : {left, right}) {
            const double scaled = std::round(std::clamp(value, -1.0, 1.0) * 32767.0);
            pcm.samples.push_back(static_cast<std::int16_t>(scaled));
        }
    }
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    const oggwriter::Bytes ogg = oggwriter::Encode(Tune(), 0.5f);
    if (ogg.empty() || !oggwriter::WriteFile(argv[1], ogg)) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
