#include "decoder/ogg_decoder.h"

#include <algorithm>
#include <cstring>

namespace Tul {

namespace {

// libvorbisfile decodes into the caller's buffer in requests of this size at most.
constexpr std::uint32_t kMaxRequest = 4096;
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

// The row for `channels`, or null where frames pass unchanged (an order that
// is the same in both, or a layout Vorbis does not define).
const int* StandardFromVorbis(int channels) {
    if (channels < 1 || channels > kMostChannels) return nullptr;
    const int* sourceOf = kStandardFromVorbis[channels - 1];
    return KeepsOrder(sourceOf, channels) ? nullptr : sourceOf;
}

// Puts each whole frame of `pcm` into the standard speaker order, in place.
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

}  // namespace

OggDecoder::OggDecoder(const char* path) {
    std::memset(&vorbisFile, 0, sizeof vorbisFile);
    OggDecoder::Open(path);
}

OggDecoder::~OggDecoder() { OggDecoder::Reset(); }

bool OggDecoder::Open(const char* path) {
    Reset();
    // fileName keeps the whole name or nothing.
    if (std::strlen(path) >= sizeof fileName) return false;
    if (ov_fopen(path, &vorbisFile) != 0) return false;
    std::memcpy(fileName, path, std::strlen(path) + 1);
    const vorbis_info* info = ov_info(&vorbisFile, -1);
    channels = info->channels;
    bitsPerSample = 16;
    samplesPerSec = static_cast<std::int32_t>(info->rate);
    ready = true;
    return true;
}

bool OggDecoder::Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) {
    if (!ready) return false;
    if (dest == nullptr) {
        if (isEnd != nullptr) *isEnd = true;
        if (written != nullptr) *written = 0;
        return false;
    }
    if (isEnd != nullptr) *isEnd = false;
    std::memset(dest, 0, size);
    if (setupFailed) {  // a stream libvorbis cannot decode plays silence
        if (isEnd != nullptr) *isEnd = true;
        if (written != nullptr) *written = 0;
        return true;
    }

    char* const region = static_cast<char*>(dest);
    const int* const reorder = StandardFromVorbis(channels);
    std::uint32_t filled = 0;
    int link = 0;
    // A looping stream that gives nothing between two ends (empty, or its
    // seek failed) would loop for ever; it ends the fill instead.
    bool bytesSinceEnd = true;
    while (filled < size) {
        const std::uint32_t request = std::min(size - filled, kMaxRequest);
        const long got =
            ov_read(&vorbisFile, region + filled, static_cast<int>(request), 0, 2, 1, &link);
        if (got > 0) {
            // Only streams in the announced layout are reordered; a chained
            // stream with another channel count passes unchanged.
            if (reorder != nullptr) {
                const vorbis_info* info = ov_info(&vorbisFile, link);
                if (info != nullptr && info->channels == channels) {
                    ReorderFrames(region + filled, static_cast<std::size_t>(got), channels,
                                  reorder);
                }
            }
            filled += static_cast<std::uint32_t>(got);
            bytesSinceEnd = true;
        } else if (got == 0) {
            if (!loop.load(std::memory_order_acquire) || !bytesSinceEnd) {
                if (isEnd != nullptr) *isEnd = true;
                break;
            }
            SeekToStart();
            if (setupFailed) {
                if (isEnd != nullptr) *isEnd = true;
                break;
            }
            bytesSinceEnd = false;
        } else if (got != OV_HOLE) {
            // A broken stream, or space left for less than one frame: the
            // rest of the region stays silent.
            NoteSetupFailure(got);
            break;
        }
    }
    if (written != nullptr) *written = filled;
    return true;
}

void OggDecoder::Rewind() {
    if (ready && !setupFailed) SeekToStart();
}

void OggDecoder::SeekToStart() { NoteSetupFailure(ov_time_seek(&vorbisFile, 0.0)); }

void OggDecoder::NoteSetupFailure(long result) {
    if (result == OV_EBADLINK && vorbisFile.ready_state < INITSET) setupFailed = true;
}

void OggDecoder::Reset() {
    if (ready) ov_clear(&vorbisFile);
    std::memset(&vorbisFile, 0, sizeof vorbisFile);
    setupFailed = false;
    PCMDecoder::Reset();
}

}  // namespace Tul
