// Helpers shared by the device layer's tests: formats, descriptions, owning
// pointers for COM-style objects, filling a buffer through Lock, and a fake
// output whose streams the test renders itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "device/dsound.h"
#include "device/mixer.h"
#include "device/output.h"

namespace device_test {

using namespace win32;
using namespace audio;

struct Releaser {
    void operator()(IUnknown* object) const { object->Release(); }
};
using BufferPtr = std::unique_ptr<IDirectSoundBuffer, Releaser>;
using DevicePtr = std::unique_ptr<IDirectSound8, Releaser>;

constexpr DWORD kAllControls =
    DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_GLOBALFOCUS;

inline WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits = 16) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

inline DSBUFFERDESC Desc(WAVEFORMATEX* format, DWORD bytes, DWORD flags = kAllControls) {
    DSBUFFERDESC d{};
    d.dwSize = sizeof d;
    d.dwFlags = flags;
    d.dwBufferBytes = bytes;
    d.lpwfxFormat = format;
    return d;
}

// Writes `bytes` over the whole buffer through a lock of all of it.
inline void FillBytes(IDirectSoundBuffer* buffer, const void* bytes, std::size_t size) {
    LPVOID a1 = nullptr, a2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    ASSERT_EQ(buffer->Lock(0, 0, &a1, &n1, &a2, &n2, DSBLOCK_ENTIREBUFFER), DS_OK);
    ASSERT_EQ(n1, size);
    std::memcpy(a1, bytes, size);
    ASSERT_EQ(buffer->Unlock(a1, n1, a2, n2), DS_OK);
}

inline void Fill(IDirectSoundBuffer* buffer, const std::vector<std::int16_t>& samples) {
    FillBytes(buffer, samples.data(), samples.size() * sizeof(std::int16_t));
}

inline DWORD PlayCursor(IDirectSoundBuffer* buffer) {
    DWORD play = 0xFFFFFFFF;
    EXPECT_EQ(buffer->GetCurrentPosition(&play, nullptr), DS_OK);
    return play;
}

// Stereo frames whose samples are all distinct and non-zero.
inline std::vector<std::int16_t> Pattern(std::size_t frames, int start = 1) {
    std::vector<std::int16_t> samples(frames * 2);
    std::iota(samples.begin(), samples.end(), static_cast<std::int16_t>(start));
    return samples;
}

inline std::vector<std::int16_t> Frames(const std::vector<std::int16_t>& stereo, std::size_t from,
                                        std::size_t count) {
    return {stereo.begin() + from * 2, stereo.begin() + (from + count) * 2};
}

// Two sets of numbered frames, so that a frame says which fill it came from.
inline std::vector<std::int16_t> Numbered(std::size_t frames, std::int16_t fill) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < frames; ++i) {
        samples.push_back(static_cast<std::int16_t>(10 * (i + 1)));
        samples.push_back(fill);
    }
    return samples;
}

// x / 10 rounded half away from zero, in integers: -20 dB.
inline std::vector<std::int16_t> Tenth(std::vector<std::int16_t> samples) {
    for (auto& x : samples) {
        x = static_cast<std::int16_t>(x < 0 ? -((-x + 5) / 10) : (x + 5) / 10);
    }
    return samples;
}

// A stream that plays nowhere: it logs the controls it is given, and the
// test renders it (as a server would ask for frames) and says how much of
// that has been heard. Discard drops what is rendered and not yet heard.
// Render and Discard hold the stream's own lock, as an output's lock, so
// they may run on two threads.
class FakeStream final : public OutputStream {
public:
    FakeStream(DeviceFormat format, MixSource* source) : format(format), source(source) {}

    DeviceFormat Format() const override { return format; }
    void Start() override { Log("Start"); }
    void Pause() override { Log("Pause"); }
    void Discard() override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("Discard");
        source->Requeue(held);
        held = 0;
    }
    // Lock-free, as the contract says.
    std::size_t QueuedFrames() const override { return held.load(); }
    bool Lost() const override { return lost.load(); }

    // The server goes away: the stream tells its source, as an output does
    // from its own thread with its lock held. What it holds is never heard.
    void Lose() {
        std::lock_guard<std::mutex> lock(mutex);
        lost = true;
        source->ServerGone();
    }

    // Counted, not logged: a playing buffer calls it at every Unlock.
    void Filled() override { ++filledCalls; }

    // Up to `frames` frames, as many as the buffer played; with
    // `filledOnly`, only what its writer has filled.
    std::vector<std::int16_t> Render(std::size_t frames, bool filledOnly = false) {
        std::vector<std::int16_t> out(frames * format.channels);
        std::lock_guard<std::mutex> lock(mutex);
        const std::size_t made = RenderSource(*source, out.data(), frames, format, filledOnly);
        out.resize(made * format.channels);
        held += made;
        return out;
    }
    // Renders as a stream in `other` format would: how many frames the
    // source played.
    std::size_t RenderAs(DeviceFormat other, std::size_t frames) {
        std::vector<std::int16_t> out(frames * other.channels);
        std::lock_guard<std::mutex> lock(mutex);
        return RenderSource(*source, out.data(), frames, other);
    }
    void Hear(std::size_t frames) {
        std::lock_guard<std::mutex> lock(mutex);
        held -= std::min(held.load(), frames);
    }
    // The controls so far, and forgets them.
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(calls);
    }

private:
    void Log(const char* call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }

    const DeviceFormat format;
    MixSource* const source;
    mutable std::mutex mutex;
    std::atomic<std::size_t> held{0};  // written under `mutex`
    std::vector<std::string> calls;
    std::atomic<bool> lost{false};

public:
    std::atomic<int> filledCalls{0};
};

// Opens FakeStreams in the buffer's format with at least two channels, as
// the sound-server outputs do (at `rate` instead, when it is set); `last` is
// the stream opened last. With `asksOnOpen` a new stream asks for frames at
// once, as a PulseAudio stream does while corked.
class FakeOutput final : public Output {
public:
    explicit FakeOutput(std::uint32_t rate = 0, bool asksOnOpen = false)
        : rate(rate), asksOnOpen(asksOnOpen) {}

    std::unique_ptr<OutputStream> OpenStream(DeviceFormat wanted, MixSource* source) override {
        wanted.channels = std::max<WORD>(2, wanted.channels);
        if (rate != 0) wanted.rate = rate;
        auto stream = std::make_unique<FakeStream>(wanted, source);
        if (asksOnOpen) stream->Render(700);
        last = stream.get();
        return stream;
    }
    FakeStream* last = nullptr;
    const std::uint32_t rate;
    const bool asksOnOpen;
};

}  // namespace device_test
