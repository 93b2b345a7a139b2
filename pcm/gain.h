// Volume and pan as per-channel gains, and a gain applied to a sample.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "pcm/channel_layout.h"

namespace audio {

// A level in hundredths of a decibel at or below which a channel is silent.
constexpr std::int32_t kSilentLevel = -10000;

// Per-channel gain on a device of `channels` channels, from a volume and a
// pan in hundredths of a decibel: 10^(dB/2000), where the far side of the
// pan (SideOf each speaker of the device's layout) is attenuated by |pan|
// and the near side keeps full level. kSilentLevel and below is exact
// silence.
struct ChannelGains {
    std::array<double, kMaxChannels> gain;
    bool unity;  // every gain is exactly 1: samples pass unchanged

    static ChannelGains From(std::int32_t volume, std::int32_t pan, unsigned channels);
};

// Scales a sample, rounding half away from zero.
inline std::int32_t ApplyGain(std::int32_t sample, double gain) {
    return static_cast<std::int32_t>(std::lround(sample * gain));
}

}  // namespace audio
