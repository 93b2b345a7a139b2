#include "decoder/opus_decoder.h"

#include <fcntl.h>
#include <opusfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/channel_order.h"
#include "decoder/link_converter.h"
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

bool OpusDecoder::Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (!ready) return false;
    if (dest == nullptr) {
        if (isEnd != nullptr) *isEnd = true;
        if (written != nullptr) *written = 0;
        return false;
    }
    if (isEnd != nullptr) *isEnd = false;
    std::memset(dest, 0, size);
    if (GetSourceFault() != SourceFault::None) {  // a file that changed plays silence
        if (isEnd != nullptr) *isEnd = true;
        if (written != nullptr) *written = 0;
        return true;
    }

    char* const region = static_cast<char*>(dest);
    std::uint32_t filled = 0;
    // A looping stream that gives nothing between two ends (empty, or its
    // seek failed) would loop for ever; it ends the fill instead.
    bool samplesSinceEnd = true;
    while (filled < size) {
        if (convertingLink >= 0) {
            const std::uint32_t made = ConvertInto(region + filled, size - filled);
            filled += made;
            if (made > 0) samplesSinceEnd = true;
            if (convertingLink >= 0) break;  // space left for less than one frame
            continue;
        }
        if (!holding) Read();
        if (heldResult > 0 && heldChannels != channels) {
            StartConverting(heldLink);  // a later link of another channel count
            continue;
        }
        if (heldResult > 0) {
            const std::uint32_t bytes = TakeHeld(region + filled, size - filled);
            if (bytes == 0) break;  // space left for less than one frame
            filled += bytes;
            samplesSinceEnd = true;
            continue;
        }
        holding = false;
        if (heldResult == 0) {
            // An end may be that of a file cut short or written over: then
            // nothing follows it, looping or not.
            if (SourceChanged(heldResult) || !loop.load(std::memory_order_acquire) ||
                !samplesSinceEnd) {
                if (isEnd != nullptr) *isEnd = true;
                break;
            }
            SeekToStart();
            samplesSinceEnd = false;
        } else if (heldResult != OP_HOLE) {
            // A broken stream: the rest of the region stays silent.
            if (SourceChanged(heldResult) && isEnd != nullptr) *isEnd = true;
            break;
        }
    }
    if (written != nullptr) *written = filled;
    return true;
}

void OpusDecoder::Read() {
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

void OpusDecoder::StartConverting(int link) {
    if (!converter) {
        converter = std::make_unique<LinkConverter>(static_cast<unsigned>(channels), kRate);
    }
    // Every link is at 48 kHz: only the channels change, which needs no
    // rate converter, so the start cannot fail.
    converter->Start(static_cast<unsigned>(heldChannels), kRate);
    convertingLink = link;
}

std::uint32_t OpusDecoder::ConvertInto(char* dest, std::uint32_t space) {
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * kBytesPerSample;
    const std::size_t frames = space / frameBytes;
    if (frames == 0) return 0;
    const std::size_t made =
        converter->Convert(reinterpret_cast<unsigned char*>(dest), frames, &PullLink, this);
    if (made < frames) convertingLink = -1;  // the link has ended; `held` has what follows
    return static_cast<std::uint32_t>(made) * frameBytes;
}

std::size_t OpusDecoder::PullLink(void* self, const std::int16_t** data, std::size_t maxFrames) {
    auto* decoder = static_cast<OpusDecoder*>(self);
    *data = decoder->held;
    while (!decoder->holding || decoder->heldResult == OP_HOLE) decoder->Read();
    // Anything but data of this link (the next link, the end, an error)
    // ends the link; the main loop takes it from `held`.
    if (decoder->heldResult <= 0 || decoder->heldLink != decoder->convertingLink) return 0;
    const auto linkChannels = static_cast<std::uint32_t>(decoder->heldChannels);
    const std::size_t frames =
        std::min<std::size_t>((decoder->heldEnd - decoder->heldAt) / linkChannels, maxFrames);
    *data = decoder->held + decoder->heldAt;
    decoder->heldAt += static_cast<std::uint32_t>(frames * linkChannels);
    if (decoder->heldAt == decoder->heldEnd) decoder->holding = false;
    return frames;
}

void OpusDecoder::Rewind() {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (ready && GetSourceFault() == SourceFault::None) SeekToStart();
}

void OpusDecoder::SeekToStart() {
    holding = false;
    convertingLink = -1;
    // A failed seek leaves the position where it was; the loop's guard ends
    // a fill that gets nothing from it.
    op_pcm_seek(opusFile, 0);
}

bool OpusDecoder::SourceChanged(int result) {
    const SourceFault fault = result == OP_EREAD ? SourceFault::Unreadable : watch.Check();
    NoteSourceFault(fault);
    return fault != SourceFault::None;
}

void OpusDecoder::Reset() {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (opusFile != nullptr) op_free(opusFile);
    opusFile = nullptr;
    watch = FileWatch();
    holding = false;
    convertingLink = -1;
    converter.reset();
    PCMDecoder::Reset();
}

}  // namespace Tul
