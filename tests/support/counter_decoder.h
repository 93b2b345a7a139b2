// A PCMDecoder for player tests whose stream is counted frames
// (counted_frames.h): frame k of the stream is counted frame k. No frame is
// silence, so silence stands apart, and every frame differs from the one
// before, so a gap, a repeat, a swapped channel or a byte shift shows at
// once.
//
// Like a real decoder it writes whole frames only and leaves any partial
// frame at the end of a region zero. Tests can block a Decode call until they
// release it, slow every Decode down, and see whether two calls overlapped or
// the decoder was destroyed in the middle of one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "decoder/pcm_decoder.h"
#include "tests/support/counted_frames.h"

namespace player_test {

class CounterDecoder : public Tul::PCMDecoder {
public:
    // `totalFrames` 0 means an endless stream; the stream's frame 0 is
    // counted frame `firstFrame`, so that two decoders can be told apart.
    CounterDecoder(int rate, int channelCount, std::uint64_t length = 0,
                   std::uint64_t firstFrame = 0)
        : firstFrame(firstFrame) {
        totalFrames = length;  // the stream's length, as the player reads it
        ready = true;
        channels = channelCount;
        samplesPerSec = rate;
        bitsPerSample = 16;
    }

    ~CounterDecoder() override {
        if (active.load() != 0 && destroyedWhileDecoding != nullptr) *destroyedWhileDecoding = true;
    }

    bool Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) override {
        Enter();
        const std::uint32_t started = decodesStarted.fetch_add(1) + 1;
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            if (blockDecodeNumber == started) {
                blocked = true;
                gateChanged.notify_all();
                gateChanged.wait(lock, [&] { return !blocked; });
            }
        }
        if (delayMilliseconds.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMilliseconds.load()));
        }

        std::memset(dest, 0, size);
        const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * 2;
        auto* samples = static_cast<std::int16_t*>(dest);
        std::uint32_t frames = size / frameBytes;
        std::uint32_t placed = 0;
        bool ended = false;
        while (placed < frames) {
            if (totalFrames != 0 && position >= totalFrames) {
                if (!loop.load()) {
                    ended = true;
                    break;
                }
                position = 0;
            }
            for (int c = 0; c < channels; ++c) {
                samples[placed * channels + c] =
                    test_support::CountedSample(firstFrame + position, c);
            }
            ++position;
            ++placed;
        }
        if (written != nullptr) *written = placed * frameBytes;
        if (isEnd != nullptr) *isEnd = ended;
        decodesFinished.fetch_add(1);
        Leave();
        return true;
    }

    void Rewind() override {
        Enter();
        position = 0;
        rewinds.fetch_add(1);
        Leave();
    }

    bool Open(const char*) override { return false; }

    bool Loop() const { return loop.load(); }

    // The Decode call with this number (counting from 1) blocks until
    // ReleaseDecode.
    void BlockDecode(std::uint32_t number) {
        std::lock_guard<std::mutex> lock(gateMutex);
        blockDecodeNumber = number;
    }
    void WaitUntilDecodeBlocked() {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return blocked; });
    }
    bool DecodeBlocked() {
        std::lock_guard<std::mutex> lock(gateMutex);
        return blocked;
    }
    void ReleaseDecode() {
        std::lock_guard<std::mutex> lock(gateMutex);
        blocked = false;
        blockDecodeNumber = 0;
        gateChanged.notify_all();
    }

    std::atomic<std::uint32_t> decodesStarted{0};
    std::atomic<std::uint32_t> decodesFinished{0};
    std::atomic<std::uint32_t> rewinds{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> delayMilliseconds{0};
    std::atomic<bool>* destroyedWhileDecoding = nullptr;

private:
    void Enter() {
        if (active.fetch_add(1) != 0) overlapped = true;
    }
    void Leave() { active.fetch_sub(1); }

    const std::uint64_t firstFrame;
    std::uint64_t position = 0;  // next frame; the player keeps calls apart
    std::atomic<int> active{0};

    std::mutex gateMutex;
    std::condition_variable gateChanged;
    std::uint32_t blockDecodeNumber = 0;
    bool blocked = false;
};

// Any decoder, counting its finished Decode calls so that a test can wait for
// refills rather than for time.
template <class Decoder>
class DecodeCounting : public Decoder {
public:
    using Decoder::Decoder;
    bool Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) override {
        const bool result = Decoder::Decode(dest, size, written, isEnd);
        decodesFinished.fetch_add(1);
        return result;
    }
    std::atomic<std::uint32_t> decodesFinished{0};
};

// Whether `bytes` holds a CounterDecoder's stream from stream frame
// `firstFrame` on, for `frames` frames; its frame 0 counted frame `offset`.
inline ::testing::AssertionResult HoldsFrames(const std::uint8_t* bytes, int channels,
                                              std::uint64_t firstFrame, std::uint64_t frames,
                                              std::uint64_t offset = 0) {
    for (std::uint64_t i = 0; i < frames * channels; ++i) {
        std::int16_t value;
        std::memcpy(&value, bytes + i * 2, 2);
        const std::int16_t expected = test_support::CountedSample(
            offset + firstFrame + i / channels, static_cast<int>(i % channels));
        if (value != expected) {
            return ::testing::AssertionFailure()
                   << "sample " << i << " is " << value << ", expected " << expected
                   << " (stream frame " << firstFrame + i / channels << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A stream format of the player tests. 11025 frames a second is odd: half of
// a one-second buffer's bytes would split a frame, so the halves differ.
struct Format {
    int rate;
    int channels;
    std::uint32_t Bytes() const { return static_cast<std::uint32_t>(rate * channels * 2); }
    std::uint32_t FrameBytes() const { return static_cast<std::uint32_t>(channels * 2); }
    // The largest whole number of frames not above half the buffer.
    std::uint32_t Boundary() const { return Bytes() / 2 / FrameBytes() * FrameBytes(); }
};

inline void PrintTo(const Format& format, std::ostream* out) {
    *out << format.rate << " Hz, " << format.channels << " channels";
}

// The formats that parameterised player tests run in, and their test names.
inline auto PlayerFormats() {
    return ::testing::Values(Format{44100, 2}, Format{11025, 2}, Format{11025, 1});
}
inline std::string FormatName(const ::testing::TestParamInfo<Format>& info) {
    return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
}

}  // namespace player_test
