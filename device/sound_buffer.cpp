#include "device/sound_buffer.h"

#include <algorithm>
#include <new>

#include "device/engine.h"
#include "pcm/channel_layout.h"

namespace audio {

namespace {

constexpr std::uint32_t kUnsupportedFlags = win32::DSBCAPS_PRIMARYBUFFER | win32::DSBCAPS_CTRL3D;

}  // namespace

win32::HRESULT ValidateBufferDesc(win32::LPCDSBUFFERDESC desc) {
    if (!desc || desc->dwSize != sizeof(win32::DSBUFFERDESC)) return win32::DSERR_INVALIDPARAM;
    if (desc->dwFlags & kUnsupportedFlags) return win32::DSERR_UNSUPPORTED;
    const win32::WAVEFORMATEX* f = desc->lpwfxFormat;
    if (!f) return win32::DSERR_INVALIDPARAM;
    if (f->wFormatTag != win32::WAVE_FORMAT_PCM) return win32::DSERR_BADFORMAT;
    if (f->nChannels < 1 || f->nChannels > kMaxChannels) return win32::DSERR_BADFORMAT;
    if (f->wBitsPerSample != 8 && f->wBitsPerSample != 16) return win32::DSERR_BADFORMAT;
    if (f->nSamplesPerSec < win32::DSBFREQUENCY_MIN ||
        f->nSamplesPerSec > win32::DSBFREQUENCY_MAX) {
        return win32::DSERR_BADFORMAT;
    }
    if (f->nBlockAlign != f->nChannels * f->wBitsPerSample / 8) return win32::DSERR_BADFORMAT;
    if (f->nAvgBytesPerSec != f->nBlockAlign * f->nSamplesPerSec) return win32::DSERR_BADFORMAT;
    // A trailing part of a frame could never be played, so the size is whole frames.
    if (desc->dwBufferBytes < win32::DSBSIZE_MIN || desc->dwBufferBytes > win32::DSBSIZE_MAX ||
        desc->dwBufferBytes % f->nBlockAlign != 0) {
        return win32::DSERR_INVALIDPARAM;
    }
    return win32::DS_OK;
}

win32::HRESULT CreateSecondaryBuffer(std::shared_ptr<Output> output, win32::LPCDSBUFFERDESC desc,
                                     win32::LPDIRECTSOUNDBUFFER* buffer,
                                     std::shared_ptr<Reconnector> reconnector) {
    if (!buffer) return win32::DSERR_INVALIDPARAM;
    *buffer = nullptr;
    if (!output) return win32::DSERR_INVALIDPARAM;
    win32::HRESULT valid = ValidateBufferDesc(desc);
    if (win32::FAILED(valid)) return valid;

    SoundBuffer* created = nullptr;
    try {
        created = new SoundBuffer(std::move(output), *desc, reconnector);
    } catch (const std::bad_alloc&) {
        return win32::DSERR_OUTOFMEMORY;
    }
    win32::HRESULT opened = created->OpenStream();
    if (win32::FAILED(opened)) {
        created->Release();
        return opened;
    }
    if (reconnector) reconnector->Add(created);
    *buffer = created;
    return win32::DS_OK;
}

SoundBuffer::SoundBuffer(std::shared_ptr<Output> output, const win32::DSBUFFERDESC& desc,
                         std::shared_ptr<Reconnector> reconnector)
    : reconnector(std::move(reconnector)),
      format(*desc.lpwfxFormat),
      flags(desc.dwFlags),
      output(std::move(output)),
      render(*desc.lpwfxFormat, desc.dwBufferBytes, this->reconnector.get()) {
    locks.reserve(4);
}

win32::HRESULT SoundBuffer::OpenStream() {
    // No one else has the buffer yet; the locks are taken all the same.
    std::shared_ptr<Output> on;
    {
        threads::MutexLock control(controlMutex);
        on = output;
    }
    std::unique_ptr<OutputStream> opened;
    render.CheckUnlocked();
    try {
        opened = on->OpenStream(DeviceFormat{format.nSamplesPerSec, format.nChannels}, &render);
    } catch (const std::bad_alloc&) {
        return win32::DSERR_OUTOFMEMORY;
    }
    if (!opened) return win32::DSERR_NODRIVER;
    // The stream starts paused and the buffer is not playing, so no render
    // reads the render's state before Play.
    const win32::HRESULT adopted =
        render.Adopt(opened.get(), opened->Format(), opened->MaxQueuedFrames());
    if (win32::FAILED(adopted)) return adopted;
    threads::MutexLock control(controlMutex);
    stream = std::move(opened);
    return win32::DS_OK;
}

StreamReport SoundBuffer::Report() const {
    threads::MutexLock control(controlMutex);
    if (!stream) return {false, format, {0, 0}, {}};
    return {true, format, render.StreamFormat(), stream->Buffering()};
}

SoundBuffer::~SoundBuffer() {
    // No Reopen runs or follows once the buffer has left the reconnector,
    // and no render once the stream is closed.
    if (reconnector) reconnector->Remove(this);
    render.CheckUnlocked();
    threads::MutexLock control(controlMutex);
    stream.reset();
}

bool SoundBuffer::StreamLost() const { return render.StreamLost(); }

bool SoundBuffer::Reopen(const std::shared_ptr<Output>& next, bool* playsAgain) {
    // The new stream opens with no control lock held (a PipeWire stream may
    // wait up to its time-out for the session to link it), so the controls
    // go on meanwhile, on the lost stream. A new stream may ask for frames
    // as soon as it is open (a PulseAudio stream does, corked): none until
    // the render has adopted it and set up the replay.
    render.BeginReopen();
    std::unique_ptr<OutputStream> opened;
    render.CheckUnlocked();
    try {
        opened = next->OpenStream(DeviceFormat{format.nSamplesPerSec, format.nChannels}, &render);
    } catch (const std::bad_alloc&) {
    }
    // Asked outside the render's mutex: an output may take its own lock to answer.
    const DeviceFormat to = opened ? opened->Format() : DeviceFormat{0, 0};
    const std::size_t streamHolds = opened ? opened->MaxQueuedFrames() : 0;
    // From here to the Start no control comes between.
    threads::MutexLock control(controlMutex);
    bool plays = false;
    if (!render.Reopened(opened.get(), to, streamHolds, &plays)) return false;  // `opened` goes
    std::swap(stream, opened);
    output = next;
    render.CheckUnlocked();
    opened.reset();  // the lost stream, closed outside the render's mutex (lock order)
    if (plays) stream->Start();
    *playsAgain = plays;
    return true;
}

win32::HRESULT SoundBuffer::QueryInterface(win32::REFIID riid, win32::LPVOID* object) {
    if (!object) return win32::E_POINTER;
    if (riid == win32::IID_IUnknown || riid == win32::IID_IDirectSoundBuffer ||
        riid == win32::IID_IDirectSoundBuffer8) {
        AddRef();
        *object = static_cast<win32::IDirectSoundBuffer8*>(this);
        return win32::S_OK;
    }
    *object = nullptr;
    return win32::E_NOINTERFACE;
}

win32::ULONG SoundBuffer::AddRef() { return ++refCount; }

win32::ULONG SoundBuffer::Release() {
    const std::uint32_t left = --refCount;
    if (left == 0) delete this;
    return left;
}

win32::HRESULT SoundBuffer::GetCurrentPosition(win32::DWORD* playCursor,
                                               win32::DWORD* writeCursor) {
    render.Position(playCursor, writeCursor);
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetHeardPosition(win32::DWORD* playCursor, win32::DWORD* heardCursor) {
    render.HeardPosition(playCursor, heardCursor);
    return win32::DS_OK;
}

win32::HRESULT GetHeardPosition(win32::IDirectSoundBuffer* buffer, win32::DWORD* playCursor,
                                win32::DWORD* heardCursor) {
    if (!buffer) return win32::DSERR_INVALIDPARAM;
    if (auto* ours = dynamic_cast<SoundBuffer*>(buffer))
        return ours->GetHeardPosition(playCursor, heardCursor);
    win32::DWORD play = 0;
    const win32::HRESULT read = buffer->GetCurrentPosition(&play, nullptr);
    if (playCursor) *playCursor = play;
    if (heardCursor) *heardCursor = play;
    return read;
}

win32::HRESULT SoundBuffer::GetVolume(win32::LONG* out) {
    if (!out) return win32::DSERR_INVALIDPARAM;
    if (!(flags & win32::DSBCAPS_CTRLVOLUME)) return win32::DSERR_CONTROLUNAVAIL;
    *out = render.Volume();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetPan(win32::LONG* out) {
    if (!out) return win32::DSERR_INVALIDPARAM;
    if (!(flags & win32::DSBCAPS_CTRLPAN)) return win32::DSERR_CONTROLUNAVAIL;
    *out = render.Pan();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetFrequency(win32::DWORD* out) {
    if (!out) return win32::DSERR_INVALIDPARAM;
    if (!(flags & win32::DSBCAPS_CTRLFREQUENCY)) return win32::DSERR_CONTROLUNAVAIL;
    *out = render.Frequency();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetStatus(win32::DWORD* status) {
    if (!status) return win32::DSERR_INVALIDPARAM;
    *status = render.Status();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::Lock(win32::DWORD offset, win32::DWORD bytes, win32::LPVOID* audio1,
                                 win32::DWORD* audioBytes1, win32::LPVOID* audio2,
                                 win32::DWORD* audioBytes2, win32::DWORD lockFlags) {
    if (audio1) *audio1 = nullptr;
    if (audioBytes1) *audioBytes1 = 0;
    if (audio2) *audio2 = nullptr;
    if (audioBytes2) *audioBytes2 = 0;
    if (!audio1 || !audioBytes1 || (!audio2 != !audioBytes2)) return win32::DSERR_INVALIDPARAM;

    const std::uint32_t sizeBytes = render.SizeBytes();
    if (lockFlags & win32::DSBLOCK_ENTIREBUFFER) {
        offset = 0;
        bytes = sizeBytes;
    } else if (lockFlags & win32::DSBLOCK_FROMWRITECURSOR) {
        render.Position(nullptr, &offset);
    }
    if (offset >= sizeBytes || bytes == 0 || bytes > sizeBytes) return win32::DSERR_INVALIDPARAM;

    LockedRegions regions{};
    regions.audio1 = render.Bytes() + offset;
    regions.bytes1 = std::min(bytes, sizeBytes - offset);
    // A range that runs past the end goes on at the start; without a second
    // region to receive it, the lock stops at the end.
    if (audio2 && bytes > regions.bytes1) {
        regions.audio2 = render.Bytes();
        regions.bytes2 = bytes - regions.bytes1;
    }
    try {
        threads::MutexLock lock(locksMutex);
        locks.push_back(regions);
    } catch (const std::bad_alloc&) {
        return win32::DSERR_OUTOFMEMORY;
    }
    *audio1 = regions.audio1;
    *audioBytes1 = regions.bytes1;
    if (audio2) {
        *audio2 = regions.audio2;
        *audioBytes2 = regions.bytes2;
    }
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::Unlock(win32::LPVOID audio1, win32::DWORD audioBytes1,
                                   win32::LPVOID audio2, win32::DWORD audioBytes2) {
    // The control lock keeps the stream while it is told.
    threads::MutexLock control(controlMutex);
    {
        threads::MutexLock lock(locksMutex);
        // The lengths say how much was written, so they may fall short of the lock.
        auto matches = [&](const LockedRegions& r) {
            return audio1 && audio1 == r.audio1 && audioBytes1 <= r.bytes1 &&
                   ((audio2 == r.audio2 && audioBytes2 <= r.bytes2) ||
                    (!audio2 && audioBytes2 == 0));
        };
        auto found = std::find_if(locks.begin(), locks.end(), matches);
        if (found == locks.end()) return win32::DSERR_INVALIDPARAM;
        locks.erase(found);
    }
    const std::uint32_t frameBytes = format.nBlockAlign;
    const auto first =
        static_cast<std::uint32_t>(static_cast<std::uint8_t*>(audio1) - render.Bytes()) /
        frameBytes;
    const bool tell =
        render.Filled(first, audioBytes1 / frameBytes, audio2 ? audioBytes2 / frameBytes : 0);
    // What the stream asked for and could not have yet may be written now.
    render.CheckUnlocked();
    if (tell) stream->Filled();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::Play(win32::DWORD, win32::DWORD, win32::DWORD playFlags) {
    threads::MutexLock control(controlMutex);
    render.Play((playFlags & win32::DSBPLAY_LOOPING) != 0);
    render.CheckUnlocked();
    stream->Start();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::Stop() {
    threads::MutexLock control(controlMutex);
    render.CheckUnlocked();
    stream->Pause();
    render.Stop();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::SetCurrentPosition(win32::DWORD newPosition) {
    if (newPosition >= render.SizeBytes()) return win32::DSERR_INVALIDPARAM;
    threads::MutexLock control(controlMutex);
    render.MoveTo(newPosition);
    // What the stream holds came from the old position. Frames rendered from
    // the new one before the discard are in the new history and come again.
    render.CheckUnlocked();
    stream->Discard();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::SetVolume(win32::LONG newVolume) {
    if (!(flags & win32::DSBCAPS_CTRLVOLUME)) return win32::DSERR_CONTROLUNAVAIL;
    if (newVolume < win32::DSBVOLUME_MIN || newVolume > win32::DSBVOLUME_MAX)
        return win32::DSERR_INVALIDPARAM;
    threads::MutexLock control(controlMutex);
    return SetLevels(newVolume, render.Pan());
}

win32::HRESULT SoundBuffer::SetPan(win32::LONG newPan) {
    if (!(flags & win32::DSBCAPS_CTRLPAN)) return win32::DSERR_CONTROLUNAVAIL;
    if (newPan < win32::DSBPAN_LEFT || newPan > win32::DSBPAN_RIGHT)
        return win32::DSERR_INVALIDPARAM;
    threads::MutexLock control(controlMutex);
    return SetLevels(render.Volume(), newPan);
}

win32::HRESULT SoundBuffer::SetLevels(std::int32_t volume, std::int32_t pan) {
    if (!render.SetLevels(volume, pan)) return win32::DS_OK;
    // What the stream holds is rendered again with the new gains.
    render.CheckUnlocked();
    stream->Discard();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::SetFrequency(win32::DWORD newFrequency) {
    if (!(flags & win32::DSBCAPS_CTRLFREQUENCY)) return win32::DSERR_CONTROLUNAVAIL;
    if (newFrequency == win32::DSBFREQUENCY_ORIGINAL) newFrequency = format.nSamplesPerSec;
    if (newFrequency < win32::DSBFREQUENCY_MIN || newFrequency > win32::DSBFREQUENCY_MAX) {
        return win32::DSERR_INVALIDPARAM;
    }
    // The control lock keeps the stream's format while the converter is made.
    threads::MutexLock control(controlMutex);
    return render.SetFrequency(newFrequency);
}

}  // namespace audio
