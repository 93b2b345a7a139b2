// The PipeWire output against a real daemon: a private session with a 48 kHz
// stereo null sink as its default (tests/server_test.sh starts it; on its
// own the cases that need it are skipped, tests/support/on_private_server.h). What
// every output promises (each frame once and in order across Pause, Start
// and Discard, the format, the queue, the close) is checked by the contract
// suite; here what is PipeWire's alone: the stream the daemon plays holds
// every channel, a ring that nobody refills loops on at the sink, and with
// no daemon the output says so at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "device/output.h"
#include "device/sound_buffer.h"
#include "pcm/channel_layout.h"
#include "tests/support/counting_source.h"
#include "tests/support/device_test_util.h"
#include "tests/support/environment.h"
#include "tests/support/eventually.h"
#include "tests/support/on_private_server.h"
#include "tests/support/pcm.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::CountingSource;
using test_support::Eventually;
using test_support::ScopedVariable;
using test_support::TempDir;

using audio::DeviceFormat;

class PipeWireOutputTest
    : public test_support::OnPrivateServer<test_support::ServerKind::PipeWire> {
protected:
    void SetUp() override {
        OnPrivateServer::SetUp();
        if (!Ready()) return;
        audio::OutputOpening opening = audio::OpenPipeWireOutput();
        output = opening.output;
        ASSERT_TRUE(output) << opening.reason;
        ASSERT_FALSE(dir.path.empty());
    }

    TempDir dir;
    CountingSource source;
    std::shared_ptr<audio::Output> output;
};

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
TEST_F(PipeWireOutputTest, DaemonPlaysEveryChannelAskedFor) {
    for (std::uint16_t channels : {1, 2, 3, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(channels);
        std::unique_ptr<audio::OutputStream> stream =
            output->OpenStream({44100, channels}, &source);
        ASSERT_TRUE(stream) << output->Refusal();
        const DeviceFormat format = stream->Format();
        EXPECT_EQ(format.channels, audio::LayoutsToTry(channels).front());
        stream->Start();
        const std::uint64_t before = source.Next();
        EXPECT_TRUE(
            Eventually([&] { return source.Next() > before + 4096; }, std::chrono::seconds(10)))
            << "the stream does not render";
        const std::string dump = dir.File("dump.json");
        ASSERT_EQ(std::system(("pw-dump > " + dump).c_str()), 0);
        EXPECT_EQ(ServerChannels(dump), format.channels);
        stream->Pause();
    }
}

// A looping buffer written once and never refilled: the stream renders only
// what a writer has filled once the buffer has one, so here, with none, it
// plays the ring as it stands. The sink's monitor hears the ring lap after
// lap, each frame in its turn and no gap between laps, until the Stop.
TEST_F(PipeWireOutputTest, RingNobodyRefillsLoopsOnAtTheSink) {
    using namespace win32;
    const std::string& sink = Server().sink;
    constexpr DWORD kRing = 4800;  // a tenth of a second: laps come quickly
    const std::vector<std::int16_t> ring = device_test::Pattern(kRing);
    const std::string capture = dir.File("heard.raw");
    {
        test_support::Recorder recorder(sink, capture, 48000, 2);
        ASSERT_TRUE(recorder.Started() && recorder.WaitForBytes(4800)) << "parec records nothing";
        WAVEFORMATEX format = device_test::Pcm(48000, 2);
        const DSBUFFERDESC desc = device_test::Desc(&format, kRing * 4);
        LPDIRECTSOUNDBUFFER raw = nullptr;
        ASSERT_EQ(audio::CreateSecondaryBuffer(output, &desc, &raw), DS_OK);
        device_test::BufferPtr buffer(raw);
        device_test::Fill(buffer.get(), ring);
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        ASSERT_EQ(buffer->Stop(), DS_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const test_support::StereoFrames heard = test_support::ReadStereoFrames(capture);
    std::size_t at = 0;
    while (at < heard.size() && heard[at].Silent()) ++at;
    ASSERT_LT(at, heard.size()) << "nothing was heard";
    // Pattern frame i is {2i + 1, 2i + 2}.
    ASSERT_EQ(heard[at].left % 2, 1) << test_support::Show(heard[at]);
    const std::size_t first = static_cast<std::size_t>(heard[at].left - 1) / 2;
    std::size_t n = 0;
    for (; at + n < heard.size(); ++n) {
        const std::size_t i = (first + n) % kRing;
        const test_support::StereoFrame expected{ring[2 * i], ring[2 * i + 1]};
        if (heard[at + n] != expected) break;
    }
    EXPECT_GE(n, 5u * kRing) << "the ring stopped after " << n << " frames, at "
                             << test_support::Show(heard[at + n]);
    for (std::size_t rest = at + n; rest < heard.size(); ++rest)
        ASSERT_TRUE(heard[rest].Silent()) << "after the Stop, frame " << rest - at - n << " is "
                                          << test_support::Show(heard[rest]);
}

// With no daemon to answer, the output is null at once, says where it
// looked, and nothing is started in its place.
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
    const audio::OutputOpening opening = audio::OpenPipeWireOutput();
    EXPECT_EQ(opening.output, nullptr);
    EXPECT_FALSE(opening.serverSilent);
    const std::string name = env.remote ? env.remote : "pipewire-0";
    EXPECT_EQ(opening.reason,
              "no PipeWire daemon at " + (runtimeDir.empty() ? name : runtimeDir + "/" + name));
    EXPECT_TRUE(std::filesystem::is_empty(empty.path)) << "something was started in its place";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDaemonTest,
                         ::testing::Values(Environment{"RemoteNowhere", "oggstream-no-such-daemon",
                                                       false},
                                           Environment{"EmptyRuntimeDir", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
