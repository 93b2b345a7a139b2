// PCMDecoder: the abstract source of PCM that players know decoders by.
//
// Threads: one thread at a time makes every call on the decoder (a player's
// controlling and refill threads take turns under its mutex), with two
// exceptions: SetLoop and GetSourceFault may be called from another thread
// while Decode runs. Debug builds check the turns (`oneCaller`). A change of
// the loop flag takes effect at the stream's next end, not at once.
#pragma once

#include <limits.h>

#include <atomic>
#include <cstdint>

#include "platform/thread_check.h"
#include "platform/win32_types.h"

namespace Tul {

using win32::WAVEFORMATEX;

// What became of the file that plays, once the decoder could no longer read
// it as it was opened; None while it reads as it did.
enum class SourceFault : std::int32_t { None, Truncated, Overwritten, Unreadable };

class PCMDecoder {
public:
    virtual ~PCMDecoder();

    // Overwrites all `size` bytes at `dest`: PCM from the current position
    // where the stream supplies it, zero bytes (silence) elsewhere.
    virtual bool Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) = 0;
    virtual void Rewind() = 0;
    virtual bool Open(const char* path) = 0;
    // Releases whatever stream is open and clears every field.
    virtual void Reset();

    // Describes the PCM that Decode delivers; false while not ready.
    bool FillWaveFormat(WAVEFORMATEX* waveFormat) const;
    void SetLoop(bool value) { loop.store(value, std::memory_order_release); }
    bool IsReady() const { return ready; }
    // Frames in the whole stream, in the format FillWaveFormat describes; 0
    // while not ready or where the length is not known.
    std::uint64_t GetTotalFrames() const { return totalFrames; }

    // None, or what became of the file while it played: from then on Decode
    // gives silence and the end, and Rewind does nothing, until the next
    // Open. The fault is told once, as a notice (platform/notice.h), on the
    // thread that decodes.
    SourceFault GetSourceFault() const { return sourceFault.load(std::memory_order_acquire); }

protected:
    PCMDecoder() = default;
    PCMDecoder(const PCMDecoder&) = delete;
    PCMDecoder& operator=(const PCMDecoder&) = delete;

    std::atomic<bool> loop{false};
    bool ready = false;
    // The longest path the system opens (PATH_MAX bytes with the NUL).
    char fileName[PATH_MAX] = {};
    std::int32_t channels = 0;
    std::int32_t samplesPerSec = 0;
    std::int32_t bitsPerSample = 0;
    std::uint64_t totalFrames = 0;
    // Set once, to the first fault noted, and then told as a notice.
    void NoteSourceFault(SourceFault fault);
    std::atomic<SourceFault> sourceFault{SourceFault::None};
    // Aborts in debug builds when two threads call at once.
    threads::OneAtATime oneCaller;
};

}  // namespace Tul
