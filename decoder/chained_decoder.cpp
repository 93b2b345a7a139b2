/*
 * Fills the caller's region by repeating one step until it is full or a step ends the fill. A step
 * draws on the converter while convertingLink is set, and otherwise acts on the kind of read that
 * the subclass's NextRead returns. The converter calls back through Pull into PullLink, so both
 * paths end in the subclass's reads. A conversion that comes up short clears convertingLink, which
 * hands control back to NextRead.
 */
#include "decoder/chained_decoder.h"

#include <cstring>

#include "decoder/link_converter.h"

namespace Tul {

namespace {

constexpr const char* kOneCaller = "a decoder is called by one thread at a time";
constexpr std::uint32_t kBytesPerSample = 2;

}  // namespace

ChainedDecoder::ChainedDecoder() = default;

ChainedDecoder::~ChainedDecoder() = default;

bool ChainedDecoder::Decode(void* dest, std::uint32_t size, std::uint32_t* written, bool* isEnd) {
    const auto turn = oneCaller.Enter(kOneCaller);
    if (!ready) return false;
    if (dest == nullptr) {
        if (isEnd != nullptr) *isEnd = true;
        if (written != nullptr) *written = 0;
        return false;
    }
    // Whatever the steps leave unfilled is already silence, so they only count the bytes they
    // place.
    std::memset(dest, 0, size);
    Fill fill{static_cast<char*>(dest), size};
    if (Silenced()) {
        fill.ended = true;
    } else {
        while (fill.filled < size && Step(fill)) {
        }
    }
    if (isEnd != nullptr) *isEnd = fill.ended;
    if (written != nullptr) *written = fill.filled;
    return true;
}

bool ChainedDecoder::Step(Fill& fill) {
    if (convertingLink >= 0) return Convert(fill);
    const Read read = NextRead(fill.region + fill.filled, fill.size - fill.filled);
    switch (read.kind) {
        case Read::Kind::Data:
            return TakeData(fill, read);
        case Read::Kind::OtherLink:
            // The subclass must set convertingLink here through StartConversion, or the next step
            // would ask NextRead again instead of the converter.
            StartConverting();
            return true;
        case Read::Kind::End:
            return AtEnd(fill, read);
        case Read::Kind::Again:
            return true;
        case Read::Kind::Failure:
            fill.ended = SourceChanged(read);
            return false;
    }
    return false;
}

bool ChainedDecoder::Convert(Fill& fill) {
    const std::uint32_t frameBytes = static_cast<std::uint32_t>(channels) * kBytesPerSample;
    // With stereo output and 10 bytes left, 10 / 4 gives 2 frames; the other 2 bytes stay silent
    // and the conversion resumes in the next Decode.
    const std::size_t frames = (fill.size - fill.filled) / frameBytes;
    if (frames == 0) return false;
    auto* const at = reinterpret_cast<unsigned char*>(fill.region + fill.filled);
    const std::size_t made = converter->Convert(at, frames, &Pull, this);
    if (made > 0) fill.dataSinceEnd = true;
    fill.filled += static_cast<std::uint32_t>(made) * frameBytes;
    // The link has ended; what follows it is held for the next read.
    if (made < frames) convertingLink = -1;
    return convertingLink < 0;  // else less than one frame fits
}

bool ChainedDecoder::TakeData(Fill& fill, const Read& read) {
    if (read.bytes == 0) return false;  // less than one frame fits
    fill.filled += read.bytes;
    fill.dataSinceEnd = true;
    return true;
}

// SourceChanged is tested first so that a fault is noted looping or not; the seek comes last, once
// a restart is wanted. dataSinceEnd starts true because the data before this end may have come in
// an earlier Decode.
bool ChainedDecoder::AtEnd(Fill& fill, const Read& read) {
    // An end may be that of a file cut short or written over: then nothing
    // follows it, looping or not.
    if (SourceChanged(read) || !loop.load(std::memory_order_acquire) || !fill.dataSinceEnd ||
        !RestartForLoop()) {
        fill.ended = true;
        return false;
    }
    fill.dataSinceEnd = false;
    return true;
}

bool ChainedDecoder::StartConversion(int link, unsigned linkChannels, long linkRate) {
    if (!converter) {
        converter = std::make_unique<LinkConverter>(static_cast<unsigned>(channels), samplesPerSec);
    }
    convertingLink = link;
    return converter->Start(linkChannels, linkRate);
}

std::size_t ChainedDecoder::Pull(void* self, const std::int16_t** data, std::size_t maxFrames) {
    return static_cast<ChainedDecoder*>(self)->PullLink(data, maxFrames);
}

void ChainedDecoder::Reset() {
    const auto turn = oneCaller.Enter(kOneCaller);
    convertingLink = -1;
    // The converter's target format is fixed when it is made, and the next file may need another.
    converter.reset();
    PCMDecoder::Reset();
}

}  // namespace Tul
