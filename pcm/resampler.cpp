#include "pcm/resampler.h"

#include <soxr.h>

#include <algorithm>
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
    X(soxr_process)                 \
    X(soxr_clear)

struct SoxrApi {
    OGGSTREAM_LIBRARY_FUNCTIONS(OGGSTREAM_SOXR_FUNCTIONS)
};

}  // namespace

struct Resampler::Impl {
    const SoxrApi* api = nullptr;
    soxr_t soxr = nullptr;
    std::size_t maxPullFrames = 0;
    double inPerOut = 1;  // input frames per output frame
    unsigned channels = 0;
    std::vector<float> floats;  // for 16-bit output
    // Input pulled and not yet taken by the converter. It is fed in as it
    // comes (soxr_process), not through soxr's input callback, so that a
    // source with nothing to give for now is not taken for one that ended.
    std::vector<std::int16_t> pending;
    std::size_t pendingStart = 0;   // frames of `pending` already taken
    std::size_t pendingFrames = 0;  // frames of `pending` left
    bool ended = false;             // the input has ended: what is buffered drains

    // Pulls the next input into `pending`, what `outFrames` more need and
    // no more (the source reads no further ahead than that); false when it
    // has nothing for now.
    bool Refill(std::size_t outFrames, Pull pull, void* context) {
        const std::int16_t* frames = nullptr;
        const auto needed = static_cast<std::size_t>(std::ceil(outFrames * inPerOut));
        const std::size_t got =
            pull(context, &frames, std::clamp<std::size_t>(needed, 1, maxPullFrames));
        if (got == 0) {
            ended = frames != nullptr;
            return ended;
        }
        pending.assign(frames, frames + got * channels);
        pendingStart = 0;
        pendingFrames = got;
        return true;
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
    impl->inPerOut = inRate / outRate;
    impl->channels = channels;
    // Room for the largest pull, so that no render allocates.
    impl->pending.reserve(maxPullFrames * channels);
    soxr_io_spec_t io = api->soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = api->soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    impl->soxr = api->soxr_create(inRate, outRate, channels, &error, &io, &quality, nullptr);
    if (error || !impl->soxr) {
        if (impl->soxr) api->soxr_delete(impl->soxr);
        return nullptr;
    }
    return std::unique_ptr<Resampler>(new Resampler(std::move(impl)));
}

Resampler::Resampler(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

Resampler::~Resampler() { impl->api->soxr_delete(impl->soxr); }

std::size_t Resampler::Output(float* out, std::size_t frames, Pull pull, void* context) {
    Impl& i = *impl;
    std::size_t made = 0;
    while (made < frames) {
        if (i.pendingFrames == 0 && !i.ended && !i.Refill(frames - made, pull, context)) break;
        // Null input once the input has ended: the converter drains.
        const std::int16_t* in =
            i.pendingFrames > 0 ? i.pending.data() + i.pendingStart * i.channels : nullptr;
        std::size_t taken = 0;
        std::size_t given = 0;
        if (i.api->soxr_process(i.soxr, in, i.pendingFrames, &taken, out + made * i.channels,
                                frames - made, &given)) {
            break;
        }
        i.pendingStart += taken;
        i.pendingFrames -= taken;
        made += given;
        if (!in && given == 0) break;  // drained
    }
    return made;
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
    impl->pendingStart = 0;
    impl->pendingFrames = 0;
    impl->ended = false;
}

}  // namespace audio
