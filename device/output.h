// Where sound leaves the process: one Output per device, one OutputStream per
// secondary buffer. Each implementation (a PipeWire stream, a PulseAudio
// stream, SDL2's device with our mixer) lives in one file behind this
// contract, and the device layer above does not know which one runs.
//
// Threads: an output renders on an audio thread of its own, calling its
// source's MixInto and Rewind there or, to refill at once, on the thread of
// a stream method, but always with its own lock held, so never two at once.
// OpenStream and every OutputStream method may be called from any thread,
// but never while the caller holds a lock that MixInto or Rewind takes (the
// buffer's mutex): the lock order is always output first, buffer second. Format, QueuedFrames,
// ReadAheadFrames and MaxQueuedFrames take no lock and may be called under any.
#pragma once

#include <cstddef>
#include <memory>

#include "device/mixer.h"

namespace audio {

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
    // Rewind with that many frames (under the output's lock, so no render
    // comes between), so that it is rendered again from the source.
    virtual void Discard() = 0;

    // Frames handed to the server that have not been heard yet. Lock-free:
    // it reads a value the audio thread keeps up to date.
    virtual std::size_t QueuedFrames() const = 0;

    // Frames past the source's play position that the next render may read
    // at once (a device period where the output renders a period at a time).
    // Lock-free; the buffer puts its write cursor this far ahead.
    virtual std::size_t ReadAheadFrames() const { return 0; }

    // The most frames the stream ever holds unheard, and so the most that
    // Discard rewinds: the source keeps that many rendered frames to replay.
    // The default, unknown, makes it keep its whole ring.
    virtual std::size_t MaxQueuedFrames() const { return static_cast<std::size_t>(-1); }
};

class Output {
public:
    virtual ~Output() = default;

    // Opens a paused stream for a buffer of `wanted`, rendered by `source`.
    // Where the server refuses that layout, the nearest one that holds all
    // its channels. Null when no stream can be opened.
    virtual std::unique_ptr<OutputStream> OpenStream(DeviceFormat wanted, MixSource* source) = 0;
};

// The outputs, each in a file of its own; DirectSoundCreate8 tries them in
// this order. Each is null when its server or library cannot be had, and
// answers at once (within a short time-out) so that "no device" is known
// when the device is created.
std::shared_ptr<Output> OpenPipeWireOutput();
std::shared_ptr<Output> OpenPulseOutput();
// SDL2's default device, or the driver that SDL_AUDIODRIVER names.
std::shared_ptr<Output> OpenSdlOutput();

}  // namespace audio
