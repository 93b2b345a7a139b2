// Raw PCM as the tests hear it (SDL's disk driver, a sink's monitor):
// interleaved 16-bit samples in the machine's order, read from bytes or a
// file, and stereo frames to compare with a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// The whole file's bytes; empty when it cannot be read.
Bytes ReadBytes(const std::string& path);

// The samples that `bytes` holds whole; a trailing odd byte is left out.
template <class Sample = std::int16_t>
std::vector<Sample> SamplesOf(const Bytes& bytes) {
    static_assert(sizeof(Sample) == 2, "16-bit samples");
    std::vector<Sample> samples(bytes.size() / sizeof(Sample));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(Sample));
    return samples;
}

template <class Sample = std::int16_t>
std::vector<Sample> ReadSamples(const std::string& path) {
    return SamplesOf<Sample>(ReadBytes(path));
}

struct StereoFrame {
    std::int16_t left, right;
    bool operator==(const StereoFrame& other) const {
        return left == other.left && right == other.right;
    }
    bool operator!=(const StereoFrame& other) const { return !(*this == other); }
    bool Silent() const { return left == 0 && right == 0; }
};
using StereoFrames = std::vector<StereoFrame>;

// The whole stereo frames that `bytes` holds.
StereoFrames StereoFramesOf(const Bytes& bytes);
StereoFrames ReadStereoFrames(const std::string& path);

// "left/right", for failure messages.
std::string Show(const StereoFrame& frame);

// How many frames from a[at] and b[bAt] on are equal, up to the first pair
// that is not or the end of either.
std::size_t MatchLength(const StereoFrames& a, std::size_t at, const StereoFrames& b,
                        std::size_t bAt);

}  // namespace test_support
