// The PipeWire output against a real daemon: a private session with a 48 kHz
// stereo null sink as its default (tests/server_test.sh starts it). A source
// renders a counter that names every frame; parec takes the sink's
// monitor, and the heard frames must be the counter in order, with nothing
// lost or repeated, across Pause, Start and Discard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/output.h"
#include "pcm/channel_layout.h"
#include "tests/support/environment.h"
#include "tests/support/eventually.h"
#include "tests/support/pcm.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::Eventually;
using test_support::ReadSamples;
using test_support::Recorder;
using test_support::ScopedVariable;
using test_support::TempDir;

using audio::DeviceFormat;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// Frame k is (k % kSpan + 1, k / kSpan + 1) on the front pair: never
// silence, and every frame of the first minutes is told apart.
constexpr std::int32_t kSpan = 30000;

// The graph's quantum in the test session.
constexpr std::uint64_t kQuantum = 1024;

class CounterSource final : public audio::MixSource {
public:
    std::size_t MixInto(std::int32_t* accumulator, std::size_t frames,
                        const DeviceFormat& format) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < frames; ++i, ++next) {
            accumulator[i * format.channels] += static_cast<std::int32_t>(next % kSpan) + 1;
            accumulator[i * format.channels + 1] += static_cast<std::int32_t>(next / kSpan) + 1;
        }
        return frames;
    }

    void Rewind(std::size_t frames) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (frames > next) ++overRewinds;
        next -= std::min<std::uint64_t>(frames, next);
        rewound += frames;
    }

    std::uint64_t Next() const {
        std::lock_guard<std::mutex> lock(mutex);
        return next;
    }
    std::uint64_t Rewound() const {
        std::lock_guard<std::mutex> lock(mutex);
        return rewound;
    }
    int OverRewinds() const {
        std::lock_guard<std::mutex> lock(mutex);
        return overRewinds;
    }

private:
    mutable std::mutex mutex;
    std::uint64_t next = 0;  // the frame the next render starts with
    std::uint64_t rewound = 0;
    int overRewinds = 0;  // a Rewind past frame 0: more than was ever rendered
};

// What a stereo recording says was heard: the counter value of every frame
// that is not silence, and how many frames were neither.
struct Heard {
    std::vector<std::uint64_t> frames;
    std::size_t garbled = 0;
    std::vector<std::size_t> breaks;  // where the run 0, 1, 2, ... breaks
    std::vector<std::size_t> xruns;   // where it skips for an xrun
};

Heard Decode(const std::vector<std::int16_t>& samples) {
    Heard heard;
    std::size_t silence = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const std::int32_t left = samples[i], right = samples[i + 1];
        if (left == 0 && right == 0) {
            ++silence;
            continue;
        }
        if (left < 1 || left > kSpan || right < 1) {
            ++heard.garbled;
            continue;
        }
        const std::uint64_t frame = std::uint64_t(right - 1) * kSpan + std::uint64_t(left - 1);
        const std::uint64_t expected = heard.frames.empty() ? 0 : heard.frames.back() + 1;
        if (frame != expected) {
            // An xrun: the graph ran a cycle without our late data thread,
            // so the sink played silence for it and the quantum rendered
            // late was lost. A fault of ours loses or repeats frames with
            // no such silence in their place.
            const bool xrun = frame > expected && (frame - expected) % kQuantum == 0 &&
                              silence >= kQuantum && silence % kQuantum == 0;
            (xrun ? heard.xruns : heard.breaks).push_back(heard.frames.size());
        }
        silence = 0;
        heard.frames.push_back(frame);
    }
    return heard;
}

class PipeWireOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        output = audio::OpenPipeWireOutput().output;
        ASSERT_TRUE(output) << "no PipeWire daemon answered; run this test through server_test.sh";
        ASSERT_FALSE(dir.path.empty());
    }

    // Plays a fresh counter through a stereo stream that `play` drives, with
    // the monitor recorded, and checks that what was heard is the counter,
    // bit for bit, in order, with nothing lost or repeated. A run with an
    // xrun (see Decode) is played again, up to three times in all.
    template <typename Play>
    void ExpectHeardExactly(Play play, std::uint64_t atLeast) {
        for (int attempt = 1;; ++attempt) {
            source = std::make_unique<CounterSource>();
            const Heard heard = PlayAndRecord(play);
            if (!heard.xruns.empty() && attempt < 3) {
                std::printf("attempt %d: an xrun at heard frame %zu; once more\n", attempt,
                            heard.xruns.front());
                continue;
            }
            EXPECT_EQ(heard.garbled, 0u) << "frames neither silence nor the counter: not bit-exact";
            EXPECT_GE(heard.frames.size(), atLeast);
            EXPECT_TRUE(heard.breaks.empty())
                << "heard frame " << heard.breaks.front() << " is "
                << heard.frames[heard.breaks.front()] << ": frames lost or repeated";
            EXPECT_TRUE(heard.xruns.empty()) << "xruns in every attempt";
            EXPECT_LE(heard.frames.size(), source->Next()) << "heard more than was rendered";
            EXPECT_EQ(source->OverRewinds(), 0);
            return;
        }
    }

    template <typename Play>
    Heard PlayAndRecord(Play play) {
        // parec, through the session's pipewire-pulse, which buffers the
        // capture on the server side: a recorder that the loaded machine
        // runs late loses nothing.
        const char* sink = getenv("OGGSTREAM_TEST_SINK");
        const std::string capture = dir.File("monitor.raw");
        Recorder recorder(sink ? sink : "", capture, kRate, 2);
        EXPECT_TRUE(sink && recorder.Started() && recorder.WaitForBytes(1))
            << "parec delivered nothing (OGGSTREAM_TEST_SINK is the sink)";
        {
            std::unique_ptr<audio::OutputStream> stream =
                output->OpenStream({kRate, 2}, source.get());
            EXPECT_TRUE(stream);
            if (!stream) return {};
            play(*stream, *source);
            stream->Pause();
            // What reached the sink has left the monitor by now.
            std::this_thread::sleep_for(300ms);
        }
        recorder.Stop();
        return Decode(ReadSamples(capture));
    }

    TempDir dir;
    std::unique_ptr<CounterSource> source = std::make_unique<CounterSource>();
    std::shared_ptr<audio::Output> output;
};

TEST_F(PipeWireOutputTest, PlaysEveryFrameInOrder) {
    ExpectHeardExactly(
        [](audio::OutputStream& stream, CounterSource&) {
            stream.Start();
            std::this_thread::sleep_for(1500ms);
        },
        kRate);
    EXPECT_EQ(source->Rewound(), 0u);
}

TEST_F(PipeWireOutputTest, PausedStreamGoesOnWithTheNextFrame) {
    ExpectHeardExactly(
        [](audio::OutputStream& stream, CounterSource& source) {
            for (int round = 0; round < 3; ++round) {
                stream.Start();
                std::this_thread::sleep_for(400ms);
                stream.Pause();
                // The cycle under way may still render; none after it.
                std::this_thread::sleep_for(100ms);
                const std::uint64_t rendered = source.Next();
                std::this_thread::sleep_for(200ms);
                EXPECT_EQ(source.Next(), rendered) << "a paused stream went on rendering";
            }
        },
        kRate / 2);
}

// Discard gives back what the stream held unheard, and the source renders it
// again: the recording neither skips nor repeats a frame, wherever the
// Discard falls in the stream's cycle.
enum class DiscardAt { Playing, Paused, JustStarted };

struct DiscardCase {
    const char* name;
    DiscardAt at;
};

class PipeWireDiscardTest : public PipeWireOutputTest,
                            public ::testing::WithParamInterface<DiscardCase> {};

