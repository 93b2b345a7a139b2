// The buffer and the mixer, rendered directly with no audio output: cursors,
// lock regions, play modes, volume and pan, mixing and conversion, the
// checks on descriptions and arguments, and what a buffer asks of a stream
// that holds what it rendered (a fake one, rendered by the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "device/mixer.h"
#include "device/mixer_output.h"
#include "device/sdl_output.h"
#include "device/sound_buffer.h"
#include "tests/support/device_test_util.h"

namespace {

using namespace win32;
using namespace audio;
using namespace device_test;

class MixerTest : public ::testing::Test {
protected:
    void UseDevice(DWORD rate, WORD channels) {
        mixer = std::make_shared<MixerOutput>(DeviceFormat{rate, channels});
    }

    BufferPtr Make(WAVEFORMATEX format, DWORD bytes, DWORD flags = kAllControls) {
        formats.push_back(std::make_unique<WAVEFORMATEX>(format));
        DSBUFFERDESC desc = Desc(formats.back().get(), bytes, flags);
        LPDIRECTSOUNDBUFFER raw = nullptr;
        EXPECT_EQ(CreateSecondaryBuffer(mixer, &desc, &raw), DS_OK);
        return BufferPtr(raw);
    }

    std::vector<std::int16_t> Render(std::size_t frames) {
        std::vector<std::int16_t> out(frames * mixer->Format().channels, 12345);
        mixer->Render(out.data(), frames);
        return out;
    }

    std::shared_ptr<MixerOutput> mixer = std::make_shared<MixerOutput>(DeviceFormat{48000, 2});
    std::vector<std::unique_ptr<WAVEFORMATEX>> formats;
};

TEST_F(MixerTest, LoopingBufferPlaysAsARingBitExactAndCursorCountsFrames) {
    const auto pattern = Pattern(100);
    BufferPtr buffer = Make(Pcm(48000, 2), 400);
    Fill(buffer.get(), pattern);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

    auto out = Render(250);
    for (std::size_t frame = 0; frame < 250; ++frame) {
        ASSERT_EQ(out[frame * 2], pattern[frame % 100 * 2]) << frame;
        ASSERT_EQ(out[frame * 2 + 1], pattern[frame % 100 * 2 + 1]) << frame;
    }
    mixer->SetPeriodFrames(32);
    DWORD play = 0, write = 0;
    ASSERT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(play, 50u * 4);
    EXPECT_EQ(write, 82u * 4);  // what the next render of 32 frames reads lies behind it

    DWORD status = 0;
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);

    // A write cursor past the end wraps to the start.
    ASSERT_EQ(buffer->SetCurrentPosition(80 * 4), DS_OK);
    ASSERT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(write, 12u * 4);
}

TEST_F(MixerTest, OneShotPlayStopsAtTheEndAndStandsAtTheStart) {
    const auto pattern = Pattern(100);
    BufferPtr buffer = Make(Pcm(48000, 2), 400);
    Fill(buffer.get(), pattern);
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);

    auto out = Render(150);
    EXPECT_EQ(Frames(out, 0, 100), pattern);
    EXPECT_EQ(Frames(out, 100, 50), std::vector<std::int16_t>(100, 0));
    DWORD status = 1;
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(PlayCursor(buffer.get()), 0u);

    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    EXPECT_EQ(Frames(Render(10), 0, 10), Frames(pattern, 0, 10));
}

TEST_F(MixerTest, StopKeepsThePositionAndPlayGoesOnFromIt) {
    const auto pattern = Pattern(100);
    BufferPtr buffer = Make(Pcm(48000, 2), 400);
    Fill(buffer.get(), pattern);
    EXPECT_EQ(Render(10), std::vector<std::int16_t>(20, 0)) << "silence before Play";

    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    Render(30);
    ASSERT_EQ(buffer->Stop(), DS_OK);
    EXPECT_EQ(Render(20), std::vector<std::int16_t>(40, 0));
    EXPECT_EQ(PlayCursor(buffer.get()), 30u * 4);
    DWORD play = 0, write = 0;
    ASSERT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
    EXPECT_EQ(write, play) << "a halted buffer reads nothing ahead";

    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(Render(10), Frames(pattern, 30, 10));
}

TEST_F(MixerTest, SetCurrentPositionMovesToTheFrameHoldingTheByte) {
    const auto pattern = Pattern(100);
    BufferPtr buffer = Make(Pcm(48000, 2), 400);
    Fill(buffer.get(), pattern);
    ASSERT_EQ(buffer->SetCurrentPosition(4 * 70 + 3), DS_OK);
    EXPECT_EQ(PlayCursor(buffer.get()), 4u * 70);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(Render(5), Frames(pattern, 70, 5));

    EXPECT_LT(buffer->SetCurrentPosition(400), 0);
    EXPECT_EQ(PlayCursor(buffer.get()), 4u * 75) << "a refused move leaves the cursor";
}

