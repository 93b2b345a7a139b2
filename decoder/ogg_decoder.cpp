/*
 * Decodes Vorbis with ov_read, straight into the caller's region while the data is in the first
 * link's format. ov_read names the link only along with its bytes, so a read that proves to be in
 * another format is parked in `held`, where PullLink picks it up for the converter. The read that
 * ends a conversion waits there too, for NextRead. A seek or Reset must drop the held read, since
 * it belongs to the old position. Once setupFailed is set, Silenced and Rewind keep the stream
 * from being touched until Reset.
 */
#include "decoder/ogg_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decoder/channel_order.h"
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
        // Half the divisor is added so that the division rounds to nearest: 1001 frames at 44100
        // Hz become 1089.5 at 48000 Hz, counted as 1090.
        frames += (static_cast<std::uint64_t>(linkFrames) * static_cast<std::uint64_t>(firstRate) +
                   rate / 2) /
                  rate;
    }
    return frames;
}

}  // namespace

OggDecoder::OggDecoder() { std::memset(&vorbisFile, 0, sizeof vorbisFile); }

// Named with its class because a virtual call made during construction would not reach a
// subclass's override anyway.
OggDecoder::OggDecoder(const char* path) : OggDecoder() { OggDecoder::Open(path); }

OggDecoder::~OggDecoder() { OggDecoder::Reset(); }

bool OggDecoder::Open(const char* path) {
    const auto turn = oneCaller.Enter(kOneCaller);
    Reset();
    // Reset has already run, so a refused path leaves the decoder closed rather than on its former
    // file.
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

OggDecoder::Read OggDecoder::NextRead(char* dest, std::uint32_t space) {
    long got;
    if (holding) {
        // The read stays held, since the conversion that starts next takes its first frames from
        // it. Ends and errors have no format to compare and go on to TakeHeld.
        if (heldResult > 0 && !InFirstFormat(heldLink)) return {Read::Kind::OtherLink};
        got = TakeHeld(dest, space);
    } else {
        int link = 0;
        // The cap also keeps a read small enough for Hold to copy whole into `held`.
        const int request = static_cast<int>(std::min<std::uint32_t>(space, kMaxRequest));
        got = ov_read(&vorbisFile, dest, request, 0, 2, 1, &link);
        if (got > 0 && !InFirstFormat(link)) {
            // A later link of another format: its frames are converted.
            Hold(got, link, dest);
            // ov_read has already written the other format's samples into the region; once copied,
            // they are cleared so that space not filled later stays silent.
            std::memset(dest, 0, static_cast<std::size_t>(got));
            return {Read::Kind::OtherLink};
        }
        // With 4 bytes left after a stereo link, a six-channel link's 12-byte frame does not fit,
        // though its converted frame would. Reading ahead into `held` lets the next call see that
        // link as OtherLink.
        if (got == OV_EINVAL && !InFirstFormat(-1)) {
            // The next link's frames are larger than the space left.
            ReadAhead();
            return {Read::Kind::Again};
        }
    }
    return Classify(got, dest);
}

OggDecoder::Read OggDecoder::Classify(long got, char* dest) {
    if (got > 0) {
        if (const int* reorder = StandardFromVorbis(channels)) {
            ReorderFrames(dest, static_cast<std::size_t>(got), channels, reorder);
        }
        return {Read::Kind::Data, static_cast<std::uint32_t>(got)};
    }
    if (got == 0) return {Read::Kind::End};
    // A hole is a gap in the data, after which reading can go on.
    if (got == OV_HOLE) return {Read::Kind::Again};
    // A broken stream, or space left for less than one frame.
    NoteSetupFailure(got);
    return {Read::Kind::Failure, 0, got};
}

bool OggDecoder::RestartForLoop() {
    SeekToStart();
    return !setupFailed;
}

// Link -1 asks about the link being decoded now.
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
    // ReadAhead and PullLink decode directly into `held`, and memcpy must not be given overlapping
    // ranges.
    if (result > 0 && bytes != held) std::memcpy(held, bytes, heldEnd);
}

void OggDecoder::ReadAhead() {
    int link = 0;
    const long got = ov_read(&vorbisFile, held, kMaxRequest, 0, 2, 1, &link);
    Hold(got, link, held);
}

