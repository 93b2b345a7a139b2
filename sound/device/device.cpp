// The device object: DirectSoundCreate8 and IDirectSound8 over one SDL
// playback device and its mixer.
//
// Threads: any thread may call any method. `configMutex` makes buffer
// creation and the device's change of format one step, so no buffer joins
// the mixer while the device reopens. `refCount` is atomic.
#include <atomic>
#include <memory>
#include <mutex>

#include "sound/device/buffer.h"
#include "sound/device/dsound.h"
#include "sound/device/mixer.h"
#include "sound/device/sdl_output.h"

namespace win32 {

namespace {

// The format the device opens in before any buffer says otherwise.
constexpr DeviceFormat kInitialFormat{48000, 2};

class Device final : public IDirectSound8 {
public:
    Device(std::shared_ptr<Mixer> mixer, std::shared_ptr<SdlOutput> output)
        : mixer(std::move(mixer)), output(std::move(output)) {}

    HRESULT QueryInterface(REFIID riid, LPVOID* object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDirectSound8) {
            AddRef();
            *object = static_cast<IDirectSound8*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG AddRef() override { return ++refCount; }

    ULONG Release() override {
        ULONG left = --refCount;
        if (left == 0) delete this;
        return left;
    }

    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* buffer,
                              LPUNKNOWN outer) override {
        if (!buffer) return DSERR_INVALIDPARAM;
        *buffer = nullptr;
        if (outer) return DSERR_NOAGGREGATION;
        HRESULT valid = ValidateBufferDesc(desc);
        if (FAILED(valid)) return valid;

        std::lock_guard<std::mutex> lock(configMutex);
        // The first buffer sets the device's format, so its bytes reach the
        // device unchanged; later ones are converted while it lives.
        if (mixer->SourceCount() == 0) {
            const WAVEFORMATEX& f = *desc->lpwfxFormat;
            output->Follow(DeviceFormat{f.nSamplesPerSec, f.nChannels});
        }
        // Buffers keep the output (and so the SDL device) alive after the
        // device object itself is released.
        return CreateSecondaryBuffer(mixer, output, desc, buffer);
    }

    HRESULT SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }

private:
    ~Device() override = default;

    std::atomic<ULONG> refCount{1};
    std::mutex configMutex;
    const std::shared_ptr<Mixer> mixer;
    const std::shared_ptr<SdlOutput> output;
};

}  // namespace

HRESULT DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* out, LPUNKNOWN outer) {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    if (device && *device != GUID_NULL) return DSERR_NODRIVER;  // only the default device

    auto mixer = std::make_shared<Mixer>(kInitialFormat);
    std::shared_ptr<SdlOutput> output = SdlOutput::Open(mixer);
    if (!output) return DSERR_NODRIVER;
    *out = new Device(std::move(mixer), std::move(output));
    return DS_OK;
}

}  // namespace win32
