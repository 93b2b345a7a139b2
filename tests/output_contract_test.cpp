// The contract of every output in the outputs table, checked the same way
// on each: a counting source plays through a stream of the output, what was
// heard is recorded (a private server's sink monitor, or SDL's disk driver's
// file), and it must be the count, in order, with nothing lost or repeated,
// across Start, Pause and Discard. The stream's format, its queue and its
// close are checked against what output.h promises.
//
// Which outputs run depends on where the program runs: through
// tests/server_test.sh pulseaudio the pulse output, through server_test.sh
// pipewire the pipewire output and the pulse output (on pipewire-pulse), and
// on its own the sdl output on SDL's disk driver. The others are skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/outputs.h"
#include "pcm/channel_layout.h"
#include "tests/support/counting_source.h"
#include "tests/support/environment.h"
#include "tests/support/eventually.h"
#include "tests/support/pcm.h"
#include "tests/support/private_server.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

using audio::DeviceFormat;
using audio::OutputEntry;
using audio::OutputStream;
using test_support::CountingSource;
using test_support::HeardCount;
using test_support::TempDir;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = test_support::kPrivateSinkRate;

// The private server this program runs against, empty for none.
std::string TestServer() {
    const auto server = test_support::FindPrivateServer();
    return server ? server->kind : "";
}

bool UnderTest(const std::string& output) {
    const std::string server = TestServer();
    if (server.empty()) return output == "sdl";
    if (server == "pulseaudio") return output == "pulse";
    return server == "pipewire" && (output == "pipewire" || output == "pulse");
}

// As a buffer does: the source plays, then the stream starts; the stream
// pauses, then the source stops.
void Start(OutputStream& stream, CountingSource& source) {
    source.SetPlaying(true);
    stream.Start();
}
void Pause(OutputStream& stream, CountingSource& source) {
    stream.Pause();
    source.SetPlaying(false);
}

class OutputContract : public ::testing::TestWithParam<OutputEntry> {
protected:
    void SetUp() override {
        if (!UnderTest(GetParam().name)) {
            GTEST_SKIP() << GetParam().name << " is not tested here"
                         << (TestServer().empty() ? " (no private server)" : "");
        }
        ASSERT_FALSE(dir.path.empty());
        if (Disk()) {
            test_support::UseSdlDriver("disk");
            setenv("SDL_DISKAUDIOFILE", dir.File("heard.raw").c_str(), 1);
        }
        output = Open();
        ASSERT_TRUE(output);
    }

    bool Disk() const { return std::string(GetParam().name) == "sdl"; }

    std::shared_ptr<audio::Output> Open() {
        audio::OpenContext context;
        audio::OutputOpening opening = GetParam().open(context);
        EXPECT_TRUE(opening.output) << GetParam().name << ": " << opening.reason;
        return opening.output;
    }

    // Plays a fresh count through a stereo stream that `play` drives and
    // checks that what was heard is the count, in order, with nothing lost
    // or repeated. Two recorders take the sink's monitor at once: a
    // recorder the machine's load holds up loses a quantum that the sink
    // played, and the other's recording then holds it, so a whole recording
    // of the two shows the sink heard every frame; a loss both recordings
    // show is the sink's. On PipeWire's graph a run with an xrun (see
    // HearCounted), or whose recordings disagree, is played again, up to
    // three times in all.
    template <typename Play>
    void ExpectHeardExactly(Play play, std::uint64_t atLeast) {
        const auto whole = [](const HeardCount& h) { return h.breaks.empty() && h.xruns.empty(); };
        const auto brokenAt = [](const HeardCount& h) {
            std::vector<std::uint64_t> at;
            for (const std::size_t b : h.breaks) at.push_back(h.frames[b]);
            return at;
        };
        for (int attempt = 1;; ++attempt) {
            source = std::make_unique<CountingSource>();
            const Heard both = PlayAndHear(play);
            const HeardCount& heard =
                whole(both.second) && !whole(both.first) ? both.second : both.first;
            if (whole(heard) && !whole(both.first)) {
                std::printf("attempt %d: one recorder lost frames the other heard\n", attempt);
            }
            if (!whole(heard) && attempt < 3) {
                if (!heard.xruns.empty()) {
                    std::printf("attempt %d: an xrun at heard frame %zu; once more\n", attempt,
                                heard.xruns.front());
                    continue;
                }
                if (brokenAt(both.first) != brokenAt(both.second)) {
                    std::printf("attempt %d: the recordings break at different frames; once more\n",
                                attempt);
                    continue;
                }
            }
            EXPECT_EQ(heard.garbled, 0u) << "frames neither silence nor the count: not bit-exact";
            EXPECT_GE(heard.frames.size(), atLeast);
            if (!heard.breaks.empty()) {
                ADD_FAILURE() << "heard frame " << heard.breaks.front() << " is "
                              << heard.frames[heard.breaks.front()] << ": frames lost or repeated";
            }
            EXPECT_TRUE(heard.xruns.empty()) << "xruns in every attempt";
            EXPECT_LE(heard.frames.size(), source->Next()) << "heard more than was rendered";
            EXPECT_EQ(source->OverRequeues(), 0);
            return;
        }
    }

