// ChainedDecoder: the read loop that OggDecoder and OpusDecoder share. A
// chained Ogg file (logical streams one after another, as `cat a.ogg b.ogg`
// makes) plays in the format of its first link; a later link in another
// format is converted to it (LinkConverter), one in the same format passes
// exactly as decoded.
//
// Decode fills the region in steps, each one of:
//   converting  a later link's frames come out of the converter, until the
//               link has drained or less than one frame fits;
//   data        the next read's frames, in the first link's format, go in;
//   other link  the next read is of a later link in another format: its
//               conversion starts;
//   end         the stream ended: with looping on, the first sample follows,
//               unless the file changed or nothing came since the last end
//               (an empty stream, a seek that failed), which ends the fill;
//   failure     a broken stream: the rest of the region stays silent.
// The codec's subclass makes the reads (NextRead) and says what each is.
//
// Threads: as for PCMDecoder.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/pcm_decoder.h"

namespace Tul {

class LinkConverter;

class ChainedDecoder : public PCMDecoder {
public:
    ~ChainedDecoder() override;

    // Fills the region with interleaved signed 16-bit little-endian PCM,
    // speakers in the standard WAVEFORMATEX order, zero where the stream has
    // nothing. Where the stream ends or fails, the file is looked at: one
    // that changed since it was opened is a source fault (see PCMDecoder).
    bool Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) override;
    void Reset() override;

protected:
    ChainedDecoder();

    // What the next read gave.
    struct Read {
        enum class Kind { Data, OtherLink, End, Again, Failure };
        Kind kind;
        // Data: the bytes placed at `dest`, whole frames of the first link's
        // format; 0 where less than one frame fits there.
        std::uint32_t bytes = 0;
        long code = 0;  // End, Failure: the codec library's result
    };

    // Makes the next read into the `space` bytes at `dest`, or takes one held.
    virtual Read NextRead(char* dest, std::uint32_t space) = 0;
    // Starts converting the link of the read that NextRead gave as OtherLink.
    virtual void StartConverting() = 0;
    // Hands out the frames of the link being converted, as LinkConverter's
    // Pull does; 0 once anything but data of that link comes.
    virtual std::size_t PullLink(const std::int16_t** data, std::size_t maxFrames) = 0;
    // True, with the fault noted, where the file can no longer be read as it
    // was opened; `read` is the End or Failure that made the fill look.
    virtual bool SourceChanged(const Read& read) = 0;
    // Goes back to the first sample for a loop; false where no read can
    // follow.
    virtual bool RestartForLoop() = 0;
    // True where Decode gives only silence and the end.
    virtual bool Silenced() const { return GetSourceFault() != SourceFault::None; }

    // Converts link `link` (of `linkChannels` at `linkRate`) from now on;
    // false where its rate cannot be converted (then it gives no frames).
    bool StartConversion(int link, unsigned linkChannels, long linkRate);
    void ForgetConversion() { convertingLink = -1; }

    int convertingLink = -1;  // the later link being converted, or -1

private:
    // The region being filled.
    struct Fill {
        char* const region;
        const std::uint32_t size;
        std::uint32_t filled = 0;
        bool ended = false;
        // A looping stream that gives nothing between two ends would loop
        // for ever; it ends the fill instead.
        bool dataSinceEnd = true;
    };

    // One step of the fill; false once the fill is over.
    bool Step(Fill& fill);
    bool Convert(Fill& fill);
    bool TakeData(Fill& fill, const Read& read);
    bool AtEnd(Fill& fill, const Read& read);

    static std::size_t Pull(void* self, const std::int16_t** data, std::size_t maxFrames);

    std::unique_ptr<LinkConverter> converter;  // made for the first link that needs it
};

}  // namespace Tul
