#include "decoder/channel_order.h"

#include <cstring>

namespace Tul {

namespace {

constexpr std::size_t kBytesPerSample = 2;

constexpr int kMostChannels = 8;

// Row n - 1, for n channels: which Vorbis channel goes to each position of
// the standard WAVEFORMATEX/SDL order. Vorbis puts the centre second (L C R,
// FL C FR RL RR, ...) and LFE last; the standard order puts the centre third
// and LFE fourth. Mono, stereo and quad are the same in both.
constexpr int kStandardFromVorbis[kMostChannels][kMostChannels] = {
    {0},                       // 1: mono
    {0, 1},                    // 2: FL FR
    {0, 2, 1},                 // 3: FL FR FC
    {0, 1, 2, 3},              // 4: FL FR BL BR
    {0, 2, 1, 3, 4},           // 5: FL FR FC BL BR
    {0, 2, 1, 5, 3, 4},        // 6: FL FR FC LFE BL BR
    {0, 2, 1, 6, 5, 3, 4},     // 7: FL FR FC LFE BC SL SR
    {0, 2, 1, 7, 5, 6, 3, 4},  // 8: FL FR FC LFE BL BR SL SR
};

constexpr bool KeepsOrder(const int* sourceOf, int channels) {
    for (int position = 0; position < channels; ++position) {
        if (sourceOf[position] != position) return false;
    }
    return true;
}

}  // namespace

const int* StandardFromVorbis(int channels) {
    if (channels < 1 || channels > kMostChannels) return nullptr;
    const int* sourceOf = kStandardFromVorbis[channels - 1];
    return KeepsOrder(sourceOf, channels) ? nullptr : sourceOf;
}

void ReorderFrames(char* pcm, std::size_t bytes, int channels, const int* sourceOf) {
    const std::size_t frameBytes = static_cast<std::size_t>(channels) * kBytesPerSample;
    char frame[kMostChannels * kBytesPerSample];
    for (std::size_t at = 0; at + frameBytes <= bytes; at += frameBytes) {
        std::memcpy(frame, pcm + at, frameBytes);
        for (int position = 0; position < channels; ++position) {
            std::memcpy(pcm + at + position * kBytesPerSample,
                        frame + sourceOf[position] * kBytesPerSample, kBytesPerSample);
        }
    }
}

}  // namespace Tul
