// The device layer through SDL's own headless drivers: what the disk driver
// writes is what would have been heard. The SDL audio thread mixes while the
// test thread calls the buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/counting_source.h"
#include "tests/support/device_test_util.h"
#include "tests/support/environment.h"
#include "tests/support/pcm.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::ReadSamples;
using test_support::TempDir;

using namespace win32;
using namespace device_test;

DevicePtr CreateDevice(const char* driver) {
    test_support::UseSdlDriver(driver);
    LPDIRECTSOUND8 device = nullptr;
    EXPECT_EQ(DirectSoundCreate8(nullptr, &device, nullptr), DS_OK) << driver;
    return DevicePtr(device);
}

BufferPtr CreateBuffer(IDirectSound8* device, WAVEFORMATEX* format, DWORD bytes) {
    DSBUFFERDESC desc = Desc(format, bytes);
    LPDIRECTSOUNDBUFFER first = nullptr;
    EXPECT_EQ(device->CreateSoundBuffer(&desc, &first, nullptr), DS_OK);
    if (!first) return nullptr;
    LPDIRECTSOUNDBUFFER8 buffer = nullptr;
    EXPECT_EQ(first->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<LPVOID*>(&buffer)),
              S_OK);
    first->Release();
    return BufferPtr(buffer);
}

// Waits while the buffer plays until its play cursor has gone back to the
// start `turns` times. Gives up after a long while, so a dead output fails
// the test instead of hanging it.
void WaitForTurns(IDirectSoundBuffer* buffer, int turns) {
    DWORD last = PlayCursor(buffer);
    for (int polls = 0; turns > 0; ++polls) {
        ASSERT_LT(polls, 2000) << "the output stopped consuming";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        DWORD now = PlayCursor(buffer);
        if (now < last) --turns;
        last = now;
    }
}

TEST(DeviceSdlTest, RingReachesTheDiskDriverUnchangedAndResumesWhereItHalted) {
    const TempDir directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string path = directory.File("heard.raw");
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);

    // 100 ms of stereo at 44.1 kHz (the device opens at 48 kHz and follows
    // the buffer), counted frames: every one distinct and none silent.
    constexpr std::size_t kFrames = 4410;
    const std::vector<std::int16_t> pattern = test_support::CountedSamples(kFrames);
    DWORD haltedAt = 0;
    {
        DevicePtr device = CreateDevice("disk");
        ASSERT_TRUE(device);
        EXPECT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), DS_OK);
        WAVEFORMATEX format = Pcm(44100, 2);
        BufferPtr buffer = CreateBuffer(device.get(), &format, kFrames * 4);
        ASSERT_TRUE(buffer);
        Fill(buffer.get(), pattern);
        ASSERT_EQ(buffer->SetCurrentPosition(0), DS_OK);

        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        WaitForTurns(buffer.get(), 2);
        ASSERT_EQ(buffer->Stop(), DS_OK);
        haltedAt = PlayCursor(buffer.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a stretch of silence
        EXPECT_EQ(PlayCursor(buffer.get()), haltedAt);

        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        WaitForTurns(buffer.get(), 1);
        ASSERT_EQ(buffer->Stop(), DS_OK);
    }  // the device closes and the file is complete

    const auto samples = ReadSamples(path);
    // Take the frames that are not silent; note where the first silence after
    // sound begins.
    std::vector<std::int16_t> heard;
    std::size_t firstRun = 0;
    bool gapAfterSound = false, soundAfterGap = false;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const bool silent = samples[i] == 0 && samples[i + 1] == 0;
        if (silent) {
            if (!heard.empty() && !gapAfterSound) {
                gapAfterSound = true;
                firstRun = heard.size() / 2;
            }
            continue;
        }
        if (gapAfterSound) soundAfterGap = true;
        heard.push_back(samples[i]);
        heard.push_back(samples[i + 1]);
    }
    ASSERT_TRUE(gapAfterSound && soundAfterGap) << "expected sound, silence, sound";
    ASSERT_GE(heard.size() / 2, 3 * kFrames);
    EXPECT_EQ(firstRun % kFrames, haltedAt / 4) << "the first run ends where the cursor halted";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) wrong += heard[i] != pattern[i % pattern.size()];
    EXPECT_EQ(wrong, 0u) << "of " << heard.size() << " samples heard";
}

