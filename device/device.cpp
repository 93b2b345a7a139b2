// The device object: DirectSoundCreate8 (the entry point, in win32) and the
// engine's IDirectSound8 over one Output, chosen when the device is made.
// Each buffer opens a stream of its own on it.
//
// Threads: any thread may call any method; the output serialises what it
// must. `refCount` is atomic.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "device/buffer.h"
#include "device/dsound.h"
#include "device/output.h"

namespace audio {
namespace {

class Device final : public win32::IDirectSound8 {
public:
    explicit Device(std::shared_ptr<Output> output) : output(std::move(output)) {}

    win32::HRESULT QueryInterface(win32::REFIID riid, win32::LPVOID* object) override {
        if (!object) return win32::E_POINTER;
        if (riid == win32::IID_IUnknown || riid == win32::IID_IDirectSound8) {
            AddRef();
            *object = static_cast<win32::IDirectSound8*>(this);
            return win32::S_OK;
        }
        *object = nullptr;
        return win32::E_NOINTERFACE;
    }

    win32::ULONG AddRef() override { return ++refCount; }

    win32::ULONG Release() override {
        const std::uint32_t left = --refCount;
        if (left == 0) delete this;
        return left;
    }

    win32::HRESULT CreateSoundBuffer(win32::LPCDSBUFFERDESC desc,
                                     win32::LPDIRECTSOUNDBUFFER* buffer,
                                     win32::LPUNKNOWN outer) override {
        if (!buffer) return win32::DSERR_INVALIDPARAM;
        *buffer = nullptr;
        if (outer) return win32::DSERR_NOAGGREGATION;
        // Buffers keep the output alive after the device object is released.
        return CreateSecondaryBuffer(output, desc, buffer);
    }

    win32::HRESULT SetCooperativeLevel(win32::HWND, win32::DWORD) override { return win32::DS_OK; }

private:
    ~Device() override = default;

    std::atomic<std::uint32_t> refCount{1};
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
}  // namespace audio

namespace win32 {

HRESULT DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* out, LPUNKNOWN outer) {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    if (device && *device != GUID_NULL) return DSERR_NODRIVER;  // only the default device

    std::shared_ptr<audio::Output> output = audio::OpenDefaultOutput();
    if (!output) return DSERR_NODRIVER;
    *out = new audio::Device(std::move(output));
    return DS_OK;
}

}  // namespace win32
