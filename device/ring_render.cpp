#include "device/ring_render.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "device/dsound.h"
#include "pcm/sample.h"

namespace audio {

namespace {

// An output renders with its own lock held, so a stream method called with
// the render's mutex held would take the two the other way round.
constexpr const char* kLockOrder =
    "no stream is opened, called or closed with the buffer's mutex held (lock order: the "
    "output's lock, then the buffer's mutex)";

}  // namespace

RingRender::RingRender(const win32::WAVEFORMATEX& format, std::uint32_t sizeBytes,
                       Reconnector* reconnector)
    : format(format),
      sizeBytes(sizeBytes),
      sizeFrames(sizeBytes / format.nBlockAlign),
      reconnector(reconnector),
      // Unsigned 8-bit PCM is silent at 128, signed 16-bit at 0.
      data(sizeBytes, format.wBitsPerSample == 8 ? 128 : 0),
      frequency(format.nSamplesPerSec) {}

void RingRender::CheckUnlocked() const { mutex.CheckNotHeld(kLockOrder); }

win32::HRESULT RingRender::Adopt(const OutputStream* opened, DeviceFormat to,
                                 std::size_t streamHolds) {
    threads::MutexLock lock(mutex);
    return AdoptLocked(opened, to, streamHolds);
}

win32::HRESULT RingRender::AdoptLocked(const OutputStream* opened, DeviceFormat to,
                                       std::size_t streamHolds) {
    // The history holds what the stream may hold (which may be more than
    // the ring: a short ring loops many times through a long queue); where
    // the stream does not say, the ring's length at its own rate.
    const auto ringFrames = static_cast<std::size_t>(
        (std::uint64_t{sizeFrames} * to.rate + format.nSamplesPerSec - 1) / format.nSamplesPerSec);
    const std::size_t holds =
        streamHolds == static_cast<std::size_t>(-1) ? ringFrames : streamHolds;
    const bool sameFormat = stream && to.rate == streamFormat.rate &&
                            to.channels == streamFormat.channels && holds == history.Capacity();
    if (!sameFormat) {
        const win32::HRESULT sized = FollowFormat(to, holds);
        if (win32::FAILED(sized)) return sized;
    }
    stream = opened;
    return win32::DS_OK;
}

win32::HRESULT RingRender::FollowFormat(DeviceFormat to, std::size_t holds) {
    // Everything is made first, so that a failure leaves the render as it
    // was, every part sized for the stream it still has.
    std::vector<std::int16_t> newPulled;
    std::vector<float> newResampled;
    ReplayHistory newHistory;
    try {
        newPulled.resize(kRenderChunkFrames * to.channels);
        newResampled.resize(kRenderChunkFrames * to.channels);
        // Floats only behind a rate converter (see ReplayHistory).
        newHistory = ReplayHistory(holds, to.channels, frequency != to.rate);
    } catch (const std::bad_alloc&) {
        return win32::DSERR_OUTOFMEMORY;
    }
    std::unique_ptr<Resampler> converter;
    const win32::HRESULT made = MakeResampler(frequency, to, &converter);
    if (win32::FAILED(made)) return made;
    streamFormat = to;
    pulled.swap(newPulled);
    resampled.swap(newResampled);
    history = std::move(newHistory);
    gains = ChannelGains::From(volume, pan, streamFormat.channels);
    resampler = std::move(converter);
    resetResampler = false;
    inputEnded = false;
    return win32::DS_OK;
}

void RingRender::BeginReopen() {
    threads::MutexLock lock(mutex);
    reopening = true;
}

bool RingRender::Reopened(const OutputStream* opened, DeviceFormat to, std::size_t streamHolds,
                          bool* plays) {
    threads::MutexLock lock(mutex);
    reopening = false;
    if (!opened) return false;
    // What the lost server held unheard, as far as the old stream knew.
    const std::size_t unheard = stream->QueuedFrames();
    if (win32::FAILED(AdoptLocked(opened, to, streamHolds))) return false;
    // Nothing rendered since the loss, so the history still ends where the
    // cursor stands: those frames come first again (none when the format
    // changed and the history was forgotten).
    history.Requeue(unheard);
    *plays = playing;
    return true;
}

bool RingRender::StreamLost() const {
    threads::MutexLock lock(mutex);
    return stream->Lost();
}

DeviceFormat RingRender::StreamFormat() const {
    threads::MutexLock lock(mutex);
    return streamFormat;
}

std::uint32_t RingRender::WriteLeadFrames() const {
    // What the next render will read, in this buffer's frames.
    std::uint64_t period = stream->ReadAheadFrames();
    std::uint64_t lead = (period * frequency + streamFormat.rate - 1) / streamFormat.rate;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(lead, sizeFrames - 1));
}