    // What each recorder heard; SDL's disk driver writes one file, heard
    // twice.
    using Heard = std::pair<HeardCount, HeardCount>;

    template <typename Play>
    Heard PlayAndHear(Play play) {
        const std::string capture = dir.File("heard-" + std::to_string(++runs));
        std::unique_ptr<test_support::Recorder> recorders[2];
        if (Disk()) {
            // A device of its own, writing a file of its own.
            output.reset();
            setenv("SDL_DISKAUDIOFILE", (capture + "a.raw").c_str(), 1);
            output = Open();
            if (!output) return {};
        } else {
            const auto server = test_support::FindPrivateServer();
            const std::string sink = server ? server->sink : "";
            for (const char which : {'a', 'b'}) {
                auto& recorder = recorders[which - 'a'];
                recorder = std::make_unique<test_support::Recorder>(sink, capture + which + ".raw",
                                                                    kRate, 2);
                EXPECT_TRUE(server && recorder->Started() && recorder->WaitForBytes(1))
                    << "parec delivered nothing (OGGSTREAM_TEST_SINK is the sink)";
            }
        }
        {
            std::unique_ptr<OutputStream> stream = output->OpenStream({kRate, 2}, source.get());
            EXPECT_TRUE(stream) << output->Refusal();
            if (!stream) return {};
            maxQueued = stream->MaxQueuedFrames();
            play(*stream, *source);
            Pause(*stream, *source);
            // What reached the sink has left the monitor by now.
            std::this_thread::sleep_for(300ms);
        }
        if (Disk()) output.reset();  // the file is complete once the device closes
        for (auto& recorder : recorders) {
            if (recorder) recorder->Stop();
        }
        // PipeWire's quantum in the test session, through either protocol.
        const std::uint64_t quantum = TestServer() == "pipewire" ? 1024 : 0;
        const auto hear = [&](char which) {
            return test_support::HearCounted(test_support::ReadSamples(capture + which + ".raw"),
                                             quantum);
        };
        const HeardCount first = hear('a');
        return {first, Disk() ? first : hear('b')};
    }

    TempDir dir;
    int runs = 0;
    std::size_t maxQueued = 0;  // what the last stream played said it may hold
    std::unique_ptr<CountingSource> source = std::make_unique<CountingSource>();
    std::shared_ptr<audio::Output> output;
};

TEST_P(OutputContract, EveryFramePlaysOnceInOrder) {
    ExpectHeardExactly(
        [](OutputStream& stream, CountingSource& source) {
            Start(stream, source);
            std::this_thread::sleep_for(1500ms);
        },
        kRate);
    EXPECT_EQ(source->Rewound(), 0u);
}

TEST_P(OutputContract, AfterPauseAndStartPlayGoesOnWithTheNextFrame) {
    ExpectHeardExactly(
        [](OutputStream& stream, CountingSource& source) {
            for (int round = 0; round < 3; ++round) {
                Start(stream, source);
                std::this_thread::sleep_for(400ms);
                Pause(stream, source);
                // The cycle or request under way may still render; none after it.
                std::this_thread::sleep_for(100ms);
                const std::uint64_t rendered = source.Next();
                std::this_thread::sleep_for(200ms);
                EXPECT_EQ(source.Next(), rendered) << "a paused stream went on rendering";
            }
        },
        kRate / 2);
}

// Discard gives back exactly what the stream held unheard, and the source
// renders it again: the recording neither skips nor repeats a frame,
// wherever the Discard falls (playing, paused, just started; steps of 7 ms
// land it at every point of a 21 ms cycle).
TEST_P(OutputContract, DiscardRequeuesExactlyWhatWasDropped) {
    enum class At { Playing, Paused, JustStarted };
    for (const At at : {At::Playing, At::Paused, At::JustStarted}) {
        SCOPED_TRACE(at == At::Playing ? "playing" : at == At::Paused ? "paused" : "just started");
        ExpectHeardExactly(
            [at](OutputStream& stream, CountingSource& source) {
                Start(stream, source);
                for (int round = 0; round < 8; ++round) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 7 * round));
                    if (at != At::Playing) Pause(stream, source);
                    if (at == At::Paused) std::this_thread::sleep_for(100ms);
                    if (at == At::JustStarted) Start(stream, source);
                    stream.Discard();
                    if (at == At::Paused) Start(stream, source);
                }
                std::this_thread::sleep_for(250ms);
            },
            kRate / 2);
        EXPECT_LE(source->LongestRequeue(), maxQueued)
            << "a Discard gave back more than the stream says it may hold";
    }
}