// A mono buffer holding every 16-bit value, rendered at each volume.
TEST_F(MixerTest, VolumeScalesEverySampleExactlyRounded) {
    UseDevice(48000, 1);
    std::vector<std::int16_t> all(65536);
    std::iota(all.begin(), all.end(), static_cast<std::int16_t>(-32768));
    BufferPtr buffer = Make(Pcm(48000, 1), 65536 * 2);
    Fill(buffer.get(), all);

    struct Case {
        LONG volume;
        std::int32_t (*expected)(std::int32_t);
    };
    const Case cases[] = {
        {0, [](std::int32_t x) { return x; }},
        // x / 10, rounded half away from zero, in integers.
        {-2000, [](std::int32_t x) { return x < 0 ? -((-x + 5) / 10) : (x + 5) / 10; }},
        {-10000, [](std::int32_t) { return 0; }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(buffer->SetVolume(c.volume), DS_OK);
        LONG read = 1;
        ASSERT_EQ(buffer->GetVolume(&read), DS_OK);
        EXPECT_EQ(read, c.volume);
        ASSERT_EQ(buffer->SetCurrentPosition(0), DS_OK);
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        auto out = Render(65536);
        int wrong = 0;
        for (std::size_t i = 0; i < all.size(); ++i) wrong += out[i] != c.expected(all[i]);
        EXPECT_EQ(wrong, 0) << "volume " << c.volume;
    }
}

TEST_F(MixerTest, PanAttenuatesOnlyTheFarSide) {
    BufferPtr buffer = Make(Pcm(48000, 2), 4);
    Fill(buffer.get(), {10000, -20000});
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

    struct Case {
        LONG volume, pan;
        std::int16_t left, right;
    };
    const Case cases[] = {
        {0, 0, 10000, -20000},
        {0, -10000, 10000, 0},
        {0, 10000, 0, -20000},
        {0, -2000, 10000, -2000},
        {0, 2000, 1000, -20000},
        {-2000, 2000, 100, -2000},  // volume and pan attenuations add: -40 dB on the left
        {-4000, 6000, 0, -200},     // -100 dB or less is silence
    };
    for (const Case& c : cases) {
        ASSERT_EQ(buffer->SetVolume(c.volume), DS_OK);
        ASSERT_EQ(buffer->SetPan(c.pan), DS_OK);
        auto out = Render(1);
        EXPECT_EQ(out[0], c.left) << c.volume << " " << c.pan;
        EXPECT_EQ(out[1], c.right) << c.volume << " " << c.pan;
    }
    LONG pan = 0;
    ASSERT_EQ(buffer->GetPan(&pan), DS_OK);
    EXPECT_EQ(pan, 6000);
}

TEST_F(MixerTest, BuffersAreSummedAndClipped) {
    BufferPtr a = Make(Pcm(48000, 2), 12);
    BufferPtr b = Make(Pcm(48000, 2), 12);
    BufferPtr idle = Make(Pcm(48000, 2), 12);
    Fill(a.get(), {30000, -30000, 100, -100, 32767, 1});
    Fill(b.get(), {30000, -30000, 23, 7, -32767, -1});
    Fill(idle.get(), {1, 1, 1, 1, 1, 1});
    ASSERT_EQ(a->Play(0, 0, 0), DS_OK);
    ASSERT_EQ(b->Play(0, 0, 0), DS_OK);
    EXPECT_EQ(Render(3), (std::vector<std::int16_t>{32767, -32768, 123, -93, 0, 0}));
}

TEST_F(MixerTest, EightBitAndOtherChannelCountsAreConverted) {
    {
        // Unsigned 8-bit mono on a stereo device: scaled to 16 bits, both sides.
        BufferPtr buffer = Make(Pcm(48000, 1, 8), 4);
        const std::uint8_t bytes[] = {0, 128, 255, 129};
        FillBytes(buffer.get(), bytes, sizeof bytes);
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        EXPECT_EQ(Render(4),
                  (std::vector<std::int16_t>{-32768, -32768, 0, 0, 32512, 32512, 256, 256}));
    }
    {
        // Stereo on a mono device: the mean, rounded half away from zero.
        UseDevice(48000, 1);
        BufferPtr buffer = Make(Pcm(48000, 2), 12);
        Fill(buffer.get(), {3, 4, -3, -4, 32767, 32767});
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        EXPECT_EQ(Render(3), (std::vector<std::int16_t>{4, -4, 32767}));
    }
    {
        // 5.1 on a stereo device: every channel but the LFE is heard, the
        // centre and the back pair at -3 dB (FL + 0.7071 FC + 0.7071 BL).
        UseDevice(48000, 2);
        BufferPtr buffer = Make(Pcm(48000, 6), 12);
        Fill(buffer.get(), {1000, 2000, 3000, 4000, 5000, 6000});
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        EXPECT_EQ(Render(1), (std::vector<std::int16_t>{6657, 8364}));
    }
}

// A sine of `hz` at `rate`, mono, of `frames` frames.
std::vector<std::int16_t> Sine(double hz, DWORD rate, std::size_t frames, double amplitude) {
    std::vector<std::int16_t> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / rate)));
    }
    return samples;
}

