#include "decoder/ogg_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decoder/channel_order.h"
#include "decoder/link_converter.h"
#include "decoder/open_file.h"
#include "platform/notice.h"

namespace Tul {

namespace {

constexpr const char* kOneCaller = "a decoder is called by one thread at a time";

constexpr std::size_t kBytesPerSample = 2;

// The frames of every link at the first link's rate, which is the rate the
// decoder's PCM is in; 0 when a link's length is not known.
std::uint64_t TotalFrames(OggVorbis_File& file, long firstRate) {
    std::uint64_t frames = 0;
    const long links = ov_streams(&file);
    for (long link = 0; link < links; ++link) {
        const ogg_int64_t linkFrames = ov_pcm_total(&file, static_cast<int>(link));
        const vorbis_info* info = ov_info(&file, static_cast<int>(link));
        if (linkFrames < 0 || info == nullptr || info->rate <= 0) return 0;
        const auto rate = static_cast<std::uint64_t>(info->rate);
        frames += (static_cast<std::uint64_t>(linkFrames) * static_cast<std::uint64_t>(firstRate) +
                   rate / 2) /
                  rate;
    }
    return frames;
}

}  // namespace

OggDecoder::OggDecoder() { std::memset(&vorbisFile, 0, sizeof vorbisFile); }

OggDecoder::OggDecoder(const char* path) : OggDecoder() { OggDecoder::Open(path); }

OggDecoder::~OggDecoder() { OggDecoder::Reset(); }

bool OggDecoder::Open(const char* path) {
    const auto turn = oneCaller.Enter(kOneCaller);
    Reset();
    return RewindFailure(path) == OpenFailure::None && OpenRewindable(path);
}

bool OggDecoder::OpenRewindable(const char* path) {
    const auto turn = oneCaller.Enter(kOneCaller);
    Reset();
    // fileName keeps the whole name or nothing.
    if (std::strlen(path) >= sizeof fileName) return false;
    if (ov_fopen(path, &vorbisFile) != 0) return false;
    watch.Watch(fileno(static_cast<FILE*>(vorbisFile.datasource)));
    std::memcpy(fileName, path, std::strlen(path) + 1);
    const vorbis_info* info = ov_info(&vorbisFile, -1);
    channels = info->channels;
    bitsPerSample = 16;
    samplesPerSec = static_cast<std::int32_t>(info->rate);
    totalFrames = TotalFrames(vorbisFile, info->rate);
    ready = true;
    return true;
}

bool OggDecoder::Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (!ready) return false;
    if (dest == nullptr) {
        if (isEnd != nullptr) *isEnd = true;
        if (written != nullptr) *written = 0;
        return false;
    }
    if (isEnd != nullptr) *isEnd = false;
    std::memset(dest, 0, size);
    // A stream libvorbis cannot decode, or a file that changed, plays silence.
    if (setupFailed || GetSourceFault() != SourceFault::None) {
        if (isEnd != nullptr) *isEnd = true;
        if (written != nullptr) *written = 0;
        return true;
    }

    char* const region = static_cast<char*>(dest);
    const int* const reorder = StandardFromVorbis(channels);
    std::uint32_t filled = 0;
    // A looping stream that gives nothing between two ends (empty, or its
    // seek failed) would loop for ever; it ends the fill instead.
    bool bytesSinceEnd = true;
    while (filled < size) {
        if (convertingLink >= 0) {
            const std::uint32_t made = ConvertInto(region + filled, size - filled);
            filled += made;
            if (made > 0) bytesSinceEnd = true;
            if (convertingLink >= 0) break;  // space left for less than one frame
            continue;
        }
        int link = 0;
        long got;
        if (holding) {
            if (heldResult > 0 && !InFirstFormat(heldLink)) {
                StartConverting(heldLink);
                continue;
            }
            got = TakeHeld(region + filled, size - filled, &link);
        } else {
            const int request =
                static_cast<int>(std::min<std::uint32_t>(size - filled, kMaxRequest));
            got = ov_read(&vorbisFile, region + filled, request, 0, 2, 1, &link);
            if (got > 0 && !InFirstFormat(link)) {
                // A later link of another format: its frames are converted.
                Hold(got, link, region + filled);
                std::memset(region + filled, 0, static_cast<std::size_t>(got));
                StartConverting(link);
                continue;
            }
            if (got == OV_EINVAL && !InFirstFormat(-1)) {
                // The next link's frames are larger than the space left.
                ReadAhead();
                continue;
            }
        }
        if (got > 0) {
            if (reorder != nullptr) {
                ReorderFrames(region + filled, static_cast<std::size_t>(got), channels, reorder);
            }
            filled += static_cast<std::uint32_t>(got);
            bytesSinceEnd = true;
        } else if (got == 0) {
            // An end may be that of a file cut short or written over: then
            // nothing follows it, looping or not.
            if (SourceChanged() || !loop.load(std::memory_order_acquire) || !bytesSinceEnd) {
                if (isEnd != nullptr) *isEnd = true;
                break;
            }
            SeekToStart();
            if (setupFailed) {
                if (isEnd != nullptr) *isEnd = true;
                break;
            }
            bytesSinceEnd = false;
        } else if (got != OV_HOLE) {
            // A broken stream, or space left for less than one frame: the
            // rest of the region stays silent.
            NoteSetupFailure(got);
            if (SourceChanged() && isEnd != nullptr) *isEnd = true;
            break;
        }
    }
    if (written != nullptr) *written = filled;
    return true;
}

