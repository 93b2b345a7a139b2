// Decode calls into guarded regions, and the checks that every call of a
// decoder's Decode must pass, for the suites of both decoders.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "decoder/pcm_decoder.h"
#include "tests/support/guarded_region.h"

namespace test_support {

// A region with 16-byte guard zones on both sides, to prove Decode writes
// inside the region only.
class Region : public GuardedRegion {
public:
    explicit Region(std::size_t size) : GuardedRegion(size, 16) {}
};

struct DecodeResult {
    bool ok = false;
    // Values Decode is not expected to leave behind.
    std::uint32_t written = 0xFFFFFFFF;
    bool isEnd = true;
};

inline DecodeResult DecodeInto(Tul::PCMDecoder& decoder, Region& region) {
    DecodeResult result;
    result.ok = decoder.Decode(region.data(), region.length(), &result.written, &result.isEnd);
    return result;
}

// Decodes `bytes` bytes, or to the end of the stream, in regions of
// `regionSize`, checking what holds for every call, and returns the PCM
// placed. Asked for the whole stream, a stream that never ends fails.
inline std::vector<unsigned char> DecodeChecked(Tul::PCMDecoder& decoder, std::size_t bytes,
                                                std::size_t regionSize, std::size_t frameBytes) {
    std::vector<unsigned char> out;
    for (int call = 0; call < 10000 && out.size() < bytes; ++call) {
        Region region(regionSize);
        const DecodeResult result = DecodeInto(decoder, region);
        EXPECT_TRUE(result.ok);
        EXPECT_LE(result.written, regionSize);
        EXPECT_EQ(result.written % frameBytes, 0u);
        EXPECT_TRUE(region.ZeroFrom(result.written));
        EXPECT_TRUE(region.GuardsIntact());
        const std::vector<unsigned char> placed = region.Prefix(result.written);
        out.insert(out.end(), placed.begin(), placed.end());
        if (result.isEnd) return out;
        // Without the end, a region is short only by less than one frame.
        EXPECT_LT(regionSize - result.written, frameBytes) << "short without the end";
    }
    if (bytes == std::numeric_limits<std::size_t>::max()) ADD_FAILURE() << "the stream never ended";
    out.resize(std::min(out.size(), bytes));
    return out;
}

inline std::vector<unsigned char> DecodeToEnd(Tul::PCMDecoder& decoder, std::size_t regionSize,
                                              std::size_t frameBytes) {
    return DecodeChecked(decoder, std::numeric_limits<std::size_t>::max(), regionSize, frameBytes);
}

}  // namespace test_support
