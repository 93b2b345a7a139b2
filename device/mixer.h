// SDL's mixer: sums every playing secondary buffer into the device's signed
// 16-bit stream. It knows nothing of SDL itself; the SDL output calls Render
// from its audio callback, and tests call it directly.
//
// Threads: Render runs on the audio thread; Add, Remove, SetFormat and
// SetPeriodFrames on any thread. `sourcesMutex` guards the list of sources and
// the device format, and Render holds it for the whole render, so a source
// that has been removed is never touched again. Callers hold it only to add or
// remove one entry. `periodFrames` is an atomic read by buffers for their
// write cursor.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "device/output.h"
#include "pcm/channel_layout.h"

namespace audio {

class Mixer {
public:
    explicit Mixer(DeviceFormat format) : format(format) {}
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Fills `frames` frames of interleaved signed 16-bit samples: the sum of
    // every source, clipped; silence when nothing plays.
    void Render(std::int16_t* out, std::size_t frames);

    void Add(MixSource* source);
    void Remove(MixSource* source);
    std::size_t SourceCount() const;
    // Tells every source that the device it plays on is gone
    // (MixSource::ServerGone); the output calls it once, from its audio
    // thread.
    void ServerGone();

    DeviceFormat Format() const;
    void SetFormat(DeviceFormat newFormat);

    // Frames the output asks for at a time; buffers put their write cursor
    // this far ahead of the play cursor, past what the next render reads.
    std::uint32_t PeriodFrames() const { return periodFrames.load(); }
    void SetPeriodFrames(std::uint32_t frames) { periodFrames.store(frames); }

    static constexpr std::size_t kChunkFrames = kRenderChunkFrames;

private:
    mutable std::mutex sourcesMutex;
    std::vector<MixSource*> sources;
    DeviceFormat format;
    std::atomic<std::uint32_t> periodFrames{0};
    std::array<std::int32_t, kChunkFrames * kMaxChannels> accumulator{};
};

}  // namespace audio
