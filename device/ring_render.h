// The render side of a secondary buffer, the MixSource its stream calls:
// the ring of PCM bytes, the play cursor, what the writer has filled ahead
// of it, the history, the rate converter and the gains. SoundBuffer
// (device/sound_buffer.h) is its face.
//
// The play cursor is the position rendered up to: the stream may still hold
// what is before it unheard (HeardPosition says where the listener is), and
// what the stream drops unheard comes again from the history, not the ring.
//
// The one rule a reader would get wrong: `data` is written by Lock holders
// with no lock held, while the stream renders. A holder may write exactly
// the bytes the play cursor does not pass before the Unlock: while playing,
// those behind the cursor (the half the refill thread writes); the bytes
// just ahead of it may be read by the next render, wherever the write
// cursor stands. While stopped, no render reads `data`.
//
// An output that renders far ahead (PulseAudio, a PipeWire graph catching
// up) renders through MixFilled, which stops short of the last frame filled
// since the cursor last read, so the cursor never stops on the first frame
// of a half still to be refilled; others through MixInto, the ring as it is.
// Lock order: the output's lock, then `mutex` (a render runs under the
// output's lock), so only a stream's lock-free methods are called under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/output.h"
#include "device/reconnect.h"
#include "device/replay_history.h"
#include "pcm/gain.h"
#include "pcm/resampler.h"
#include "platform/thread_check.h"
#include "platform/win32_types.h"

namespace audio {

class RingRender final : public MixSource {
public:
    // A silent ring of `sizeBytes` bytes of `format`, with no stream yet.
    // `reconnector` (may be null) is woken when the stream loses its server.
    RingRender(const win32::WAVEFORMATEX& format, std::uint32_t sizeBytes,
               Reconnector* reconnector);

    std::uint8_t* Bytes() { return data.data(); }
    std::uint32_t SizeBytes() const { return sizeBytes; }

    // Renders for `stream` from now on, sized for its format `to` and what
    // it holds at most; the history survives a stream in the same format.
    // return: DS_OK, or a failure with nothing changed.
    win32::HRESULT Adopt(const OutputStream* stream, DeviceFormat to, std::size_t streamHolds)
        EXCLUDES(mutex);
    // A new stream is being opened: nothing renders until Reopened.
    void BeginReopen() EXCLUDES(mutex);
    // Ends BeginReopen. With a stream (else false): adopts it and replays
    // first what the lost stream held unheard. return: whether it adopted
    // it; *playing, whether the buffer plays.
    bool Reopened(const OutputStream* stream, DeviceFormat to, std::size_t streamHolds,
                  bool* playing) EXCLUDES(mutex);
    bool StreamLost() const EXCLUDES(mutex);
    DeviceFormat StreamFormat() const EXCLUDES(mutex);

    // The play and write cursors, in bytes (either may be null).
    void Position(std::uint32_t* playBytes, std::uint32_t* writeBytes) const EXCLUDES(mutex);
    // The play cursor and the position heard, in bytes (either may be null):
    // the play cursor less what the stream holds unheard or will replay, at
    // the buffer's rate, never before the position last set.
    void HeardPosition(std::uint32_t* playBytes, std::uint32_t* heardBytes) const EXCLUDES(mutex);
    win32::DWORD Status() const EXCLUDES(mutex);  // DSBSTATUS_ flags

    // The writer has filled `frames` frames from frame `first` on, and
    // `wrapped` more from the ring's start. return: whether the buffer plays
    // and may now read further (the stream is to be told).
    bool Filled(std::uint32_t first, std::uint32_t frames, std::uint32_t wrapped) EXCLUDES(mutex);

    void Play(bool looping) EXCLUDES(mutex);
    void Stop() EXCLUDES(mutex);
    // Moves the cursor; what was filled and the history are forgotten.
    void MoveTo(std::uint32_t byte) EXCLUDES(mutex);
    // Sets volume and pan. return: whether either changed (what the stream
    // holds is stale).
    bool SetLevels(std::int32_t volume, std::int32_t pan) EXCLUDES(mutex);
    // Called with the face's control lock held, so the stream's format
    // stands still while the converter is built outside `mutex`.
    win32::HRESULT SetFrequency(std::uint32_t frequency) EXCLUDES(mutex);
    std::int32_t Volume() const EXCLUDES(mutex);
    std::int32_t Pan() const EXCLUDES(mutex);
    std::uint32_t Frequency() const EXCLUDES(mutex);

    // Debug builds abort when a stream method is called with `mutex` held.
    void CheckUnlocked() const;

