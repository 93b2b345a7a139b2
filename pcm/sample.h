// Signed 16-bit samples: read from PCM bytes, and from wider sums with
// saturation at the ends of the range (the channel mixes, the mixer, the
// rate converter).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace audio {

inline std::int16_t ClipSample(long value) {
    return static_cast<std::int16_t>(std::clamp<long>(
        value, std::numeric_limits<std::int16_t>::min(), std::numeric_limits<std::int16_t>::max()));
}

inline void Clip(const std::int32_t* in, std::int16_t* out, std::size_t samples) {
    for (std::size_t i = 0; i < samples; ++i) out[i] = ClipSample(in[i]);
}

// A signed 16-bit little-endian sample.
inline std::int32_t ReadLe16(const std::uint8_t* at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

// Reads one frame of PCM (8-bit unsigned or 16-bit signed little-endian) as
// signed 16-bit values laid out for a device of `outChannels` channels:
// equal counts copy, others go through ChannelMix::Between.
void ReadFrame(const std::uint8_t* frame, unsigned channels, unsigned bits, std::int32_t* out,
               unsigned outChannels);

}  // namespace audio
