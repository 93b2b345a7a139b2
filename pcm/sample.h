// Signed 16-bit samples from wider sums: saturation at the ends of the range,
// shared by the channel mixes, the mixer and the rate converter.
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

}  // namespace audio
