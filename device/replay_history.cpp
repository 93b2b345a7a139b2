#include "device/replay_history.h"

#include <algorithm>
#include <cmath>

namespace audio {

ReplayHistory::ReplayHistory(std::size_t frames, unsigned channels)
    : samples(frames * channels), capacity(frames), channels(channels) {}

void ReplayHistory::Requeue(std::size_t dropped) {
    replayFrames = std::min(count, replayFrames + dropped);
}

std::size_t ReplayHistory::Replay(std::int32_t* accumulator, std::size_t wanted,
                                  const ChannelGains& gains) {
    const std::size_t replayed = std::min(wanted, replayFrames);
    if (replayed == 0) return 0;
    std::size_t at = (end + capacity - replayFrames) % capacity;
    for (std::size_t i = 0; i < replayed; ++i) {
        const float* frame = samples.data() + at * channels;
        for (unsigned ch = 0; ch < channels; ++ch) {
            accumulator[i * channels + ch] +=
                static_cast<std::int32_t>(std::lround(frame[ch] * gains.gain[ch]));
        }
        if (++at == capacity) at = 0;
    }
    replayFrames -= replayed;
    return replayed;
}

void ReplayHistory::Forget() {
    count = 0;
    replayFrames = 0;
}

}  // namespace audio
