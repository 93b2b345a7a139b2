// A rate converter over libsoxr for one buffer: pulls signed 16-bit frames at
// the buffer's rate through a callback and gives float frames at the device's
// rate. Used only by the thread that mixes. libsoxr is loaded at run time,
// the first time a converter is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace audio {

class Resampler {
public:
    // Supplies up to `maxFrames` frames at *data; 0 means the input has ended.
    using Pull = std::size_t (*)(void* context, const std::int16_t** data, std::size_t maxFrames);

    // Null when libsoxr refuses the rates or runs out of memory.
    static std::unique_ptr<Resampler> Create(double inRate, double outRate, unsigned channels,
                                             std::size_t maxPullFrames);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Writes up to `frames` frames to `out`, pulling input as needed; fewer
    // only once the input has ended and everything buffered has come out.
    std::size_t Output(float* out, std::size_t frames, Pull pull, void* context);

    // Forgets all buffered input, for a jump in the source or a new start.
    void Reset();

private:
    struct Impl;
    explicit Resampler(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

}  // namespace audio
