// OggDecoder: a PCMDecoder for Ogg Vorbis files, over libvorbisfile.
//
// Threads: as for PCMDecoder. One thread makes every call; only SetLoop may
// come from another thread while Decode runs. All decoding state lives in
// `vorbisFile`, which only the calling thread touches.
#pragma once

#include <cstdint>

// The libvorbisfile header comes with this one: the decoder's state is an
// OggVorbis_File member, protected so that a subclass reaches the stream, and
// that layout is part of the class. This decoder opens files with ov_fopen
// and needs none of the header's static callback tables.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "decoder/pcm_decoder.h"

namespace Tul {

class OggDecoder : public PCMDecoder {
public:
    // Opens `path` at once; IsReady tells whether that worked.
    explicit OggDecoder(const char* path);
    ~OggDecoder() override;

    // Fills the region with interleaved signed 16-bit little-endian PCM,
    // speakers in the standard WAVEFORMATEX order, zero where the stream has
    // nothing. With looping on, the start of the file follows its end.
    bool Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) override;
    void Rewind() override;
    // Closes any open stream first; refuses names longer than 255 characters.
    bool Open(const char* path) override;
    void Reset() override;

protected:
    OggVorbis_File vorbisFile;  // all zero while not ready

private:
    // Seeks to the first sample; notes a decoder that could not be set up.
    void SeekToStart();
    void NoteSetupFailure(long result);

    // True once libvorbisfile could not set up decoding for the stream
    // (OV_EBADLINK before the decoder was ready). libvorbis 1.3.7 then keeps
    // a half-built codebook table, and the next attempt "succeeds" on it and
    // divides by zero; so no further read or seek is made on this stream.
    bool setupFailed = false;
};

}  // namespace Tul
