// OpusDecoder: a PCMDecoder for Ogg Opus files, over libopusfile.
//
// Opus decodes at 48 kHz whatever rate it was made from, so the PCM is
// always 48 kHz, 16-bit, in the first link's channel count. libopusfile
// takes off the pre-skip at the start and the end trimming that the file
// declares, and applies the header's output gain. A chained file's later
// link of another channel count is mixed to the first link's
// (ChainedDecoder).
//
// Threads: as for PCMDecoder; all decoding state is the calling thread's.
#pragma once

#include <cstdint>

#include "decoder/chained_decoder.h"
#include "decoder/file_watch.h"

struct OggOpusFile;

namespace Tul {

class OpusDecoder : public ChainedDecoder {
public:
    OpusDecoder();
    // Opens `path` at once; IsReady tells whether that worked.
    explicit OpusDecoder(const char* path);
    ~OpusDecoder() override;

    void Rewind() override;
    // Closes any open stream first. Refuses what cannot be rewound, without
    // opening it, as OggDecoder does.
    bool Open(const char* path) override;
    // Open for a path that OpenFile has already found can be rewound.
    bool OpenRewindable(const char* path);
    void Reset() override;

private:
    // Samples (of all channels) that one read asks libopusfile for: room for
    // at least one frame of the most channels a stream may have (255), so
    // that a read returns 0 only at the end.
    static constexpr int kMaxRequest = 2048;

    // The read loop's steps (ChainedDecoder). Every read goes into `held`
    // first, converted to 16-bit in the standard order.
    Read NextRead(char* dest, std::uint32_t space) override;
    void StartConverting() override;
    std::size_t PullLink(const std::int16_t** data, std::size_t maxFrames) override;
    bool SourceChanged(const Read& read) override;
    bool RestartForLoop() override;

    // Reads the next samples into `held`, or holds the result that is not data.
    void ReadNext();
    // Copies whole frames of the held read (in the first link's channels) to
    // `dest`; the bytes given, 0 where less than one frame fits.
    std::uint32_t TakeHeld(char* dest, std::uint32_t space);
    void SeekToStart();

    OggOpusFile* opusFile = nullptr;  // null while not ready
    FileWatch watch;                  // the file as it was opened

    // A read that the decoder has made but not yet used: samples [heldAt,
    // heldEnd) of `held`, in the standard speaker order, from link
    // `heldLink` of `heldChannels` channels; or a result that is not data
    // (0 at the end, a negative libopusfile code).
    bool holding = false;
    int heldResult = 0;
    int heldLink = 0;
    int heldChannels = 0;
    std::uint32_t heldAt = 0;
    std::uint32_t heldEnd = 0;
    float decoded[kMaxRequest] = {};
    std::int16_t held[kMaxRequest] = {};
};

}  // namespace Tul
