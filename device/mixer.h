// SDL's mixer: sums every playing secondary buffer into the device's signed
// 16-bit stream. It knows nothing of SDL itself; the SDL output calls Render
// from its audio callback, and tests call it directly.
//
// Threads: Render runs on the audio thread; the rest on any thread. Render
// holds `sourcesMutex` for the whole render, so a source that has been
// removed is never touched again. `periodFrames` is read by buffers for
// their write cursor.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/output.h"
#include "pcm/channel_layout.h"
#include "platform/thread_check.h"

namespace audio {

class Mixer {
public:
    explicit Mixer(DeviceFormat format) : format(format) {}
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Fills `frames` frames of interleaved signed 16-bit samples: the sum of
    // every source, clipped; silence when nothing plays.
    void Render(std::int16_t* out, std::size_t frames) EXCLUDES(sourcesMutex);

    void Add(MixSource* source) EXCLUDES(sourcesMutex);
    void Remove(MixSource* source) EXCLUDES(sourcesMutex);
    std::size_t SourceCount() const EXCLUDES(sourcesMutex);
    // Tells every source that the device it plays on is gone
    // (MixSource::ServerGone); the output calls it once, from its audio
    // thread.
    void ServerGone() EXCLUDES(sourcesMutex);

    DeviceFormat Format() const EXCLUDES(sourcesMutex);
    void SetFormat(DeviceFormat newFormat) EXCLUDES(sourcesMutex);

    // Frames the output asks for at a time; buffers put their write cursor
    // this far ahead of the play cursor, past what the next render reads.
    std::uint32_t PeriodFrames() const { return periodFrames.load(); }
    void SetPeriodFrames(std::uint32_t frames) { periodFrames.store(frames); }

    static constexpr std::size_t kChunkFrames = kRenderChunkFrames;

private:
    mutable threads::CheckedMutex sourcesMutex;
    std::vector<MixSource*> sources GUARDED_BY(sourcesMutex);
    DeviceFormat format GUARDED_BY(sourcesMutex);
    std::array<std::int32_t, kChunkFrames * kMaxChannels> accumulator GUARDED_BY(sourcesMutex){};
    std::atomic<std::uint32_t> periodFrames{0};
};

}  // namespace audio