TEST_P(PipeWireDiscardTest, DroppedFramesAreRenderedAgain) {
    const DiscardAt at = GetParam().at;
    ExpectHeardExactly(
        [at](audio::OutputStream& stream, CounterSource&) {
            stream.Start();
            for (int round = 0; round < 8; ++round) {
                // Steps of 7 ms land the Discard at every point of a 21 ms cycle.
                std::this_thread::sleep_for(std::chrono::milliseconds(150 + 7 * round));
                if (at != DiscardAt::Playing) stream.Pause();
                if (at == DiscardAt::Paused) std::this_thread::sleep_for(100ms);
                if (at == DiscardAt::JustStarted) stream.Start();
                stream.Discard();
                if (at == DiscardAt::Paused) stream.Start();
            }
            std::this_thread::sleep_for(250ms);
        },
        kRate / 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, PipeWireDiscardTest,
                         ::testing::Values(DiscardCase{"WhilePlaying", DiscardAt::Playing},
                                           DiscardCase{"WhilePaused", DiscardAt::Paused},
                                           DiscardCase{"JustAfterStart", DiscardAt::JustStarted}),
                         [](const auto& info) { return std::string(info.param.name); });

// The channel count of the node named "oggstream" in the daemon's Format
// param (pw-dump's JSON), or -1 when there is none.
int ServerChannels(const std::string& dumpPath) {
    std::ifstream in(dumpPath);
    const std::string dump((std::istreambuf_iterator<char>(in)), {});
    const std::size_t node = dump.find("\"node.name\": \"oggstream\"");
    if (node == std::string::npos) return -1;
    const std::size_t nextObject = dump.find("\n  {", node);
    const std::size_t format = dump.find("\"Format\": [", node);
    if (format == std::string::npos || format > nextObject) return -1;
    const std::string key = "\"channels\": ";
    const std::size_t channels = dump.find(key, format);
    if (channels == std::string::npos || channels > nextObject) return -1;
    if (dump.find("\"S16LE\"", format) > channels) return -1;
    return std::atoi(dump.c_str() + channels + key.size());
}

// A buffer's layout is never folded down: the stream the daemon plays holds
// every channel asked for, in the first layout that the channel table lists
// for it (a mono buffer on two, 3 to 5 channels inside 5.1, 6.1 inside 7.1),
// in the buffer's rate and signed 16-bit.
TEST_F(PipeWireOutputTest, StreamHoldsEveryChannelAskedFor) {
    for (std::uint16_t channels : {1, 2, 3, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(channels);
        std::unique_ptr<audio::OutputStream> stream =
            output->OpenStream({44100, channels}, source.get());
        ASSERT_TRUE(stream);
        const DeviceFormat format = stream->Format();
        EXPECT_EQ(format.rate, 44100u);
        EXPECT_EQ(format.channels, audio::LayoutsToTry(channels).front());
        stream->Start();
        const std::uint64_t before = source->Next();
        EXPECT_TRUE(
            Eventually([&] { return source->Next() > before + 4096; }, std::chrono::seconds(10)))
            << "the stream does not render";
        const std::string dump = dir.File("dump.json");
        ASSERT_EQ(std::system(("pw-dump > " + dump).c_str()), 0);
        EXPECT_EQ(ServerChannels(dump), format.channels);
        stream->Pause();
    }
}

// With no daemon to answer, the output is null at once, and nothing is
// started in its place.
struct Environment {
    const char* name;
    const char* remote;    // PIPEWIRE_REMOTE, or null for none
    bool emptyRuntimeDir;  // XDG_RUNTIME_DIR and PIPEWIRE_RUNTIME_DIR an empty directory
};

class NoDaemonTest : public ::testing::TestWithParam<Environment> {};

TEST_P(NoDaemonTest, OutputIsNull) {
    TempDir empty;
    ASSERT_FALSE(empty.path.empty());
    const Environment& env = GetParam();
    const char* runtime = env.emptyRuntimeDir ? empty.path.c_str() : getenv("XDG_RUNTIME_DIR");
    const std::string runtimeDir = runtime ? runtime : "";
    ScopedVariable remote("PIPEWIRE_REMOTE", env.remote);
    ScopedVariable xdg("XDG_RUNTIME_DIR", runtime ? runtimeDir.c_str() : nullptr);
    ScopedVariable pipewire("PIPEWIRE_RUNTIME_DIR", runtime ? runtimeDir.c_str() : nullptr);
    EXPECT_EQ(audio::OpenPipeWireOutput().output, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(empty.path)) << "something was started in its place";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDaemonTest,
                         ::testing::Values(Environment{"RemoteNowhere", "oggstream-no-such-daemon",
                                                       false},
                                           Environment{"EmptyRuntimeDir", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
