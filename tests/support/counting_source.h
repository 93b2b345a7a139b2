// Counted frames (counted_frames.h), for the tests that check what an
// output plays: CountingSource renders them for an output (as a buffer
// would, playing or not), and HearCounted reads a recording of them back.
//
// Threads: CountingSource's MixInto, MixFilled and Requeue run on the output's audio
// thread; its mutex guards every count, which the test thread reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "device/mixer.h"
#include "tests/support/counted_frames.h"

namespace test_support {

class CountingSource final : public audio::MixSource {
public:
    std::size_t MixInto(std::int32_t* accumulator, std::size_t frames,
                        const audio::DeviceFormat& format) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) ++callsAfterClose;
        if (!playing) return 0;
        if (next + frames > filledEnd) ++pastFilled;
        for (std::size_t i = 0; i < frames; ++i, ++next) {
            accumulator[i * format.channels] += CountedLeft(next);
            accumulator[i * format.channels + 1] += CountedRight(next);
        }
        return frames;
    }

    // As MixInto, up to the frame its writer has filled (SetFilledEnd).
    std::size_t MixFilled(std::int32_t* accumulator, std::size_t frames,
                          const audio::DeviceFormat& format) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            frames = std::min<std::uint64_t>(frames, filledEnd > next ? filledEnd - next : 0);
        }
        return frames == 0 ? 0 : MixInto(accumulator, frames, format);
    }

    void Requeue(std::size_t frames) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) ++callsAfterClose;
        if (frames > next) ++overRequeues;
        next -= std::min<std::uint64_t>(frames, next);
        rewound += frames;
        longestRequeue = std::max(longestRequeue, frames);
    }

    // Plays (renders counted frames) or not (renders nothing), as a buffer
    // that is played or stopped.
    void SetPlaying(bool on) {
        std::lock_guard<std::mutex> lock(mutex);
        playing = on;
    }
    // Frames before `end` are filled, as a ring's writer fills it: MixFilled
    // renders no further. Unset, everything is filled.
    void SetFilledEnd(std::uint64_t end) {
        std::lock_guard<std::mutex> lock(mutex);
        filledEnd = end;
    }
    // Renders that went past the filled frames.
    int PastFilled() const { return Read(pastFilled); }
    // From now on every call is a fault: the stream has been closed.
    void Close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }

    // The frame the next render starts with.
    std::uint64_t Next() const { return Read(next); }
    std::uint64_t Rewound() const { return Read(rewound); }
    std::size_t LongestRequeue() const { return Read(longestRequeue); }
    // Requeues past frame 0: more than was ever rendered.
    int OverRequeues() const { return Read(overRequeues); }
    int CallsAfterClose() const { return Read(callsAfterClose); }

private:
    template <class T>
    T Read(const T& value) const {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }

    mutable std::mutex mutex;
    bool playing = true;
    bool closed = false;
    std::uint64_t next = 0;
    std::uint64_t rewound = 0;
    std::size_t longestRequeue = 0;
    int overRequeues = 0;
    int callsAfterClose = 0;
    std::uint64_t filledEnd = static_cast<std::uint64_t>(-1);
    int pastFilled = 0;
};

// What a stereo recording says was heard: the number of every frame that
// is not silence, in order, and where that run breaks.
struct HeardCount {
    std::vector<std::uint64_t> frames;
    std::size_t garbled = 0;          // frames neither silence nor counted
    std::vector<std::size_t> breaks;  // where the run 0, 1, 2, ... loses or repeats frames
    std::vector<std::size_t> xruns;   // where it skips whole quanta after as much silence
};

// Reads interleaved stereo `samples`. With a `quantum` (PipeWire's graph),
// a skip of whole quanta after as many quanta of silence is an xrun: the
// graph ran a cycle without the client's late data thread, so the sink
// played silence for it and the quantum rendered late was lost. A fault of
// the output loses or repeats frames with no such silence in their place.
inline HeardCount HearCounted(const std::vector<std::int16_t>& samples, std::uint64_t quantum = 0) {
    HeardCount heard;
    std::uint64_t silence = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const std::int32_t left = samples[i], right = samples[i + 1];
        if (left == 0 && right == 0) {
            ++silence;
            continue;
        }
        const std::optional<std::uint64_t> counted = CountedFrame(left, right);
        if (!counted) {
            ++heard.garbled;
            continue;
        }
        const std::uint64_t frame = *counted;
        const std::uint64_t expected = heard.frames.empty() ? 0 : heard.frames.back() + 1;
        if (frame != expected) {
            const bool xrun = quantum && frame > expected && (frame - expected) % quantum == 0 &&
                              silence >= quantum && silence % quantum == 0;
            (xrun ? heard.xruns : heard.breaks).push_back(heard.frames.size());
        }
        silence = 0;
        heard.frames.push_back(frame);
    }
    return heard;
}

}  // namespace test_support