long OggDecoder::TakeHeld(char* dest, std::uint32_t space) {
    // A result that is not data is handed over once; the call after it reads the stream again.
    if (heldResult <= 0) {
        holding = false;
        return heldResult;
    }
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * kBytesPerSample;
    // Rounds the space down to whole frames: 10 bytes of stereo space take 10 / 4 * 4 = 8, and the
    // rest of the read stays held.
    const std::uint32_t bytes = std::min(heldEnd - heldAt, space / frameBytes * frameBytes);
    if (bytes == 0) return OV_EINVAL;  // as ov_read says for less than one frame
    std::memcpy(dest, held + heldAt, bytes);
    heldAt += bytes;
    if (heldAt == heldEnd) holding = false;
    return static_cast<long>(bytes);
}

void OggDecoder::StartConverting() {
    const vorbis_info* info = ov_info(&vorbisFile, heldLink);
    if (!StartConversion(heldLink, static_cast<unsigned>(info->channels), info->rate) &&
        !conversionMissingSaid) {
        notice::Tell({notice::Kind::PartLeftOut, fileName});
        conversionMissingSaid = true;
    }
    // PullLink needs the link's own channel count to size and reorder its frames, as `channels`
    // stays that of the first link.
    convertingChannels = info->channels;
}

std::size_t OggDecoder::PullLink(const std::int16_t** data, std::size_t maxFrames) {
    *data = reinterpret_cast<const std::int16_t*>(held);
    // Holes are skipped here because returning 0 frames would tell the converter that the link has
    // ended.
    while (!holding) {
        int link = 0;
        const long got = ov_read(&vorbisFile, held, kMaxRequest, 0, 2, 1, &link);
        if (got != OV_HOLE) Hold(got, link, held);
    }
    // Anything but data of this link (the next link, the end, an error)
    // ends the link; the next read takes it from `held`.
    if (heldResult <= 0 || heldLink != convertingLink) return 0;
    const std::uint32_t frameBytes =
        static_cast<std::uint32_t>(convertingChannels) * kBytesPerSample;
    const std::size_t frames = std::min<std::size_t>((heldEnd - heldAt) / frameBytes, maxFrames);
    char* const at = held + heldAt;
    if (const int* reorder = StandardFromVorbis(convertingChannels)) {
        // Only the frames handed out now are reordered, in place; heldAt then moves past them, so
        // no frame is reordered twice.
        ReorderFrames(at, frames * frameBytes, convertingChannels, reorder);
    }
    heldAt += static_cast<std::uint32_t>(frames * frameBytes);
    if (heldAt == heldEnd) holding = false;
    *data = reinterpret_cast<const std::int16_t*>(at);
    return frames;
}

void OggDecoder::ForgetReads() {
    holding = false;
    ForgetConversion();
}

void OggDecoder::Rewind() {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (ready && !setupFailed && GetSourceFault() == SourceFault::None) SeekToStart();
}

void OggDecoder::SeekToStart() {
    ForgetReads();
    NoteSetupFailure(ov_time_seek(&vorbisFile, 0.0));
}

void OggDecoder::NoteSetupFailure(long result) {
    // Both conditions matter: the same error from a stream whose decoding is already set up leaves
    // setupFailed alone, and such a stream may still be rewound.
    if (result == OV_EBADLINK && vorbisFile.ready_state < INITSET) setupFailed = true;
}

bool OggDecoder::Silenced() const { return setupFailed || ChainedDecoder::Silenced(); }

bool OggDecoder::SourceChanged(const Read&) {
    auto* const file = static_cast<FILE*>(vorbisFile.datasource);
    // libvorbisfile takes a failed read for the end of the file.
    const SourceFault fault = ferror(file) ? SourceFault::Unreadable : watch.Check();
    NoteSourceFault(fault);
    return fault != SourceFault::None;
}

void OggDecoder::Reset() {
    const auto turn = oneCaller.Enter(kOneCaller);
    // ov_clear also closes the file, so it runs only for a stream that was opened, and before the
    // structure is zeroed.
    if (ready) ov_clear(&vorbisFile);
    std::memset(&vorbisFile, 0, sizeof vorbisFile);
    setupFailed = false;
    // The watched descriptor is closed by now, and the system may give its number to another file.
    watch = FileWatch();
    holding = false;
    conversionMissingSaid = false;
    ChainedDecoder::Reset();
}

}  // namespace Tul
