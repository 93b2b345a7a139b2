// The PipeWire output against a real daemon: a private session with a 48 kHz
// stereo null sink as its default (tests/server_test.sh starts it). What
// every output promises (each frame once and in order across Pause, Start
// and Discard, the format, the queue, the close) is checked by the contract
// suite; here what is PipeWire's alone: the stream the daemon plays holds
// every channel, and with no daemon the output says so at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "device/output.h"
#include "pcm/channel_layout.h"
#include "tests/support/counting_source.h"
#include "tests/support/environment.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::CountingSource;
using test_support::Eventually;
using test_support::ScopedVariable;
using test_support::TempDir;

using audio::DeviceFormat;

class PipeWireOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        audio::OutputOpening opening = audio::OpenPipeWireOutput();
        output = opening.output;
        ASSERT_TRUE(output) << opening.reason << "; run this test through server_test.sh";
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
