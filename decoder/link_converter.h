// LinkConverter: turns the PCM of one link of a chained Ogg stream (a logical
// stream of its own, with its own rate and channel count) into the format of
// the stream's first link, which the decoder announces and the buffer keeps.
// Channels go through the speaker-layout mixes (mono onto both front
// speakers exactly; the others to their nearest speakers), the rate through
// libsoxr. Each link is converted on its own and drained at its end, so that
// the next link follows on the very next frame.
//
// Threads: only the decoder's calls use a converter, one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pcm/resampler.h"

namespace audio {
class ChannelMix;
}

namespace Tul {

class LinkConverter {
public:
    // Hands out up to `maxFrames` frames of the link at *data, interleaved
    // signed 16-bit in the standard speaker order; 0 once the link has ended.
    using Pull = audio::Resampler::Pull;

    LinkConverter(unsigned channels, long rate);  // the target format
    ~LinkConverter();
    LinkConverter(const LinkConverter&) = delete;
    LinkConverter& operator=(const LinkConverter&) = delete;

    // Begins a link of `channels` channels at `rate`; whatever the previous
    // link left inside the converter is dropped. False when the rate cannot
    // be converted (libsoxr is missing): the link then gives no frames.
    bool Start(unsigned channels, long rate);

    // Writes up to `frames` frames of the target format to `out` as 16-bit
    // little-endian bytes; fewer only once the link has ended and all of it
    // has come out.
    std::size_t Convert(unsigned char* out, std::size_t frames, Pull pull, void* context);

private:
    static std::size_t PullMixed(void* self, const std::int16_t** data, std::size_t maxFrames);
    // Pulls up to `maxFrames` frames of the link into `mixed`, in the target's channels.
    std::size_t PullAndMix(std::size_t maxFrames);

    const unsigned targetChannels;
    const long targetRate;
    unsigned linkChannels = 0;
    const audio::ChannelMix* mix = nullptr;       // null: the same channels, or no mix (silence)
    bool silent = false;                          // more channels than the layouts know
    std::unique_ptr<audio::Resampler> resampler;  // for `resamplerRate`, kept for the next link
    long resamplerRate = 0;
    bool resampling = false;
    bool usable = false;
    bool ended = false;
    Pull pull = nullptr;
    void* context = nullptr;
    std::vector<std::int16_t> mixed;  // one chunk in the target's channels
    std::vector<std::int16_t> out16;  // one chunk of output
};

}  // namespace Tul