void RingRender::Position(std::uint32_t* playBytes, std::uint32_t* writeBytes) const {
    threads::MutexLock lock(mutex);
    if (playBytes) *playBytes = cursorFrame * format.nBlockAlign;
    if (writeBytes) {
        std::uint32_t lead = playing ? WriteLeadFrames() : 0;
        *writeBytes = (cursorFrame + lead) % sizeFrames * format.nBlockAlign;
    }
}

void RingRender::HeardPosition(std::uint32_t* playBytes, std::uint32_t* heardBytes) const {
    threads::MutexLock lock(mutex);
    if (playBytes) *playBytes = cursorFrame * format.nBlockAlign;
    if (!heardBytes) return;
    // Frames the stream has but the listener has not heard, or will hear
    // again, in this buffer's frames (to the nearest). The stream's count is
    // lock-free: between a render and the stream's count of it, the
    // position stands up to that render ahead.
    const std::uint64_t unheard = std::uint64_t{stream->QueuedFrames()} + history.Pending();
    const std::uint64_t behind = (unheard * frequency + streamFormat.rate / 2) / streamFormat.rate;
    // Never before the position last set; a stream holds less than a ring.
    const auto back = static_cast<std::uint32_t>(std::min(behind, framesSinceMove) % sizeFrames);
    *heardBytes = (cursorFrame + sizeFrames - back) % sizeFrames * format.nBlockAlign;
}

win32::DWORD RingRender::Status() const {
    threads::MutexLock lock(mutex);
    win32::DWORD status =
        playing ? win32::DSBSTATUS_PLAYING | (looping ? win32::DSBSTATUS_LOOPING : 0) : 0;
    if (stream->Lost()) status |= win32::DSBSTATUS_BUFFERLOST;
    return status;
}

std::int32_t RingRender::Volume() const {
    threads::MutexLock lock(mutex);
    return volume;
}

std::int32_t RingRender::Pan() const {
    threads::MutexLock lock(mutex);
    return pan;
}

std::uint32_t RingRender::Frequency() const {
    threads::MutexLock lock(mutex);
    return frequency;
}

bool RingRender::Filled(std::uint32_t first, std::uint32_t frames, std::uint32_t wrapped) {
    threads::MutexLock lock(mutex);
    const std::uint32_t before = filledAhead;
    MarkFilled(first, frames);
    MarkFilled(0, wrapped);
    return playing && filledAhead > before;
}

void RingRender::MarkFilled(std::uint32_t first, std::uint32_t frames) {
    if (frames == 0) return;
    // How far ahead of the cursor the region's next read begins.
    const std::uint32_t from = (first + sizeFrames - cursorFrame) % sizeFrames;
    if (from + frames > sizeFrames) {
        // It runs over the cursor: its part from the cursor on is read
        // next, the part before the cursor ends the ring's next lap.
        filledAhead = std::max(filledAhead, from + frames - sizeFrames);
        frames = sizeFrames - from;
    }
    // Counted only where it joins what is filled already.
    if (from <= filledAhead) filledAhead = std::max(filledAhead, from + frames);
}

void RingRender::Play(bool loop) {
    threads::MutexLock lock(mutex);
    playing = true;
    looping = loop;
}

void RingRender::Stop() {
    threads::MutexLock lock(mutex);
    playing = false;
}

void RingRender::MoveTo(std::uint32_t byte) {
    threads::MutexLock lock(mutex);
    cursorFrame = byte / format.nBlockAlign;
    framesSinceMove = 0;
    // What the ring holds was written for where the cursor was.
    filledAhead = 0;
    resetResampler = resampler != nullptr;
    inputEnded = false;
    history.Forget();
}

bool RingRender::SetLevels(std::int32_t newVolume, std::int32_t newPan) {
    threads::MutexLock lock(mutex);
    if (newVolume == volume && newPan == pan) return false;
    volume = newVolume;
    pan = newPan;
    gains = ChannelGains::From(volume, pan, streamFormat.channels);
    return true;
}

