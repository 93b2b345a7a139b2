#include "pcm/resampler.h"

#include <soxr.h>

#include <cmath>
#include <vector>

#include "pcm/sample.h"
#include "platform/shared_library.h"

namespace audio {

namespace {

// libsoxr, loaded the first time a buffer is resampled (it brings libgomp),
// once for the process and never unloaded. Null when it is not installed.
struct SoxrApi {
    decltype(&soxr_io_spec) io_spec;
    decltype(&soxr_quality_spec) quality_spec;
    decltype(&soxr_create) create;
    decltype(&soxr_delete) destroy;
    decltype(&soxr_set_input_fn) set_input_fn;
    decltype(&soxr_output) output;
    decltype(&soxr_clear) clear;
};

const SoxrApi* Soxr() {
    static const SoxrApi* const api = []() -> const SoxrApi* {
        // Never closed: what the library keeps (and hands out) stays valid
        // until the process ends.
        static const SharedLibrary& library = *new SharedLibrary("libsoxr.so.0");
        static SoxrApi table{};
        const bool bound = library && library.Bind("soxr_io_spec", &table.io_spec) &&
                           library.Bind("soxr_quality_spec", &table.quality_spec) &&
                           library.Bind("soxr_create", &table.create) &&
                           library.Bind("soxr_delete", &table.destroy) &&
                           library.Bind("soxr_set_input_fn", &table.set_input_fn) &&
                           library.Bind("soxr_output", &table.output) &&
                           library.Bind("soxr_clear", &table.clear);
        return bound ? &table : nullptr;
    }();
    return api;
}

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

    bool Arm() { return api->set_input_fn(soxr, &Impl::Input, this, maxPullFrames) == nullptr; }
};

std::unique_ptr<Resampler> Resampler::Create(double inRate, double outRate, unsigned channels,
                                             std::size_t maxPullFrames) {
    const SoxrApi* api = Soxr();
    if (!api) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->api = api;
    impl->maxPullFrames = maxPullFrames;
    impl->channels = channels;
    soxr_io_spec_t io = api->io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = api->quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    impl->soxr = api->create(inRate, outRate, channels, &error, &io, &quality, nullptr);
    if (error || !impl->soxr || !impl->Arm()) {
        if (impl->soxr) api->destroy(impl->soxr);
        return nullptr;
    }
    return std::unique_ptr<Resampler>(new Resampler(std::move(impl)));
}

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

Resampler::~Resampler() { impl->api->destroy(impl->soxr); }

std::size_t Resampler::Output(float* out, std::size_t frames, Pull pull, void* context) {
    impl->pull = pull;
    impl->context = context;
    return impl->api->output(impl->soxr, out, frames);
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
    impl->api->clear(impl->soxr);
    impl->Arm();
}

}  // namespace audio
