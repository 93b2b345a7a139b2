// StreamingPlayer on the real device layer, heard through SDL's disk driver:
// the driver writes the device stream to a file in about real time, and the
// test reads back what would have been heard. The decoder's stream is a
// counter, so the heard stream must be runs of that counter, each without a
// gap, a repeat or a swapped channel, separated by silence.
//
// The tests wait for refills (the decoder's Decode calls), not for time, so a
// slow machine makes them take longer but not fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decoder/ogg_decoder.h"
#include "device/dsound.h"
#include "player/streaming_player.h"
#include "pointers/com_ptr.h"
#include "pointers/sp.h"
#include "tests/support/counter_decoder.h"
#include "tests/support/environment.h"
#include "tests/support/eventually.h"
#include "tests/support/pcm.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using test_support::Eventually;
using test_support::ReadSamples;
using test_support::TempDir;

using namespace win32;
using player_test::CounterDecoder;
using player_test::DecodeCounting;
using player_test::Format;
using player_test::FormatName;
using player_test::PlayerFormats;
using Tul::Com_ptr;
using Tul::OggDecoder;
using Tul::PCMDecoder;
using Tul::PlayState;
using Tul::sp;
using Tul::StreamingPlayer;

// A stretch of the heard stream that is not silent, in counted frames
// (test_support::CountedFrame: a mono stream's modulo kCountSpan).
struct HeardRun {
    std::uint64_t firstFrame;
    std::uint64_t lastFrame;
    std::size_t samples;
    std::size_t breaks;  // places where a frame is not the one after the frame before
};

std::ostream& operator<<(std::ostream& out, const HeardRun& run) {
    return out << "{first " << run.firstFrame << ", last " << run.lastFrame << ", " << run.samples
               << " samples, " << run.breaks << " breaks}";
}

// The heard stream of `channels` channels in its runs. A run starts after
// silence, or where the stream goes back to frame 0: a Play right after a
// Stop may reach the device before it asks for its next period, and then no
// silence lies between the two.
std::vector<HeardRun> SplitIntoRuns(const std::vector<std::int16_t>& heard, int channels) {
    std::vector<HeardRun> runs;
    bool inRun = false;
    for (std::size_t i = 0; i + channels <= heard.size(); i += channels) {
        if (std::all_of(&heard[i], &heard[i] + channels, [](std::int16_t x) { return x == 0; })) {
            inRun = false;
            continue;
        }
        const std::optional<std::uint64_t> frame = test_support::CountedFrame(
            heard[i], channels == 1 ? std::nullopt : std::optional<std::int32_t>(heard[i + 1]));
        const bool startsOver =
            inRun && frame == 0u &&
            test_support::CountedFrameAfter(runs.back().lastFrame, channels) != 0u;
        if (!inRun || startsOver) {
            runs.push_back({frame.value_or(0), frame.value_or(0), 0, frame ? 0u : 1u});
            runs.back().samples = channels;
            inRun = true;
            continue;
        }
        HeardRun& run = runs.back();
        run.samples += channels;
        if (!frame || *frame != test_support::CountedFrameAfter(run.lastFrame, channels)) {
            ++run.breaks;
        }
        if (frame) run.lastFrame = *frame;
    }
    return runs;
}

// A device on the disk driver writing to a file of its own.
class HeardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(directory.path.empty());
        path = directory.File("heard.raw");
        test_support::UseSdlDriver("disk");
        setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
        LPDIRECTSOUND8 raw = nullptr;
        ASSERT_EQ(DirectSoundCreate8(nullptr, &raw, nullptr), DS_OK);
        device = std::make_unique<Com_ptr<IDirectSound8>>(raw);
        (*device)->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
    }

    // Closes the output (the player must be gone) and reads what was heard,
    // in the stream's `channels`: a mono stream plays on both sides of a
    // stereo device, which must carry the same samples.
    std::vector<std::int16_t> Heard(int channels = 2) {
        device.reset();
        std::vector<std::int16_t> samples = ReadSamples<std::int16_t>(path);
        if (channels != 1) return samples;
        std::vector<std::int16_t> mono;
        std::size_t unequal = 0;
        for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
            unequal += samples[i] != samples[i + 1];
            mono.push_back(samples[i]);
        }
        EXPECT_EQ(unequal, 0u) << "frames whose sides differ, of " << mono.size();
        return mono;
    }

    // Waits until the decoder has made `refills` more Decode calls.
    template <class Decoder>
    static void WaitForRefills(Decoder& decoder, std::uint32_t refills) {
        const std::uint32_t target = decoder.decodesFinished.load() + refills;
        ASSERT_TRUE(Eventually([&] { return decoder.decodesFinished.load() >= target; }));
    }

    // The same, right after Prepare: Prepare's fill is two Decode calls (the
    // first half, then the second on the refill thread), so the count runs
    // from the later of now and the second.
    template <class Decoder>
    static void WaitForRefillsAfterPrepare(Decoder& decoder, std::uint32_t refills) {
        const std::uint32_t target = std::max(decoder.decodesFinished.load(), 2u) + refills;
        ASSERT_TRUE(Eventually([&] { return decoder.decodesFinished.load() >= target; }));
    }

    const TempDir directory;
    std::string path;
    std::unique_ptr<Com_ptr<IDirectSound8>> device;
};

