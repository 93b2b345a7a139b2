// The history a buffer replays dropped frames from: what comes again after
// a requeue, in what order and how many, scaled by the caller's gains.
#include "device/replay_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

using audio::ChannelGains;
using audio::ReplayHistory;

constexpr unsigned kChannels = 2;
constexpr std::int32_t kAlready = 7;  // in the accumulator before a replay

// Frame k, before the gains: distinct on each channel, even so that a gain
// of one half is exact.
std::int32_t Sample(std::size_t k, unsigned ch) {
    return ch == 0 ? static_cast<std::int32_t>(100 + 2 * k) : -static_cast<std::int32_t>(2 * k);
}

void RememberFrames(ReplayHistory& history, std::size_t first, std::size_t count) {
    for (std::size_t k = first; k < first + count; ++k) {
        const float frame[kChannels] = {static_cast<float>(Sample(k, 0)),
                                        static_cast<float>(Sample(k, 1))};
        history.Remember(frame);
    }
}

// The same frames as 16-bit little-endian samples, remembered `run` frames
// at a time (the last run shorter).
void RememberRuns(ReplayHistory& history, std::size_t first, std::size_t count, std::size_t run) {
    for (std::size_t at = first; at < first + count; at += run) {
        const std::size_t frames = std::min(run, first + count - at);
        std::vector<std::uint8_t> bytes;
        for (std::size_t k = at; k < at + frames; ++k) {
            for (unsigned ch = 0; ch < kChannels; ++ch) {
                const auto sample = static_cast<std::uint16_t>(Sample(k, ch));
                bytes.push_back(static_cast<std::uint8_t>(sample & 0xff));
                bytes.push_back(static_cast<std::uint8_t>(sample >> 8));
            }
        }
        history.RememberLe16(bytes.data(), frames);
    }
}

ChannelGains HalfAndDouble() {
    ChannelGains gains{};
    gains.gain[0] = 0.5;
    gains.gain[1] = 2.0;
    gains.unity = false;
    return gains;
}

// Replays up to `wanted` frames onto an accumulator that already holds
// kAlready everywhere, and reads back the numbers of the frames that came
// (from the left channel), checking that each right channel matches its
// left and that nothing past them was written.
std::vector<std::size_t> ReplayNumbers(ReplayHistory& history, std::size_t wanted) {
    const ChannelGains gains = HalfAndDouble();
    std::vector<std::int32_t> accumulator((wanted + 4) * kChannels, kAlready);
    const std::size_t replayed = history.Replay(accumulator.data(), wanted, gains);
    EXPECT_LE(replayed, wanted);
    std::vector<std::size_t> numbers;
    for (std::size_t i = 0; i < replayed; ++i) {
        const std::int32_t left = accumulator[i * kChannels] - kAlready;
        const auto k = static_cast<std::size_t>(left - 50);  // Sample(k, 0) / 2 is 50 + k
        EXPECT_EQ(left, Sample(k, 0) / 2) << "frame " << i;
        EXPECT_EQ(accumulator[i * kChannels + 1] - kAlready, Sample(k, 1) * 2) << "frame " << i;
        numbers.push_back(k);
    }
    for (std::size_t i = replayed * kChannels; i < accumulator.size(); ++i)
        EXPECT_EQ(accumulator[i], kAlready) << "sample " << i << " past the replay";
    return numbers;
}

std::vector<std::size_t> Range(std::size_t first, std::size_t last) {
    std::vector<std::size_t> numbers;
    for (std::size_t k = first; k <= last; ++k) numbers.push_back(k);
    return numbers;
}

struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t remembered;  // frames 0, 1, ... remembered in turn
    std::vector<std::size_t> requeues;
    std::vector<std::size_t> expected;  // frame numbers replayed, in order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplayHistoryCases : public ::testing::TestWithParam<Case> {};

// After the requeues, a replay gives exactly the newest frames dropped,
// oldest first, and then nothing more.
// The same for a history of 16-bit samples and one of floats.
TEST_P(ReplayHistoryCases, ReplayGivesTheDroppedFramesInOrder) {
    const Case& c = GetParam();
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "floats" : "16-bit samples");
        ReplayHistory history(c.capacity, kChannels, wide);
        EXPECT_EQ(history.Capacity(), c.capacity);
        RememberFrames(history, 0, c.remembered);
        for (std::size_t frames : c.requeues) history.Requeue(frames);
        EXPECT_EQ(history.Pending(), c.expected.size());
        EXPECT_EQ(ReplayNumbers(history, c.capacity + 8), c.expected);
        EXPECT_EQ(history.Pending(), 0u);
        EXPECT_TRUE(ReplayNumbers(history, 4).empty());
    }
}

