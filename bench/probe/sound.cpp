#include "bench/probe/sound.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "bench/probe/process.h"

namespace probe {
namespace {

// The capture frame at which `reference` frame `refFrame` starts, searched
// within [from, to): the offset where a window of the reference matches the
// capture with the least mean absolute difference, if that is close enough
// to be the same sound (a different passage differs by thousands).
std::optional<std::size_t> FindInCapture(const std::vector<std::int16_t>& capture,
                                         const std::vector<std::int16_t>& reference,
                                         std::size_t refFrame, std::size_t from, std::size_t to) {
    constexpr std::size_t kWindow = 2048;
    constexpr double kMaxMeanDifference = 32.0;
    const std::size_t captureFrames = capture.size() / kChannels;
    if ((refFrame + kWindow) * kChannels > reference.size()) return std::nullopt;
    to = std::min(to, captureFrames >= kWindow ? captureFrames - kWindow + 1 : 0);
    const std::int16_t* ref = reference.data() + refFrame * kChannels;
    const auto limit = static_cast<std::int64_t>(kMaxMeanDifference * kWindow * kChannels);
    std::optional<std::size_t> best;
    std::int64_t bestSum = limit;
    for (std::size_t at = from; at < to; ++at) {
        const std::int16_t* cap = capture.data() + at * kChannels;
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < kWindow * kChannels && sum < bestSum; ++i) {
            sum += std::abs(static_cast<int>(cap[i]) - static_cast<int>(ref[i]));
        }
        if (sum < bestSum) {
            bestSum = sum;
            best = at;
        }
    }
    return best;
}

}  // namespace

std::optional<std::size_t> FirstSound(const Capture& capture, std::size_t from) {
    for (std::size_t f = from; f < capture.Frames(); ++f) {
        if (capture.Audible(f)) return f;
    }
    return std::nullopt;
}

std::optional<double> WallPer20Seconds(const Capture& capture,
                                       const std::vector<std::int16_t>& reference,
                                       std::size_t firstSound, double span) {
    // Away from the file's fade-in and from wherever a cut of it ends.
    const std::size_t early = kRate / 10;
    const auto late = static_cast<std::size_t>((span - 0.1) * kRate);
    if (late <= early) return std::nullopt;
    const auto& s = capture.Samples();
    const auto a = FindInCapture(s, reference, early, firstSound, firstSound + 2 * kRate);
    if (!a) return std::nullopt;
    const std::size_t expected = *a + (late - early);
    const auto b = FindInCapture(s, reference, late, expected - kRate / 2, expected + 2 * kRate);
    if (!b) return std::nullopt;
    return static_cast<double>(*b - *a) / static_cast<double>(late - early) * 20.0;
}

std::optional<double> SilenceAfter(const Capture& capture, double call, double until) {
    constexpr std::size_t kGap = kRate / 20;
    const std::size_t end = capture.FrameAt(until);
    std::size_t silent = 0;  // silent frames in a row, up to f
    for (std::size_t f = capture.FrameAt(call); f < end + kGap && f < capture.Frames(); ++f) {
        silent = capture.Audible(f) ? 0 : silent + 1;
        if (silent < kGap) continue;
        // Silent for long enough: the silence began after the last audible
        // frame, which may lie before the call.
        std::size_t from = f + 1 - silent;
        while (from > 0 && !capture.Audible(from - 1)) --from;
        return capture.FrameTime(from) - call;
    }
    return std::nullopt;
}

std::vector<std::int16_t> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

}  // namespace probe
