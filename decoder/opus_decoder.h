// OpusDecoder: a PCMDecoder for Ogg Opus files, over libopusfile.
//
// Opus decodes at 48 kHz whatever rate it was made from, so the PCM is
// always 48 kHz, 16-bit, in the first link's channel count. libopusfile
// takes off the pre-skip at the start and the end trimming that the file
// declares, and applies the header's output gain. A chained file plays in
// the channel count of its first link: each later link of another count is
// mixed to it (LinkConverter); a link of the same count passes exactly as
// decoded.
//
// Threads: as for PCMDecoder. One thread at a time makes every call; only
// SetLoop and GetSourceFault may come from another thread while Decode
// runs. All decoding state lives in `opusFile`, the held read and the
// conversion fields, which only the calling thread touches.
#pragma once

#include <cstdint>
#include <memory>

#include "decoder/file_watch.h"
#include "decoder/pcm_decoder.h"

struct OggOpusFile;

namespace Tul {

class LinkConverter;

class OpusDecoder : public PCMDecoder {
public:
    OpusDecoder();
    // Opens `path` at once; IsReady tells whether that worked.
    explicit OpusDecoder(const char* path);
    ~OpusDecoder() override;

    // Fills the region with interleaved signed 16-bit little-endian PCM,
    // speakers in the standard WAVEFORMATEX order, zero where the stream has
    // nothing. With looping on, the first sample follows the last. Where
    // the stream ends or fails, the file is looked at: one that changed
    // since it was opened is a source fault (see PCMDecoder).
    bool Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) override;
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

    // Reads the next samples into `held`, or holds the result that is not data.
    void Read();
    // Copies whole frames of the held read (in the first link's channels) to
    // `dest`; the bytes given, 0 where less than one frame fits.
    std::uint32_t TakeHeld(char* dest, std::uint32_t space);
    void StartConverting(int link);
    // Fills `space` bytes of `dest` with converted frames; ends the
    // conversion once the link has drained.
    std::uint32_t ConvertInto(char* dest, std::uint32_t space);
    static std::size_t PullLink(void* self, const std::int16_t** data, std::size_t maxFrames);
    void SeekToStart();
    // True, with the fault noted, where the file can no longer be read as it
    // was opened; `result` is that of the read that ended or failed.
    bool SourceChanged(int result);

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
    // The later link being converted, or -1.
    int convertingLink = -1;
    std::unique_ptr<LinkConverter> converter;  // made for the first link that needs it
};

}  // namespace Tul
