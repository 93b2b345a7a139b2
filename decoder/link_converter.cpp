/*
 * Converts interleaved 16-bit PCM, drawn chunk by chunk from a callback, to a fixed channel count
 * and rate. Start picks the channel mix and the resampler for a link, so it has to come before
 * that link's Convert calls. Convert then either takes mixed frames directly or lets the resampler
 * draw them through PullMixed; both routes use PullAndMix and share the `mixed` buffer.
 */
#include "decoder/link_converter.h"

#include <algorithm>
#include <cstring>

#include "pcm/channel_layout.h"

namespace Tul {

namespace {

// Frames converted at a time.
constexpr std::size_t kChunkFrames = 1024;

}  // namespace

LinkConverter::LinkConverter(unsigned channels, long rate)
    : targetChannels(channels),
      targetRate(rate),
      mixed(kChunkFrames * channels),
      out16(kChunkFrames * channels) {}

LinkConverter::~LinkConverter() = default;

bool LinkConverter::Start(unsigned channels, long rate) {
    linkChannels = channels;
    ended = false;
    // PullAndMix copies each frame into arrays of kMaxChannels samples, so a larger count on
    // either side must never reach the mix.
    const bool known = channels <= audio::kMaxChannels && targetChannels <= audio::kMaxChannels;
    silent = !known;
    mix = known && channels != targetChannels
              ? &audio::ChannelMix::Between(channels, targetChannels)
              : nullptr;
    resampling = rate != targetRate;
    if (resampling && (!resampler || resamplerRate != rate)) {
        // Built for the target's channel count, because frames are mixed before they are
        // resampled.
        resampler =
            audio::Resampler::Create(static_cast<double>(rate), static_cast<double>(targetRate),
                                     targetChannels, kChunkFrames);
        resamplerRate = resampler ? rate : 0;
    } else if (resampling) {
        resampler->Reset();
    }
    usable = !resampling || resampler != nullptr;
    return usable;
}

std::size_t LinkConverter::PullAndMix(std::size_t maxFrames) {
    const std::int16_t* frames = nullptr;
    // `mixed` holds kChunkFrames frames, so a larger request is cut to that.
    const std::size_t got = pull(context, &frames, std::min(maxFrames, kChunkFrames));
    // A silent link is still pulled and counted, so it keeps its length.
    if (silent) {
        std::fill(mixed.begin(), mixed.begin() + got * targetChannels, 0);
    } else if (mix == nullptr) {
        // Not silent and no mix means equal channel counts, so targetChannels is also the width of
        // the source frame.
        std::copy(frames, frames + got * targetChannels, mixed.begin());
    } else {
        std::int32_t in[audio::kMaxChannels];
        std::int32_t out[audio::kMaxChannels];
        for (std::size_t f = 0; f < got; ++f) {
            std::copy(frames + f * linkChannels, frames + (f + 1) * linkChannels, in);
            mix->Apply(in, out);
            std::copy(out, out + targetChannels, mixed.begin() + f * targetChannels);
        }
    }
    return got;
}

std::size_t LinkConverter::PullMixed(void* self, const std::int16_t** data, std::size_t maxFrames) {
    auto* converter = static_cast<LinkConverter*>(self);
    *data = converter->mixed.data();
    return converter->PullAndMix(maxFrames);
}

std::size_t LinkConverter::Convert(unsigned char* out, std::size_t frames, Pull pullLink,
                                   void* pullContext) {
    pull = pullLink;
    context = pullContext;
    if (!usable) {
        // Nothing to turn the link into: it is read to its end and left out.
        const std::int16_t* skipped = nullptr;
        while (pull(context, &skipped, kChunkFrames) > 0) {
        }
        ended = true;
    }
    const std::size_t frameBytes = targetChannels * sizeof(std::int16_t);
    std::size_t done = 0;
    // The caller takes a short count as the end of the link, so a short pull only loops again: for
    // 3000 frames without resampling, pulls of 1024, 1024, 500 and 452 fill the request, and only
    // a pull of 0 ends it.
    while (done < frames && !ended) {
        const std::size_t chunk = std::min(frames - done, kChunkFrames);
        std::size_t made;
        if (resampling) {
            // Short only once the link's input has ended and drained.
            made = resampler->Output(out16.data(), chunk, &PullMixed, this);
            ended = made < chunk;
        } else {
            // As many frames as the link hands out at a time; none at its end.
            made = PullAndMix(chunk);
            std::copy(mixed.begin(), mixed.begin() + made * targetChannels, out16.begin());
            ended = made == 0;
        }
        // Samples are little-endian, as on the machines this runs on.
        std::memcpy(out + done * frameBytes, out16.data(), made * frameBytes);
        done += made;
    }
    return done;
}

}  // namespace Tul
