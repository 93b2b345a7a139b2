#include "player/streaming_player.h"

#include <algorithm>
#include <cstring>

#include "device/engine.h"
#include "platform/thread.h"

namespace Tul {

using win32::_beginthread;
using win32::DSBCAPS_CTRLFREQUENCY;
using win32::DSBCAPS_CTRLPAN;
using win32::DSBCAPS_CTRLVOLUME;
using win32::DSBCAPS_GLOBALFOCUS;
using win32::DSBLOCK_ENTIREBUFFER;
using win32::DSBPLAY_LOOPING;
using win32::DSBSTATUS_BUFFERLOST;
using win32::FAILED;
using win32::GUID_NULL;
using win32::HANDLE;
using win32::IDirectSoundBuffer;
using win32::IID_IDirectSoundBuffer8;
using win32::LPVOID;
using win32::Sleep;
using win32::WAIT_FAILED;
using win32::WAIT_OBJECT_0;
using win32::WaitForSingleObject;

namespace {

constexpr const char* kControllingThread = "a player is controlled by one thread at a time";
constexpr DWORD kPollMilliseconds = 100;
constexpr DWORD kWaitSliceMilliseconds = 100;
constexpr std::uintptr_t kThreadStartFailed = static_cast<std::uintptr_t>(-1);

// Where the second half begins: the largest whole number of frames that is not
// above half the buffer. With an odd number of frames per second half the
// bytes would split a frame and shift every sample of the second half.
DWORD HalfBoundary(DWORD bufferBytes, DWORD frameBytes) {
    const DWORD half = bufferBytes / 2;
    if (frameBytes == 0) return half;
    return half / frameBytes * frameBytes;
}

}  // namespace

StreamingPlayer::StreamingPlayer(Com_ptr<IDirectSound8> device, sp<PCMDecoder> decoder)
    : decoder(),
      waveFormat(),
      bufferDesc(),
      device(device),
      buffer(),
      ready(false),
      threadHandle(0),
      stopRequested(false),
      loop(true),
      state(PlayState::None) {
    Clear();
    Prepare(decoder);
}

StreamingPlayer::~StreamingPlayer() {
    const auto turn = controlling.Enter(kControllingThread);
    EndRefillThread();
    // The members then go last declared first: buffer, device, decoder.
}

bool StreamingPlayer::Prepare(sp<PCMDecoder> newDecoder) {
    const auto turn = controlling.Enter(kControllingThread);
    if (device.Get() == nullptr || newDecoder.Get() == nullptr || !newDecoder->IsReady()) {
        ready = false;
        return false;
    }
    // A thread from an earlier Prepare may be decoding from the decoder that
    // is about to be replaced, and it read the records below at its start.
    if (threadHandle != 0) EndRefillThread();

    state.store(PlayState::Stopped, std::memory_order_release);
    if (!TakeFormat(*newDecoder.Get())) return false;
    decoder = newDecoder;
    if (buffer.Get() == nullptr && !CreateBuffer()) return false;
    if (!FillFromStart(FillExtent::FirstHalf)) return false;
    return StartRefillThread();
}

bool StreamingPlayer::TakeFormat(PCMDecoder& newDecoder) {
    WAVEFORMATEX newFormat{};
    if (!newDecoder.FillWaveFormat(&newFormat)) return false;
    // A buffer keeps the size and format of its creation; the refill thread
    // takes both from the records below, so a buffer of another format must go.
    if (buffer.Get() != nullptr && std::memcmp(&newFormat, &waveFormat, sizeof newFormat) != 0) {
        buffer.SetNull();  // released before its successor is created
    }
    waveFormat = newFormat;

    bufferDesc.dwSize = sizeof(DSBUFFERDESC);
    bufferDesc.dwFlags =
        DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_GLOBALFOCUS;
    bufferDesc.dwBufferBytes = waveFormat.nAvgBytesPerSec;
    bufferDesc.dwReserved = 0;
    bufferDesc.lpwfxFormat = &waveFormat;
    bufferDesc.guid3DAlgorithm = GUID_NULL;
    return true;
}

bool StreamingPlayer::CreateBuffer() {
    IDirectSoundBuffer* firstInterface = nullptr;
    if (FAILED(device->CreateSoundBuffer(&bufferDesc, &firstInterface, nullptr))) {
        Clear();
        return false;
    }
    firstInterface->QueryInterface(IID_IDirectSoundBuffer8,
                                   reinterpret_cast<LPVOID*>(buffer.ReleaseAndGetAddress()));
    firstInterface->Release();
    // Everything after this relies on a buffer while ready.
    if (buffer.Get() == nullptr) {
        Clear();
        return false;
    }
    return true;
}

bool StreamingPlayer::StartRefillThread() {
    // No refill thread runs here: one from an earlier Prepare was ended.
    const std::uintptr_t started = _beginthread(RefillThread, 0, this);
    if (started == kThreadStartFailed) {
        Clear();
        return false;
    }
    threadHandle = started;
    ready = true;
    return true;
}

bool StreamingPlayer::FillFromStart() { return FillFromStart(FillExtent::WholeBuffer); }

bool StreamingPlayer::FillFromStart(FillExtent extent) {
    const auto turn = controlling.Enter(kControllingThread);
    if (decoder.Get() == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(refillMutex);
        decoder->Rewind();
        buffer->SetCurrentPosition(0);
        playedBytes = 0;
        lastCursor = 0;
        // The loop request of the next start is not known yet, so the fill
        // stops at the stream's end; StartPlayback decides what follows it.
        decoder->SetLoop(false);
        secondHalfDue = false;
        startedSinceFill.store(false);
        endForStart.store(0);
        const DWORD boundary = HalfBoundary(bufferDesc.dwBufferBytes, waveFormat.nBlockAlign);
        const bool half = extent == FillExtent::FirstHalf && boundary > 0;
        std::uint32_t written = 0;
        bool ended = false;
        bool filled = half ? DecodeIntoBuffer(0, boundary, 0, &written, &ended)
                           : DecodeIntoBuffer(0, 0, DSBLOCK_ENTIREBUFFER, &written, &ended);
        // A stream that ended in the first half leaves silence for the
        // second (the decoder stands at its end): no work to leave to the
        // refill thread.
        if (filled && half && ended) {
            filled = DecodeIntoBuffer(boundary, bufferDesc.dwBufferBytes - boundary, 0);
        }
        if (filled) {
            streamEndInFill.reset();
            if (ended && written < bufferDesc.dwBufferBytes) streamEndInFill = written;
            secondHalfDue = half && !ended;
            ++fillCount;
            return true;
        }
    }
    // Outside the mutex: Clear waits for the refill thread, which may be
    // waiting for the mutex.
    Clear();
    return false;
}

bool StreamingPlayer::DecodeIntoBuffer(DWORD offset, DWORD bytes, DWORD flags,
                                       std::uint32_t* written, bool* ended) {
    LPVOID region1 = nullptr;
    DWORD length1 = 0;
    LPVOID region2 = nullptr;
    DWORD length2 = 0;
    if (FAILED(buffer->Lock(offset, bytes, &region1, &length1, &region2, &length2, flags))) {
        return false;
    }
    decoder->Decode(region1, length1, written, ended);
    buffer->Unlock(region1, length1, region2, length2);
    return true;
}

void StreamingPlayer::EndRefillThread() {
    stopRequested.store(true, std::memory_order_release);
    if (threadHandle != 0) {
        DWORD result;
        do {
            result =
                WaitForSingleObject(reinterpret_cast<HANDLE>(threadHandle), kWaitSliceMilliseconds);
        } while (result != WAIT_OBJECT_0 && result != WAIT_FAILED);
    }
    stopRequested.store(false, std::memory_order_release);
    threadHandle = 0;
}

void StreamingPlayer::Clear() {
    const auto turn = controlling.Enter(kControllingThread);
    EndRefillThread();
    std::memset(&bufferDesc, 0, sizeof bufferDesc);
    std::memset(&waveFormat, 0, sizeof waveFormat);
    buffer.SetNull();
    streamEndInFill.reset();
    ready = false;
    state.store(PlayState::None, std::memory_order_release);
}

void StreamingPlayer::Play(bool loopStream) {
    const auto turn = controlling.Enter(kControllingThread);
    if (!ready) return;
    loop = loopStream;
    StartPlayback();
}

void StreamingPlayer::Pause() {
    const auto turn = controlling.Enter(kControllingThread);
    if (state.load(std::memory_order_acquire) == PlayState::Playing) {
        buffer->Stop();
        state.store(PlayState::Paused, std::memory_order_release);
    } else if (ready) {
        StartPlayback();
    }
}

void StreamingPlayer::StartPlayback() {
    decoder->SetLoop(loop);
    // The refill thread's first fill of the second half may have met the
    // stream's end before this start; then it is the start's, as below.
    startedSinceFill.store(true);
    if (endForStart.load() != 0) {
        std::lock_guard<std::mutex> lock(refillMutex);
        if (const DWORD end = endForStart.exchange(0)) streamEndInFill = end;
    }
    // The first start after a fill from the start that met the stream's end:
    // a looping play goes on with the stream's start right behind its end
    // (the decoder stands at the end and loops), one that does not loop keeps
    // the silence there.
    if (streamEndInFill && loop) FillAfterStreamEnd(*streamEndInFill);
    streamEndInFill.reset();
    buffer->Play(0, 0, DSBPLAY_LOOPING);
    state.store(PlayState::Playing, std::memory_order_release);
}

void StreamingPlayer::FillAfterStreamEnd(DWORD offset) {
    std::lock_guard<std::mutex> lock(refillMutex);
    // A failed lock leaves the silence; the first refill then goes on looping.
    DecodeIntoBuffer(offset, bufferDesc.dwBufferBytes - offset, 0);
}

void StreamingPlayer::Stop() {
    const auto turn = controlling.Enter(kControllingThread);
    if (!ready) return;
    state.store(PlayState::Stopped, std::memory_order_release);
    buffer->Stop();
    FillFromStart();
}

void StreamingPlayer::SetVolume(LONG volume) {
    const auto turn = controlling.Enter(kControllingThread);
    if (ready) buffer->SetVolume(volume);
}

void StreamingPlayer::SetPan(LONG pan) {
    const auto turn = controlling.Enter(kControllingThread);
    if (ready) buffer->SetPan(pan);
}

void StreamingPlayer::NoteCursor(DWORD cursor) const {
    const DWORD bufferBytes = bufferDesc.dwBufferBytes;
    if (bufferBytes == 0) return;
    playedBytes += (cursor + bufferBytes - lastCursor) % bufferBytes;
    lastCursor = cursor;
}

std::uint64_t StreamingPlayer::GetPlayedFrames() const {
    const auto turn = controlling.Enter(kControllingThread);
    if (!ready || waveFormat.nBlockAlign == 0) return 0;
    std::uint64_t frames;
    {
        std::lock_guard<std::mutex> lock(refillMutex);
        // What the output still holds unheard is taken off afresh each time,
        // so that a moment's lag in its count is not kept.
        DWORD cursor = 0;
        DWORD heard = 0;
        std::uint64_t unheardBytes = 0;
        if (!FAILED(audio::GetHeardPosition(buffer.Get(), &cursor, &heard))) {
            NoteCursor(cursor);
            unheardBytes = (cursor + bufferDesc.dwBufferBytes - heard) % bufferDesc.dwBufferBytes;
        }
        frames = (playedBytes - std::min(unheardBytes, playedBytes)) / waveFormat.nBlockAlign;
    }
    const std::uint64_t length = decoder->GetTotalFrames();
    if (length == 0) return frames;
    return loop ? frames % length : std::min(frames, length);
}

LONG StreamingPlayer::GetVolume() const {
    const auto turn = controlling.Enter(kControllingThread);
    LONG volume = 0;
    if (ready) buffer->GetVolume(&volume);
    return volume;
}

LONG StreamingPlayer::GetPan() const {
    const auto turn = controlling.Enter(kControllingThread);
    LONG pan = 0;
    if (ready) buffer->GetPan(&pan);
    return pan;
}

// First fills the second half of Prepare's fill, if it is due. Then polls
// every 100 ms. While playing, once the play cursor has crossed into
// the other half, refills the half just played with the next PCM: the first
// half once the cursor is at or past the boundary, the second half once it is
// back below it. At most one half per pass; a failed Lock is retried at the
// next pass. stopRequested is read at the start and after each sleep only.
void StreamingPlayer::RefillThread(void* playerAddress) {
    auto* player = static_cast<StreamingPlayer*>(playerAddress);
    const DWORD bufferBytes = player->bufferDesc.dwBufferBytes;
    const DWORD boundary = HalfBoundary(bufferBytes, player->waveFormat.nBlockAlign);
    if (player->stopRequested.load(std::memory_order_acquire)) return;

    RefillProgress progress;
    {
        std::lock_guard<std::mutex> lock(player->refillMutex);
        progress.fillsSeen = player->fillCount;
        progress.secondHalfNext = !player->FillSecondHalf(bufferBytes, boundary);
    }
    for (;;) {
        // A Stop's fill from the start shows in fillCount, which
        // RefillDueHalf follows.
        if (player->state.load(std::memory_order_acquire) == PlayState::Playing) {
            progress = player->RefillDueHalf(bufferBytes, boundary, progress);
        }
        Sleep(kPollMilliseconds);
        if (player->stopRequested.load(std::memory_order_acquire)) return;
    }
}

StreamingPlayer::RefillProgress StreamingPlayer::RefillDueHalf(DWORD bufferBytes, DWORD boundary,
                                                               RefillProgress progress) {
    std::lock_guard<std::mutex> lock(refillMutex);
    // A Stop may have come in while this pass waited for the mutex.
    if (state.load(std::memory_order_acquire) != PlayState::Playing) return progress;
    // A fill from the start since the last pass (a Stop): the buffer stands
    // at its start and is full, so the first half is due next.
    if (fillCount != progress.fillsSeen) progress = {false, fillCount};

    DWORD playCursor = 0;
    buffer->GetCurrentPosition(&playCursor, nullptr);
    NoteCursor(playCursor);
    DWORD offset;
    DWORD bytes;
    if (!progress.secondHalfNext && playCursor >= boundary) {
        offset = 0;
        bytes = boundary;
    } else if (progress.secondHalfNext && playCursor < boundary) {
        offset = boundary;
        bytes = bufferBytes - boundary;
    } else {
        return progress;
    }
    if (DecodeIntoBuffer(offset, bytes, 0)) progress.secondHalfNext = !progress.secondHalfNext;
    return progress;
}

bool StreamingPlayer::FillSecondHalf(DWORD bufferBytes, DWORD boundary) {
    // Nothing due: the stream ended in the first half, or a fill from the
    // start (a Stop) overtook this one and filled the whole buffer.
    if (!secondHalfDue) return true;
    secondHalfDue = false;
    const DWORD bytes = bufferBytes - boundary;
    std::uint32_t written = 0;
    bool ended = false;
    // A failed lock leaves the half to the passes while playing (the cursor
    // is in the first half, so it is due at once).
    if (!DecodeIntoBuffer(boundary, bytes, 0, &written, &ended)) return false;
    if (!ended || written >= bytes) return true;
    // The stream ended here. What follows is a start's to say: one that came
    // before the decode met the end had the decoder loop already, one that
    // comes after it finds the end in endForStart. Either side stores first
    // and looks second, so at least one of them sees the other; whichever
    // takes endForStart back fills behind the end, under this mutex.
    endForStart.store(boundary + written);
    if (startedSinceFill.load() && endForStart.exchange(0) != 0) {
        DecodeIntoBuffer(boundary + written, bytes - written, 0);
    }
    return true;
}

bool StreamingPlayer::IsSoundLost() const {
    const auto turn = controlling.Enter(kControllingThread);
    DWORD status = 0;
    return buffer.Get() != nullptr && !FAILED(buffer->GetStatus(&status)) &&
           (status & DSBSTATUS_BUFFERLOST) != 0;
}

}  // namespace Tul