bool OggDecoder::InFirstFormat(int link) {
    const vorbis_info* info = ov_info(&vorbisFile, link);
    return info == nullptr || (info->channels == channels && info->rate == samplesPerSec);
}

void OggDecoder::Hold(long result, int link, const char* bytes) {
    holding = true;
    heldResult = result;
    heldLink = link;
    heldAt = 0;
    heldEnd = result > 0 ? static_cast<std::uint32_t>(result) : 0;
    if (result > 0 && bytes != held) std::memcpy(held, bytes, heldEnd);
}

void OggDecoder::ReadAhead() {
    int link = 0;
    const long got = ov_read(&vorbisFile, held, kMaxRequest, 0, 2, 1, &link);
    Hold(got, link, held);
}

long OggDecoder::TakeHeld(char* dest, std::uint32_t space, int* link) {
    *link = heldLink;
    if (heldResult <= 0) {
        holding = false;
        return heldResult;
    }
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * kBytesPerSample;
    const std::uint32_t bytes = std::min(heldEnd - heldAt, space / frameBytes * frameBytes);
    if (bytes == 0) return OV_EINVAL;  // as ov_read says for less than one frame
    std::memcpy(dest, held + heldAt, bytes);
    heldAt += bytes;
    if (heldAt == heldEnd) holding = false;
    return static_cast<long>(bytes);
}

void OggDecoder::StartConverting(int link) {
    const vorbis_info* info = ov_info(&vorbisFile, link);
    if (!converter) {
        converter = std::make_unique<LinkConverter>(static_cast<unsigned>(channels),
                                                    static_cast<long>(samplesPerSec));
    }
    if (!converter->Start(static_cast<unsigned>(info->channels), info->rate) &&
        !conversionMissingSaid) {
        notice::Tell({notice::Kind::PartLeftOut, fileName});
        conversionMissingSaid = true;
    }
    convertingLink = link;
    convertingChannels = info->channels;
}

std::uint32_t OggDecoder::ConvertInto(char* dest, std::uint32_t space) {
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * kBytesPerSample;
    const std::size_t frames = space / frameBytes;
    if (frames == 0) return 0;
    const std::size_t made =
        converter->Convert(reinterpret_cast<unsigned char*>(dest), frames, &PullLink, this);
    if (made < frames) convertingLink = -1;  // the link has ended; `held` has what follows
    return static_cast<std::uint32_t>(made) * frameBytes;
}

std::size_t OggDecoder::PullLink(void* self, const std::int16_t** data, std::size_t maxFrames) {
    auto* decoder = static_cast<OggDecoder*>(self);
    *data = reinterpret_cast<const std::int16_t*>(decoder->held);
    while (!decoder->holding) {
        int link = 0;
        const long got = ov_read(&decoder->vorbisFile, decoder->held, kMaxRequest, 0, 2, 1, &link);
        if (got != OV_HOLE) decoder->Hold(got, link, decoder->held);
    }
    // Anything but data of this link (the next link, the end, an error)
    // ends the link; the main loop takes it from `held`.
    if (decoder->heldResult <= 0 || decoder->heldLink != decoder->convertingLink) return 0;
    const int linkChannels = decoder->convertingChannels;
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(linkChannels) * kBytesPerSample;
    const std::size_t frames =
        std::min<std::size_t>((decoder->heldEnd - decoder->heldAt) / frameBytes, maxFrames);
    char* const at = decoder->held + decoder->heldAt;
    if (const int* reorder = StandardFromVorbis(linkChannels)) {
        ReorderFrames(at, frames * frameBytes, linkChannels, reorder);
    }
    decoder->heldAt += static_cast<std::uint32_t>(frames * frameBytes);
    if (decoder->heldAt == decoder->heldEnd) decoder->holding = false;
    *data = reinterpret_cast<const std::int16_t*>(at);
    return frames;
}

void OggDecoder::ForgetConversion() {
    holding = false;
    convertingLink = -1;
}

void OggDecoder::Rewind() {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (ready && !setupFailed && GetSourceFault() == SourceFault::None) SeekToStart();
}

void OggDecoder::SeekToStart() {
    ForgetConversion();
    NoteSetupFailure(ov_time_seek(&vorbisFile, 0.0));
}

void OggDecoder::NoteSetupFailure(long result) {
    if (result == OV_EBADLINK && vorbisFile.ready_state < INITSET) setupFailed = true;
}

bool OggDecoder::SourceChanged() {
    auto* const file = static_cast<FILE*>(vorbisFile.datasource);
    // libvorbisfile takes a failed read for the end of the file.
    const SourceFault fault = ferror(file) ? SourceFault::Unreadable : watch.Check();
    NoteSourceFault(fault);
    return fault != SourceFault::None;
}

void OggDecoder::Reset() {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (ready) ov_clear(&vorbisFile);
    std::memset(&vorbisFile, 0, sizeof vorbisFile);
    setupFailed = false;
    watch = FileWatch();
    ForgetConversion();
    converter.reset();
    conversionMissingSaid = false;
    PCMDecoder::Reset();
}

}  // namespace Tul