TEST_F(MixerTest, OtherRatesAreResampledToTheDeviceRate) {
    UseDevice(48000, 1);
    // 100 ms of a 1 kHz tone at 24 kHz, looped: at 48 kHz every 48th sample
    // repeats and the level stays the same.
    BufferPtr buffer = Make(Pcm(24000, 1), 2400 * 2);
    Fill(buffer.get(), Sine(1000, 24000, 2400, 16000));
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    auto out = Render(9600);
    // Past the converter's start-up, compare with the ideal tone at 48 kHz,
    // allowing for the converter's delay by finding the best-fitting phase.
    const auto ideal = Sine(1000, 48000, 48, 16000);
    double bestError = 1e9;
    for (std::size_t shift = 0; shift < 48; ++shift) {
        double worst = 0;
        for (std::size_t i = 4800; i < 9600; ++i) {
            worst = std::max(worst, std::fabs(double(out[i]) - ideal[(i + shift) % 48]));
        }
        bestError = std::min(bestError, worst);
    }
    EXPECT_LT(bestError, 4.0);
    // The cursor counts the frames the converter took: half of the 9600 made
    // (two whole turns of the ring) plus what it reads ahead, under a chunk.
    DWORD ahead = PlayCursor(buffer.get()) / 2;
    EXPECT_LT(ahead, Mixer::kChunkFrames);
}

TEST_F(MixerTest, ResampledOneShotEndsWithItsLastSampleAndGoesSilent) {
    UseDevice(48000, 1);
    BufferPtr buffer = Make(Pcm(44100, 1), 441 * 2);
    Fill(buffer.get(), std::vector<std::int16_t>(441, 8000));
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    auto out = Render(2048);
    DWORD status = 1;
    ASSERT_EQ(buffer->GetStatus(&status), DS_OK);
    EXPECT_EQ(status, 0u);
    // About 480 frames of level 8000 came out (a few ripple at the edges).
    int loud = 0;
    for (auto s : out) loud += std::abs(s - 8000) < 400;
    EXPECT_NEAR(loud, 480, 24);
    EXPECT_EQ(std::vector<std::int16_t>(out.end() - 512, out.end()),
              std::vector<std::int16_t>(512, 0));

    // Played again, it starts over from a fresh converter.
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    auto again = Render(2048);
    EXPECT_EQ(again, out);
}

TEST_F(MixerTest, SetFrequencyChangesTheRateAndOriginalRestoresIt) {
    // A 24 kHz buffer set to play at the device's 48 kHz goes through unchanged.
    const auto pattern = Pattern(50);
    BufferPtr buffer = Make(Pcm(24000, 2), 200);
    Fill(buffer.get(), pattern);
    ASSERT_EQ(buffer->SetFrequency(48000), DS_OK);
    DWORD frequency = 0;
    ASSERT_EQ(buffer->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 48000u);
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    EXPECT_EQ(Frames(Render(50), 0, 50), pattern);

    ASSERT_EQ(buffer->SetFrequency(DSBFREQUENCY_ORIGINAL), DS_OK);
    ASSERT_EQ(buffer->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 24000u);
}

struct LockCase {
    DWORD offset, bytes, flags;
    bool ok;
    DWORD start1, bytes1, bytes2;  // region 2, when there is one, starts at 0
};

