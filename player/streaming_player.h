// StreamingPlayer: plays one decoder's PCM through a one-second secondary
// buffer that loops as a ring, refilled half by half by a worker thread.
//
// Threads:
// - One controlling thread at a time constructs the player, calls every
//   public operation and destroys it: the control may pass to another
//   thread once an operation has returned, but no two operations overlap
//   (debug builds check that with `controlling`).
// - The refill thread (RefillThread) runs from a successful Prepare until
//   Clear, the destructor or the next Prepare ends it. It reads `state`,
//   `stopRequested`, the buffer size and frame size (once, at its start), and
//   calls the buffer and the decoder. The only fields it writes are those of
//   the play position and `secondHalfDue`, under `refillMutex`, and
//   `endForStart`.
// - Prepare fills the first half; the refill thread fills the second at its
//   start (FillSecondHalf), so that a Play right after Prepare runs while it
//   decodes: an output reads no more than a few periods ahead, far short of
//   the second half.
// - `state` and `stopRequested` are atomics (release on write, acquire on
//   read). The decoder's loop flag is atomic inside the decoder.
//   `startedSinceFill` and `endForStart` (sequentially consistent) tell a
//   start and that first fill of the second half which of them fills behind
//   a stream's end that the fill met; see FillSecondHalf.
// - `refillMutex` keeps a refill and the controlling thread's decoding apart:
//   a refill holds it from reading the play cursor to unlocking its half;
//   FillSecondHalf holds it throughout; FillFromStart holds it from rewinding
//   the decoder to unlocking the buffer, and FillAfterStreamEnd from its Lock
//   to its Unlock. `fillCount`, `secondHalfDue` and the play position
//   (`playedBytes`, `lastCursor`) are guarded by it. The refill checks
//   `state` again under the mutex, so a refill that a Stop overtook does
//   nothing; a Stop's fill clears `secondHalfDue`, so the second half's
//   first fill that it overtook does nothing either.
// - `streamEndInFill` belongs to the controlling thread alone.
// - Every other field is touched by the refill thread only while the thread
//   cannot be running (before it starts, after a wait has seen its end).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "decoder/pcm_decoder.h"
#include "device/dsound.h"
#include "platform/thread_check.h"
#include "platform/win32_types.h"
#include "pointers/com_ptr.h"
#include "pointers/sp.h"

namespace Tul {

using win32::DSBUFFERDESC;
using win32::DWORD;
using win32::IDirectSound8;
using win32::IDirectSoundBuffer8;
using win32::LONG;
using win32::WAVEFORMATEX;

enum class PlayState : std::int32_t { None = 0, Playing = 1, Paused = 2, Stopped = 3 };

class StreamingPlayer {
public:
    // Prepares at once; IsReady tells whether that worked.
    StreamingPlayer(Com_ptr<IDirectSound8> device, sp<PCMDecoder> decoder);
    ~StreamingPlayer();

    // The refill thread holds the player's address, so a player never moves.
    StreamingPlayer(const StreamingPlayer&) = delete;
    StreamingPlayer& operator=(const StreamingPlayer&) = delete;

    // Binds the decoder, creates the buffer if there is none or if the
    // decoder's format differs from the buffer's (the old buffer is released
    // first), fills its first half from the start of the stream and starts
    // the refill thread, which fills the second half at once.
    bool Prepare(sp<PCMDecoder> decoder);
    bool IsReady() const { return ready; }
    PlayState GetState() const { return state.load(std::memory_order_acquire); }
    // True while the buffer's sound server is gone and none has taken the
    // sound back (the buffer reports DSBSTATUS_BUFFERLOST).
    bool IsSoundLost() const;

    void Play(bool loop);
    // Pauses while playing, otherwise resumes.
    void Pause();
    // Halts and goes back to the start of the stream.
    void Stop();
    void SetVolume(LONG volume);
    void SetPan(LONG pan);

    // What has been heard, as a frame of the stream: frames played since the
    // stream's start (the buffer's play cursor, which moves as the output
    // takes the sound) less what the output still holds unheard (up to the
    // buffer's position heard), wrapped at the stream's length while looping
    // and held at its end otherwise; unchanged while paused, 0 after Stop. 0
    // while not ready.
    std::uint64_t GetPlayedFrames() const;
    // The volume and pan that play now (0 while not ready).
    LONG GetVolume() const;
    LONG GetPan() const;

