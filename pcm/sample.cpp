/*
 * Decodes a PCM frame channel by channel, straight into the output or through a mix when the
 * channel counts differ.
 */
#include "pcm/sample.h"

#include "pcm/channel_layout.h"

namespace audio {

namespace {

std::int32_t ReadSample(const std::uint8_t* at, unsigned bits) {
    // Byte 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
    if (bits == 8) return (static_cast<std::int32_t>(at[0]) - 128) * 256;
    return ReadLe16(at);
}

}  // namespace

void ReadFrame(const std::uint8_t* frame, unsigned channels, unsigned bits, std::int32_t* out,
               unsigned outChannels) {
    const unsigned bytes = bits / 8;
    if (channels == outChannels) {
        for (unsigned ch = 0; ch < channels; ++ch) out[ch] = ReadSample(frame + ch * bytes, bits);
        return;
    }
    // Holds the whole source frame for the mix, so `channels` must not exceed kMaxChannels.
    std::int32_t in[kMaxChannels];
    for (unsigned ch = 0; ch < channels; ++ch) in[ch] = ReadSample(frame + ch * bytes, bits);
    ChannelMix::Between(channels, outChannels).Apply(in, out);
}

}  // namespace audio