class LockTest : public MixerTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockTest, GivesTheRegionsOfTheRange) {
    const LockCase c = GetParam();
    BufferPtr buffer = Make(Pcm(48000, 2), 100);
    ASSERT_EQ(buffer->SetCurrentPosition(40), DS_OK);
    std::uint8_t* base = nullptr;
    {
        LPVOID whole = nullptr;
        DWORD n = 0;
        ASSERT_EQ(buffer->Lock(0, 0, &whole, &n, nullptr, nullptr, DSBLOCK_ENTIREBUFFER), DS_OK);
        base = static_cast<std::uint8_t*>(whole);
        ASSERT_EQ(buffer->Unlock(whole, n, nullptr, 0), DS_OK);
    }
    LPVOID a1 = base, a2 = base;
    DWORD n1 = 7, n2 = 7;
    HRESULT hr = buffer->Lock(c.offset, c.bytes, &a1, &n1, &a2, &n2, c.flags);
    if (!c.ok) {
        EXPECT_LT(hr, 0);
        EXPECT_EQ(a1, nullptr);
        EXPECT_EQ(a2, nullptr);
        EXPECT_EQ(n1 + n2, 0u);
        return;
    }
    ASSERT_EQ(hr, DS_OK);
    EXPECT_EQ(a1, base + c.start1);
    EXPECT_EQ(n1, c.bytes1);
    EXPECT_EQ(a2, c.bytes2 ? base : nullptr);
    EXPECT_EQ(n2, c.bytes2);
    EXPECT_EQ(buffer->Unlock(a1, n1, a2, n2), DS_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, LockTest,
    ::testing::Values(LockCase{0, 100, 0, true, 0, 100, 0}, LockCase{20, 30, 0, true, 20, 30, 0},
                      LockCase{60, 80, 0, true, 60, 40, 40}, LockCase{99, 100, 0, true, 99, 1, 99},
                      LockCase{0, 0, DSBLOCK_ENTIREBUFFER, true, 0, 100, 0},
                      LockCase{37, 5, DSBLOCK_ENTIREBUFFER, true, 0, 100, 0},
                      // Halted, the write cursor is the play cursor (byte 40).
                      LockCase{0, 80, DSBLOCK_FROMWRITECURSOR, true, 40, 60, 20},
                      LockCase{100, 4, 0, false, 0, 0, 0}, LockCase{0, 101, 0, false, 0, 0, 0},
                      LockCase{10, 0, 0, false, 0, 0, 0},
                      LockCase{0xFFFFFFFF, 4, 0, false, 0, 0, 0}));

TEST_F(MixerTest, UnlockTakesOnlyWhatLockGave) {
    BufferPtr buffer = Make(Pcm(48000, 2), 100);
    LPVOID a1 = nullptr, a2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(buffer->Lock(60, 80, &a1, &n1, &a2, &n2, 0), DS_OK);
    auto* p1 = static_cast<std::uint8_t*>(a1);
    EXPECT_LT(buffer->Unlock(p1 + 4, n1 - 4, a2, n2), 0);
    EXPECT_LT(buffer->Unlock(a1, n1 + 4, a2, n2), 0);
    EXPECT_LT(buffer->Unlock(a1, n1, a2, n2 + 4), 0);
    EXPECT_LT(buffer->Unlock(a1, n1, p1, n2), 0);
    EXPECT_LT(buffer->Unlock(nullptr, 0, nullptr, 0), 0);
    // Fewer bytes than locked say how much was written.
    EXPECT_EQ(buffer->Unlock(a1, n1 - 4, a2, n2), DS_OK);
    EXPECT_LT(buffer->Unlock(a1, n1, a2, n2), 0) << "a lock is undone once";

    // Without a second region, a range running past the end stops there.
    ASSERT_EQ(buffer->Lock(60, 80, &a1, &n1, nullptr, nullptr, 0), DS_OK);
    EXPECT_EQ(n1, 40u);
    EXPECT_EQ(buffer->Unlock(a1, n1, nullptr, 0), DS_OK);
    EXPECT_LT(buffer->Lock(0, 4, nullptr, &n1, nullptr, nullptr, 0), 0);
}

TEST_F(MixerTest, ControlsNeedTheirCapabilityAndARangeValue) {
    BufferPtr bare = Make(Pcm(48000, 2), 100, DSBCAPS_GLOBALFOCUS);
    LONG value = 0;
    DWORD frequency = 0;
    EXPECT_EQ(bare->SetVolume(-100), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(bare->SetPan(100), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(bare->SetFrequency(22050), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(bare->GetVolume(&value), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(bare->GetPan(&value), DSERR_CONTROLUNAVAIL);
    EXPECT_EQ(bare->GetFrequency(&frequency), DSERR_CONTROLUNAVAIL);

    BufferPtr full = Make(Pcm(48000, 2), 100);
    ASSERT_EQ(full->SetVolume(-300), DS_OK);
    ASSERT_EQ(full->SetPan(400), DS_OK);
    EXPECT_LT(full->SetVolume(1), 0);
    EXPECT_LT(full->SetVolume(-10001), 0);
    EXPECT_LT(full->SetPan(10001), 0);
    EXPECT_LT(full->SetPan(-10001), 0);
    EXPECT_LT(full->SetFrequency(DSBFREQUENCY_MIN - 1), 0);
    EXPECT_LT(full->SetFrequency(DSBFREQUENCY_MAX + 1), 0);
    ASSERT_EQ(full->GetVolume(&value), DS_OK);
    EXPECT_EQ(value, -300);
    ASSERT_EQ(full->GetPan(&value), DS_OK);
    EXPECT_EQ(value, 400);
    ASSERT_EQ(full->GetFrequency(&frequency), DS_OK);
    EXPECT_EQ(frequency, 48000u);
}

TEST_F(MixerTest, QueryInterfaceSharesTheObjectAndItsCount) {
    LPDIRECTSOUNDBUFFER first = Make(Pcm(48000, 2), 100).release();
    LPDIRECTSOUNDBUFFER8 second = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IDirectSoundBuffer8, reinterpret_cast<LPVOID*>(&second)),
              S_OK);
    EXPECT_EQ(static_cast<IDirectSoundBuffer*>(second), first);
    LPVOID unknown = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(static_cast<IDirectSoundBuffer8*>(unknown)), first);
    LPVOID none = first;
    EXPECT_EQ(first->QueryInterface(IID_IDirectSound8, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(first->Release(), 2u);
    EXPECT_EQ(static_cast<IUnknown*>(unknown)->Release(), 1u);
    EXPECT_EQ(mixer->SourceCount(), 1u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(mixer->SourceCount(), 0u);
}

TEST(BufferDescTest, RefusesEveryInvalidDescriptionAndCreatesNothing) {
    auto mixer = std::make_shared<MixerOutput>(DeviceFormat{48000, 2});
    struct Case {
        const char* what;
        void (*spoil)(DSBUFFERDESC&, WAVEFORMATEX&);
    };
    const Case cases[] = {
        {"size of record", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwSize = 36; }},
        {"no format", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.lpwfxFormat = nullptr; }},
        {"primary", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwFlags |= DSBCAPS_PRIMARYBUFFER; }},
        {"3D", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwFlags |= DSBCAPS_CTRL3D; }},
        {"float", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f.wFormatTag = 3; }},
        {"no channel", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f = Pcm(48000, 0); }},
        {"nine channels", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f = Pcm(48000, 9); }},
        {"24 bits", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f = Pcm(48000, 2, 24); }},
        {"block align", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f.nBlockAlign = 2; }},
        {"byte rate", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f.nAvgBytesPerSec += 4; }},
        {"rate", [](DSBUFFERDESC&, WAVEFORMATEX& f) { f = Pcm(50, 2); }},
        {"empty", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwBufferBytes = 0; }},
        {"under 4 bytes",
         [](DSBUFFERDESC& d, WAVEFORMATEX& f) {
             f = Pcm(48000, 1, 8);
             d.dwBufferBytes = 3;
         }},
        {"part of a frame", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwBufferBytes = 102; }},
        {"too large", [](DSBUFFERDESC& d, WAVEFORMATEX&) { d.dwBufferBytes = 0x10000000; }},
    };
    for (const Case& c : cases) {
        WAVEFORMATEX format = Pcm(48000, 2);
        DSBUFFERDESC desc = Desc(&format, 100);
        c.spoil(desc, format);
        LPDIRECTSOUNDBUFFER buffer = reinterpret_cast<LPDIRECTSOUNDBUFFER>(&format);
        EXPECT_LT(CreateSecondaryBuffer(mixer, &desc, &buffer), 0) << c.what;
        EXPECT_EQ(buffer, nullptr) << c.what;
    }
    EXPECT_EQ(mixer->SourceCount(), 0u);

    WAVEFORMATEX smallest = Pcm(100, 1, 8);
    DSBUFFERDESC desc = Desc(&smallest, 4);
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    ASSERT_EQ(CreateSecondaryBuffer(mixer, &desc, &buffer), DS_OK);
    EXPECT_EQ(buffer->Release(), 0u);
}

