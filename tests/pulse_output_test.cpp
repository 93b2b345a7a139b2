// The PulseAudio output through a real server: a buffer of counted frames
// plays through the output into the private server's null sink while parec
// records the sink's monitor, and the recording must be the buffer's frames
// bit for bit across pause and resume, a restart from frame 0, and volume
// and pan changes, each heard from one frame on with exact gains.
//
// server_test.sh pulseaudio starts the server and runs this program in its
// session; on its own the test is skipped (tests/support/on_private_server.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "device/output.h"
#include "device/sound_buffer.h"
#include "tests/support/counting_source.h"
#include "tests/support/device_test_util.h"
#include "tests/support/on_private_server.h"
#include "tests/support/pcm.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::Recorder;
using test_support::TempDir;

using namespace win32;
using namespace audio;
using namespace device_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr DWORD kRate = test_support::kPrivateSinkRate;
constexpr std::size_t kFrames = kRate;  // a one-second ring, as the player's

struct Frame {
    std::int32_t left, right;
    bool operator==(const Frame& other) const { return left == other.left && right == other.right; }
    bool Silent() const { return left == 0 && right == 0; }
};

// Frame i of the buffer: the counted frame i.
Frame Numbered(std::size_t i) {
    return {test_support::CountedLeft(i), test_support::CountedRight(i)};
}

// x / 10 rounded half away from zero, in integers: -20 dB.
std::int32_t Tenth(std::int32_t x) { return x < 0 ? -((-x + 5) / 10) : (x + 5) / 10; }

// The controls the test makes, one after the other, and what the gain each
// leaves in force makes of a frame.
struct Gain {
    const char* name;
    bool pan;  // the control is SetPan, else SetVolume
    LONG value;
    Frame (*apply)(Frame);
};
const Gain kGains[] = {
    {"full", false, 0, [](Frame f) { return f; }},
    {"-20 dB", false, -2000,
     [](Frame f) {
         return Frame{Tenth(f.left), Tenth(f.right)};
     }},
    {"-20 dB, left only", true, -10000,
     [](Frame f) {
         return Frame{Tenth(f.left), 0};
     }},
    {"-20 dB, centre", true, 0,
     [](Frame f) {
         return Frame{Tenth(f.left), Tenth(f.right)};
     }},
    {"full again", false, 0, [](Frame f) { return f; }},
};
constexpr std::size_t kGainCount = sizeof kGains / sizeof kGains[0];

std::vector<Frame> ReadFrames(const std::string& path) {
    std::vector<Frame> frames;
    for (const test_support::StereoFrame& frame : test_support::ReadStereoFrames(path)) {
        frames.push_back({frame.left, frame.right});
    }
    return frames;
}

using PulseOutput = test_support::OnPrivateServer<test_support::ServerKind::PulseAudio>;

