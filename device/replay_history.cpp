/*
 * Keeps rendered frames in a ring and mixes those dropped unheard into an accumulator again.
 * Requeue only raises a count back from the ring's end; Replay starts there and lowers it.
 */
#include "device/replay_history.h"

#include <algorithm>
#include <cmath>

namespace audio {

ReplayHistory::ReplayHistory(std::size_t frames, unsigned channels, bool floats)
    : whole(floats ? 0 : frames * channels),
      wide(floats ? frames * channels : 0),
      capacity(frames),
      channels(channels) {}

void ReplayHistory::Widen() {
    if (Wide()) return;
    wide.assign(whole.begin(), whole.end());
    // Swapping with an empty vector frees the 16-bit storage, which clear would keep.
    std::vector<std::int16_t>().swap(whole);
}

void ReplayHistory::Requeue(std::size_t dropped) {
    // Adds to frames still waiting: with 100 held and 30 waiting, 50 dropped gives 80, but 90
    // dropped gives 100.
    replayFrames = std::min(count, replayFrames + dropped);
}

std::size_t ReplayHistory::Replay(std::int32_t* accumulator, std::size_t wanted,
                                  const ChannelGains& gains) {
    const std::size_t replayed = std::min(wanted, replayFrames);
    if (replayed == 0) return 0;
    // Adding capacity first keeps the unsigned difference from wrapping: capacity 8, end 2 and 5
    // waiting start at 5, then read 6, 7, 0 and 1.
    std::size_t at = (end + capacity - replayFrames) % capacity;
    // The same arithmetic for both kinds of sample: a whole value scaled as
    // the float it would have been.
    const auto replay = [&](const auto* samples) {
        for (std::size_t i = 0; i < replayed; ++i) {
            const auto* frame = samples + at * channels;
            std::int32_t* out = accumulator + i * channels;
            for (unsigned ch = 0; ch < channels; ++ch) {
                out[ch] += static_cast<std::int32_t>(
                    std::lround(static_cast<float>(frame[ch]) * gains.gain[ch]));
            }
            if (++at == capacity) at = 0;
        }
    };
    if (Wide()) {
        replay(wide.data());
    } else {
        replay(whole.data());
    }
    replayFrames -= replayed;
    return replayed;
}

void ReplayHistory::Forget() {
    count = 0;
    replayFrames = 0;
}

}  // namespace audio
