// The one numbering of frames in the tests: frame k of a counted stream
// names k, so what a test reads back (a buffer, a recording of what was
// heard) says which frames came, in what order, and which were lost or
// repeated. CountingSource (counting_source.h) renders counted frames for
// an output, CounterDecoder (counter_decoder.h) decodes them for a player,
// and CountedSamples fills a buffer with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace test_support {

// Frame k is (kCountBase + k % kCountSpan, kCountBase + k / kCountSpan) on
// the front pair and 0 elsewhere: never silence, loud enough that a tenth
// of it (-20 dB) is not silence either, and every frame of the first hours
// told apart. A mono stream has the left of it alone, which tells frames
// apart modulo kCountSpan.
constexpr std::int32_t kCountBase = 1000;
constexpr std::int32_t kCountSpan = 30000;

inline std::int32_t CountedLeft(std::uint64_t k) {
    return kCountBase + static_cast<std::int32_t>(k % kCountSpan);
}
inline std::int32_t CountedRight(std::uint64_t k) {
    return kCountBase + static_cast<std::int32_t>(k / kCountSpan);
}

// Sample `channel` of counted frame k.
inline std::int16_t CountedSample(std::uint64_t k, int channel) {
    if (channel > 1) return 0;
    return static_cast<std::int16_t>(channel == 0 ? CountedLeft(k) : CountedRight(k));
}

// `frames` counted stereo frames from `first` on, interleaved, to fill a
// buffer with.
inline std::vector<std::int16_t> CountedSamples(std::size_t frames, std::uint64_t first = 0) {
    std::vector<std::int16_t> samples;
    samples.reserve(frames * 2);
    for (std::uint64_t k = first; k < first + frames; ++k) {
        samples.push_back(CountedSample(k, 0));
        samples.push_back(CountedSample(k, 1));
    }
    return samples;
}

// The number of the counted frame whose front samples are `left` and
// `right` (a mono frame: `left` alone, its number modulo kCountSpan); none
// where they are no counted frame.
inline std::optional<std::uint64_t> CountedFrame(std::int32_t left,
                                                 std::optional<std::int32_t> right) {
    if (left < kCountBase || left >= kCountBase + kCountSpan) return std::nullopt;
    const std::uint64_t low = static_cast<std::uint64_t>(left - kCountBase);
    if (!right) return low;
    if (*right < kCountBase) return std::nullopt;
    return static_cast<std::uint64_t>(*right - kCountBase) * kCountSpan + low;
}

// The number that follows frame `k` in a stream of `channels` channels.
inline std::uint64_t CountedFrameAfter(std::uint64_t k, int channels) {
    return channels == 1 ? (k + 1) % kCountSpan : k + 1;
}

}  // namespace test_support
