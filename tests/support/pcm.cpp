/*
 * Loads raw recordings as stereo frames and measures how far two of them agree. A file that cannot
 * be opened reads as no bytes, and so as no frames.
 */
#include "tests/support/pcm.h"

#include <fstream>
#include <iterator>

namespace test_support {

Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

StereoFrames StereoFramesOf(const Bytes& bytes) {
    // The division rounds down, so trailing bytes short of a whole frame are dropped.
    StereoFrames frames(bytes.size() / sizeof(StereoFrame));
    std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(StereoFrame));
    return frames;
}

StereoFrames ReadStereoFrames(const std::string& path) { return StereoFramesOf(ReadBytes(path)); }

std::string Show(const StereoFrame& frame) {
    return std::to_string(frame.left) + "/" + std::to_string(frame.right);
}

std::size_t MatchLength(const StereoFrames& a, std::size_t at, const StereoFrames& b,
                        std::size_t bAt) {
    // Bounds are tested before the frames, so a start at or past either end gives 0.
    std::size_t n = 0;
    while (at + n < a.size() && bAt + n < b.size() && a[at + n] == b[bAt + n]) ++n;
    return n;
}

}  // namespace test_support