class HeardStream : public HeardTest, public ::testing::WithParamInterface<Format> {};

TEST_P(HeardStream, IsTheCounterAcrossRefillsPauseAndStop) {
    const Format format = GetParam();
    const std::size_t samplesPerSecond = format.rate * format.channels;
    {
        auto* counter = new CounterDecoder(format.rate, format.channels);
        StreamingPlayer player(*device, sp<PCMDecoder>(counter));
        ASSERT_TRUE(player.IsReady());

        player.Play(true);
        WaitForRefillsAfterPrepare(*counter, 3);
        player.Pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        player.Pause();
        EXPECT_EQ(player.GetState(), PlayState::Playing);
        WaitForRefills(*counter, 3);  // six refills in all: the cursor is past 3 s
        player.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        player.Play(true);
        WaitForRefills(*counter, 1);
        player.Stop();
    }
    const std::vector<HeardRun> runs = SplitIntoRuns(Heard(format.channels), format.channels);
    ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(runs);
    for (const HeardRun& run : runs) EXPECT_EQ(run.breaks, 0u) << run;
    EXPECT_EQ(runs[0].firstFrame, 0u);
    EXPECT_EQ(runs[1].firstFrame,
              test_support::CountedFrameAfter(runs[0].lastFrame, format.channels))
        << "resumed elsewhere";
    EXPECT_GE(runs[0].samples + runs[1].samples, samplesPerSecond * 5 / 2);
    EXPECT_EQ(runs[2].firstFrame, 0u) << "Play after Stop did not start over";
    EXPECT_GE(runs[2].samples, samplesPerSecond / 2);
}

INSTANTIATE_TEST_SUITE_P(Player, HeardStream, PlayerFormats(), FormatName);

TEST_F(HeardTest, AStreamThatDoesNotLoopIsFollowedBySilence) {
    const Format format{44100, 2};
    const std::uint64_t streamFrames = format.rate * 13 / 10;  // 1.3 s
    {
        auto* counter = new CounterDecoder(format.rate, format.channels, streamFrames);
        StreamingPlayer player(*device, sp<PCMDecoder>(counter));
        ASSERT_TRUE(player.IsReady());
        player.Play(false);
        WaitForRefillsAfterPrepare(*counter, 4);  // the cursor is past 2 s
        EXPECT_EQ(player.GetState(), PlayState::Playing);
        player.Stop();
    }
    const std::vector<HeardRun> runs = SplitIntoRuns(Heard(), format.channels);
    ASSERT_EQ(runs.size(), 1u) << ::testing::PrintToString(runs);
    EXPECT_EQ(runs[0].breaks, 0u);
    EXPECT_EQ(runs[0].firstFrame, 0u);
    EXPECT_EQ(runs[0].samples, streamFrames * format.channels);
}

// Stop lands while a refill is decoding (a slow decoder keeps each refill
// busy for a while), and the next Play follows at once. Every Play must be heard
// from frame 0 on, without a break.
TEST_F(HeardTest, StopDuringRefillsAlwaysStartsOverFromFrameZero) {
    const Format format{22050, 2};
    const int rounds = 6;
    {
        auto* counter = new CounterDecoder(format.rate, format.channels);
        counter->delayMilliseconds = 120;
        StreamingPlayer player(*device, sp<PCMDecoder>(counter));
        ASSERT_TRUE(player.IsReady());
        WaitForRefillsAfterPrepare(*counter, 0);  // the Stops land in refills
        for (int round = 0; round < rounds; ++round) {
            const std::uint32_t started = counter->decodesStarted.load();
            player.Play(true);
            ASSERT_TRUE(Eventually([&] { return counter->decodesStarted.load() > started; }));
            // Only the refills are slow: Stop's own fill is quick, so Play
            // comes before the refill thread has seen Stopped.
            counter->delayMilliseconds = 0;
            player.Stop();
            counter->delayMilliseconds = 120;
        }
    }
    const std::vector<HeardRun> runs = SplitIntoRuns(Heard(), format.channels);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(rounds)) << ::testing::PrintToString(runs);
    for (const HeardRun& run : runs) {
        EXPECT_EQ(run.firstFrame, 0u) << run;
        EXPECT_EQ(run.breaks, 0u) << run;
        EXPECT_GE(run.samples, static_cast<std::size_t>(format.rate * format.channels / 2)) << run;
    }
}

// --- clips shorter than the buffer, through the real decoder ----------------

// A stretch of heard frames between silences of at least kClipGapFrames.
struct HeardSpan {
    std::size_t start;   // first frame that is not silent
    std::size_t frames;  // up to and including the last one that is not
};

std::ostream& operator<<(std::ostream& out, const HeardSpan& span) {
    return out << "{from frame " << span.start << ", " << span.frames << " frames}";
}

constexpr std::size_t kClipGapFrames = 64;

