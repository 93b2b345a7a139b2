// How a frame of one speaker layout is heard on another: every row of the
// mapping that an output may open for a buffer, checked against the
// coefficients written out here, with rounding and clipping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "pcm/gain.h"
#include "pcm/sample.h"

namespace {

using namespace audio;

using Samples = std::vector<std::int32_t>;
using Exact = std::vector<double>;

constexpr double kMinus3dB = M_SQRT1_2;

// Distinct values of both signs, so that a channel in the wrong place, a
// wrong coefficient or a wrong rounding shows.
const Samples kFrame = {1001, -2003, 3005, -4007, 5009, -6011, 7013, -8015};

// The frame as 16-bit little-endian PCM of `channels` channels.
std::vector<std::uint8_t> Bytes(const Samples& frame, unsigned channels) {
    std::vector<std::uint8_t> bytes;
    for (unsigned ch = 0; ch < channels; ++ch) {
        const auto value = static_cast<std::uint16_t>(frame[ch]);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return bytes;
}

Samples Read(const Samples& frame, unsigned from, unsigned to) {
    const std::vector<std::uint8_t> bytes = Bytes(frame, from);
    Samples out(to, 12345);
    ReadFrame(bytes.data(), from, 16, out.data(), to);
    return out;
}

struct Row {
    unsigned from, to;
    // Each output channel as a weighted sum of the input channels v, before
    // rounding. Channel orders:
    //   1 M; 2 FL FR; 3 FL FR FC; 4 FL FR BL BR; 5 FL FR FC BL BR;
    //   6 FL FR FC LFE BL BR; 7 FL FR FC LFE BC SL SR; 8 FL FR FC LFE BL BR SL SR.
    std::function<Exact(const Exact& v)> expected;
};

const double r = kMinus3dB;
const Row kRows[] = {
    // Layouts held by a larger one: plain copies into their places.
    {1, 2,
     [](const Exact& v) {
         return Exact{v[0], v[0]};
     }},
    {3, 6, [](const Exact& v) { return Exact{v[0], v[1], v[2], 0, 0, 0}; }},
    {3, 7, [](const Exact& v) { return Exact{v[0], v[1], v[2], 0, 0, 0, 0}; }},
    {3, 8, [](const Exact& v) { return Exact{v[0], v[1], v[2], 0, 0, 0, 0, 0}; }},
    {4, 6, [](const Exact& v) { return Exact{v[0], v[1], 0, 0, v[2], v[3]}; }},
    {4, 8, [](const Exact& v) { return Exact{v[0], v[1], 0, 0, v[2], v[3], 0, 0}; }},
    {5, 6, [](const Exact& v) { return Exact{v[0], v[1], v[2], 0, v[3], v[4]}; }},
    {5, 8, [](const Exact& v) { return Exact{v[0], v[1], v[2], 0, v[3], v[4], 0, 0}; }},
    {6, 8, [](const Exact& v) { return Exact{v[0], v[1], v[2], v[3], v[4], v[5], 0, 0}; }},
    // 6.1 in 7.1: the back centre between the back pair, -3 dB on each.
    {7, 8,
     [](const Exact& v) { return Exact{v[0], v[1], v[2], v[3], r * v[4], r * v[4], v[5], v[6]}; }},
    // Down to stereo: centre and surrounds at -3 dB into their side, the
    // back centre at -3 dB into each back side and so at -6 dB into each
    // front side, the LFE left out.
    {3, 2,
     [](const Exact& v) {
         return Exact{v[0] + r * v[2], v[1] + r * v[2]};
     }},
    {4, 2,
     [](const Exact& v) {
         return Exact{v[0] + r * v[2], v[1] + r * v[3]};
     }},
    {5, 2,
     [](const Exact& v) {
         return Exact{v[0] + r * v[2] + r * v[3], v[1] + r * v[2] + r * v[4]};
     }},
    {6, 2,
     [](const Exact& v) {
         return Exact{v[0] + r * v[2] + r * v[4], v[1] + r * v[2] + r * v[5]};
     }},
    {7, 2,
     [](const Exact& v) {
         return Exact{v[0] + r * v[2] + 0.5 * v[4] + r * v[5],
                      v[1] + r * v[2] + 0.5 * v[4] + r * v[6]};
     }},
    {8, 2,
     [](const Exact& v) {
         return Exact{v[0] + r * v[2] + r * v[4] + r * v[6], v[1] + r * v[2] + r * v[5] + r * v[7]};
     }},
};

Exact AsExact(const Samples& frame) { return Exact(frame.begin(), frame.end()); }

std::string Name(const Row& row) {
    return std::to_string(row.from) + " -> " + std::to_string(row.to) + " channels";
}

TEST(ChannelLayoutTest, EveryRowPutsEachChannelInItsPlaceWithItsCoefficient) {
    for (const Row& row : kRows) {
        const Exact exact = row.expected(AsExact(kFrame));
        ASSERT_EQ(exact.size(), row.to) << Name(row);
        Samples expected;
        for (double value : exact)
            expected.push_back(static_cast<std::int32_t>(std::lround(value)));
        EXPECT_EQ(Read(kFrame, row.from, row.to), expected) << Name(row);
    }
}

TEST(ChannelLayoutTest, SameLayoutAndCopiesAreBitExactForEveryValue) {
    // Every 16-bit value through every channel of each layout as is, and a
    // mono sample onto both sides of stereo.
    for (std::int32_t value = std::numeric_limits<std::int16_t>::min();
         value <= std::numeric_limits<std::int16_t>::max(); ++value) {
        for (unsigned channels = 1; channels <= kMaxChannels; ++channels) {
            const Samples frame(channels, value);
            ASSERT_EQ(Read(frame, channels, channels), frame) << value;
        }
        ASSERT_EQ(Read({value}, 1, 2), (Samples{value, value})) << value;
    }
}

TEST(ChannelLayoutTest, DownmixClipsAFullScaleFrameInsteadOfWrapping) {
    for (const Row& row : kRows) {
        for (std::int32_t full : {32767, -32768}) {
            const Samples frame(kMaxChannels, full);
            const Samples out = Read(frame, row.from, row.to);
            const Exact exact = row.expected(AsExact(frame));
            for (unsigned ch = 0; ch < row.to; ++ch) {
                const double clipped =
                    std::fmin(32767.0, std::fmax(-32768.0, std::round(exact[ch])));
                EXPECT_EQ(out[ch], static_cast<std::int32_t>(clipped))
                    << Name(row) << ", channel " << ch << ", full scale " << full;
            }
        }
    }
}

TEST(ChannelLayoutTest, OutputsTryTheNearestLayoutThatHoldsEveryChannelThenStereo) {
    // Never mono; never 3, 4 or 5 channels, which SDL and the PulseAudio map
    // it sends read with an LFE or a centre where a speaker of ours is.
    const std::vector<std::uint16_t> expected[kMaxChannels + 1] = {
        {}, {2}, {2}, {6, 8, 2}, {6, 8, 2}, {6, 8, 2}, {6, 8, 2}, {8, 2}, {8, 2},
    };
    for (std::uint16_t channels = 1; channels <= kMaxChannels; ++channels) {
        const std::vector<std::uint16_t> tried = LayoutsToTry(channels);
        EXPECT_EQ(tried, expected[channels]) << channels << " channels";
        // Every layout tried has its row of the mapping checked above.
        for (std::uint16_t to : tried) {
            if (to == channels) continue;
            const bool checked =
                std::any_of(std::begin(kRows), std::end(kRows),
                            [&](const Row& row) { return row.from == channels && row.to == to; });
            EXPECT_TRUE(checked) << channels << " -> " << to << " channels has no row";
        }
    }
}

}  // namespace