// Every speaker of the layout asked for has its channel in the stream's
// format (mono on the front pair), never fewer than two channels, at the
// rate asked for; and the stream plays.
TEST_P(OutputContract, FormatHoldsEveryChannelAskedForAndAtLeastTwo) {
    for (std::uint16_t channels = 1; channels <= audio::kMaxChannels; ++channels) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        std::unique_ptr<OutputStream> stream = output->OpenStream({44100, channels}, source.get());
        ASSERT_TRUE(stream) << output->Refusal();
        const DeviceFormat format = stream->Format();
        EXPECT_EQ(format.rate, 44100u);
        ASSERT_GE(format.channels, std::max<std::uint16_t>(2, channels));
        ASSERT_LE(format.channels, audio::kMaxChannels);
        const audio::Layout& asked = audio::LayoutOf(channels);
        const audio::Layout& got = audio::LayoutOf(format.channels);
        for (unsigned ch = 0; ch < channels; ++ch) {
            const audio::Speaker speaker = asked.speakers[ch];
            if (speaker == audio::Speaker::Mono) {
                EXPECT_TRUE(got.Has(audio::Speaker::FrontLeft) &&
                            got.Has(audio::Speaker::FrontRight));
            } else if (speaker != audio::Speaker::BackCentre) {  // held by the back pair
                EXPECT_TRUE(got.Has(speaker)) << "channel " << ch << " has no speaker";
            }
        }
        Start(*stream, *source);
        const std::uint64_t before = source->Next();
        EXPECT_TRUE(test_support::Eventually([&] { return source->Next() > before + 4096; },
                                             std::chrono::seconds(10)))
            << "the stream does not play";
        Pause(*stream, *source);
    }
}

// What the stream holds unheard never exceeds what it says it may hold,
// while it plays, after a Discard and after a Pause.
TEST_P(OutputContract, QueueNeverExceedsWhatTheOutputSaysItHolds) {
    std::unique_ptr<OutputStream> stream = output->OpenStream({kRate, 2}, source.get());
    ASSERT_TRUE(stream) << output->Refusal();
    const std::size_t most = stream->MaxQueuedFrames();
    std::size_t seen = 0;
    const auto watch = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            seen = std::max(seen, stream->QueuedFrames());
            std::this_thread::sleep_for(2ms);
        }
    };
    Start(*stream, *source);
    watch(800ms);
    stream->Discard();
    watch(400ms);
    Pause(*stream, *source);
    watch(200ms);
    EXPECT_LE(seen, most);
    EXPECT_LE(source->LongestRequeue(), most);
    EXPECT_GT(source->Next(), kRate / 2) << "the stream did not play";
}

// A source whose writer fills a one-second ring as the player's refill
// thread does (a half once the play position has left it, looked at every
// 100 ms) and tells the stream: every frame plays once, in order, none is
// rendered before it was filled, and the queue stays within what the output
// says it holds. An output that renders only filled frames (PulseAudio)
// keeps most of that queued: what it holds falls by a request between the
// server's requests, so its mean is looked at.
TEST_P(OutputContract, ARingFilledAsItPlaysIsHeardExactlyWithAFullQueue) {
    constexpr std::uint64_t kHalf = kRate / 2;
    std::size_t leastQueued = static_cast<std::size_t>(-1);
    std::uint64_t queuedSum = 0;
    int queuedSeen = 0;
    ExpectHeardExactly(
        [&](OutputStream& stream, CountingSource& source) {
            source.SetFilledEnd(2 * kHalf);
            Start(stream, source);
            for (int pass = 1; pass <= 30; ++pass) {
                std::this_thread::sleep_for(100ms);
                // What the server held while the writer slept.
                if (pass > 10) {
                    const std::size_t queued = stream.QueuedFrames();
                    leastQueued = std::min(leastQueued, queued);
                    queuedSum += queued;
                    ++queuedSeen;
                }
                EXPECT_LE(stream.QueuedFrames(), maxQueued);
                source.SetFilledEnd((source.Next() / kHalf + 2) * kHalf);
                stream.Filled();
            }
        },
        2 * kRate);
    EXPECT_EQ(source->PastFilled(), 0) << "rendered frames that were not filled yet";
    const std::uint64_t meanQueued = queuedSeen ? queuedSum / queuedSeen : 0;
    if (std::string(GetParam().name) == "pulse") {
        EXPECT_GE(meanQueued, maxQueued / 2) << "the queue held " << meanQueued << " on average";
    }
    std::printf("queued after the first second: %llu frames on average, %zu at least\n",
                static_cast<unsigned long long>(meanQueued), leastQueued);
}

// Once a stream is closed nothing calls its source, playing or paused when
// it closed.
TEST_P(OutputContract, NothingCallsTheSourceAfterTheStreamIsClosed) {
    for (const bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "closed while playing" : "closed while paused");
        source = std::make_unique<CountingSource>();
        std::unique_ptr<OutputStream> stream = output->OpenStream({kRate, 2}, source.get());
        ASSERT_TRUE(stream) << output->Refusal();
        Start(*stream, *source);
        std::this_thread::sleep_for(300ms);
        stream->Discard();
        if (!playing) stream->Pause();  // the source still plays, as a buffer may
        stream.reset();
        source->Close();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(source->CallsAfterClose(), 0);
        EXPECT_GT(source->Next(), 0u) << "the stream did not play";
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, OutputContract, ::testing::ValuesIn(audio::Outputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
