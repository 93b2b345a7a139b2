#include "device/buffer.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "pcm/channel_layout.h"

namespace audio {

namespace {

// An output calls MixInto and Rewind with its own lock held, so a stream
// method called with the buffer's mutex held would take the two the other
// way round.
constexpr const char* kLockOrder =
    "no stream is opened, called or closed with the buffer's mutex held (lock order: the "
    "output's lock, then the buffer's mutex)";

constexpr std::uint32_t kUnsupportedFlags = win32::DSBCAPS_PRIMARYBUFFER | win32::DSBCAPS_CTRL3D;

// "FL FR" for stereo.
std::string LayoutName(unsigned channels) {
    static const char* const kNames[] = {"mono", "FL", "FR", "FC", "LFE",
                                         "BL",   "BR", "BC", "SL", "SR"};
    std::string name;
    const Layout& layout = LayoutOf(channels);
    for (unsigned ch = 0; ch < channels; ++ch)
        name += (ch ? " " : "") + std::string(kNames[static_cast<unsigned>(layout.speakers[ch])]);
    return name;
}

std::string FormatName(std::uint32_t rate, unsigned channels) {
    return std::to_string(rate) + " Hz, " + std::to_string(channels) +
           (channels == 1 ? " channel (" : " channels (") + LayoutName(channels) + ")";
}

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
      output(std::move(output)),
      format(*desc.lpwfxFormat),
      flags(desc.dwFlags),
      sizeBytes(desc.dwBufferBytes),
      sizeFrames(desc.dwBufferBytes / desc.lpwfxFormat->nBlockAlign),
      // Unsigned 8-bit PCM is silent at 128, signed 16-bit at 0.
      data(desc.dwBufferBytes, desc.lpwfxFormat->wBitsPerSample == 8 ? 128 : 0),
      frequency(desc.lpwfxFormat->nSamplesPerSec) {
    locks.reserve(4);
}

win32::HRESULT SoundBuffer::OpenStream() {
    std::unique_ptr<OutputStream> opened;
    mutex.CheckNotHeld(kLockOrder);
    try {
        opened = output->OpenStream(DeviceFormat{format.nSamplesPerSec, format.nChannels}, this);
    } catch (const std::bad_alloc&) {
        return win32::DSERR_OUTOFMEMORY;
    }
    if (!opened) return win32::DSERR_NODRIVER;
    const DeviceFormat to = opened->Format();
    const std::size_t streamHolds = opened->MaxQueuedFrames();
    // The stream starts paused and this buffer is not playing, so no render
    // reads any of this before Play; it is set under the mutex all the same.
    std::lock_guard lock(mutex);
    return Adopt(opened, to, streamHolds);
}

win32::HRESULT SoundBuffer::Adopt(std::unique_ptr<OutputStream>& opened, DeviceFormat to,
                                  std::size_t streamHolds) {
    mutex.CheckHeld("Adopt is called with the buffer's mutex held");
    // The history holds what the stream may hold (which may be more than
    // the ring: a short ring loops many times through a long queue); where
    // the stream does not say, the ring's length at its own rate.
    const auto ringFrames = static_cast<std::size_t>(
        (std::uint64_t{sizeFrames} * to.rate + format.nSamplesPerSec - 1) / format.nSamplesPerSec);
    const std::size_t holds =
        streamHolds == static_cast<std::size_t>(-1) ? ringFrames : streamHolds;
    const bool sameFormat = stream && to.rate == streamFormat.rate &&
                            to.channels == streamFormat.channels && holds == history.Capacity();
    if (!sameFormat) {
        const win32::HRESULT sized = FollowFormat(to, holds);
        if (win32::FAILED(sized)) return sized;
    }
    std::swap(stream, opened);
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::FollowFormat(DeviceFormat to, std::size_t holds) {
    // Everything is made first, so that a failure leaves the buffer as it
    // was, every part sized for the stream it still has.
    std::vector<std::int16_t> newPulled;
    std::vector<float> newResampled;
    ReplayHistory newHistory;
    try {
        newPulled.resize(Mixer::kChunkFrames * to.channels);
        newResampled.resize(Mixer::kChunkFrames * to.channels);
        // Floats only behind a rate converter (see ReplayHistory).
        newHistory = ReplayHistory(holds, to.channels, frequency != to.rate);
    } catch (const std::bad_alloc&) {
        return win32::DSERR_OUTOFMEMORY;
    }
    std::unique_ptr<Resampler> converter;
    const win32::HRESULT made = MakeResampler(frequency, to, &converter);
    if (win32::FAILED(made)) return made;
    streamFormat = to;
    pulled.swap(newPulled);
    resampled.swap(newResampled);
    history = std::move(newHistory);
    gains = ChannelGains::From(volume, pan, streamFormat.channels);
    resampler = std::move(converter);
    resetResampler = false;
    inputEnded = false;
    return win32::DS_OK;
}

std::string SoundBuffer::DescribeStream() const {
    std::lock_guard lock(mutex);
    if (!stream) return "no stream";
    std::string text = "stream " + FormatName(streamFormat.rate, streamFormat.channels);
    const std::string buffering = stream->Buffering();
    if (!buffering.empty()) text += ", " + buffering;
    std::vector<std::string> converted;
    if (format.wBitsPerSample == 8) converted.push_back("8-bit samples to 16-bit");
    if (streamFormat.rate != format.nSamplesPerSec)
        converted.push_back("rate " + std::to_string(format.nSamplesPerSec) + " to " +
                            std::to_string(streamFormat.rate) + " Hz (libsoxr)");
    if (streamFormat.channels != format.nChannels)
        converted.push_back("layout " + LayoutName(format.nChannels) + " to " +
                            LayoutName(streamFormat.channels));
    text += "; the file's " + FormatName(format.nSamplesPerSec, format.nChannels);
    if (converted.empty()) return text + " goes out unchanged";
    text += " converted here:";
    for (std::size_t i = 0; i < converted.size(); ++i) text += (i ? ", " : " ") + converted[i];
    return text;
}

SoundBuffer::~SoundBuffer() {
    // No Reopen runs or follows once the buffer has left the reconnector,
    // and no render once the stream is closed.
    if (reconnector) reconnector->Remove(this);
    mutex.CheckNotHeld(kLockOrder);
    stream.reset();
}

void SoundBuffer::ServerGone() {
    if (reconnector) reconnector->Wake();
}

bool SoundBuffer::StreamLost() const {
    std::lock_guard lock(mutex);
    return stream->Lost();
}

bool SoundBuffer::Reopen(const std::shared_ptr<Output>& next, bool* playsAgain) {
    // The new stream opens with no control lock held (a PipeWire stream may
    // wait up to its time-out for the session to link it), so the controls
    // go on meanwhile, on the lost stream. A new stream may ask for frames
    // as soon as it is open (a PulseAudio stream does, corked): none until
    // it is this buffer's stream, in its format and after the replay is set
    // up.
    {
        std::lock_guard lock(mutex);
        reopening = true;
    }
    std::unique_ptr<OutputStream> opened;
    mutex.CheckNotHeld(kLockOrder);
    try {
        opened = next->OpenStream(DeviceFormat{format.nSamplesPerSec, format.nChannels}, this);
    } catch (const std::bad_alloc&) {
    }
    // Asked outside the mutex: an output may take its own lock to answer.
    const DeviceFormat to = opened ? opened->Format() : DeviceFormat{0, 0};
    const std::size_t streamHolds = opened ? opened->MaxQueuedFrames() : 0;
    // From here to the Start no control comes between.
    std::lock_guard<std::mutex> control(controlMutex);
    bool plays = false;
    {
        std::lock_guard lock(mutex);
        reopening = false;
        if (!opened) return false;
        // What the lost server held unheard, as far as the old stream knew.
        const std::size_t unheard = stream->QueuedFrames();
        if (win32::FAILED(Adopt(opened, to, streamHolds))) return false;  // `opened` goes, unlocked
        output = next;
        // Nothing rendered since the loss, so the history still ends where
        // the cursor stands: those frames come first again (none when the
        // format changed and the history was forgotten).
        history.Requeue(unheard);
        plays = playing;
    }
    mutex.CheckNotHeld(kLockOrder);
    opened.reset();  // the lost stream, closed outside the mutex (lock order)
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

std::uint32_t SoundBuffer::WriteLeadFrames() const {
    // What the next render will read, in this buffer's frames.
    std::uint64_t period = stream->ReadAheadFrames();
    std::uint64_t lead = (period * frequency + streamFormat.rate - 1) / streamFormat.rate;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(lead, sizeFrames - 1));
}

win32::HRESULT SoundBuffer::GetCurrentPosition(win32::DWORD* playCursor,
                                               win32::DWORD* writeCursor) {
    std::lock_guard lock(mutex);
    std::uint32_t play = cursorFrame * format.nBlockAlign;
    if (playCursor) *playCursor = play;
    if (writeCursor) {
        std::uint32_t lead = playing ? WriteLeadFrames() : 0;
        *writeCursor = (cursorFrame + lead) % sizeFrames * format.nBlockAlign;
    }
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetHeardPosition(win32::DWORD* playCursor, win32::DWORD* heardCursor) {
    std::lock_guard lock(mutex);
    if (playCursor) *playCursor = cursorFrame * format.nBlockAlign;
    if (!heardCursor) return win32::DS_OK;
    // Frames the stream has but the listener has not heard, or will hear
    // again, in this buffer's frames (to the nearest).
    const std::uint64_t unheard = std::uint64_t{stream->QueuedFrames()} + history.Pending();
    const std::uint64_t behind = (unheard * frequency + streamFormat.rate / 2) / streamFormat.rate;
    // Never before the position last set; a stream holds less than a ring.
    const auto back = static_cast<std::uint32_t>(std::min(behind, framesSinceMove) % sizeFrames);
    *heardCursor = (cursorFrame + sizeFrames - back) % sizeFrames * format.nBlockAlign;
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
    std::lock_guard lock(mutex);
    *out = volume;
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetPan(win32::LONG* out) {
    if (!out) return win32::DSERR_INVALIDPARAM;
    if (!(flags & win32::DSBCAPS_CTRLPAN)) return win32::DSERR_CONTROLUNAVAIL;
    std::lock_guard lock(mutex);
    *out = pan;
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetFrequency(win32::DWORD* out) {
    if (!out) return win32::DSERR_INVALIDPARAM;
    if (!(flags & win32::DSBCAPS_CTRLFREQUENCY)) return win32::DSERR_CONTROLUNAVAIL;
    std::lock_guard lock(mutex);
    *out = frequency;
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::GetStatus(win32::DWORD* status) {
    if (!status) return win32::DSERR_INVALIDPARAM;
    std::lock_guard lock(mutex);
    *status = playing ? win32::DSBSTATUS_PLAYING | (looping ? win32::DSBSTATUS_LOOPING : 0) : 0;
    if (stream->Lost()) *status |= win32::DSBSTATUS_BUFFERLOST;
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

    std::lock_guard lock(mutex);
    if (lockFlags & win32::DSBLOCK_ENTIREBUFFER) {
        offset = 0;
        bytes = sizeBytes;
    } else if (lockFlags & win32::DSBLOCK_FROMWRITECURSOR) {
        std::uint32_t lead = playing ? WriteLeadFrames() : 0;
        offset = (cursorFrame + lead) % sizeFrames * format.nBlockAlign;
    }
    if (offset >= sizeBytes || bytes == 0 || bytes > sizeBytes) return win32::DSERR_INVALIDPARAM;

    LockedRegions regions{};
    regions.audio1 = data.data() + offset;
    regions.bytes1 = std::min(bytes, sizeBytes - offset);
    // A range that runs past the end goes on at the start; without a second
    // region to receive it, the lock stops at the end.
    if (audio2 && bytes > regions.bytes1) {
        regions.audio2 = data.data();
        regions.bytes2 = bytes - regions.bytes1;
    }
    try {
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
    std::lock_guard<std::mutex> control(controlMutex);
    bool tell = false;
    {
        std::lock_guard lock(mutex);
        // The lengths say how much was written, so they may fall short of the lock.
        auto matches = [&](const LockedRegions& r) {
            return audio1 && audio1 == r.audio1 && audioBytes1 <= r.bytes1 &&
                   ((audio2 == r.audio2 && audioBytes2 <= r.bytes2) ||
                    (!audio2 && audioBytes2 == 0));
        };
        auto found = std::find_if(locks.begin(), locks.end(), matches);
        if (found == locks.end()) return win32::DSERR_INVALIDPARAM;
        locks.erase(found);
        const std::uint32_t before = filledAhead;
        const auto offset =
            static_cast<std::uint32_t>(static_cast<std::uint8_t*>(audio1) - data.data()) /
            format.nBlockAlign;
        MarkFilled(offset, audioBytes1 / format.nBlockAlign);
        if (audio2) MarkFilled(0, audioBytes2 / format.nBlockAlign);
        tell = playing && filledAhead > before;
    }
    // What the stream asked for and could not have yet may be written now.
    mutex.CheckNotHeld(kLockOrder);
    if (tell) stream->Filled();
    return win32::DS_OK;
}

void SoundBuffer::MarkFilled(std::uint32_t first, std::uint32_t frames) {
    if (frames == 0) return;
    // How far ahead of the cursor the region's next read begins.
    const std::uint32_t from = (first + sizeFrames - cursorFrame) % sizeFrames;
    if (from + frames > sizeFrames) {
        // It runs over the cursor: its part from the cursor on is read
        // next, the part before the cursor ends the ring's next lap.
        filledAhead = std::max(filledAhead, from + frames - sizeFrames);
        frames = sizeFrames - from;
    }
    // Counted only where it joins what is filled already.
    if (from <= filledAhead) filledAhead = std::max(filledAhead, from + frames);
}

win32::HRESULT SoundBuffer::Play(win32::DWORD, win32::DWORD, win32::DWORD playFlags) {
    std::lock_guard<std::mutex> control(controlMutex);
    {
        std::lock_guard lock(mutex);
        playing = true;
        looping = (playFlags & win32::DSBPLAY_LOOPING) != 0;
    }
    mutex.CheckNotHeld(kLockOrder);
    stream->Start();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::Stop() {
    std::lock_guard<std::mutex> control(controlMutex);
    mutex.CheckNotHeld(kLockOrder);
    stream->Pause();
    std::lock_guard lock(mutex);
    playing = false;
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::SetCurrentPosition(win32::DWORD newPosition) {
    if (newPosition >= sizeBytes) return win32::DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> control(controlMutex);
    {
        std::lock_guard lock(mutex);
        cursorFrame = newPosition / format.nBlockAlign;
        framesSinceMove = 0;
        // What the ring holds was written for where the cursor was.
        filledAhead = 0;
        resetResampler = resampler != nullptr;
        inputEnded = false;
        history.Forget();
    }
    // What the stream holds came from the old position. Frames rendered from
    // the new one before the discard are in the new history and come again.
    mutex.CheckNotHeld(kLockOrder);
    stream->Discard();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::SetVolume(win32::LONG newVolume) {
    if (!(flags & win32::DSBCAPS_CTRLVOLUME)) return win32::DSERR_CONTROLUNAVAIL;
    if (newVolume < win32::DSBVOLUME_MIN || newVolume > win32::DSBVOLUME_MAX)
        return win32::DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> control(controlMutex);
    {
        std::lock_guard lock(mutex);
        if (newVolume == volume) return win32::DS_OK;
        volume = newVolume;
        gains = ChannelGains::From(volume, pan, streamFormat.channels);
    }
    // What the stream holds is rendered again with the new gains.
    mutex.CheckNotHeld(kLockOrder);
    stream->Discard();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::SetPan(win32::LONG newPan) {
    if (!(flags & win32::DSBCAPS_CTRLPAN)) return win32::DSERR_CONTROLUNAVAIL;
    if (newPan < win32::DSBPAN_LEFT || newPan > win32::DSBPAN_RIGHT)
        return win32::DSERR_INVALIDPARAM;
    std::lock_guard<std::mutex> control(controlMutex);
    {
        std::lock_guard lock(mutex);
        if (newPan == pan) return win32::DS_OK;
        pan = newPan;
        gains = ChannelGains::From(volume, pan, streamFormat.channels);
    }
    mutex.CheckNotHeld(kLockOrder);
    stream->Discard();
    return win32::DS_OK;
}

win32::HRESULT SoundBuffer::MakeResampler(std::uint32_t rate, const DeviceFormat& to,
                                          std::unique_ptr<Resampler>* out) const {
    out->reset();
    if (rate == to.rate) return win32::DS_OK;
    *out = Resampler::Create(rate, to.rate, to.channels, Mixer::kChunkFrames);
    return *out ? win32::DS_OK : win32::DSERR_OUTOFMEMORY;
}

win32::HRESULT SoundBuffer::SetFrequency(win32::DWORD newFrequency) {
    if (!(flags & win32::DSBCAPS_CTRLFREQUENCY)) return win32::DSERR_CONTROLUNAVAIL;
    if (newFrequency == win32::DSBFREQUENCY_ORIGINAL) newFrequency = format.nSamplesPerSec;
    if (newFrequency < win32::DSBFREQUENCY_MIN || newFrequency > win32::DSBFREQUENCY_MAX) {
        return win32::DSERR_INVALIDPARAM;
    }
    // The control lock keeps the stream format as it is; the converter is
    // built outside the mutex, and only the swap happens under it.
    std::lock_guard<std::mutex> control(controlMutex);
    std::unique_ptr<Resampler> next;
    win32::HRESULT made = MakeResampler(newFrequency, streamFormat, &next);
    if (win32::FAILED(made)) return made;
    {
        std::lock_guard lock(mutex);
        if (newFrequency == frequency) return win32::DS_OK;
        // The converter's output is not whole 16-bit values. The history
        // widens under the mutex, a render waiting for that one allocation
        // (a rare control, once per buffer).
        if (next && !history.Wide()) {
            try {
                history.Widen();
            } catch (const std::bad_alloc&) {
                return win32::DSERR_OUTOFMEMORY;  // `next` goes, unlocked
            }
        }
        frequency = newFrequency;
        std::swap(resampler, next);
        resetResampler = false;
        inputEnded = false;
    }
    return win32::DS_OK;  // `next` now holds the old converter and goes here, unlocked
}

std::size_t SoundBuffer::MixInto(std::int32_t* accumulator, std::size_t frames,
                                 const DeviceFormat& format) {
    return Render(accumulator, frames, format, false);
}

std::size_t SoundBuffer::MixFilled(std::int32_t* accumulator, std::size_t frames,
                                   const DeviceFormat& format) {
    return Render(accumulator, frames, format, true);
}

std::size_t SoundBuffer::Render(std::int32_t* accumulator, std::size_t frames,
                                const DeviceFormat& format, bool filledOnly) {
    std::lock_guard lock(mutex);
    // Only the stream it plays through renders it, in the format adopted.
    if (!playing || reopening || format.rate != streamFormat.rate ||
        format.channels != streamFormat.channels) {
        return 0;
    }
    const std::size_t replayed = history.Replay(accumulator, frames, gains);
    if (replayed == frames) return frames;
    accumulator += replayed * streamFormat.channels;
    frames -= replayed;
    // The last filled frame stays unread until more is filled: so the cursor
    // never stands on a frame still to be written (the refill thread would
    // take the half that begins there for the one just left) and never goes
    // a whole ring in one render (it would look as if it had not moved).
    readsFilledOnly = filledOnly;
    return replayed +
           (resampler ? MixResampled(accumulator, frames) : MixDirect(accumulator, frames));
}

void SoundBuffer::Requeue(std::size_t frames) {
    std::lock_guard lock(mutex);
    // The cursor stays: the dropped frames come again from the history.
    history.Requeue(frames);
}

std::size_t SoundBuffer::RingFramesAllowed(std::size_t frames) const {
    if (!readsFilledOnly) return frames;
    return std::min<std::size_t>(frames, filledAhead > 0 ? filledAhead - 1 : 0);
}

bool SoundBuffer::AdvanceFrame() {
    ++framesSinceMove;
    if (filledAhead > 0) --filledAhead;
    if (++cursorFrame < sizeFrames) return true;
    // A one-shot play ends at the end of the buffer and stands at its start,
    // so the next Play plays it again.
    cursorFrame = 0;
    return looping;
}

template <typename Take>
SoundBuffer::RingRead SoundBuffer::ReadRing(std::size_t frames, Take take) {
    std::int32_t frame[kMaxChannels];
    frames = RingFramesAllowed(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        ReadFrame(data.data() + std::size_t{cursorFrame} * format.nBlockAlign, format.nChannels,
                  format.wBitsPerSample, frame, streamFormat.channels);
        take(i, frame);
        if (!AdvanceFrame()) return {i + 1, true};
    }
    return {frames, false};
}

std::size_t SoundBuffer::MixDirect(std::int32_t* accumulator, std::size_t frames) {
    const unsigned channels = streamFormat.channels;
    if (format.wBitsPerSample == 16 && format.nChannels == channels)
        return MixDirectSpans(accumulator, frames);
    const RingRead read = ReadRing(frames, [&](std::size_t i, const std::int32_t* frame) {
        float remembered[kMaxChannels];
        std::copy(frame, frame + channels, remembered);
        history.Remember(remembered);
        std::int32_t* out = accumulator + i * channels;
        if (gains.unity) {
            for (unsigned ch = 0; ch < channels; ++ch) out[ch] += frame[ch];
        } else {
            for (unsigned ch = 0; ch < channels; ++ch)
                out[ch] += ApplyGain(frame[ch], gains.gain[ch]);
        }
    });
    if (read.ended) playing = false;
    return read.frames;
}

std::size_t SoundBuffer::MixDirectSpans(std::int32_t* accumulator, std::size_t frames) {
    // The ring holds the stream's own layout: each run up to the ring's end
    // is read as a whole, which the compiler vectorises, where the general
    // path above reads and lays out one frame at a time.
    const unsigned channels = streamFormat.channels;
    frames = RingFramesAllowed(frames);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t span = std::min<std::size_t>(frames - done, sizeFrames - cursorFrame);
        const std::uint8_t* in = data.data() + std::size_t{cursorFrame} * format.nBlockAlign;
        std::int32_t* out = accumulator + done * channels;
        const std::size_t samples = span * channels;
        history.RememberLe16(in, span);
        if (gains.unity) {
            for (std::size_t i = 0; i < samples; ++i) out[i] += ReadLe16(in + 2 * i);
        } else {
            for (std::size_t i = 0; i < samples; ++i)
                out[i] += ApplyGain(ReadLe16(in + 2 * i), gains.gain[i % channels]);
        }
        done += span;
        framesSinceMove += span;
        filledAhead -= static_cast<std::uint32_t>(std::min<std::size_t>(filledAhead, span));
        cursorFrame += static_cast<std::uint32_t>(span);
        if (cursorFrame == sizeFrames) {
            // As AdvanceFrame: a one-shot play ends at the end of the buffer
            // and stands at its start.
            cursorFrame = 0;
            if (!looping) {
                playing = false;
                break;
            }
        }
    }
    return done;
}

std::size_t SoundBuffer::PullFrames(void* context, const std::int16_t** out,
                                    std::size_t maxFrames) {
    auto* self = static_cast<SoundBuffer*>(context);
    *out = self->pulled.data();
    if (self->inputEnded) return 0;
    if (self->RingFramesAllowed(1) == 0) {
        *out = nullptr;  // nothing filled for now: the converter waits
        return 0;
    }
    const unsigned channels = self->streamFormat.channels;
    std::int16_t* pulled = self->pulled.data();
    const RingRead read = self->ReadRing(
        std::min(maxFrames, Mixer::kChunkFrames), [&](std::size_t i, const std::int32_t* frame) {
            for (unsigned ch = 0; ch < channels; ++ch)
                pulled[i * channels + ch] = static_cast<std::int16_t>(frame[ch]);
        });
    if (read.ended) self->inputEnded = true;
    return read.frames;
}

std::size_t SoundBuffer::MixResampled(std::int32_t* accumulator, std::size_t frames) {
    if (resetResampler) {
        resampler->Reset();
        resetResampler = false;
        inputEnded = false;
    }
    const unsigned channels = streamFormat.channels;
    const std::size_t made = resampler->Output(resampled.data(), frames, &PullFrames, this);
    for (std::size_t i = 0; i < made; ++i) {
        // The converter gives floats scaled to [-1, 1); scaling by a power of
        // two is exact, so the history replays the very same samples.
        float frame[kMaxChannels];
        for (unsigned ch = 0; ch < channels; ++ch) {
            frame[ch] = resampled[i * channels + ch] * 32768.0f;
            accumulator[i * channels + ch] +=
                static_cast<std::int32_t>(std::lround(frame[ch] * gains.gain[ch]));
        }
        history.Remember(frame);
    }
    if (made < frames && inputEnded) {
        // Everything of a one-shot play has come out of the converter.
        playing = false;
        resetResampler = true;
    }
    return made;
}

}  // namespace audio
