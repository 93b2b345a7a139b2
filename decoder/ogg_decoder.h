// OggDecoder: a PCMDecoder for Ogg Vorbis files, over libvorbisfile. A
// chained file's later link of another rate or channel count is converted
// to the first link's format (ChainedDecoder).
//
// Threads: as for PCMDecoder; all decoding state is the calling thread's.
#pragma once

#include <cstdint>

// The libvorbisfile header comes with this one: the decoder's state is an
// OggVorbis_File member, protected so that a subclass reaches the stream, and
// that layout is part of the class. This decoder opens files with ov_fopen
// and needs none of the header's static callback tables.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "decoder/chained_decoder.h"
#include "decoder/file_watch.h"

namespace Tul {

class OggDecoder : public ChainedDecoder {
public:
    OggDecoder();
    // Opens `path` at once; IsReady tells whether that worked.
    explicit OggDecoder(const char* path);
    ~OggDecoder() override;

    void Rewind() override;
    // Closes any open stream first. Refuses what cannot be rewound (a pipe,
    // a FIFO, a socket, a character device: the player rewinds at every
    // Stop and loop), without opening it, so a FIFO with no writer does not
    // hold it up.
    bool Open(const char* path) override;
    // Open for a path that OpenFile has already found can be rewound.
    bool OpenRewindable(const char* path);
    void Reset() override;

protected:
    OggVorbis_File vorbisFile;  // all zero while not ready

private:
    // libvorbisfile decodes into the caller's buffer in requests of this size at most.
    static constexpr int kMaxRequest = 4096;

    // The read loop's steps (ChainedDecoder). A read of the first link's
    // format goes straight into the region.
    Read NextRead(char* dest, std::uint32_t space) override;
    void StartConverting() override;
    std::size_t PullLink(const std::int16_t** data, std::size_t maxFrames) override;
    bool SourceChanged(const Read& read) override;
    bool RestartForLoop() override;
    bool Silenced() const override;
    // What an ov_read result `got` at `dest` is, its frames put in the
    // standard order.
    Read Classify(long got, char* dest);

    // Seeks to the first sample, forgetting any read held and any
    // conversion in progress; notes a decoder that could not be set up.
    void SeekToStart();
    void NoteSetupFailure(long result);
    void ForgetReads();

    // True when `link` is in the first link's format (or unknown).
    bool InFirstFormat(int link);
    // Keeps the result of a read that the conversion or the next call takes.
    void Hold(long result, int link, const char* bytes);
    // Reads ahead into `held`, for a later link whose frame is larger than
    // the space left in the region.
    void ReadAhead();
    // Gives the held read, as ov_read would: whole frames (in the first
    // link's format) copied to `dest`, or the result that is not data.
    long TakeHeld(char* dest, std::uint32_t space);

    // A read that the decoder has made but not yet used: bytes [heldAt,
    // heldEnd) of `held`, as libvorbisfile gave them (Vorbis channel order),
    // from link `heldLink`; or a result that is not data (0, an error).
    bool holding = false;
    long heldResult = 0;
    int heldLink = 0;
    std::uint32_t heldAt = 0;
    std::uint32_t heldEnd = 0;
    alignas(std::int16_t) char held[kMaxRequest] = {};
    int convertingChannels = 0;  // of the link being converted
    bool conversionMissingSaid = false;

    // True once libvorbisfile could not set up decoding for the stream
    // (OV_EBADLINK before the decoder was ready). libvorbis 1.3.7 then keeps
    // a half-built codebook table, and the next attempt "succeeds" on it and
    // divides by zero; so no further read or seek is made on this stream.
    bool setupFailed = false;

    FileWatch watch;  // the file as it was opened
};

}  // namespace Tul
