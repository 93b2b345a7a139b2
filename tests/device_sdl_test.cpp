// The device layer through SDL's own headless drivers: what the disk driver
// writes is what would have been heard. The SDL audio thread mixes while the
// test thread calls the buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/device_test_util.h"

namespace {

using namespace win32;
using namespace device_test;

DevicePtr CreateDevice(const char* driver) {
    setenv("SDL_AUDIODRIVER", driver, 1);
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

std::vector<std::int16_t> ReadSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

TEST(DeviceSdlTest, RingReachesTheDiskDriverUnchangedAndResumesWhereItHalted) {
    char path[] = "/tmp/device_sdl_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("SDL_DISKAUDIOFILE", path, 1);

    // 100 ms of stereo at 44.1 kHz (the device opens at 48 kHz and follows
    // the buffer); every frame is distinct and none is silent.
    constexpr std::size_t kFrames = 4410;
    std::vector<std::int16_t> pattern(kFrames * 2);
    for (std::size_t i = 0; i < kFrames; ++i) {
        pattern[2 * i] = static_cast<std::int16_t>(i + 1);
        pattern[2 * i + 1] = static_cast<std::int16_t>(-7 * static_cast<int>(i) - 1);
    }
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
    std::remove(path);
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

TEST(DeviceSdlTest, UnknownDriverFailsCleanly) {
    setenv("SDL_AUDIODRIVER", "nosuch", 1);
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
    setenv("SDL_AUDIODRIVER", "nosuch", 1);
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
