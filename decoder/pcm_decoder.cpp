/*
 * Keeps the state common to the decoders: a derived class fills the format fields and sets
 * `ready`, the wave format is worked out from them on request, and Reset returns to the closed
 * state, after which a new fault can be told.
 */
#include "decoder/pcm_decoder.h"

#include <cstring>

#include "platform/notice.h"

namespace Tul {

PCMDecoder::~PCMDecoder() = default;

bool PCMDecoder::FillWaveFormat(WAVEFORMATEX* waveFormat) const {
    if (!ready) return false;
    const auto channelCount = static_cast<std::uint32_t>(channels);
    const auto bits = static_cast<std::uint32_t>(bitsPerSample);
    waveFormat->wFormatTag = win32::WAVE_FORMAT_PCM;
    waveFormat->nChannels = static_cast<win32::WORD>(channelCount);
    waveFormat->nSamplesPerSec = static_cast<win32::DWORD>(samplesPerSec);
    waveFormat->wBitsPerSample = static_cast<win32::WORD>(bits);
    // 16-bit stereo gives 16 * 2 / 8 = 4 bytes a frame; at 48000 Hz that makes 192000 bytes a
    // second below.
    waveFormat->nBlockAlign = static_cast<win32::WORD>(bits * channelCount / 8);
    waveFormat->nAvgBytesPerSec =
        static_cast<win32::DWORD>(waveFormat->nBlockAlign) * waveFormat->nSamplesPerSec;
    waveFormat->cbSize = 0;
    return true;
}

void PCMDecoder::Reset() {
    // An Open that begins with Reset, as OpusDecoder's does, drops a loop flag set earlier, so
    // SetLoop must follow it.
    loop.store(false, std::memory_order_release);
    ready = false;
    std::memset(fileName, 0, sizeof fileName);
    channels = 0;
    samplesPerSec = 0;
    bitsPerSample = 0;
    totalFrames = 0;
    sourceFault.store(SourceFault::None, std::memory_order_release);
}

void PCMDecoder::NoteSourceFault(SourceFault fault) {
    SourceFault none = SourceFault::None;
    // The exchange succeeds only from None, so a later fault neither replaces the first nor sends
    // a second notice.
    if (fault == SourceFault::None ||
        !sourceFault.compare_exchange_strong(none, fault, std::memory_order_acq_rel)) {
        return;
    }
    const notice::Kind kind = fault == SourceFault::Truncated     ? notice::Kind::FileTruncated
                              : fault == SourceFault::Overwritten ? notice::Kind::FileOverwritten
                                                                  : notice::Kind::FileUnreadable;
    notice::Tell({kind, fileName});
}

}  // namespace Tul
