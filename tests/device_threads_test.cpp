// A buffer called from two threads while a third renders it, as the player's
// controls and its refill thread do beside the audio thread, and controls
// that rewind the buffer from one thread while another renders it. Runs a fixed
// amount of work; ThreadSanitizer checks the synchronisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "device/mixer.h"
#include "device/mixer_output.h"
#include "device/sound_buffer.h"
#include "tests/support/device_test_util.h"

namespace {

using namespace win32;
using namespace audio;
using namespace device_test;

constexpr std::int16_t kWritten = 1000;

constexpr DWORD kFrames = 4800;
constexpr DWORD kHalf = kFrames / 2;

struct Rig {
    std::shared_ptr<MixerOutput> mixer = std::make_shared<MixerOutput>(DeviceFormat{48000, 2});
    WAVEFORMATEX format;
    BufferPtr buffer;
    // The frame at which the audio thread must halt: the end of the half the
    // refill thread last saw the cursor in, so that it never reads the half
    // being written (as the real refill thread relies on timing for).
    std::atomic<DWORD> stopAt{kHalf};
    std::atomic<bool> done{false};
    std::atomic<int> strange{0};  // rendered samples that no one wrote

    explicit Rig(WAVEFORMATEX f) : format(f) {
        DSBUFFERDESC desc = Desc(&format, kFrames * format.nBlockAlign);
        LPDIRECTSOUNDBUFFER raw = nullptr;
        EXPECT_EQ(CreateSecondaryBuffer(mixer, &desc, &raw), DS_OK);
        buffer.reset(raw);
    }

