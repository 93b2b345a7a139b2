// What a buffer has rendered and its stream may still drop unheard: the
// newest frames it handed over, in the stream's format before the gains
// (scaled to 16-bit values), in a ring as long as the stream holds at most.
//
// The play cursor runs ahead of what was heard, and the refill thread may
// overwrite frames that were handed over but not heard. When the output
// drops frames unheard (Requeue), the next renders replay them from this
// copy, with the gains of now, before the buffer reads its ring again.
// Moving the play position forgets the history.
//
// Without a rate converter every value it is given is a whole 16-bit number
// (the ring's samples, 8-bit ones scaled, downmixes clipped), so it keeps
// 16-bit samples, half the memory of floats, until its owner widens it to
// floats for a converter's output, keeping what it holds. Either way a
// replay gives exactly the values remembered.
//
// Threads: it has no lock of its own. Its owner calls every method with its
// own lock held (the buffer's `mutex`), from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pcm/gain.h"
#include "pcm/sample.h"

namespace audio {

class ReplayHistory {
public:
    ReplayHistory() = default;
    // Room for `frames` frames of `channels` channels, holding none, as
    // 16-bit samples or (`floats`) as floats; throws std::bad_alloc. With no
    // room it keeps nothing (the stream holds nothing that it could drop).
    ReplayHistory(std::size_t frames, unsigned channels, bool floats);

    // The frames it can hold.
    std::size_t Capacity() const { return capacity; }
    // Keeps `frame` (one value per channel) as the newest, in place of the
    // oldest once it is full.
    // Called for every frame rendered, so inline.
    void Remember(const float* frame) {
        if (capacity == 0) return;
        if (!Wide()) {
            // Whole values by the rule above; clipped all the same, since a
            // float past 16 bits has no int16 to convert to.
            std::int16_t* out = whole.data() + end * channels;
            for (unsigned ch = 0; ch < channels; ++ch)
                out[ch] = static_cast<std::int16_t>(std::clamp(frame[ch], -32768.0f, 32767.0f));
        } else {
            std::copy(frame, frame + channels, wide.data() + end * channels);
        }
        if (++end == capacity) end = 0;
        count = std::min(count + 1, capacity);
    }
    // Remember for a run of `frames` frames of 16-bit little-endian samples,
    // as many channels as the history's: the newest `capacity` of them.
    void RememberLe16(const std::uint8_t* in, std::size_t frames) {
        if (capacity == 0) return;
        const std::size_t kept = std::min(frames, capacity);
        in += (frames - kept) * channels * 2;
        for (std::size_t left = kept; left > 0;) {
            const std::size_t run = std::min(left, capacity - end);
            if (!Wide()) {
                std::int16_t* out = whole.data() + end * channels;
                for (std::size_t i = 0; i < run * channels; ++i)
                    out[i] = static_cast<std::int16_t>(ReadLe16(in + 2 * i));
            } else {
                float* out = wide.data() + end * channels;
                for (std::size_t i = 0; i < run * channels; ++i)
                    out[i] = static_cast<float>(ReadLe16(in + 2 * i));
            }
            in += run * channels * 2;
            left -= run;
            if ((end += run) == capacity) end = 0;
        }
        count = std::min(count + kept, capacity);
    }
    // The output dropped the newest `frames` frames it had been given: they
    // are replayed next, at most as many as it holds.
    void Requeue(std::size_t frames);
    // Frames waiting to be replayed.
    std::size_t Pending() const { return replayFrames; }
    // Adds up to `frames` of the frames waiting, oldest first, scaled by
    // `gains`, to `accumulator`; returns how many.
    std::size_t Replay(std::int32_t* accumulator, std::size_t frames, const ChannelGains& gains);
    // Holds nothing from now on.
    void Forget();
    // Keeps floats from now on, with the values it holds; throws
    // std::bad_alloc (and then stays as it was).
    void Widen();
    // True once it keeps floats (with no room, never: it keeps nothing).
    bool Wide() const { return !wide.empty(); }

private:
    // capacity frames of `channels` values: `whole` until it widens, then `wide`
    std::vector<std::int16_t> whole;
    std::vector<float> wide;
    std::size_t capacity = 0;
    unsigned channels = 0;
    std::size_t end = 0;           // the frame after the newest
    std::size_t count = 0;         // frames it holds
    std::size_t replayFrames = 0;  // of those, the newest that the output dropped
};

}  // namespace audio