class StreamTest : public ::testing::Test {
protected:
    BufferPtr Make(DWORD frames) {
        DSBUFFERDESC desc = Desc(&format, frames * 4);
        LPDIRECTSOUNDBUFFER raw = nullptr;
        EXPECT_EQ(CreateSecondaryBuffer(output, &desc, &raw), DS_OK);
        stream = output->last;
        return BufferPtr(raw);
    }

    WAVEFORMATEX format = Pcm(48000, 2);
    std::shared_ptr<FakeOutput> output = std::make_shared<FakeOutput>();
    FakeStream* stream = nullptr;
};

TEST_F(StreamTest, ControlsReachTheStream) {
    BufferPtr buffer = Make(100);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->TakeCalls().empty()) << "a stream starts paused and is left so";
    using Calls = std::vector<std::string>;
    const struct {
        const char* what;
        std::function<HRESULT(IDirectSoundBuffer*)> control;
        Calls calls;
    } cases[] = {
        {"Play", [](IDirectSoundBuffer* b) { return b->Play(0, 0, DSBPLAY_LOOPING); }, {"Start"}},
        {"Stop", [](IDirectSoundBuffer* b) { return b->Stop(); }, {"Pause"}},
        {"SetCurrentPosition",
         [](IDirectSoundBuffer* b) { return b->SetCurrentPosition(8); },
         {"Discard"}},
        {"SetVolume", [](IDirectSoundBuffer* b) { return b->SetVolume(-600); }, {"Discard"}},
        {"the same volume", [](IDirectSoundBuffer* b) { return b->SetVolume(-600); }, {}},
        {"SetPan", [](IDirectSoundBuffer* b) { return b->SetPan(300); }, {"Discard"}},
        {"the same pan", [](IDirectSoundBuffer* b) { return b->SetPan(300); }, {}},
        {"a refused volume",
         [](IDirectSoundBuffer* b) { return b->SetVolume(1) < 0 ? 0 : -1; },
         {}},
        {"SetFrequency", [](IDirectSoundBuffer* b) { return b->SetFrequency(24000); }, {}},
        {"Lock and Unlock",
         [](IDirectSoundBuffer* b) {
             LPVOID a1 = nullptr, a2 = nullptr;
             DWORD n1 = 0, n2 = 0;
             HRESULT hr = b->Lock(0, 40, &a1, &n1, &a2, &n2, 0);
             return FAILED(hr) ? hr : b->Unlock(a1, n1, a2, n2);
         },
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.control(buffer.get()), DS_OK) << c.what;
        EXPECT_EQ(stream->TakeCalls(), c.calls) << c.what;
    }
}