    std::size_t MixInto(std::int32_t* accumulator, std::size_t frames,
                        const DeviceFormat& format) override EXCLUDES(mutex);
    std::size_t MixFilled(std::int32_t* accumulator, std::size_t frames,
                          const DeviceFormat& format) override EXCLUDES(mutex);
    void Requeue(std::size_t frames) override EXCLUDES(mutex);
    void ServerGone() override;

private:
    struct RingRead {
        std::size_t frames;  // frames read
        bool ended;          // the last of them ended a one-shot play
    };

    win32::HRESULT AdoptLocked(const OutputStream* opened, DeviceFormat to, std::size_t streamHolds)
        REQUIRES(mutex);
    // Sizes what follows the stream's format for `to`, with a history of
    // `holds` frames; on failure nothing has changed.
    win32::HRESULT FollowFormat(DeviceFormat to, std::size_t holds) REQUIRES(mutex);
    std::size_t Render(std::int32_t* accumulator, std::size_t frames, const DeviceFormat& format,
                       bool filledOnly) EXCLUDES(mutex);
    void MarkFilled(std::uint32_t first, std::uint32_t frames) REQUIRES(mutex);
    std::size_t MixDirect(std::int32_t* accumulator, std::size_t frames) REQUIRES(mutex);
    // MixDirect for a ring of 16-bit frames of the stream's channel count.
    std::size_t MixDirectSpans(std::int32_t* accumulator, std::size_t frames) REQUIRES(mutex);
    std::size_t MixResampled(std::int32_t* accumulator, std::size_t frames) REQUIRES(mutex);
    // The converter's pull: called by it, within MixResampled.
    static std::size_t PullFrames(void* self, const std::int16_t** data, std::size_t maxFrames);
    // Reads up to `frames` frames from the cursor on, laid out for the
    // stream, hands frame i to `take(i, frame)` and moves the cursor past
    // it; stops after the frame that ends a one-shot play.
    template <typename Take>
    RingRead ReadRing(std::size_t frames, Take take) REQUIRES(mutex);
    // Moves the cursor on by one frame. return: false when a one-shot play ended.
    bool AdvanceFrame() REQUIRES(mutex);
    // Of `frames`, those the render under way may read: where it reads only
    // what is filled, all but the last filled frame.
    std::size_t RingFramesAllowed(std::size_t frames) const REQUIRES(mutex);
    // A converter from `frequency` to the rate of `to`, or null when they match.
    win32::HRESULT MakeResampler(std::uint32_t frequency, const DeviceFormat& to,
                                 std::unique_ptr<Resampler>* out) const;
    std::uint32_t WriteLeadFrames() const REQUIRES(mutex);

    // Set at construction.
    const win32::WAVEFORMATEX format;
    const std::uint32_t sizeBytes;
    const std::uint32_t sizeFrames;
    Reconnector* const reconnector;
    // Written by Lock holders with no lock (see above), read by renders
    // under `mutex`.
    std::vector<std::uint8_t> data;

    mutable threads::CheckedMutex mutex;
    // The stream that renders it (owned by the face); only its lock-free
    // methods are called here.
    const OutputStream* stream GUARDED_BY(mutex) = nullptr;
    DeviceFormat streamFormat GUARDED_BY(mutex){0, 0};
    bool reopening GUARDED_BY(mutex) = false;  // a new stream is being opened: nothing renders
    // Play state.
    bool playing GUARDED_BY(mutex) = false;
    bool looping GUARDED_BY(mutex) = false;
    // The cursor, and frames it has moved on since the position was set.
    std::uint32_t cursorFrame GUARDED_BY(mutex) = 0;
    std::uint64_t framesSinceMove GUARDED_BY(mutex) = 0;
    // Frames from the cursor on that Unlocks have filled since the cursor
    // last read them; none once the position is set.
    std::uint32_t filledAhead GUARDED_BY(mutex) = 0;
    bool readsFilledOnly GUARDED_BY(mutex) = false;  // the render under way is MixFilled's
    // The controls' values and the gains they make.
    std::int32_t volume GUARDED_BY(mutex) = 0;
    std::int32_t pan GUARDED_BY(mutex) = 0;
    std::uint32_t frequency GUARDED_BY(mutex);
    ChannelGains gains GUARDED_BY(mutex);
    // The rate converter and its buffers.
    std::unique_ptr<Resampler> resampler GUARDED_BY(mutex);
    bool resetResampler GUARDED_BY(mutex) = false;  // the source jumped: drop what it holds
    bool inputEnded GUARDED_BY(mutex) = false;      // a one-shot play's last frame went in
    std::vector<std::int16_t> pulled GUARDED_BY(mutex);
    std::vector<float> resampled GUARDED_BY(mutex);
    ReplayHistory history GUARDED_BY(mutex);
};

}  // namespace audio
