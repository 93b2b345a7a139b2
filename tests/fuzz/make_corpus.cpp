// Writes the decoder fuzz seed corpus into the directory given as argument:
// Ogg Vorbis and Ogg Opus fixture files of several formats (short, looped,
// chained, multichannel, odd rate, empty, not Ogg), each behind a control
// header that picks its looping and region sizes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tests/support/opus_files.h"
#include "tools/ogg_writer.h"

namespace {

// Turns a table of generated tones and two non-Ogg byte strings into one fuzz input per entry. All
// fixtures are encoded in memory while the table is built; main then joins each to its header and
// writes it under the seed's name. The first empty fixture or failed write ends the run with
// status 1, and inputs written before it stay in the directory.
struct Seed {
    // Also the output file name, so it must be unique for each seed to keep its own file.
    const char* name;
    std::uint8_t flags;
    // Codes that RegionSize maps to bytes: 3 stays 3, 130 gives 4096 + 130 - 128 = 4098, and 200
    // gives (200 - 191) * 1021 = 9189.
    std::uint8_t sizes[7];
    oggwriter::Bytes file;
};

oggwriter::Bytes Short(int channels, long rate, std::size_t frames) {
    return oggwriter::Encode(oggwriter::Tone(channels, rate, frames), 0.0f);
}

// Opus decodes at 48000 Hz, so the rate is fixed here; 9600 frames last 0.2 seconds.
oggwriter::Bytes ShortOpus(int channels, std::size_t frames) {
    return test_support::EncodeOpus(oggwriter::Tone(channels, 48000, frames));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    using fuzz_input::kLoop;
    using fuzz_input::kOpus;
    using fuzz_input::kReseal;
    using fuzz_input::kRewind;
    using fuzz_input::kToggleLoop;
    // The two RIFF seeds differ only in kOpus, so where OpenFile makes no decoder the same bytes
    // reach OpusDecoder and OggDecoder in turn. The tiny loops pair 10 frames with code 255, a
    // region of 64 * 1021 = 65344 bytes, far more than one pass holds.
    const std::vector<Seed> seeds = {
        {"stereo", kRewind | kReseal, {200, 130, 3, 250, 127, 1, 210}, Short(2, 44100, 12000)},
        {"stereo_loop", kLoop, {220, 128, 129, 255, 7, 230, 64}, Short(2, 48000, 6000)},
        {"mono_rewind", kRewind | kReseal, {193, 2, 126, 200, 1, 240, 0}, Short(1, 22050, 5000)},
        {"odd_rate", kToggleLoop, {195, 203, 61, 211, 198, 222, 5}, Short(2, 11025, 4000)},
        {"six_channels",
         kLoop | kToggleLoop | kReseal,
         {128, 12, 11, 196, 140, 13, 250},
         Short(6, 32000, 2000)},
        {"chained",
         kLoop | kRewind | kReseal,
         {205, 131, 3, 245, 6, 222, 199},
         oggwriter::EncodeChained(
             {oggwriter::Tone(1, 22050, 3000), oggwriter::Tone(2, 44100, 4000, 330.0)}, 0.0f)},
        {"chained_surround",
         kRewind | kReseal,
         {130, 201, 5, 131, 250, 9, 160},
         oggwriter::EncodeChained({oggwriter::Tone(6, 48000, 1500), oggwriter::Tone(2, 44100, 1500),
                                   oggwriter::Tone(6, 48000, 1500)},
                                  0.0f)},
        {"tiny_loop", kLoop | kReseal, {255, 254, 4, 253, 2, 252, 9}, Short(2, 44100, 10)},
        {"empty_loop", kLoop, {200, 8, 200, 0, 200, 3, 200}, Short(2, 44100, 0)},
        {"opus_stereo", kRewind | kReseal, {200, 130, 3, 250, 127, 1, 210}, ShortOpus(2, 9600)},
        {"opus_mono_loop", kLoop | kReseal, {220, 128, 129, 255, 7, 230, 64}, ShortOpus(1, 3000)},
        {"opus_six_channels",
         kLoop | kToggleLoop | kReseal,
         {128, 12, 11, 196, 140, 13, 250},
         ShortOpus(6, 4800)},
        {"opus_chained",
         kLoop | kRewind | kReseal,
         {205, 131, 3, 245, 6, 222, 199},
         test_support::EncodeOpusChained({oggwriter::Tone(2, 48000, 3000),
                                          oggwriter::Tone(1, 48000, 2000, 330.0),
                                          oggwriter::Tone(6, 48000, 1500)})},
        {"opus_tiny_loop",
         kLoop | kReseal | kOpus,
         {255, 254, 4, 253, 2, 252, 9},
         ShortOpus(2, 10)},
        {"not_ogg_opus",
         kLoop | kOpus,
         {200, 200, 200, 200, 200, 200, 200},
         oggwriter::Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"not_ogg",
         kLoop,
         {200, 200, 200, 200, 200, 200, 200},
         oggwriter::Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
    };

    for (const Seed& seed : seeds) {
        // Even empty_loop, with zero frames of sound, must yield some bytes to pass here.
        if (seed.file.empty()) {
            std::fprintf(stderr, "%s: the fixture writer made nothing\n", seed.name);
            return 1;
        }
        // The flags and seven size codes fill all 8 header bytes, so the append below starts the
        // file at offset 8, where the entry point reads it.
        oggwriter::Bytes input(fuzz_input::kHeaderBytes);
        input[0] = seed.flags;
        for (int i = 0; i < 7; ++i) input[1 + i] = seed.sizes[i];
        input.insert(input.end(), seed.file.begin(), seed.file.end());
        if (!oggwriter::WriteFile((dir / seed.name).string(), input)) {
            std::fprintf(stderr, "%s: cannot write\n", seed.name);
            return 1;
        }
    }
    return 0;
}