// Runs of 16-bit frames are remembered as the same frames one at a time
// would be: runs shorter than the ring, runs that wrap it, runs longer than
// it (of which the newest are kept).
TEST_P(ReplayHistoryCases, RunsOf16BitFramesAreRememberedAsFramesAre) {
    const Case& c = GetParam();
    for (std::size_t run : {std::size_t{1}, std::size_t{3}, c.capacity + 3}) {
        SCOPED_TRACE("runs of " + std::to_string(run));
        ReplayHistory history(c.capacity, kChannels, false);
        RememberRuns(history, 0, c.remembered, run);
        for (std::size_t frames : c.requeues) history.Requeue(frames);
        EXPECT_EQ(ReplayNumbers(history, c.capacity + 8), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requeues, ReplayHistoryCases,
    ::testing::Values(Case{"SomeOfWhatIsHeld", 8, 5, {3}, Range(2, 4)},
                      Case{"AllThatIsHeld", 8, 5, {5}, Range(0, 4)},
                      Case{"MoreThanHeldClamps", 8, 5, {9}, Range(0, 4)},
                      Case{"RequeuesAddUp", 8, 6, {2, 3}, Range(1, 5)},
                      Case{"AddedRequeuesClamp", 8, 6, {4, 4}, Range(0, 5)},
                      Case{"AfterTheRingWrapped", 4, 10, {3}, Range(7, 9)},
                      Case{"AWrappedRingClampsToCapacity", 4, 10, {6}, Range(6, 9)},
                      Case{"NothingRemembered", 4, 0, {3}, {}},
                      Case{"NoRoomKeepsNothing", 0, 5, {3}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A replay asked for fewer frames than wait gives the oldest of them; the
// next gives the rest. What was replayed is still held, so a later requeue
// gives it again.
TEST(ReplayHistory, ReplaysInPiecesAndKeepsWhatItReplayed) {
    ReplayHistory history(8, kChannels, false);
    RememberFrames(history, 0, 6);
    history.Requeue(4);
    EXPECT_EQ(ReplayNumbers(history, 3), Range(2, 4));
    EXPECT_EQ(history.Pending(), 1u);
    EXPECT_EQ(ReplayNumbers(history, 3), Range(5, 5));
    history.Requeue(2);
    EXPECT_EQ(ReplayNumbers(history, 8), Range(4, 5));
}

// Forget empties it: nothing waits, a requeue gives nothing, and only what is
// remembered afterwards comes again.
TEST(ReplayHistory, ForgetEmptiesIt) {
    ReplayHistory history(8, kChannels, false);
    RememberFrames(history, 0, 6);
    history.Requeue(3);
    history.Forget();
    EXPECT_EQ(history.Pending(), 0u);
    EXPECT_TRUE(ReplayNumbers(history, 8).empty());
    history.Requeue(5);
    EXPECT_TRUE(ReplayNumbers(history, 8).empty());
    RememberFrames(history, 20, 2);
    history.Requeue(5);
    EXPECT_EQ(ReplayNumbers(history, 8), Range(20, 21));
}

// Widened part-way (a rate converter came in), it keeps the 16-bit frames it
// held, in 16-bit and wrapped runs, and from then on keeps the fractions and
// the values beyond 16 bits that a converter gives.
TEST(ReplayHistory, WideningKeepsWhatItHeldAndThenKeepsFractions) {
    ReplayHistory history(6, kChannels, false);
    RememberRuns(history, 0, 5, 3);
    EXPECT_FALSE(history.Wide());
    history.Widen();
    EXPECT_TRUE(history.Wide());
    const float fractions[][kChannels] = {{10.25f, -0.75f}, {40000.5f, -40000.5f}};
    for (const auto& frame : fractions) history.Remember(frame);
    history.Requeue(6);
    ChannelGains gains{};
    gains.gain[0] = 2.0;
    gains.gain[1] = 2.0;
    std::vector<std::int32_t> accumulator(6 * kChannels, 0);
    ASSERT_EQ(history.Replay(accumulator.data(), 6, gains), 6u);
    const std::vector<std::int32_t> expected = {2 * Sample(1, 0),
                                                2 * Sample(1, 1),
                                                2 * Sample(2, 0),
                                                2 * Sample(2, 1),
                                                2 * Sample(3, 0),
                                                2 * Sample(3, 1),
                                                2 * Sample(4, 0),
                                                2 * Sample(4, 1),
                                                21,
                                                -2,
                                                80001,
                                                -80001};
    EXPECT_EQ(accumulator, expected);
}

}  // namespace
