// The device layer's channel layouts through a real sound server: buffers of
// four, five and seven channels, a tone of its own on each channel, play into a
// 7.1 null sink of the private PulseAudio server, and parec records the
// sink's monitor. Every channel of the buffer must be heard on its speaker,
// whatever layout the output had to open for it.
//
// server_test.sh pulseaudio starts the server and runs this program in its
// session; on its own the test is skipped (tests/support/on_private_server.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/device_test_util.h"
#include "tests/support/on_private_server.h"
#include "tests/support/pcm.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using test_support::ReadSamples;
using test_support::Recorder;
using test_support::TempDir;

using namespace win32;
using namespace device_test;

constexpr long kRate = test_support::kPrivateSinkRate;
constexpr double kToneHz = 200.0;  // channel c carries (c + 1) * 200 Hz
constexpr double kToneAmplitude = 0.5;

// The 7.1 sink's channels, in the order parec records them.
enum SinkChannel { FL, FR, FC, LFE, RL, RR, SL, SR, kSinkChannels };
constexpr const char* kSinkMap =
    "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";

// Runs a command of the test server's and returns its standard output.
std::string Run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
        if (pclose(pipe) != 0) output.clear();
    }
    return output;
}

// A 7.1 null sink loaded into the server for the test's life. With one more
// channel than any layout the buffers open in, nothing has to be downmixed
// on the way, so each channel lands on a speaker of its own.
class SurroundSink {
public:
    static constexpr const char* kName = "surround";

    SurroundSink() {
        const std::string index =
            Run(std::string("pactl load-module module-null-sink sink_name=") + kName +
                " rate=48000 channels=8 format=s16le norewinds=1 channel_map=" + kSinkMap);
        if (!index.empty()) module = std::atoi(index.c_str());
    }
    ~SurroundSink() {
        if (module >= 0) Run("pactl unload-module " + std::to_string(module));
    }
    SurroundSink(const SurroundSink&) = delete;
    SurroundSink& operator=(const SurroundSink&) = delete;

    bool Loaded() const { return module >= 0; }

private:
    int module = -1;
};

// The amplitude of the `hz` component of one channel over `frames` frames of
// interleaved samples from `first`; the window holds whole cycles of every
// tone, so the other tones add nothing.
double Amplitude(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t frames,
                 int channel, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double x = samples[(first + i) * kSinkChannels + channel];
        const double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
        re += x * std::cos(phase);
        im += x * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(frames);
}

// The first frame of the recording that is not silent, or its frame count.
std::size_t FirstSound(const std::vector<std::int16_t>& samples) {
    std::size_t at = 0;
    while (at < samples.size() && samples[at] == 0) ++at;
    return at / kSinkChannels;
}

struct Case {
    WORD channels;
    // For each channel of the buffer, the sink channels it must be heard on.
    std::vector<std::vector<SinkChannel>> heardOn;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.channels << " channels"; }

using DevicePulseTest = test_support::OnPrivateServer<test_support::ServerKind::PulseAudio,
                                                      ::testing::TestWithParam<Case>>;

TEST_P(DevicePulseTest, EveryChannelIsHeardOnItsSpeaker) {
    const Case c = GetParam();
    const SurroundSink sink;
    ASSERT_TRUE(sink.Loaded()) << "the server refused a 7.1 null sink";
    setenv("PULSE_SINK", SurroundSink::kName, 1);  // the default sink of this process

    const TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    const std::string capturePath = temp.File("monitor.raw");
    constexpr std::size_t kFrameBytes = kSinkChannels * 2;
    constexpr std::size_t kSkip = kRate / 10;   // past the start of the sound
    constexpr std::size_t kWindow = kRate / 2;  // 100 cycles of the lowest tone
    std::vector<std::int16_t> heard;
    std::size_t first = 0;
    {
        Recorder recorder(SurroundSink::kName, capturePath, kRate, kSinkChannels, kSinkMap);
        ASSERT_TRUE(recorder.Started()) << "parec could not be started";
        ASSERT_TRUE(recorder.WaitForBytes(kRate * kFrameBytes / 10)) << "parec records nothing";

        LPDIRECTSOUND8 rawDevice = nullptr;
        ASSERT_EQ(DirectSoundCreate8(nullptr, &rawDevice, nullptr), DS_OK);
        DevicePtr device(rawDevice);
        // One second of the tones, which loops seamlessly: every tone makes
        // whole cycles in it.
        const oggwriter::Pcm tones =
            oggwriter::Tone(c.channels, kRate, kRate, kToneHz, kToneAmplitude);
        WAVEFORMATEX format = Pcm(kRate, c.channels);
        DSBUFFERDESC desc = Desc(&format, static_cast<DWORD>(tones.samples.size() * 2));
        LPDIRECTSOUNDBUFFER rawBuffer = nullptr;
        ASSERT_EQ(device->CreateSoundBuffer(&desc, &rawBuffer, nullptr), DS_OK);
        BufferPtr buffer(rawBuffer);
        Fill(buffer.get(), tones.samples);
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

        // Record until the window lies inside the sound; the deadline only
        // bounds a server that plays nothing.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            heard = ReadSamples(capturePath);
            first = FirstSound(heard);
        } while (heard.size() / kSinkChannels < first + kSkip + kWindow &&
                 std::chrono::steady_clock::now() < deadline);
        ASSERT_EQ(buffer->Stop(), DS_OK);
    }
    ASSERT_GE(heard.size() / kSinkChannels, first + kSkip + kWindow)
        << "the sink heard too little of the buffer: " << heard.size() / kSinkChannels
        << " frames from the first sound at " << first;

    const double full = kToneAmplitude * 32767;
    for (unsigned channel = 0; channel < c.channels; ++channel) {
        const double hz = kToneHz * (channel + 1);
        for (SinkChannel speaker : c.heardOn[channel]) {
            const double level = Amplitude(heard, first + kSkip, kWindow, speaker, hz);
            std::printf("buffer channel %u (%.0f Hz) on sink channel %d: %.0f\n", channel, hz,
                        speaker, level);
            // At least -6 dB of the tone: a -3 dB split of the back centre
            // passes, a channel that is missing or on the wrong speaker does
            // not.
            EXPECT_GT(level, full / 2) << "buffer channel " << channel << " of " << c.channels
                                       << " on sink channel " << speaker;
        }
    }
}

const Case kCases[] = {
    // FL FR BL BR, which SDL's client would send as FL FR FC LFE: 5.1.
    {4, {{FL}, {FR}, {RL}, {RR}}},
    // FL FR FC BL BR, which SDL's client refuses: 5.1.
    {5, {{FL}, {FR}, {FC}, {RL}, {RR}}},
    // FL FR FC LFE BC SL SR, which SDL's client refuses: 7.1 with the back
    // centre on both back speakers.
    {7, {{FL}, {FR}, {FC}, {LFE}, {RL, RR}, {SL}, {SR}}},
};

INSTANTIATE_TEST_SUITE_P(Layouts, DevicePulseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.channels) + "Channels";
                         });

}  // namespace
