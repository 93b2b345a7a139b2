/*
 * Turns one volume and pan into linear factors, a channel at a time, by the side its speaker
 * stands on.
 */
#include "pcm/gain.h"

namespace audio {

namespace {

double GainOf(std::int32_t hundredthsOfDb) {
    if (hundredthsOfDb <= kSilentLevel) return 0.0;
    if (hundredthsOfDb == 0) return 1.0;
    // For example, -600 gives 10^-0.3, about 0.501.
    return std::pow(10.0, hundredthsOfDb / 2000.0);
}

}  // namespace

ChannelGains ChannelGains::From(std::int32_t volume, std::int32_t pan, unsigned channels) {
    ChannelGains result{};
    result.unity = true;
    for (unsigned ch = 0; ch < channels; ++ch) {
        std::int32_t level = volume;
        const Side side = SideOf(LayoutOf(channels).speakers[ch]);
        if ((side == Side::Left && pan > 0) || (side == Side::Right && pan < 0)) {
            // Volume -200 with pan -300 puts right speakers at -500; left and centre ones stay at
            // -200.
            level -= pan > 0 ? pan : -pan;
        }
        result.gain[ch] = GainOf(level);
        if (result.gain[ch] != 1.0) result.unity = false;
    }
    return result;
}

}  // namespace audio
