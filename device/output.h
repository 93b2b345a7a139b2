// Where sound leaves the process: one Output per device, one OutputStream per
// secondary buffer, and the MixSource each stream renders (the buffer's
// RingRender). Each implementation (a PipeWire stream, a PulseAudio stream,
// SDL2's device with our mixer) lives in one file behind this contract, and
// the device layer above does not know which one runs.
//
// Threads: an output renders on an audio thread of its own, calling its
// source's MixInto (or MixFilled) and Requeue there or, to refill at once,
// on the thread of a stream method, but always with its own lock held, so
// never two at once. OpenStream and every OutputStream method may be called
// from any thread, but never while the caller holds a lock that a render
// takes (the render's mutex): the lock order is output first, source
// second. Format, QueuedFrames, ReadAheadFrames, MaxQueuedFrames, Buffering
// and Lost take no lock but, at most, a leaf lock of the stream's own, and
// may be called under any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/thread_check.h"

namespace audio {

struct DeviceFormat {
    std::uint32_t rate;
    std::uint16_t channels;
};

// Frames a render works through at a time: the size of its sums.
constexpr std::size_t kRenderChunkFrames = 1024;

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

class OutputStream {
public:
    // Closes the stream. Once it returns, no call into the source runs or
    // follows.
    virtual ~OutputStream() = default;

    // The format the stream plays in: the rate asked for, and a channel
    // layout that holds every channel asked for (never fewer than two).
    virtual DeviceFormat Format() const = 0;

    // Plays on from where the stream paused, asking its source for frames.
    // A stream starts paused.
    virtual void Start() = 0;

    // Stops the stream's sound, heard within tens of milliseconds (PulseAudio
    // corks the stream at the server; a PipeWire stream hands the graph
    // silence from the next cycle). What the server holds stays queued and
    // is the first heard at Start.
    virtual void Pause() = 0;

    // Drops what the server holds and has not played, and calls the source's
    // Requeue with that many frames (under the output's lock, so no render
    // comes between), so that it is rendered again from the source.
    virtual void Discard() = 0;

    // The source's writer has filled more of its ring (MixSource::MixFilled
    // reads further). A stream that renders only filled frames writes what
    // its server still asks for, or (rendering just in time) learns that the
    // ring has a writer; others have nothing to do. Called with no lock of
    // the source's held.
    virtual void Filled() {}

    // Frames handed to the server that have not been heard yet, as of now.
    // It takes no lock the stream's other methods hold while they call out.
    virtual std::size_t QueuedFrames() const = 0;

    // Frames past the source's play position that the next render may read
    // at once (a device period where the output renders a period at a time).
    // Lock-free; the buffer puts its write cursor this far ahead.
    virtual std::size_t ReadAheadFrames() const { return 0; }

    // The most frames the stream ever holds unheard, and so the most that
    // Discard requeues: the source keeps that many rendered frames to replay.
    // The default, unknown, makes it keep its whole ring.
    virtual std::size_t MaxQueuedFrames() const { return static_cast<std::size_t>(-1); }

    // What the server holds of the stream, in words, for the program's
    // report ("a 1000 ms target, 400 ms requests"); empty when unknown.
    virtual std::string Buffering() const { return {}; }

    // True once the stream's sound server has gone away (killed, crashed or
    // restarted): it renders nothing more, its controls do nothing, and its
    // source has been told (MixSource::ServerGone). Lock-free. SDL's device
    // says so only where its driver marks the device lost (its pulseaudio
    // driver does, its pipewire driver in SDL 2.26 does not).
    virtual bool Lost() const { return false; }
};

class Output {
public:
    virtual ~Output() = default;

    // Opens a paused stream for a buffer of `wanted`, rendered by `source`.
    // Where the server refuses that layout, the nearest one that holds all
    // its channels. Null when no stream can be opened, and then Refusal
    // says why. Bounded: a server that does not answer is given up on.
    virtual std::unique_ptr<OutputStream> OpenStream(DeviceFormat wanted, MixSource* source) = 0;

    // The server or device that plays, in words ("PulseAudio 16.1 at
    // unix:/run/user/1000/pulse/native"); empty when there is nothing to say.
    virtual std::string Server() const { return {}; }

    // Why the last OpenStream failed, in one line; empty when none has.
    std::string Refusal() const {
        threads::MutexLock lock(refusalMutex);
        return refusal;
    }
    // The last OpenStream failed because the server never answered.
    bool RefusalSilent() const {
        threads::MutexLock lock(refusalMutex);
        return refusalSilent;
    }

protected:
    // Keeps why an OpenStream fails, for Refusal.
    void Refuse(std::string why, bool silent = false) const {
        threads::MutexLock lock(refusalMutex);
        refusal = std::move(why);
        refusalSilent = silent;
    }

private:
    mutable threads::CheckedMutex refusalMutex;
    mutable std::string refusal GUARDED_BY(refusalMutex);
    mutable bool refusalSilent GUARDED_BY(refusalMutex) = false;
};

// An output opened, or why it could not be.
struct OutputOpening {
    std::shared_ptr<Output> output;  // null when it could not be opened
    std::string reason;              // then why, in one line
    bool serverSilent = false;       // a server took the connection but never answered

    static OutputOpening Failed(std::string why, bool silent = false) {
        return {nullptr, std::move(why), silent};
    }
};

// What an output's opening must know of the ones tried before it.
struct OpenContext {
    bool diagnostics = false;  // let the libraries print their own errors (-v)
    // What the native outputs found: a server that took the connection and
    // never answered, which the SDL output must not try again through its
    // own drivers. Unknown (unset) where that output was not tried.
    std::optional<bool> pipewireSilent;
    std::optional<bool> pulseSilent;
};

// The outputs, each in a file of its own; device/outputs.cpp's table lists them in
// the order DirectSoundCreate8 tries them. Each answers within a short
// time-out, so that "no device" is known when the device is created.
OutputOpening OpenPipeWireOutput();
// Whether a PipeWire daemon's socket is where libpipewire would look for it
// (PIPEWIRE_REMOTE, else pipewire-0 in the runtime folder); without one,
// OpenPipeWireOutput fails at once, without loading libpipewire.
bool PipeWireSocketPresent();
OutputOpening OpenPulseOutput();
// SDL2's default device, or the driver that SDL_AUDIODRIVER names.
OutputOpening OpenSdlOutput(const OpenContext& context);

}  // namespace audio