    // Renders until the callers are done; every sample is silence or written.
    void RenderLoop() {
        std::vector<std::int16_t> out(512 * 2);
        while (!done.load()) {
            const DWORD cursor = PlayCursor(buffer.get()) / format.nBlockAlign;
            const DWORD limit = stopAt.load();
            const DWORD room = limit > cursor && limit - cursor <= kHalf ? limit - cursor : 0;
            if (room == 0) {
                std::this_thread::yield();
                continue;
            }
            const DWORD frames = std::min<DWORD>(room, 512);
            mixer->Render(out.data(), frames);
            for (DWORD i = 0; i < frames * 2; ++i) strange += out[i] != 0 && out[i] != kWritten;
        }
    }
};

TEST(DeviceThreadsTest, LocksAndControlsFromTwoThreadsWhileItPlays) {
    for (DWORD rate : {48000u, 44100u}) {  // straight and through the converter
        Rig rig(Pcm(rate, 2));
        IDirectSoundBuffer* buffer = rig.buffer.get();
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        std::thread audio([&] { rig.RenderLoop(); });

        // The refill side: locks the half the cursor is not in and fills it.
        std::atomic<int> failures{0};
        std::thread refill([&] {
            const DWORD halfBytes = kHalf * rig.format.nBlockAlign;
            for (int i = 0; i < 3000; ++i) {
                DWORD play = 0;
                failures += buffer->GetCurrentPosition(&play, nullptr) != DS_OK;
                const bool inFirst = play < halfBytes;
                rig.stopAt = inFirst ? kHalf : kFrames;
                LPVOID a1 = nullptr, a2 = nullptr;
                DWORD n1 = 0, n2 = 0;
                if (buffer->Lock(inFirst ? halfBytes : 0, halfBytes, &a1, &n1, &a2, &n2, 0) !=
                    DS_OK) {
                    ++failures;
                    continue;
                }
                failures += n1 != halfBytes || a2 != nullptr;
                // The converter reads ahead of the cursor, so there the bytes
                // are left alone and only the calls race.
                if (rate == 48000) {
                    auto* samples = static_cast<std::int16_t*>(a1);
                    for (DWORD s = 0; s < n1 / 2; ++s) samples[s] = kWritten;
                }
                failures += buffer->Unlock(a1, n1, a2, n2) != DS_OK;
            }
        });
        // The control side: everything else but moving the cursor, in
        // neutral values so the samples stay as written.
        for (int i = 0; i < 3000; ++i) {
            DWORD play = 0, write = 0, status = 0;
            failures += buffer->GetCurrentPosition(&play, &write) != DS_OK;
            failures +=
                play % rig.format.nBlockAlign != 0 || play >= kFrames * 4 || write >= kFrames * 4;
            failures += buffer->SetVolume(0) != DS_OK;
            failures += buffer->SetPan(0) != DS_OK;
            failures += buffer->GetStatus(&status) != DS_OK;
            if (i % 100 == 50) failures += buffer->Stop() != DS_OK;
            if (i % 100 == 70) failures += buffer->Play(0, 0, DSBPLAY_LOOPING) != DS_OK;
            if (i % 500 == 0) failures += buffer->SetFrequency(rate) != DS_OK;
        }
        refill.join();
        rig.done = true;
        audio.join();
        EXPECT_EQ(failures.load(), 0) << rate;
        EXPECT_EQ(rig.strange.load(), 0) << rate;
        if (rate == 48000) {
            // However the threads were scheduled, the refills have landed: a
            // whole turn of the ring now holds what they wrote, and nothing else.
            ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
            std::vector<std::int16_t> ring(kFrames * 2);
            rig.mixer->Render(ring.data(), kFrames);
            const auto written = std::count(ring.begin(), ring.end(), kWritten);
            EXPECT_GE(written, static_cast<long>(kHalf * 2));
            EXPECT_EQ(written + std::count(ring.begin(), ring.end(), 0),
                      static_cast<long>(kFrames * 2));
        }
    }
}

// Controls that make the stream discard what it holds (and so rewind the
// buffer under the output's lock) while the audio thread renders it.
TEST(DeviceThreadsTest, DiscardsFromTheControlsWhileTheStreamRenders) {
    auto output = std::make_shared<FakeOutput>();
    WAVEFORMATEX format = Pcm(48000, 2);
    DSBUFFERDESC desc = Desc(&format, kFrames * 4);
    LPDIRECTSOUNDBUFFER raw = nullptr;
    ASSERT_EQ(CreateSecondaryBuffer(output, &desc, &raw), DS_OK);
    BufferPtr buffer(raw);
    FakeStream* stream = output->last;
    Fill(buffer.get(), std::vector<std::int16_t>(kFrames * 2, kWritten));
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

    std::atomic<bool> done{false};
    std::atomic<int> strange{0};
    std::thread audio([&] {
        while (!done.load()) {
            // Full level or silence on each side, whatever the controls did.
            for (std::int16_t sample : stream->Render(256)) {
                strange += sample != 0 && sample != kWritten;
            }
            stream->Hear(128);
        }
    });
    int failures = 0;
    for (int i = 0; i < 3000; ++i) {
        failures += buffer->SetVolume(i % 2 ? DSBVOLUME_MIN : 0) != DS_OK;
        failures += buffer->SetPan(i % 3 == 0 ? DSBPAN_LEFT : DSBPAN_CENTER) != DS_OK;
        if (i % 100 == 50) failures += buffer->Stop() != DS_OK;
        if (i % 100 == 70) failures += buffer->Play(0, 0, DSBPLAY_LOOPING) != DS_OK;
        if (i % 500 == 0) failures += buffer->SetCurrentPosition(0) != DS_OK;
    }
    done = true;
    audio.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(strange.load(), 0);
}

TEST(DeviceThreadsTest, BuffersComeAndGoWhileTheMixerRuns) {
    auto mixer = std::make_shared<MixerOutput>(DeviceFormat{48000, 2});
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<std::int16_t> out(256 * 2);
        while (!done.load()) mixer->Render(out.data(), 256);
    });
    WAVEFORMATEX format = Pcm(22050, 1);
    DSBUFFERDESC desc = Desc(&format, 2205 * 2);
    for (int i = 0; i < 300; ++i) {
        LPDIRECTSOUNDBUFFER raw = nullptr;
        ASSERT_EQ(CreateSecondaryBuffer(mixer, &desc, &raw), DS_OK);
        ASSERT_EQ(raw->Play(0, 0, i % 2 ? DSBPLAY_LOOPING : 0), DS_OK);
        std::this_thread::yield();
        EXPECT_EQ(raw->Release(), 0u);
    }
    done = true;
    audio.join();
    EXPECT_EQ(mixer->SourceCount(), 0u);
}

}  // namespace