TEST_F(StreamTest, DroppedFramesComeAgainFromTheHistoryWithTheGainsOfNow) {
    BufferPtr buffer = Make(1000);
    const auto first = Numbered(1000, 1000);
    const auto second = Numbered(1000, 2000);
    Fill(buffer.get(), first);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(stream->Render(300), Frames(first, 0, 300));
    stream->Hear(100);
    // The cursor is what was rendered, not what was heard, so the refill may
    // write over frames the stream still holds.
    EXPECT_EQ(PlayCursor(buffer.get()), 300u * 4);
    Fill(buffer.get(), second);

    ASSERT_EQ(buffer->SetVolume(-2000), DS_OK);  // drops the 200 frames not heard
    EXPECT_EQ(PlayCursor(buffer.get()), 300u * 4) << "a rewind leaves the cursor";
    auto out = stream->Render(250);
    EXPECT_EQ(Frames(out, 0, 200), Tenth(Frames(first, 100, 200))) << "replayed as rendered";
    EXPECT_EQ(Frames(out, 200, 50), Tenth(Frames(second, 300, 50))) << "then the ring again";
    EXPECT_EQ(PlayCursor(buffer.get()), 350u * 4);

    // Paused, a pan change drops what is held too; the next start replays it.
    stream->Hear(200);  // 50 held: frames 300..349
    ASSERT_EQ(buffer->Stop(), DS_OK);
    ASSERT_EQ(buffer->SetPan(10000), DS_OK);
    EXPECT_TRUE(stream->Render(10).empty()) << "a halted buffer renders nothing";
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    out = stream->Render(60);
    std::vector<std::int16_t> expected = Tenth(Frames(second, 300, 60));
    for (std::size_t i = 0; i < expected.size(); i += 2) expected[i] = 0;  // left at -120 dB
    EXPECT_EQ(out, expected);

    // A new position forgets the history: nothing of the old one comes again.
    ASSERT_EQ(buffer->SetCurrentPosition(0), DS_OK);
    ASSERT_EQ(buffer->SetPan(0), DS_OK);
    ASSERT_EQ(buffer->SetVolume(0), DS_OK);
    out = stream->Render(20);
    ASSERT_EQ(buffer->SetVolume(-2000), DS_OK);  // drops those 20: they come again
    out = stream->Render(30);
    EXPECT_EQ(out, Tenth(Frames(second, 0, 30)));
}

