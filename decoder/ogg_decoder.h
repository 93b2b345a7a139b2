// OggDecoder: a PCMDecoder for Ogg Vorbis files, over libvorbisfile.
//
// A chained file (logical streams one after another, as `cat a.ogg b.ogg`
// makes) plays in the format of its first link: each later link of another
// rate or channel count is converted to it (LinkConverter); a link in the
// first link's format passes exactly as decoded.
//
// Threads: as for PCMDecoder. One thread at a time makes every call; only
// SetLoop and GetSourceFault may come from another thread while Decode
// runs. All decoding state lives in `vorbisFile` and the conversion fields,
// which only the calling thread touches.
#pragma once

#include <cstdint>
#include <memory>

// The libvorbisfile header comes with this one: the decoder's state is an
// OggVorbis_File member, protected so that a subclass reaches the stream, and
// that layout is part of the class. This decoder opens files with ov_fopen
// and needs none of the header's static callback tables.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "decoder/file_watch.h"
#include "decoder/pcm_decoder.h"

namespace Tul {

class LinkConverter;

class OggDecoder : public PCMDecoder {
public:
    OggDecoder();
    // Opens `path` at once; IsReady tells whether that worked.
    explicit OggDecoder(const char* path);
    ~OggDecoder() override;

    // Fills the region with interleaved signed 16-bit little-endian PCM,
    // speakers in the standard WAVEFORMATEX order, zero where the stream has
    // nothing. With looping on, the start of the file follows its end. Where
    // the stream ends or fails, the file is looked at: one that changed
    // since it was opened is a source fault (see PCMDecoder).
    bool Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) override;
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

    // Seeks to the first sample, forgetting any conversion in progress;
    // notes a decoder that could not be set up.
    void SeekToStart();
    void NoteSetupFailure(long result);
    // True, with the fault noted, where the file can no longer be read as it
    // was opened.
    bool SourceChanged();

    // True when `link` is in the first link's format (or unknown).
    bool InFirstFormat(int link);
    // Keeps the result of a read that the conversion or the next call takes.
    void Hold(long result, int link, const char* bytes);
    // Reads ahead into `held`, for a later link whose frame is larger than
    // the space left in the region.
    void ReadAhead();
    // Gives the held read, as ov_read would: whole frames of `link` (in the
    // first link's format) copied to `dest`, or the result that is not data.
    long TakeHeld(char* dest, std::uint32_t space, int* link);
    void StartConverting(int link);
    // Fills `space` bytes of `dest` with converted frames; ends the
    // conversion once the link has drained.
    std::uint32_t ConvertInto(char* dest, std::uint32_t space);
    static std::size_t PullLink(void* self, const std::int16_t** data, std::size_t maxFrames);
    void ForgetConversion();

    // A read that the decoder has made but not yet used: bytes [heldAt,
    // heldEnd) of `held`, as libvorbisfile gave them (Vorbis channel order),
    // from link `heldLink`; or a result that is not data (0, an error).
    bool holding = false;
    long heldResult = 0;
    int heldLink = 0;
    std::uint32_t heldAt = 0;
    std::uint32_t heldEnd = 0;
    alignas(std::int16_t) char held[kMaxRequest] = {};
    // The later link being converted, or -1.
    int convertingLink = -1;
    int convertingChannels = 0;
    std::unique_ptr<LinkConverter> converter;  // made for the first link that needs it
    bool conversionMissingSaid = false;

    // True once libvorbisfile could not set up decoding for the stream
    // (OV_EBADLINK before the decoder was ready). libvorbis 1.3.7 then keeps
    // a half-built codebook table, and the next attempt "succeeds" on it and
    // divides by zero; so no further read or seek is made on this stream.
    bool setupFailed = false;

    FileWatch watch;  // the file as it was opened
};

}  // namespace Tul
