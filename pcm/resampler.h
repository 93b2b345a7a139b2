// A rate converter over libsoxr for one stream of frames: pulls signed 16-bit
// frames at the source's rate through a callback and gives frames at the
// target's rate, as floats (full scale 1.0) or as 16-bit samples rounded to
// nearest and saturated. One thread uses a converter at a time (the mixer's
// for a buffer, the decoder's for a chained file's later part). libsoxr is
// loaded at run time, the first time a converter is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace audio {

class Resampler {
public:
    // Supplies up to `maxFrames` frames at *data. 0 with *data set means the
    // input has ended; 0 with *data null, that it has nothing for now (the
    // next Output pulls again).
    using Pull = std::size_t (*)(void* context, const std::int16_t** data, std::size_t maxFrames);

    // Null when libsoxr refuses the rates or runs out of memory.
    static std::unique_ptr<Resampler> Create(double inRate, double outRate, unsigned channels,
                                             std::size_t maxPullFrames);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Writes up to `frames` frames to `out`, pulling input as needed; fewer
    // when the input has nothing for now, or once it has ended and
    // everything buffered has come out.
    std::size_t Output(float* out, std::size_t frames, Pull pull, void* context);
    std::size_t Output(std::int16_t* out, std::size_t frames, Pull pull, void* context);

    // Forgets all buffered input, for a jump in the source or a new start.
    void Reset();

private:
    struct Impl;
    explicit Resampler(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

}  // namespace audio
