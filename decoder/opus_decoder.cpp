#include "decoder/opus_decoder.h"

#include <fcntl.h>
#include <opusfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/channel_order.h"
#include "decoder/open_file.h"

namespace Tul {

namespace {

constexpr const char* kOneCaller = "a decoder is called by one thread at a time";

constexpr std::uint32_t kBytesPerSample = 2;
constexpr int kRate = 48000;

// One decoded sample as 16-bit PCM: scaled by 32768, rounded half away from
// zero, clipped. libopusfile's own 16-bit route (op_read) is not used: it
// dithers, and keeps the dither's state across a seek, so that a loop's
// second pass would differ from its first; with the dither off it rounds
// half to even. Decoding in float and converting here gives the same
// samples on every pass, and a fixed rule that tests can repeat.
std::int16_t ToSample(float value) {
    const float scaled = std::round(value * 32768.0f);
    if (std::isnan(scaled)) return 0;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

// Where each position of the standard order takes its channel from, for a
// link; null where the order is kept. Mapping families 0 and 1 put channels
// in the Vorbis order; the others (ambisonics, undefined) mean no speakers,
// and pass as they are.
const int* StandardOrderOf(const OpusHead* head) {
    if (head == nullptr || head->mapping_family > 1) return nullptr;
    return StandardFromVorbis(head->channel_count);
}

}  // namespace

OpusDecoder::OpusDecoder() = default;

OpusDecoder::OpusDecoder(const char* path) { OpusDecoder::Open(path); }

OpusDecoder::~OpusDecoder() { OpusDecoder::Reset(); }

bool OpusDecoder::Open(const char* path) {
    const auto turn = oneCaller.Enter(kOneCaller);
    Reset();
    return RewindFailure(path) == OpenFailure::None && OpenRewindable(path);
}

bool OpusDecoder::OpenRewindable(const char* path) {
    const auto turn = oneCaller.Enter(kOneCaller);
    Reset();
    // fileName keeps the whole name or nothing.
    if (std::strlen(path) >= sizeof fileName) return false;
    // Opened here rather than by op_open_file, so that the descriptor is
    // known and watched; libopusfile closes it with the stream.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    OpusFileCallbacks callbacks;
    void* const stream = op_fdopen(&callbacks, fd, "rb");
    if (stream == nullptr) {
        close(fd);
        return false;
    }
    int error = 0;
    opusFile = op_open_callbacks(stream, &callbacks, nullptr, 0, &error);
    if (opusFile == nullptr) {
        callbacks.close(stream);  // not closed by a failed open
        return false;
    }
    watch.Watch(fd);
    std::memcpy(fileName, path, std::strlen(path) + 1);
    channels = op_channel_count(opusFile, 0);
    bitsPerSample = 16;
    samplesPerSec = kRate;
    const ogg_int64_t total = op_pcm_total(opusFile, -1);
    totalFrames = total > 0 ? static_cast<std::uint64_t>(total) : 0;
    ready = true;
    return true;
}

OpusDecoder::Read OpusDecoder::NextRead(char* dest, std::uint32_t space) {
    if (!holding) ReadNext();
    // A later link of another channel count is converted.
    if (heldResult > 0 && heldChannels != channels) return {Read::Kind::OtherLink};
    if (heldResult > 0) return {Read::Kind::Data, TakeHeld(dest, space)};
    holding = false;
    if (heldResult == 0) return {Read::Kind::End};
    if (heldResult == OP_HOLE) return {Read::Kind::Again};
    return {Read::Kind::Failure, 0, heldResult};  // a broken stream
}

bool OpusDecoder::RestartForLoop() {
    SeekToStart();
    return true;
}

void OpusDecoder::ReadNext() {
    int link = 0;
    const int got = op_read_float(opusFile, decoded, kMaxRequest, &link);
    holding = true;
    heldResult = got;
    heldLink = link;
    heldAt = 0;
    heldEnd = 0;
    if (got <= 0) return;
    const OpusHead* head = op_head(opusFile, link);
    heldChannels = head->channel_count;
    heldEnd = static_cast<std::uint32_t>(got * heldChannels);
    const int* sourceOf = StandardOrderOf(head);
    for (std::uint32_t frame = 0; frame < heldEnd; frame += heldChannels) {
        for (int position = 0; position < heldChannels; ++position) {
            const int source = sourceOf != nullptr ? sourceOf[position] : position;
            held[frame + position] = ToSample(decoded[frame + source]);
        }
    }
}

std::uint32_t OpusDecoder::TakeHeld(char* dest, std::uint32_t space) {
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * kBytesPerSample;
    const std::uint32_t bytes =
        std::min((heldEnd - heldAt) * kBytesPerSample, space / frameBytes * frameBytes);
    std::memcpy(dest, held + heldAt, bytes);
    heldAt += bytes / kBytesPerSample;
    if (heldAt == heldEnd) holding = false;
    return bytes;
}

void OpusDecoder::StartConverting() {
    // Every link is at 48 kHz: only the channels change, which needs no
    // rate converter, so the start cannot fail.
    StartConversion(heldLink, static_cast<unsigned>(heldChannels), kRate);
}

std::size_t OpusDecoder::PullLink(const std::int16_t** data, std::size_t maxFrames) {
    *data = held;
    while (!holding || heldResult == OP_HOLE) ReadNext();
    // Anything but data of this link (the next link, the end, an error)
    // ends the link; the next read takes it from `held`.
    if (heldResult <= 0 || heldLink != convertingLink) return 0;
    const auto linkChannels = static_cast<std::uint32_t>(heldChannels);
    const std::size_t frames = std::min<std::size_t>((heldEnd - heldAt) / linkChannels, maxFrames);
    *data = held + heldAt;
    heldAt += static_cast<std::uint32_t>(frames * linkChannels);
    if (heldAt == heldEnd) holding = false;
    return frames;
}

void OpusDecoder::Rewind() {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (ready && GetSourceFault() == SourceFault::None) SeekToStart();
}

void OpusDecoder::SeekToStart() {
    holding = false;
    ForgetConversion();
    // A failed seek leaves the position where it was; the loop's guard ends
    // a fill that gets nothing from it.
    op_pcm_seek(opusFile, 0);
}

bool OpusDecoder::SourceChanged(const Read& read) {
    const SourceFault fault = read.code == OP_EREAD ? SourceFault::Unreadable : watch.Check();
    NoteSourceFault(fault);
    return fault != SourceFault::None;
}

void OpusDecoder::Reset() {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (opusFile != nullptr) op_free(opusFile);
    opusFile = nullptr;
    watch = FileWatch();
    holding = false;
    ChainedDecoder::Reset();
}

}  // namespace Tul
