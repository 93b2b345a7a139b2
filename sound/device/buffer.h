// The secondary sound buffer: a ring of PCM bytes that the mixer plays from
// its play cursor, with volume, pan and frequency control.
//
// Threads: every method may be called from any thread, at the same time as
// the mixer runs MixInto on the audio thread. `mutex` guards all mutable
// state: the cursor, play state, volume, pan, frequency, the list of
// outstanding locks and the rate converter. Callers hold it only to read or
// update that state, never while they write audio: Lock hands out a region of
// `data` that the caller fills with no lock held, and Unlock (which takes the
// mutex) publishes it to the mixer. MixInto holds the mutex while it mixes
// this buffer, which takes microseconds. `refCount` is atomic; the object
// deletes itself when it reaches zero, after leaving the mixer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "sound/device/dsound.h"
#include "sound/device/mixer.h"
#include "sound/device/resampler.h"

namespace win32 {

// Checks a secondary buffer description: DS_OK, or the negative code that
// CreateSoundBuffer answers for it.
HRESULT ValidateBufferDesc(LPCDSBUFFERDESC desc);

// Creates a secondary buffer that plays through `mixer`. `keepAlive` is held
// for the buffer's life (the output that feeds the mixer to the speakers; null
// in tests). On failure *buffer is null and the result negative.
HRESULT CreateSecondaryBuffer(std::shared_ptr<Mixer> mixer, std::shared_ptr<const void> keepAlive,
                              LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer);

class SoundBuffer final : public IDirectSoundBuffer8, private MixSource {
public:
    HRESULT QueryInterface(REFIID riid, LPVOID* object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetCurrentPosition(DWORD* playCursor, DWORD* writeCursor) override;
    HRESULT GetVolume(LONG* volume) override;
    HRESULT GetPan(LONG* pan) override;
    HRESULT GetFrequency(DWORD* frequency) override;
    HRESULT GetStatus(DWORD* status) override;
    HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* audio1, DWORD* audioBytes1, LPVOID* audio2,
                 DWORD* audioBytes2, DWORD flags) override;
    HRESULT Play(DWORD reserved1, DWORD priority, DWORD flags) override;
    HRESULT SetCurrentPosition(DWORD newPosition) override;
    HRESULT SetVolume(LONG volume) override;
    HRESULT SetPan(LONG pan) override;
    HRESULT SetFrequency(DWORD frequency) override;
    HRESULT Stop() override;
    HRESULT Unlock(LPVOID audio1, DWORD audioBytes1, LPVOID audio2, DWORD audioBytes2) override;

private:
    friend HRESULT CreateSecondaryBuffer(std::shared_ptr<Mixer>, std::shared_ptr<const void>,
                                         LPCDSBUFFERDESC, LPDIRECTSOUNDBUFFER*);

    SoundBuffer(std::shared_ptr<Mixer> mixer, std::shared_ptr<const void> keepAlive,
                const DSBUFFERDESC& desc, DeviceFormat device);
    ~SoundBuffer() override;

    std::size_t MixInto(std::int32_t* accumulator, std::size_t frames,
                        const DeviceFormat& format) override;
    void Rewind(std::size_t frames) override;
    std::size_t MixDirect(std::int32_t* accumulator, std::size_t frames);
    std::size_t MixResampled(std::int32_t* accumulator, std::size_t frames);
    static std::size_t PullFrames(void* self, const std::int16_t** data, std::size_t maxFrames);
    // Moves the cursor on by one frame; false when a one-shot play has ended.
    bool AdvanceFrame();
    // A converter from `frequency` to the device rate, or null when they match.
    HRESULT MakeResampler(DWORD frequency, std::unique_ptr<Resampler>* out) const;
    DWORD WriteLeadFrames() const;

    struct LockedRegions {
        BYTE* audio1;
        DWORD bytes1;
        BYTE* audio2;
        DWORD bytes2;
    };

    std::atomic<ULONG> refCount{1};
    const std::shared_ptr<Mixer> mixer;
    const std::shared_ptr<const void> keepAlive;
    const WAVEFORMATEX format;
    const DWORD flags;
    const DWORD sizeBytes;
    const DWORD sizeFrames;
    const DeviceFormat device;
    std::vector<BYTE> data;

    mutable std::mutex mutex;
    bool playing = false;
    bool looping = false;
    DWORD cursorFrame = 0;
    LONG volume = 0;
    LONG pan = 0;
    DWORD frequency;
    ChannelGains gains;
    std::vector<LockedRegions> locks;
    std::unique_ptr<Resampler> resampler;
    bool resetResampler = false;  // the source jumped: drop what the converter holds
    bool inputEnded = false;      // a one-shot play has handed its last frame to the converter
    std::vector<std::int16_t> pulled;
    std::vector<float> resampled;
};

}  // namespace win32