// Plays `samples` (interleaved, in `format`) as a looping buffer at `pan` on
// the disk driver for two turns, and returns the device stream's frames of
// `deviceChannels` samples that are not silent.
std::vector<std::vector<std::int16_t>> HeardOnDisk(WAVEFORMATEX format,
                                                   const std::vector<std::int16_t>& samples,
                                                   unsigned deviceChannels, LONG pan = 0) {
    const TempDir temp;
    EXPECT_FALSE(temp.path.empty());
    const std::string path = temp.File("heard.raw");
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    {
        DevicePtr device = CreateDevice("disk");
        if (!device) return {};
        BufferPtr buffer =
            CreateBuffer(device.get(), &format, static_cast<DWORD>(samples.size() * 2));
        if (!buffer) return {};
        Fill(buffer.get(), samples);
        EXPECT_EQ(buffer->SetPan(pan), DS_OK);
        EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        WaitForTurns(buffer.get(), 2);
        EXPECT_EQ(buffer->Stop(), DS_OK);
    }  // the device closes and the file is complete
    const std::vector<std::int16_t> stream = ReadSamples(path);
    std::vector<std::vector<std::int16_t>> frames;
    for (std::size_t at = 0; at + deviceChannels <= stream.size(); at += deviceChannels) {
        std::vector<std::int16_t> frame(stream.begin() + at, stream.begin() + at + deviceChannels);
        if (std::any_of(frame.begin(), frame.end(), [](std::int16_t s) { return s != 0; })) {
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

// How many of `heard` differ from `expected(k)` for the k-th buffer frame,
// going round the buffer of `bufferFrames` frames from its start.
template <class Expected>
std::size_t Mismatches(const std::vector<std::vector<std::int16_t>>& heard,
                       std::size_t bufferFrames, Expected expected) {
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) wrong += heard[i] != expected(i % bufferFrames);
    return wrong;
}

TEST(DeviceSdlTest, MonoPlaysOnBothSidesAndPanSilencesTheFarSideExactly) {
    constexpr std::size_t kFrames = 2205;  // 50 ms at 44.1 kHz; no sample is 0
    std::vector<std::int16_t> mono(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) {
        mono[i] = static_cast<std::int16_t>(i % 2 ? -13 * static_cast<int>(i) - 1 : 11 * i + 1);
    }
    const struct {
        LONG pan;
        bool left, right;  // the side is heard
    } cases[] = {{0, true, true}, {DSBPAN_LEFT, true, false}, {DSBPAN_RIGHT, false, true}};
    for (const auto& c : cases) {
        const auto heard = HeardOnDisk(Pcm(44100, 1), mono, 2, c.pan);
        ASSERT_GE(heard.size(), 2 * kFrames) << "pan " << c.pan;
        EXPECT_EQ(Mismatches(heard, kFrames,
                             [&](std::size_t k) {
                                 return std::vector<std::int16_t>{
                                     static_cast<std::int16_t>(c.left ? mono[k] : 0),
                                     static_cast<std::int16_t>(c.right ? mono[k] : 0)};
                             }),
                  0u)
            << "pan " << c.pan << ", of " << heard.size() << " frames";
    }
}

TEST(DeviceSdlTest, LayoutsOpenWhereEveryChannelKeepsItsSpeaker) {
    // SDL reads 3 and 5 channels as FL FR LFE and FL FR LFE BL BR, and its
    // PulseAudio client 4 as FL FR FC LFE, so a buffer of FL FR FC, FL FR BL
    // BR or FL FR FC BL BR opens as 5.1, copied exactly into its places; 6.1
    // opens as 7.1, its back centre at -3 dB on both back speakers. -1 is a
    // silent channel; a device channel fed by a source channel at a gain
    // other than 1 is that sample scaled, rounded half away from zero.
    const double kMinus3dB = std::sqrt(0.5);
    const struct {
        WORD channels;
        std::vector<int> deviceChannelFrom;
        std::vector<double> gain;  // per device channel; empty: all 1
    } cases[] = {
        {3, {0, 1, 2, -1, -1, -1}, {}},
        {4, {0, 1, -1, -1, 2, 3}, {}},
        {5, {0, 1, 2, -1, 3, 4}, {}},
        {7, {0, 1, 2, 3, 4, 4, 5, 6}, {1, 1, 1, 1, kMinus3dB, kMinus3dB, 1, 1}},
    };
    constexpr std::size_t kFrames = 2400;  // 50 ms at 48 kHz
    for (const auto& c : cases) {
        // Sample c of frame i is i * 8 + c + 1: distinct and never 0.
        std::vector<std::int16_t> samples(kFrames * c.channels);
        for (std::size_t i = 0; i < kFrames; ++i) {
            for (unsigned ch = 0; ch < c.channels; ++ch) {
                samples[i * c.channels + ch] = static_cast<std::int16_t>(i * 8 + ch + 1);
            }
        }
        const auto heard = HeardOnDisk(Pcm(48000, c.channels), samples,
                                       static_cast<unsigned>(c.deviceChannelFrom.size()));
        ASSERT_GE(heard.size(), 2 * kFrames) << c.channels << " channels";
        EXPECT_EQ(Mismatches(heard, kFrames,
                             [&](std::size_t k) {
                                 std::vector<std::int16_t> frame;
                                 for (std::size_t d = 0; d < c.deviceChannelFrom.size(); ++d) {
                                     const int from = c.deviceChannelFrom[d];
                                     const double gain = c.gain.empty() ? 1.0 : c.gain[d];
                                     frame.push_back(
                                         from < 0 ? 0
                                                  : static_cast<std::int16_t>(std::lround(
                                                        samples[k * c.channels + from] * gain)));
                                 }
                                 return frame;
                             }),
                  0u)
            << c.channels << " channels, of " << heard.size() << " frames";
    }
}

TEST(DeviceSdlTest, UnknownDriverFailsCleanly) {
    test_support::UseSdlDriver("nosuch");
    LPDIRECTSOUND8 device = reinterpret_cast<LPDIRECTSOUND8>(&device);
    EXPECT_LT(DirectSoundCreate8(nullptr, &device, nullptr), 0);
    EXPECT_EQ(device, nullptr);
    // Nothing is left half started: a usable driver works afterwards.
    DevicePtr working = CreateDevice("dummy");
    EXPECT_TRUE(working);
}

TEST(DeviceSdlTest, BuffersOutliveTheirDeviceAndTheLastOneStopsSdlAudio) {
    {
        DevicePtr device = CreateDevice("dummy");
        ASSERT_TRUE(device);
        WAVEFORMATEX mono = Pcm(22050, 1);
        BufferPtr buffer = CreateBuffer(device.get(), &mono, 2205 * 2);
        ASSERT_TRUE(buffer);
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        // The device is released first; its buffer keeps the output playing.
        EXPECT_EQ(device.release()->Release(), 0u);
        WaitForTurns(buffer.get(), 1);
    }
    // With the last buffer gone SDL audio has stopped, so the next device
    // starts it afresh and meets the driver named now.
    test_support::UseSdlDriver("nosuch");
    LPDIRECTSOUND8 device = nullptr;
    EXPECT_LT(DirectSoundCreate8(nullptr, &device, nullptr), 0);
    EXPECT_EQ(device, nullptr);
}

TEST(DeviceSdlTest, DeviceChecksItsArguments) {
    EXPECT_LT(DirectSoundCreate8(nullptr, nullptr, nullptr), 0);
    DevicePtr device = CreateDevice("dummy");
    ASSERT_TRUE(device);
    LPVOID same = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_IDirectSound8, &same), S_OK);
    EXPECT_EQ(static_cast<IDirectSound8*>(same), device.get());
    EXPECT_EQ(device->Release(), 1u);
    EXPECT_EQ(device->QueryInterface(IID_IDirectSoundBuffer, &same), E_NOINTERFACE);

    WAVEFORMATEX format = Pcm(48000, 2);
    DSBUFFERDESC desc = Desc(&format, 4800);
    LPDIRECTSOUNDBUFFER buffer = reinterpret_cast<LPDIRECTSOUNDBUFFER>(&format);
    EXPECT_EQ(device->CreateSoundBuffer(&desc, &buffer, device.get()), DSERR_NOAGGREGATION);
    EXPECT_EQ(buffer, nullptr);
    desc.dwBufferBytes = 2;
    EXPECT_LT(device->CreateSoundBuffer(&desc, &buffer, nullptr), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_LT(device->CreateSoundBuffer(nullptr, &buffer, nullptr), 0);
    EXPECT_LT(device->CreateSoundBuffer(&desc, nullptr, nullptr), 0);
}

}  // namespace