// Splits stereo frames at every silence of kClipGapFrames or more. The clips
// are loud throughout, so no silence that long lies inside one.
std::vector<HeardSpan> SplitAtSilences(const std::vector<std::int16_t>& frames2) {
    std::vector<HeardSpan> spans;
    const std::size_t frames = frames2.size() / 2;
    std::size_t silent = kClipGapFrames;
    for (std::size_t f = 0; f < frames; ++f) {
        if (frames2[2 * f] == 0 && frames2[2 * f + 1] == 0) {
            ++silent;
            continue;
        }
        if (silent >= kClipGapFrames) {
            spans.push_back({f, 1});
        } else {
            spans.back().frames = f - spans.back().start + 1;
        }
        silent = 0;
    }
    return spans;
}

// Whether the span is the clip from frame `from` on, repeated while looping;
// a span of a play without looping must be exactly one pass.
::testing::AssertionResult SpanIsClip(const std::vector<std::int16_t>& heard, const HeardSpan& span,
                                      const std::vector<std::int16_t>& clip, std::size_t from,
                                      bool looping) {
    const std::size_t clipFrames = clip.size() / 2;
    if (!looping && (from != 0 || span.frames != clipFrames)) {
        return ::testing::AssertionFailure() << span.frames << " frames heard from clip frame "
                                             << from << ", not one pass of " << clipFrames;
    }
    for (std::size_t i = 0; i < span.frames; ++i) {
        const std::size_t c = (from + i) % clipFrames;
        const std::size_t h = span.start + i;
        if (heard[2 * h] != clip[2 * c] || heard[2 * h + 1] != clip[2 * c + 1]) {
            return ::testing::AssertionFailure()
                   << "heard frame " << i << " of the span (pass " << (from + i) / clipFrames
                   << ", clip frame " << c << ") differs from the clip";
        }
    }
    return ::testing::AssertionSuccess();
}

struct ClipCase {
    const char* name;
    long rate;
    double seconds;
};

void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.name; }

class HeardClip : public HeardTest, public ::testing::WithParamInterface<ClipCase> {};

// A looping play of a clip shorter than the buffer is continuous from its
// first sample, across a pause too; a play without looping is one pass and
// then silence; and a Stop followed by a play with the other loop setting
// gets that setting from its first pass on.
TEST_P(HeardClip, LoopsWithoutGapsOrPlaysOnceThenSilence) {
    const ClipCase& c = GetParam();
    const oggwriter::Bytes ogg = oggwriter::Encode(oggwriter::NoisyTones(c.rate, c.seconds));
    const oggwriter::Bytes pcm = oggwriter::ReferenceDecode(ogg).pcm;
    std::vector<std::int16_t> clip(pcm.size() / 2);
    std::memcpy(clip.data(), pcm.data(), clip.size() * 2);
    const std::size_t clipFrames = clip.size() / 2;
    ASSERT_GT(clipFrames, 0u);
    ASSERT_LT(clipFrames, static_cast<std::size_t>(c.rate)) << "not shorter than the buffer";
    // Spans are told by their silent edges, so the clip's own edges must sound.
    ASSERT_FALSE(clip[0] == 0 && clip[1] == 0);
    ASSERT_FALSE(clip[clip.size() - 2] == 0 && clip[clip.size() - 1] == 0);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string file = dir.File("test.ogg");
    ASSERT_TRUE(oggwriter::WriteFile(file, ogg));
    {
        auto* decoder = new DecodeCounting<OggDecoder>(file.c_str());
        StreamingPlayer player(*device, sp<PCMDecoder>(decoder));
        ASSERT_TRUE(player.IsReady());

        player.Play(true);
        WaitForRefillsAfterPrepare(*decoder, 3);
        player.Pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        player.Pause();
        WaitForRefills(*decoder, 2);
        player.Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        player.Play(false);
        WaitForRefills(*decoder, 3);
        player.Stop();
        player.Play(true);
        WaitForRefills(*decoder, 2);
        player.Stop();
    }
    const std::vector<std::int16_t> heard = Heard();
    const std::vector<HeardSpan> spans = SplitAtSilences(heard);
    ASSERT_EQ(spans.size(), 4u) << "looping, resumed, once, looping again: "
                                << ::testing::PrintToString(spans);
    EXPECT_TRUE(SpanIsClip(heard, spans[0], clip, 0, true));
    EXPECT_TRUE(SpanIsClip(heard, spans[1], clip, spans[0].frames % clipFrames, true))
        << "resumed elsewhere";
    EXPECT_GE(spans[0].frames + spans[1].frames, static_cast<std::size_t>(c.rate * 5 / 2));
    EXPECT_TRUE(SpanIsClip(heard, spans[2], clip, 0, false));
    EXPECT_TRUE(SpanIsClip(heard, spans[3], clip, 0, true));
    EXPECT_GE(spans[3].frames, static_cast<std::size_t>(c.rate));
}

// Stereo clips of 0.06 s (under half the buffer) and 0.87 s (over half).
INSTANTIATE_TEST_SUITE_P(Player, HeardClip,
                         ::testing::Values(ClipCase{"Short44100Hz", 44100, 0.06},
                                           ClipCase{"OverHalf96000Hz", 96000, 0.87}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