    // Ends the refill thread and returns to the unprepared state.
    void Clear();
    // Rewinds the decoder and fills the whole buffer from the stream's start,
    // silent behind the stream's end if it ends inside; the next Play or
    // resume fills that silence with the stream's start again if it loops.
    bool FillFromStart();

private:
    // What the refill thread carries from one pass to the next: which half
    // is due next, and the count of fills from the start it has seen.
    struct RefillProgress {
        bool secondHalfNext = false;
        std::uint32_t fillsSeen = 0;
    };

    enum class FillExtent { WholeBuffer, FirstHalf };

    static void RefillThread(void* player);
    // The refill thread's first work, before its first sleep: decodes the
    // second half of Prepare's fill, if that is still due; with refillMutex
    // held. False when its lock failed, and the half is still to be filled.
    bool FillSecondHalf(DWORD bufferBytes, DWORD boundary);
    // FillFromStart, of the whole buffer or (Prepare's) of the first half,
    // leaving the second to FillSecondHalf.
    bool FillFromStart(FillExtent extent);
    // One refill pass while playing, from the progress of the last; see the
    // .cpp for the rules.
    RefillProgress RefillDueHalf(DWORD bufferBytes, DWORD boundary, RefillProgress progress);
    // Prepare's steps: takes the decoder's format into both records (and
    // lets go of a buffer of another format); creates the buffer; starts the
    // refill thread and is ready. The last two clear the player on failure.
    bool TakeFormat(PCMDecoder& newDecoder);
    bool CreateBuffer();
    bool StartRefillThread();
    // Locks `bytes` of the buffer from `offset` (the whole buffer with
    // DSBLOCK_ENTIREBUFFER in `flags`), has the decoder write its PCM into
    // the first region and unlocks; with refillMutex held. False when the
    // lock failed, and then nothing was decoded.
    bool DecodeIntoBuffer(DWORD offset, DWORD bytes, DWORD flags, std::uint32_t* written = nullptr,
                          bool* ended = nullptr);
    // Raises stopRequested, waits for the refill thread to end, lowers it.
    void EndRefillThread();
    // Play and the resuming Pause: hands `loop` to the decoder, completes a
    // fill that met the stream's end, starts the buffer.
    void StartPlayback();
    // Decodes from `offset` to the end of the buffer, on from the decoder's
    // position.
    void FillAfterStreamEnd(DWORD offset);
    // Adds what the play cursor has moved on since it was last seen; with
    // refillMutex held. Read at least once a lap of the ring (the refill
    // thread does, every 100 ms while playing), so no lap goes uncounted.
    void NoteCursor(DWORD cursor) const;

    sp<PCMDecoder> decoder;
    WAVEFORMATEX waveFormat;
    DSBUFFERDESC bufferDesc;
    Com_ptr<IDirectSound8> device;
    Com_ptr<IDirectSoundBuffer8> buffer;
    bool ready;
    std::uintptr_t threadHandle;
    std::atomic<bool> stopRequested;
    bool loop;
    std::atomic<PlayState> state;

    mutable std::mutex refillMutex;
    std::uint32_t fillCount = 0;  // fills from the start so far; guarded by refillMutex
    // Prepare's fill left the second half to the refill thread; guarded by
    // refillMutex.
    bool secondHalfDue = false;
    // Whether a start has come since the last fill from the start, and where
    // the refill thread's fill of the second half met the stream's end
    // before a start had come (0: it did not); see FillSecondHalf.
    std::atomic<bool> startedSinceFill{false};
    std::atomic<DWORD> endForStart{0};
    // Bytes played since the last fill from the start, and the play cursor
    // when last seen; guarded by refillMutex.
    mutable std::uint64_t playedBytes = 0;
    mutable DWORD lastCursor = 0;
    // Where the last fill from the start met the end of the stream, until the
    // next start decides what follows it; empty when the stream outlasted it.
    std::optional<DWORD> streamEndInFill;
    mutable threads::OneAtATime controlling;
};

}  // namespace Tul