// A rate converter that comes in while frames are held (SetFrequency) leaves
// them as they were rendered: the frames before it and the converter's after
// it come again exactly, once the stream drops them.
TEST_F(StreamTest, FramesHeldAcrossAFrequencyChangeComeAgainAsRendered) {
    BufferPtr buffer = Make(1000);
    std::vector<std::int16_t> wave(2000);
    for (std::size_t i = 0; i < wave.size(); ++i)
        wave[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
    Fill(buffer.get(), wave);
    ASSERT_EQ(buffer->SetVolume(-600), DS_OK);  // a gain that rounds what it scales
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    std::vector<std::int16_t> rendered = stream->Render(300);
    ASSERT_EQ(buffer->SetFrequency(24000), DS_OK);
    const std::vector<std::int16_t> converted = stream->Render(200);
    ASSERT_EQ(converted.size(), 400u);
    EXPECT_NE(converted, Frames(wave, 300, 200)) << "the converter did not come in";
    rendered.insert(rendered.end(), converted.begin(), converted.end());
    stream->Hear(100);
    stream->Discard();  // the 400 frames held
    EXPECT_EQ(stream->Render(400), Frames(rendered, 100, 400));
}

// A buffer renders only for a stream in the format it adopted: asked in any
// other, it plays nothing and its cursor stays.
TEST_F(StreamTest, RendersOnlyInItsStreamsFormat) {
    BufferPtr buffer = Make(1000);
    const auto samples = Numbered(1000, 1000);
    Fill(buffer.get(), samples);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    for (const DeviceFormat other :
         {DeviceFormat{44100, 2}, DeviceFormat{48000, 1}, DeviceFormat{48000, 6}}) {
        SCOPED_TRACE(std::to_string(other.rate) + " Hz, " + std::to_string(other.channels));
        EXPECT_EQ(stream->RenderAs(other, 100), 0u);
        EXPECT_EQ(PlayCursor(buffer.get()), 0u);
    }
    EXPECT_EQ(stream->Render(100), Frames(samples, 0, 100));
}

// The player's refill rule (refill a half once the cursor has left it, on a
// pass every 100 ms) against a stream whose first request takes half of a
// one-second ring and whose later ones come every 125 ms: every frame that
// reaches the stream is the one the decoder made for it, none stale.
TEST_F(StreamTest, NoStaleHalfWhenTheFirstRequestTakesHalfTheRing) {
    constexpr DWORD kRing = 48000, kHalf = kRing / 2;
    BufferPtr buffer = Make(kRing);
    // Stream frame s carries s, in two samples.
    std::size_t decoded = 0;
    const auto decode = [&](DWORD from, DWORD frames) {
        LPVOID a1 = nullptr, a2 = nullptr;
        DWORD n1 = 0, n2 = 0;
        ASSERT_EQ(buffer->Lock(from * 4, frames * 4, &a1, &n1, &a2, &n2, 0), DS_OK);
        auto* samples = static_cast<std::int16_t*>(a1);
        for (DWORD i = 0; i < frames; ++i, ++decoded) {
            samples[2 * i] = static_cast<std::int16_t>(decoded % 30000 + 1);
            samples[2 * i + 1] = static_cast<std::int16_t>(decoded / 30000 + 1);
        }
        ASSERT_EQ(buffer->Unlock(a1, n1, a2, n2), DS_OK);
    };
    decode(0, kRing);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

    DWORD cursorHalf = 0;
    std::size_t heard = 0;  // frames that reached the stream
    const auto request = [&](std::size_t frames) {
        const auto out = stream->Render(frames);
        ASSERT_EQ(out.size(), frames * 2);
        for (std::size_t i = 0; i < frames; ++i, ++heard) {
            ASSERT_EQ(out[2 * i], static_cast<std::int16_t>(heard % 30000 + 1)) << heard;
            ASSERT_EQ(out[2 * i + 1], static_cast<std::int16_t>(heard / 30000 + 1)) << heard;
        }
    };
    // The server then holds half the ring, and asks for what it has played.
    request(kHalf);
    for (int ms = 1; ms <= 4000; ++ms) {
        if (ms % 125 == 0) {
            stream->Hear(kRing / 8);
            request(kRing / 8);
        }
        if (ms % 100 == 0) {
            const DWORD half = PlayCursor(buffer.get()) / 4 < kHalf ? 0 : 1;
            if (half != cursorHalf) decode(cursorHalf * kHalf, kHalf);
            cursorHalf = half;
        }
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(heard, 3u * kRing);
}

// Writes frames [from, from + frames) of `samples` (stereo) to the same
// frames of the ring.
void WriteFrames(IDirectSoundBuffer* buffer, const std::vector<std::int16_t>& samples, DWORD from,
                 DWORD frames) {
    LPVOID a1 = nullptr, a2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(buffer->Lock(from * 4, frames * 4, &a1, &n1, &a2, &n2, 0), DS_OK);
    std::memcpy(a1, samples.data() + from * 2, n1);
    if (a2) std::memcpy(a2, samples.data(), n2);
    ASSERT_EQ(buffer->Unlock(a1, n1, a2, n2), DS_OK);
}

// Rendering only what the writer has filled, straight and through the rate
// converter: nothing before the first Unlock, then up to the last filled
// frame, more after each Unlock, and the same frames, in the same order, as
// a ring written whole renders.
TEST(FilledRenderTest, RendersOnlyFilledFramesAndMoreAfterEachUnlock) {
    constexpr DWORD kRing = 4800;
    const auto samples = Pattern(kRing);
    for (const std::uint32_t rate : {0u, 44100u}) {
        SCOPED_TRACE(rate ? "through the rate converter" : "straight");
        WAVEFORMATEX format = Pcm(48000, 2);
        const DSBUFFERDESC desc = Desc(&format, kRing * 4);
        const auto open = [&](const std::shared_ptr<FakeOutput>& output) {
            LPDIRECTSOUNDBUFFER raw = nullptr;
            EXPECT_EQ(CreateSecondaryBuffer(output, &desc, &raw), DS_OK);
            return BufferPtr(raw);
        };
        auto wholeOutput = std::make_shared<FakeOutput>(rate);
        BufferPtr whole = open(wholeOutput);
        Fill(whole.get(), samples);
        ASSERT_EQ(whole->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        const auto expected = wholeOutput->last->Render(3 * kRing);

        auto output = std::make_shared<FakeOutput>(rate);
        BufferPtr buffer = open(output);
        FakeStream* stream = output->last;
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        EXPECT_TRUE(stream->Render(kRing, true).empty()) << "nothing written yet";
        std::vector<std::int16_t> heard;
        const auto render = [&] {
            const auto out = stream->Render(3 * kRing, true);
            heard.insert(heard.end(), out.begin(), out.end());
            return out.size() / 2;
        };

        WriteFrames(buffer.get(), samples, 0, 2000);
        EXPECT_EQ(stream->filledCalls.load(), 1) << "a playing buffer tells its stream";
        const std::size_t first = render();
        EXPECT_GT(first, 0u);
        EXPECT_EQ(PlayCursor(buffer.get()), 1999u * 4) << "the last filled frame waits";
        EXPECT_EQ(render(), 0u) << "nothing more until more is filled";
        if (!rate) {
            EXPECT_EQ(heard, Frames(samples, 0, 1999));
        }

        WriteFrames(buffer.get(), samples, 2000, kRing - 2000);
        EXPECT_GT(render(), 0u);
        EXPECT_EQ(PlayCursor(buffer.get()), (kRing - 1) * 4);
        // The whole ring again, over the cursor: all of it is the next lap.
        WriteFrames(buffer.get(), samples, 0, kRing);
        EXPECT_GT(render(), 0u);
        EXPECT_EQ(PlayCursor(buffer.get()), (kRing - 2) * 4);
        // A region that does not join what is filled does not count.
        WriteFrames(buffer.get(), samples, 100, 50);
        EXPECT_EQ(render(), 0u);

        ASSERT_LE(heard.size(), expected.size());
        EXPECT_EQ(heard,
                  std::vector<std::int16_t>(expected.begin(), expected.begin() + heard.size()));
        if (!rate) {
            EXPECT_EQ(heard.size(), (2 * kRing - 2) * 2u);
        }
        // MixInto reads on, as the ring stands.
        const auto more = stream->Render(100);
        ASSERT_EQ(more.size(), 200u);
        EXPECT_TRUE(std::equal(more.begin(), more.end(), expected.begin() + heard.size()));
    }
}

// A looping buffer written once and never refilled: through MixFilled it
// plays what was filled less its last frame, and through MixInto (an output
// whose server would run dry) it loops on as the ring stands.
TEST_F(StreamTest, StaticLoopingBufferLoopsOnThroughTheUngatedRender) {
    BufferPtr buffer = Make(1000);
    const auto samples = Pattern(1000);
    Fill(buffer.get(), samples);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(stream->Render(5000, true), Frames(samples, 0, 999));
    EXPECT_TRUE(stream->Render(100, true).empty());
    const auto out = stream->Render(2500);
    std::vector<std::int16_t> expected = Frames(samples, 999, 1);
    for (int lap = 0; lap < 3; ++lap) {
        const auto ring = Frames(samples, 0, lap < 2 ? 1000 : 499);
        expected.insert(expected.end(), ring.begin(), ring.end());
    }
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(stream->Render(100, true).empty()) << "nothing was filled since";
    // A new position counts nothing as filled; a write from it does.
    ASSERT_EQ(buffer->SetCurrentPosition(400 * 4), DS_OK);
    EXPECT_TRUE(stream->Render(100, true).empty());
    WriteFrames(buffer.get(), samples, 400, 100);
    EXPECT_EQ(stream->Render(500, true), Frames(samples, 400, 99));
}

// The player's refill rule (refill a half once the cursor has left it, on a
// pass every 100 ms) against a stream that takes all it may at every pass,
// more than the ring at once: the cursor never stops on the first frame of
// a half still to be refilled (the refill would then wait for ever), so
// every pass refills a half and every frame reaches the stream once, in
// order.
TEST_F(StreamTest, FilledRenderNeverLeavesTheCursorOnAStaleHalf) {
    constexpr DWORD kRing = 48000, kHalf = kRing / 2;
    BufferPtr buffer = Make(kRing);
    std::size_t decoded = 0;
    const auto decode = [&](DWORD from, DWORD frames) {
        std::vector<std::int16_t> numbered(kRing * 2);
        for (DWORD i = 0; i < frames; ++i, ++decoded) {
            numbered[2 * (from + i)] = static_cast<std::int16_t>(decoded % 30000 + 1);
            numbered[2 * (from + i) + 1] = static_cast<std::int16_t>(decoded / 30000 + 1);
        }
        WriteFrames(buffer.get(), numbered, from, frames);
    };
    decode(0, kRing);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    DWORD cursorHalf = 0;
    std::size_t heard = 0;
    for (int pass = 0; pass < 40; ++pass) {
        const auto out = stream->Render(2 * kRing, true);
        for (std::size_t i = 0; i < out.size() / 2; ++i, ++heard) {
            ASSERT_EQ(out[2 * i], static_cast<std::int16_t>(heard % 30000 + 1)) << heard;
            ASSERT_EQ(out[2 * i + 1], static_cast<std::int16_t>(heard / 30000 + 1)) << heard;
        }
        const DWORD half = PlayCursor(buffer.get()) / 4 < kHalf ? 0 : 1;
        if (half != cursorHalf) decode(cursorHalf * kHalf, kHalf);
        cursorHalf = half;
    }
    EXPECT_GE(heard, 19u * kRing) << "a half every pass";
}

#if OGGSTREAM_WITH_SDL
TEST(SdlOutputTest, PeriodIsAPowerOfTwoOfEightyTo160Milliseconds) {
    const struct {
        DWORD rate;
        unsigned frames;
    } cases[] = {{8000, 1024}, {22050, 2048}, {44100, 4096}, {48000, 4096}, {96000, 8192}};
    for (const auto& c : cases) {
        const unsigned frames = SdlOutput::PeriodFrames(c.rate);
        EXPECT_EQ(frames, c.frames) << c.rate;
        EXPECT_GE(frames * 1000.0 / c.rate, 80.0) << c.rate;
        EXPECT_LT(frames * 1000.0 / c.rate, 160.0) << c.rate;
    }
}
#endif

}  // namespace