TEST_F(PulseOutput, HeardStreamIsTheBufferBitForBitAcrossEveryControl) {
    const std::string& sink = Server().sink;
    const TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    const std::string capture = (fs::path(temp.path) / "monitor.raw").string();

    const OutputOpening opening = OpenPulseOutput();
    std::shared_ptr<Output> output = opening.output;
    ASSERT_TRUE(output) << opening.reason;
    WAVEFORMATEX format = Pcm(kRate, 2);
    DSBUFFERDESC desc = Desc(&format, kFrames * 4);
    LPDIRECTSOUNDBUFFER raw = nullptr;
    ASSERT_EQ(CreateSecondaryBuffer(output, &desc, &raw), DS_OK);
    BufferPtr buffer(raw);
    Fill(buffer.get(), test_support::CountedSamples(kFrames));

    const auto wait = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    {
        Recorder recorder(sink, capture, kRate, 2);
        // The monitor's silence arrives first, so the recording runs before
        // anything plays.
        ASSERT_TRUE(recorder.Started() && recorder.WaitForBytes(kRate / 10 * 4))
            << "parec records nothing";
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        wait(700);
        ASSERT_EQ(buffer->Stop(), DS_OK);  // pause
        wait(300);
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);  // resume
        wait(500);
        ASSERT_EQ(buffer->Stop(), DS_OK);  // the player's Stop: halt and rewind
        ASSERT_EQ(buffer->SetCurrentPosition(0), DS_OK);
        wait(300);
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        for (std::size_t g = 1; g < kGainCount; ++g) {
            wait(400);
            const Gain& control = kGains[g];
            ASSERT_EQ(
                control.pan ? buffer->SetPan(control.value) : buffer->SetVolume(control.value),
                DS_OK);
        }
        wait(400);
        ASSERT_EQ(buffer->Stop(), DS_OK);
        wait(300);
        recorder.Stop();
    }

    // Walk the recording: every frame that is not silence must be the next
    // frame of the buffer at the gain in force, where the gain may move on to
    // the next one once (at a frame boundary) and, across the silence of the
    // second Stop, the buffer may start again from frame 0 once.
    const std::vector<Frame> heard = ReadFrames(capture);
    std::size_t next = 0, gain = 0, gaps = 0, played = 0;
    bool restarted = false, silentBefore = true, anySound = false;
    for (std::size_t at = 0; at < heard.size(); ++at) {
        const Frame frame = heard[at];
        if (frame.Silent()) {
            if (!silentBefore && anySound) {
                ++gaps;
                std::printf("silence after %zu frames heard, at buffer frame %zu, %s\n", played,
                            next, kGains[gain].name);
            }
            silentBefore = true;
            continue;
        }
        anySound = true;
        if (frame == kGains[gain].apply(Numbered(next))) {
        } else if (gain + 1 < kGainCount && frame == kGains[gain + 1].apply(Numbered(next))) {
            ++gain;
        } else if (!restarted && silentBefore && gaps == 2 &&
                   frame == kGains[gain].apply(Numbered(0))) {
            restarted = true;
            next = 0;
        } else {
            const Frame expected = kGains[gain].apply(Numbered(next));
            FAIL() << "recorded frame " << at << " (" << played << " heard) is " << frame.left
                   << "/" << frame.right << "; expected buffer frame " << next << " at "
                   << kGains[gain].name << ": " << expected.left << "/" << expected.right;
        }
        silentBefore = false;
        next = (next + 1) % kFrames;
        ++played;
    }
    EXPECT_TRUE(anySound) << "nothing was heard";
    EXPECT_EQ(gaps, 3u) << "silence after the pause, the stop and the last stop";
    EXPECT_TRUE(restarted) << "the play after Stop and SetCurrentPosition(0) began at frame 0";
    EXPECT_EQ(gain, kGainCount - 1) << "every gain was heard";
    // About 2.8 s of sound were played; an output that lost or kept frames
    // would have failed above.
    EXPECT_GT(played, static_cast<std::size_t>(kRate * 2));
}

// The server drops the stream, or the whole client: every control still
// answers (none hangs), the buffer reports its stream lost, and the buffer
// and the output are released cleanly.
TEST_F(PulseOutput, ControlsStillAnswerWhenTheServerDropsTheStreamOrTheClient) {
    // The server kills a stream whose sink goes and no other sink can take,
    // and drops every client when its protocol module goes; this runs last,
    // for nothing can connect after it.
    const struct {
        const char* what;
        const char* command;
    } cases[] = {
        {"stream",
         "pactl unload-module module-null-sink && "
         "pactl load-module module-null-sink sink_name=\"$OGGSTREAM_TEST_SINK\" >/dev/null"},
        {"client", "pactl unload-module module-native-protocol-unix"},
    };
    for (const auto& c : cases) {
        std::shared_ptr<Output> output = OpenPulseOutput().output;
        ASSERT_TRUE(output) << c.what;
        WAVEFORMATEX format = Pcm(kRate, 2);
        DSBUFFERDESC desc = Desc(&format, kFrames * 4);
        LPDIRECTSOUNDBUFFER raw = nullptr;
        ASSERT_EQ(CreateSecondaryBuffer(output, &desc, &raw), DS_OK) << c.what;
        BufferPtr buffer(raw);
        Fill(buffer.get(), std::vector<std::int16_t>(kFrames * 2, 1000));
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(std::system(c.command), 0) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        EXPECT_EQ(buffer->Stop(), DS_OK) << c.what;
        EXPECT_EQ(buffer->SetCurrentPosition(0), DS_OK) << c.what;
        EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK) << c.what;
        EXPECT_EQ(buffer->SetVolume(-2000), DS_OK) << c.what;
        EXPECT_EQ(buffer->SetPan(5000), DS_OK) << c.what;
        DWORD status = 0;
        EXPECT_EQ(buffer->GetStatus(&status), DS_OK) << c.what;
        // Still playing as far as the controls go, and its stream lost.
        EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING | DSBSTATUS_BUFFERLOST) << c.what;
        EXPECT_EQ(buffer->Stop(), DS_OK) << c.what;
        buffer.reset();
        output.reset();
    }
}

}  // namespace
