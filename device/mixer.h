// The mixer: sums every playing secondary buffer into the device's signed
// 16-bit stream. It knows nothing of SDL; the output calls Render from its
// audio callback, and tests call it directly.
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
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pcm/channel_layout.h"

namespace audio {

struct DeviceFormat {
    std::uint32_t rate;
    std::uint16_t channels;
};

// Per-channel gain of a buffer on a device of `channels` channels, from a
// volume and a pan in hundredths of a decibel: 10^(dB/2000), where the far
// side of the pan (SideOf each speaker of the device's layout) is attenuated
// by |pan| and the near side keeps full level. -10000 and below is exact
// silence.
struct ChannelGains {
    std::array<double, kMaxChannels> gain;
    bool unity;  // every gain is exactly 1: samples pass unchanged

    static ChannelGains From(std::int32_t volume, std::int32_t pan, unsigned channels);
};

// Scales a sample, rounding half away from zero.
inline std::int32_t ApplyGain(std::int32_t sample, double gain) {
    return static_cast<std::int32_t>(std::lround(sample * gain));
}

// A signed 16-bit little-endian sample.
inline std::int32_t ReadLe16(const std::uint8_t* at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

// Reads one frame of PCM (8-bit unsigned or 16-bit signed little-endian) as
// signed 16-bit values laid out for a device of `outChannels` channels:
// equal counts copy, others go through ChannelMix::Between.
void ReadFrame(const std::uint8_t* frame, unsigned channels, unsigned bits, std::int32_t* out,
               unsigned outChannels);

// Something that adds its sound to the mix (a playing buffer).
class MixSource {
public:
    // Adds up to `frames` frames of `format`, the format of the stream that
    // renders it (its Format()), to `accumulator` and returns how many it
    // played: 0 while it does not play, fewer than asked when a one-shot
    // play ended. A stream may render before its OpenStream has returned,
    // so the source learns the format here.
    virtual std::size_t MixInto(std::int32_t* accumulator, std::size_t frames,
                                const DeviceFormat& format) = 0;

    // As MixInto, but reads the source's ring only as far as its writer has
    // filled it since the play position last read it, so that an output
    // that renders far ahead never reads what is still to be written: fewer
    // frames than asked (0 when none) once it gets there. A source that has
    // no such knowledge renders as MixInto.
    virtual std::size_t MixFilled(std::int32_t* accumulator, std::size_t frames,
                                  const DeviceFormat& format) {
        return MixInto(accumulator, frames, format);
    }

    // An output dropped the last `frames` frames it had rendered, unheard:
    // the next renders give those frames again (with the gains of now)
    // before anything new.
    virtual void Requeue(std::size_t frames) = 0;

    // The stream that renders this source lost its sound server: no render
    // follows. Called at most once per stream, on the output's thread with
    // its lock held, so it takes no lock that a render or a stream method
    // takes.
    virtual void ServerGone() {}

protected:
    ~MixSource() = default;
};

// Renders `source` alone into up to `frames` frames of interleaved signed
// 16-bit samples, clipped, for an output that gives each source a stream of
// its own; with `filledOnly`, through MixFilled. Returns how many frames the
// source played (0 while it does not play); only those are written.
std::size_t RenderSource(MixSource& source, std::int16_t* out, std::size_t frames,
                         const DeviceFormat& format, bool filledOnly = false);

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

    static constexpr std::size_t kChunkFrames = 1024;

private:
    mutable std::mutex sourcesMutex;
    std::vector<MixSource*> sources;
    DeviceFormat format;
    std::atomic<std::uint32_t> periodFrames{0};
    std::array<std::int32_t, kChunkFrames * kMaxChannels> accumulator{};
};

}  // namespace audio
