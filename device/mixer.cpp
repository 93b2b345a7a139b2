/*
 * Sums the registered sources into one interleaved 16-bit stream, with one mutex guarding the
 * source list, the format and the sums alike.
 */
#include "device/mixer.h"

#include <algorithm>

#include "pcm/sample.h"

namespace audio {

void Mixer::Render(std::int16_t* out, std::size_t frames) {
    threads::MutexLock lock(sourcesMutex);
    const std::size_t channels = format.channels;
    while (frames > 0) {
        // The accumulator holds at most kChunkFrames frames, so 2500 frames go out as 1024, 1024
        // and 452.
        const std::size_t chunk = std::min(frames, kChunkFrames);
        const std::size_t samples = chunk * channels;
        std::fill(accumulator.begin(), accumulator.begin() + samples, 0);
        // The returned count is not needed: where a source stops short, the sums keep what the
        // others added, or zero.
        for (MixSource* source : sources) source->MixInto(accumulator.data(), chunk, format);
        Clip(accumulator.data(), out, samples);
        out += samples;
        frames -= chunk;
    }
}

void Mixer::Add(MixSource* source) {
    threads::MutexLock lock(sourcesMutex);
    sources.push_back(source);
}

void Mixer::Remove(MixSource* source) {
    threads::MutexLock lock(sourcesMutex);
    // A source that is not in the list leaves it unchanged.
    sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

void Mixer::ServerGone() {
    threads::MutexLock lock(sourcesMutex);
    for (MixSource* source : sources) source->ServerGone();
}

std::size_t Mixer::SourceCount() const {
    threads::MutexLock lock(sourcesMutex);
    return sources.size();
}

DeviceFormat Mixer::Format() const {
    threads::MutexLock lock(sourcesMutex);
    return format;
}

void Mixer::SetFormat(DeviceFormat newFormat) {
    threads::MutexLock lock(sourcesMutex);
    format = newFormat;
}

}  // namespace audio