win32::HRESULT RingRender::MakeResampler(std::uint32_t rate, const DeviceFormat& to,
                                         std::unique_ptr<Resampler>* out) const {
    out->reset();
    if (rate == to.rate) return win32::DS_OK;
    *out = Resampler::Create(rate, to.rate, to.channels, kRenderChunkFrames);
    return *out ? win32::DS_OK : win32::DSERR_OUTOFMEMORY;
}

win32::HRESULT RingRender::SetFrequency(std::uint32_t newFrequency) {
    // The converter is built outside the mutex, and only the swap happens
    // under it; the caller's control lock keeps the stream format meanwhile.
    std::unique_ptr<Resampler> next;
    win32::HRESULT made = MakeResampler(newFrequency, StreamFormat(), &next);
    if (win32::FAILED(made)) return made;
    threads::MutexLock lock(mutex);
    if (newFrequency == frequency) return win32::DS_OK;
    // The converter's output is not whole 16-bit values. The history widens
    // under the mutex, a render waiting for that one allocation (a rare
    // control, once per buffer).
    if (next && !history.Wide()) {
        try {
            history.Widen();
        } catch (const std::bad_alloc&) {
            return win32::DSERR_OUTOFMEMORY;
        }
    }
    frequency = newFrequency;
    std::swap(resampler, next);
    resetResampler = false;
    inputEnded = false;
    return win32::DS_OK;
}

void RingRender::ServerGone() {
    if (reconnector) reconnector->Wake();
}

std::size_t RingRender::MixInto(std::int32_t* accumulator, std::size_t frames,
                                const DeviceFormat& format) {
    return Render(accumulator, frames, format, false);
}

std::size_t RingRender::MixFilled(std::int32_t* accumulator, std::size_t frames,
                                  const DeviceFormat& format) {
    return Render(accumulator, frames, format, true);
}

std::size_t RingRender::Render(std::int32_t* accumulator, std::size_t frames,
                               const DeviceFormat& format, bool filledOnly) {
    threads::MutexLock lock(mutex);
    // Only the stream it plays through renders it, in the format adopted.
    if (!playing || reopening || format.rate != streamFormat.rate ||
        format.channels != streamFormat.channels) {
        return 0;
    }
    const std::size_t replayed = history.Replay(accumulator, frames, gains);
    if (replayed == frames) return frames;
    accumulator += replayed * streamFormat.channels;
    frames -= replayed;
    // The last filled frame stays unread until more is filled: so the cursor
    // never stands on a frame still to be written (the refill thread would
    // take the half that begins there for the one just left) and never goes
    // a whole ring in one render (it would look as if it had not moved).
    readsFilledOnly = filledOnly;
    return replayed +
           (resampler ? MixResampled(accumulator, frames) : MixDirect(accumulator, frames));
}

void RingRender::Requeue(std::size_t frames) {
    threads::MutexLock lock(mutex);
    // The cursor stays: the dropped frames come again from the history.
    history.Requeue(frames);
}

std::size_t RingRender::RingFramesAllowed(std::size_t frames) const {
    if (!readsFilledOnly) return frames;
    return std::min<std::size_t>(frames, filledAhead > 0 ? filledAhead - 1 : 0);
}

bool RingRender::AdvanceFrame() {
    ++framesSinceMove;
    if (filledAhead > 0) --filledAhead;
    if (++cursorFrame < sizeFrames) return true;
    // A one-shot play ends at the end of the buffer and stands at its start,
    // so the next Play plays it again.
    cursorFrame = 0;
    return looping;
}

template <typename Take>
RingRender::RingRead RingRender::ReadRing(std::size_t frames, Take take) {
    std::int32_t frame[kMaxChannels];
    frames = RingFramesAllowed(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        ReadFrame(data.data() + std::size_t{cursorFrame} * format.nBlockAlign, format.nChannels,
                  format.wBitsPerSample, frame, streamFormat.channels);
        take(i, frame);
        if (!AdvanceFrame()) return {i + 1, true};
    }
    return {frames, false};
}

