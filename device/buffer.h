// The secondary sound buffer: a ring of PCM bytes that its output stream
// plays from the play cursor, with volume, pan and frequency control.
//
// The play cursor is the position the buffer has rendered up to: every frame
// before it has been handed to the output, which may still hold it unheard
// (GetHeardPosition says where the listener is). The refill thread refills a
// half once the cursor has left it, so the cursor never runs behind what has
// been handed over. What the output drops unheard comes again from the
// buffer's ReplayHistory (device/replay_history.h), not from the ring.
//
// The buffer knows which frames its writer has filled since the cursor last
// read them: those that Unlocks have published from the cursor on, in one
// run (none when it is created or its position is set). An output that asks
// far ahead (PulseAudio's server, about a second at once), or whose server
// may ask for many periods in a burst (a PipeWire graph catching up),
// renders through MixFilled, which stops short of the last of them, and is
// told after each Unlock that fills more (OutputStream::Filled), so it never
// renders a half that is still to be refilled and the cursor never stops on
// the first frame of one (the refill thread would take it for the half just
// left). SDL's mixer reads only a period ahead and renders through MixInto,
// which plays the ring as it stands, as does a PulseAudio stream whose
// server would otherwise run dry and a PipeWire stream whose buffer nobody
// refills (a ring written once and looped).
//
// Controls reach the server through the stream: Play starts it, Stop pauses
// it (what it holds stays queued, so the next Play goes on with the very next
// frame), and SetCurrentPosition, SetVolume and SetPan make it discard what
// it holds, so that a new position or gain is heard at once.
//
// When the stream loses its sound server, the buffer keeps its state and
// every control still applies to it; nothing renders, so the play cursor
// stands where the sound stopped, and GetStatus adds DSBSTATUS_BUFFERLOST.
// The device's Reconnector then opens a stream on the next output that
// answers (Reopen) and the buffer plays on from its cursor, in its state of
// now, after replaying from the history what the lost server held unheard.
//
// Threads: every method may be called from any thread, at the same time as
// the output renders (MixInto, MixFilled, Requeue) on its audio thread.
// `mutex` guards all mutable state: the cursor, what is filled ahead of it,
// play state, volume, pan, frequency, the list of outstanding locks, the
// replay history and the rate converter. Callers
// hold it only to read or update that state, never while they write audio:
// Lock hands out a region of `data` that the caller fills with no lock held,
// and Unlock (which takes the mutex) publishes it. Lock keeps no render out of the
// region it hands out: MixInto reads `data`, under the mutex, from the play
// cursor on, locked or not, and moves the cursor past each frame it reads
// (through the converter the cursor runs ahead of what has come out). So a
// Lock holder may write exactly the bytes that the play cursor does not pass
// between the Lock and the Unlock. While the buffer plays, those are the
// bytes behind the cursor, which it reaches again only once the rest of the
// ring has played (the refill thread writes the half the cursor has just
// left); the bytes just ahead of it, from the play cursor on and not only
// up to the write cursor, may be read by the next render (a PulseAudio or
// PipeWire stream puts the write cursor at the play cursor and then renders
// a request or a quantum past it). While the buffer is stopped no render
// reads `data`, and every byte may be written. MixInto holds the mutex while
// it renders, which takes microseconds. The output calls its renders and Requeue
// with its own lock held, so no stream method but the lock-free ones
// (ReadAheadFrames, QueuedFrames, Lost) is called with `mutex` held;
// `controlMutex` makes each control's state change and its stream call one step
// (lock order: controlMutex, the output's lock, mutex; debug builds abort on a
// stream call made with `mutex` held); Unlock takes it too, to tell the
// stream (Filled) once `mutex` is released. `stream`, `output` and `streamFormat`
// change only in Reopen, on the reconnect thread, with both controlMutex and
// mutex held, so holding either is enough to read them; `reopening` is guarded
// by mutex. `refCount` is atomic; the object deletes itself when it reaches
// zero, after leaving the reconnector and closing its stream.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/dsound.h"
#include "device/mixer.h"
#include "device/output.h"
#include "device/reconnect.h"
#include "device/replay_history.h"
#include "pcm/resampler.h"
#include "platform/thread_check.h"

