// The device object: DirectSoundCreate8 and IDirectSound8 over one Output,
// chosen when the device is made. Each buffer opens a stream of its own on it.
//
// Threads: any thread may call any method; the output serialises what it
// must. `refCount` is atomic.
#include <atomic>
#include <cstdlib>
#include <memory>

#include "device/buffer.h"
#include "device/dsound.h"
#include "device/output.h"

namespace win32 {

namespace {

class Device final : public IDirectSound8 {
public:
    explicit Device(std::shared_ptr<Output> output) : output(std::move(output)) {}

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
        // Buffers keep the output alive after the device object is released.
        return CreateSecondaryBuffer(output, desc, buffer);
    }

    HRESULT SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }

private:
    ~Device() override = default;

    std::atomic<ULONG> refCount{1};
    const std::shared_ptr<Output> output;
};

// A user who names an SDL driver chooses SDL and that driver.
bool UserChoseSdlDriver() {
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    return chosen && *chosen;
}

std::shared_ptr<Output> OpenDefaultOutput() {
    if (!UserChoseSdlDriver()) {
        if (auto pipewire = OpenPipeWireOutput()) return pipewire;
        if (auto pulse = OpenPulseOutput()) return pulse;
    }
    return OpenSdlOutput();
}

}  // namespace

HRESULT DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* out, LPUNKNOWN outer) {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    if (device && *device != GUID_NULL) return DSERR_NODRIVER;  // only the default device

    std::shared_ptr<Output> output = OpenDefaultOutput();
    if (!output) return DSERR_NODRIVER;
    *out = new Device(std::move(output));
    return DS_OK;
}

}  // namespace win32
