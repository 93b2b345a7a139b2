#include "pcm/resampler.h"

#include <soxr.h>

#include <cmath>
#include <vector>

#include "pcm/sample.h"
#include "platform/shared_library.h"

namespace audio {

namespace {

// libsoxr, loaded the first time a buffer is resampled (it brings libgomp),
// once for the process and never unloaded.
#define OGGSTREAM_SOXR_FUNCTIONS(X) \
    X(soxr_io_spec)                 \
    X(soxr_quality_spec)            \
    X(soxr_create)                  \
    X(soxr_delete)                  \
    X(soxr_set_input_fn)            \
    X(soxr_output)                  \
    X(soxr_clear)

struct SoxrApi {
    OGGSTREAM_LIBRARY_FUNCTIONS(OGGSTREAM_SOXR_FUNCTIONS)
};

}  // namespace

struct Resampler::Impl {
    const SoxrApi* api = nullptr;
    soxr_t soxr = nullptr;
    std::size_t maxPullFrames = 0;
    unsigned channels = 0;
    std::vector<float> floats;  // for 16-bit output
    Pull pull = nullptr;
    void* context = nullptr;

    static std::size_t Input(void* state, soxr_in_t* data, std::size_t requested) {
        auto* self = static_cast<Impl*>(state);
        const std::int16_t* frames = nullptr;
        std::size_t got = self->pull(self->context, &frames, requested);
        *data = frames;
        return got;
    }

    bool Arm() {
        return api->soxr_set_input_fn(soxr, &Impl::Input, this, maxPullFrames) == nullptr;
    }
};

std::unique_ptr<Resampler> Resampler::Create(double inRate, double outRate, unsigned channels,
                                             std::size_t maxPullFrames) {
    // Null when libsoxr is not installed.
    const SoxrApi* api = LoadForProcess<SoxrApi>("libsoxr.so.0").api;
    if (!api) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->api = api;
    impl->maxPullFrames = maxPullFrames;
    impl->channels = channels;
    soxr_io_spec_t io = api->soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = api->soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    impl->soxr = api->soxr_create(inRate, outRate, channels, &error, &io, &quality, nullptr);
    if (error || !impl->soxr || !impl->Arm()) {
        if (impl->soxr) api->soxr_delete(impl->soxr);
        return nullptr;
    }
    return std::unique_ptr<Resampler>(new Resampler(std::move(impl)));
}

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

Resampler::~Resampler() { impl->api->soxr_delete(impl->soxr); }

std::size_t Resampler::Output(float* out, std::size_t frames, Pull pull, void* context) {
    impl->pull = pull;
    impl->context = context;
    return impl->api->soxr_output(impl->soxr, out, frames);
}

std::size_t Resampler::Output(std::int16_t* out, std::size_t frames, Pull pull, void* context) {
    impl->floats.resize(frames * impl->channels);
    const std::size_t made = Output(impl->floats.data(), frames, pull, context);
    for (std::size_t i = 0; i < made * impl->channels; ++i) {
        out[i] = ClipSample(std::lround(impl->floats[i] * 32768.0));
    }
    return made;
}

void Resampler::Reset() {
    impl->api->soxr_clear(impl->soxr);
    impl->Arm();
}

}  // namespace audio