std::size_t RingRender::MixDirect(std::int32_t* accumulator, std::size_t frames) {
    const unsigned channels = streamFormat.channels;
    if (format.wBitsPerSample == 16 && format.nChannels == channels)
        return MixDirectSpans(accumulator, frames);
    // Named here, under the mutex: the analysis does not follow it into the lambda.
    ReplayHistory* const kept = &history;
    const ChannelGains* const scale = &gains;
    const RingRead read = ReadRing(frames, [&](std::size_t i, const std::int32_t* frame) {
        float remembered[kMaxChannels];
        std::copy(frame, frame + channels, remembered);
        kept->Remember(remembered);
        std::int32_t* out = accumulator + i * channels;
        if (scale->unity) {
            for (unsigned ch = 0; ch < channels; ++ch) out[ch] += frame[ch];
        } else {
            for (unsigned ch = 0; ch < channels; ++ch)
                out[ch] += ApplyGain(frame[ch], scale->gain[ch]);
        }
    });
    if (read.ended) playing = false;
    return read.frames;
}

std::size_t RingRender::MixDirectSpans(std::int32_t* accumulator, std::size_t frames) {
    // The ring holds the stream's own layout: each run up to the ring's end
    // is read as a whole, which the compiler vectorises, where the general
    // path above reads and lays out one frame at a time.
    const unsigned channels = streamFormat.channels;
    frames = RingFramesAllowed(frames);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t span = std::min<std::size_t>(frames - done, sizeFrames - cursorFrame);
        const std::uint8_t* in = data.data() + std::size_t{cursorFrame} * format.nBlockAlign;
        std::int32_t* out = accumulator + done * channels;
        const std::size_t samples = span * channels;
        history.RememberLe16(in, span);
        if (gains.unity) {
            for (std::size_t i = 0; i < samples; ++i) out[i] += ReadLe16(in + 2 * i);
        } else {
            for (std::size_t i = 0; i < samples; ++i)
                out[i] += ApplyGain(ReadLe16(in + 2 * i), gains.gain[i % channels]);
        }
        done += span;
        framesSinceMove += span;
        filledAhead -= static_cast<std::uint32_t>(std::min<std::size_t>(filledAhead, span));
        cursorFrame += static_cast<std::uint32_t>(span);
        if (cursorFrame == sizeFrames) {
            // As AdvanceFrame: a one-shot play ends at the end of the buffer
            // and stands at its start.
            cursorFrame = 0;
            if (!looping) {
                playing = false;
                break;
            }
        }
    }
    return done;
}

std::size_t RingRender::PullFrames(void* context, const std::int16_t** out, std::size_t maxFrames) {
    // The converter calls back from within MixResampled, under the mutex.
    auto* self = static_cast<RingRender*>(context);
    self->mutex.CheckHeld("the converter pulls within a render");
    *out = self->pulled.data();
    if (self->inputEnded) return 0;
    if (self->RingFramesAllowed(1) == 0) {
        *out = nullptr;  // nothing filled for now: the converter waits
        return 0;
    }
    const unsigned channels = self->streamFormat.channels;
    std::int16_t* pulled = self->pulled.data();
    const RingRead read = self->ReadRing(
        std::min(maxFrames, kRenderChunkFrames), [&](std::size_t i, const std::int32_t* frame) {
            for (unsigned ch = 0; ch < channels; ++ch)
                pulled[i * channels + ch] = static_cast<std::int16_t>(frame[ch]);
        });
    if (read.ended) self->inputEnded = true;
    return read.frames;
}

std::size_t RingRender::MixResampled(std::int32_t* accumulator, std::size_t frames) {
    if (resetResampler) {
        resampler->Reset();
        resetResampler = false;
        inputEnded = false;
    }
    const unsigned channels = streamFormat.channels;
    const std::size_t made = resampler->Output(resampled.data(), frames, &PullFrames, this);
    for (std::size_t i = 0; i < made; ++i) {
        // The converter gives floats scaled to [-1, 1); scaling by a power of
        // two is exact, so the history replays the very same samples.
        float frame[kMaxChannels];
        for (unsigned ch = 0; ch < channels; ++ch) {
            frame[ch] = resampled[i * channels + ch] * 32768.0f;
            accumulator[i * channels + ch] +=
                static_cast<std::int32_t>(std::lround(frame[ch] * gains.gain[ch]));
        }
        history.Remember(frame);
    }
    if (made < frames && inputEnded) {
        // Everything of a one-shot play has come out of the converter.
        playing = false;
        resetResampler = true;
    }
    return made;
}

}  // namespace audio
