/*
 * Renders a single source through 32-bit sums on the stack into 16-bit samples, until the request
 * is met or the source runs short.
 */
#include "device/output.h"

#include <algorithm>
#include <array>

#include "pcm/channel_layout.h"
#include "pcm/sample.h"

namespace audio {

std::size_t RenderSource(MixSource& source, std::int16_t* out, std::size_t frames,
                         const DeviceFormat& format, bool filledOnly) {
    std::array<std::int32_t, kRenderChunkFrames * kMaxChannels> accumulator;
    const std::size_t channels = format.channels;
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t chunk = std::min(frames - done, kRenderChunkFrames);
        // The source adds to what is there, so the last chunk's sums must go first.
        std::fill(accumulator.begin(), accumulator.begin() + chunk * channels, 0);
        const std::size_t played = filledOnly ? source.MixFilled(accumulator.data(), chunk, format)
                                              : source.MixInto(accumulator.data(), chunk, format);
        Clip(accumulator.data(), out + done * channels, played * channels);
        done += played;
        // Given 1024 and then 300 of 2500 frames, it returns 1324 without asking again.
        if (played < chunk) break;
    }
    return done;
}

}  // namespace audio
