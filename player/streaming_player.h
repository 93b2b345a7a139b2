// StreamingPlayer: plays one decoder's PCM through a one-second secondary
// buffer that loops as a ring, refilled half by half by a worker thread.
//
// Threads:
// - One controlling thread at a time constructs the player, calls every
//   public operation and destroys it; the control may pass to another
//   thread between operations, never during one (debug builds check it).
// - The refill thread runs from a successful Prepare until Clear, the
//   destructor or the next Prepare ends it. It fills the second half of
//   Prepare's fill first (so that a Play right after Prepare runs while it
//   decodes), then refills each half the play cursor has left.
// - `refillMutex` keeps the refill thread's decoding and the controlling
//   thread's (a Stop's fill from the start, a start that fills behind the
//   stream's end) apart; the fields below say what it guards. A refill
//   checks `state` again under it, so one that a Stop overtook does nothing.
//
// Not obvious: where the stream's end falls in a fill, the
// silence behind it is the next start's to fill or keep (it depends on
// whether that start loops), and the refill thread's first fill of the
// second half may meet that end before or after the start comes; see
// FillSecondHalf.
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
    // The fields above and `ready`, `threadHandle` and `loop` are the
    // controlling thread's. The refill thread reads the buffer's size and
    // frame size from the records once, at its start, and calls the buffer
    // and the decoder; whatever changes them ends the thread first.
    bool ready;
    std::uintptr_t threadHandle;
    // Read by the refill thread at its start and after each sleep.
    std::atomic<bool> stopRequested;
    bool loop;
    // The refill thread reads it (acquire); the controlling thread writes
    // it (release). The decoder's loop flag is atomic inside the decoder.
    std::atomic<PlayState> state;

    // Held by a refill from reading the play cursor to unlocking its half,
    // by FillSecondHalf throughout, by FillFromStart from rewinding the
    // decoder to unlocking the buffer, and by FillAfterStreamEnd from its
    // Lock to its Unlock.
    mutable std::mutex refillMutex;
    std::uint32_t fillCount = 0;  // fills from the start so far; guarded by refillMutex
    // Prepare's fill left the second half to the refill thread; guarded by
    // refillMutex. A Stop's fill clears it, so a first fill of the second
    // half that the Stop overtook does nothing.
    bool secondHalfDue = false;
    // Whether a start has come since the last fill from the start, and where
    // the refill thread's fill of the second half met the stream's end
    // before a start had come (0: it did not); sequentially consistent, so
    // that the start and that fill see each other; see FillSecondHalf.
    std::atomic<bool> startedSinceFill{false};
    std::atomic<DWORD> endForStart{0};
    // Bytes played since the last fill from the start, and the play cursor
    // when last seen; guarded by refillMutex.
    mutable std::uint64_t playedBytes = 0;
    mutable DWORD lastCursor = 0;
    // Where the last fill from the start met the end of the stream, until the
    // next start decides what follows it; empty when the stream outlasted it.
    // The controlling thread's alone.
    std::optional<DWORD> streamEndInFill;
    mutable threads::OneAtATime controlling;
};

}  // namespace Tul