namespace audio {

// Checks a secondary buffer description: DS_OK, or the negative code that
// CreateSoundBuffer answers for it.
win32::HRESULT ValidateBufferDesc(win32::LPCDSBUFFERDESC desc);

// Creates a secondary buffer that plays through a stream of its own on
// `output`, which it keeps alive. With a reconnector, the buffer joins it and
// gets a new stream when its server goes away; without one, a lost stream
// stays lost. On failure *buffer is null and the result negative.
win32::HRESULT CreateSecondaryBuffer(std::shared_ptr<Output> output, win32::LPCDSBUFFERDESC desc,
                                     win32::LPDIRECTSOUNDBUFFER* buffer,
                                     std::shared_ptr<Reconnector> reconnector = nullptr);

// GetHeardPosition of one of our buffers; for a buffer of another device
// layer, whose play cursor is all it knows, that cursor for both.
win32::HRESULT GetHeardPosition(win32::IDirectSoundBuffer* buffer, win32::DWORD* playCursor,
                                win32::DWORD* heardCursor);

class SoundBuffer final : public win32::IDirectSoundBuffer8,
                          private MixSource,
                          private StreamOwner {
public:
    win32::HRESULT QueryInterface(win32::REFIID riid, win32::LPVOID* object) override;
    win32::ULONG AddRef() override;
    win32::ULONG Release() override;

    win32::HRESULT GetCurrentPosition(win32::DWORD* playCursor, win32::DWORD* writeCursor) override;
    win32::HRESULT GetVolume(win32::LONG* volume) override;
    win32::HRESULT GetPan(win32::LONG* pan) override;
    win32::HRESULT GetFrequency(win32::DWORD* frequency) override;
    win32::HRESULT GetStatus(win32::DWORD* status) override;
    win32::HRESULT Lock(win32::DWORD offset, win32::DWORD bytes, win32::LPVOID* audio1,
                        win32::DWORD* audioBytes1, win32::LPVOID* audio2, win32::DWORD* audioBytes2,
                        win32::DWORD flags) override;
    win32::HRESULT Play(win32::DWORD reserved1, win32::DWORD priority, win32::DWORD flags) override;
    win32::HRESULT SetCurrentPosition(win32::DWORD newPosition) override;
    win32::HRESULT SetVolume(win32::LONG volume) override;
    win32::HRESULT SetPan(win32::LONG pan) override;
    win32::HRESULT SetFrequency(win32::DWORD frequency) override;
    win32::HRESULT Stop() override;
    win32::HRESULT Unlock(win32::LPVOID audio1, win32::DWORD audioBytes1, win32::LPVOID audio2,
                          win32::DWORD audioBytes2) override;

    // The play cursor and the position heard, as bytes of the ring: the
    // frame the listener hears now, the play cursor less what the stream
    // holds unheard or has dropped to render again (counted at the
    // stream's rate, so through the buffer's own rate conversion), wrapped
    // at the ring's start and never before the position last set. The
    // stream's count is read lock-free: for the moment between a render and
    // the output's count of it, the position stands up to that render ahead.
    // Either pointer may be null.
    win32::HRESULT GetHeardPosition(win32::DWORD* playCursor, win32::DWORD* heardCursor);

    // The stream it plays through, in words: its rate, channels and
    // layout, what the server holds, and where the buffer's own format is
    // converted on the way.
    std::string DescribeStream() const;

private:
    friend win32::HRESULT CreateSecondaryBuffer(std::shared_ptr<Output>, win32::LPCDSBUFFERDESC,
                                                win32::LPDIRECTSOUNDBUFFER*,
                                                std::shared_ptr<Reconnector>);

    SoundBuffer(std::shared_ptr<Output> output, const win32::DSBUFFERDESC& desc,
                std::shared_ptr<Reconnector> reconnector);
    ~SoundBuffer() override;
    // Opens the stream and sizes everything that follows its format.
    win32::HRESULT OpenStream();
    // With `mutex` held: makes `opened` the stream and sizes what follows
    // its format `to` (and what it holds at most); `opened` then holds the
    // stream it replaced. A stream in the same format as the last keeps the
    // history. On failure nothing has changed.
    win32::HRESULT Adopt(std::unique_ptr<OutputStream>& opened, DeviceFormat to,
                         std::size_t streamHolds);
    // With `mutex` held: sizes what follows the stream's format for `to`,
    // with a history of `holds` frames, and forgets the history; on failure
    // nothing has changed.
    win32::HRESULT FollowFormat(DeviceFormat to, std::size_t holds);

    void ServerGone() override;
    bool StreamLost() const override;
    bool Reopen(const std::shared_ptr<Output>& next, bool* playing) override;

    std::size_t MixInto(std::int32_t* accumulator, std::size_t frames,
                        const DeviceFormat& format) override;
    std::size_t MixFilled(std::int32_t* accumulator, std::size_t frames,
                          const DeviceFormat& format) override;
    std::size_t Render(std::int32_t* accumulator, std::size_t frames, const DeviceFormat& format,
                       bool filledOnly);
    // With `mutex` held: the writer has filled `frames` frames of the ring
    // from frame `first` on; they count where they join what is filled.
    void MarkFilled(std::uint32_t first, std::uint32_t frames);
    void Requeue(std::size_t frames) override;
    std::size_t MixDirect(std::int32_t* accumulator, std::size_t frames);
    // MixDirect for a ring of 16-bit frames of the stream's channel count.
    std::size_t MixDirectSpans(std::int32_t* accumulator, std::size_t frames);
    std::size_t MixResampled(std::int32_t* accumulator, std::size_t frames);
    static std::size_t PullFrames(void* self, const std::int16_t** data, std::size_t maxFrames);
    struct RingRead {
        std::size_t frames;  // frames read
        bool ended;          // the last of them ended a one-shot play
    };
    // Reads up to `frames` frames of the ring from the cursor on, laid out
    // for the stream, hands frame i to `take(i, frame)` and moves the cursor
    // past it; stops after the frame that ends a one-shot play.
    template <typename Take>
    RingRead ReadRing(std::size_t frames, Take take);
    // Moves the cursor on by one frame; false when a one-shot play has ended.
    bool AdvanceFrame();
    // Of `frames`, those the render under way may read of the ring: where it
    // reads only what is filled, all but the last filled frame.
    std::size_t RingFramesAllowed(std::size_t frames) const;
    // A converter from `frequency` to the rate of `to`, or null when they match.
    win32::HRESULT MakeResampler(std::uint32_t frequency, const DeviceFormat& to,
                                 std::unique_ptr<Resampler>* out) const;
    std::uint32_t WriteLeadFrames() const;

    struct LockedRegions {
        std::uint8_t* audio1;
        std::uint32_t bytes1;
        std::uint8_t* audio2;
        std::uint32_t bytes2;
    };

    std::atomic<std::uint32_t> refCount{1};
    const std::shared_ptr<Reconnector> reconnector;  // null: no reconnection
    std::shared_ptr<Output> output;
    const win32::WAVEFORMATEX format;
    const std::uint32_t flags;
    const std::uint32_t sizeBytes;
    const std::uint32_t sizeFrames;
    std::vector<std::uint8_t> data;
    // Set by OpenStream, before the buffer is handed out, and by Reopen.
    std::unique_ptr<OutputStream> stream;
    DeviceFormat streamFormat{0, 0};

    std::mutex controlMutex;
    mutable threads::CheckedMutex mutex;
    bool playing = false;
    bool looping = false;
    bool reopening = false;  // a new stream is being opened: nothing renders
    std::uint32_t cursorFrame = 0;
    // Frames the cursor has moved on since the position was last set.
    std::uint64_t framesSinceMove = 0;
    // Frames from the cursor on that Unlocks have filled since the cursor
    // last read them (the cursor reads them in order, so they run from it);
    // none once the position is set.
    std::uint32_t filledAhead = 0;
    // The render under way reads only what is filled (MixFilled).
    bool readsFilledOnly = false;
    std::int32_t volume = 0;
    std::int32_t pan = 0;
    std::uint32_t frequency;
    ChannelGains gains;
    std::vector<LockedRegions> locks;
    std::unique_ptr<Resampler> resampler;
    bool resetResampler = false;  // the source jumped: drop what the converter holds
    bool inputEnded = false;      // a one-shot play has handed its last frame to the converter
    std::vector<std::int16_t> pulled;
    std::vector<float> resampled;
    ReplayHistory history;
};

}  // namespace audio
