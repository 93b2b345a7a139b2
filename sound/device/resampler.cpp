/*
 * Converts interleaved 16-bit frames to float at another rate with soxr in pull mode: Output
 * stores the caller's source, and soxr fetches from it through Input while filling the buffer.
 */
#include "sound/device/resampler.h"

#include <soxr.h>

namespace win32 {

struct Resampler::Impl {
    soxr_t soxr = nullptr;
    std::size_t maxPullFrames = 0;
    Pull pull = nullptr;
    void* context = nullptr;

    static std::size_t Input(void* state, soxr_in_t* data, std::size_t requested) {
        auto* self = static_cast<Impl*>(state);
        // soxr takes a zero count with this still null as a failure, and with a non-null pointer
        // as the end of input.
        const std::int16_t* frames = nullptr;
        std::size_t got = self->pull(self->context, &frames, requested);
        *data = frames;
        return got;
    }

    // soxr keeps this address, so the Impl must not move while the handle lives.
    bool Arm() { return soxr_set_input_fn(soxr, &Impl::Input, this, maxPullFrames) == nullptr; }
};

std::unique_ptr<Resampler> Resampler::Create(double inRate, double outRate, unsigned channels,
                                             std::size_t maxPullFrames) {
    auto impl = std::make_unique<Impl>();
    impl->maxPullFrames = maxPullFrames;
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    impl->soxr = soxr_create(inRate, outRate, channels, &error, &io, &quality, nullptr);
    if (error || !impl->soxr || !impl->Arm()) {
        // Impl has no destructor to free the handle.
        if (impl->soxr) soxr_delete(impl->soxr);
        return nullptr;
    }
    return std::unique_ptr<Resampler>(new Resampler(std::move(impl)));
}

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

Resampler::~Resampler() { soxr_delete(impl->soxr); }

std::size_t Resampler::Output(float* out, std::size_t frames, Pull pull, void* context) {
    impl->pull = pull;
    impl->context = context;
    return soxr_output(impl->soxr, out, frames);
}

// Drops the signal soxr still holds, then registers Input again before the next Output.
void Resampler::Reset() {
    soxr_clear(impl->soxr);
    impl->Arm();
}

}  // namespace win32
