// The device object: DirectSoundCreate8 (the entry point, in win32) and the
// engine's IDirectSound8 over one Output, chosen when the device is made
// from the table in device/outputs.h, and chosen again the same way, among
// the outputs that notice a loss, when its server goes away (Reconnector).
// Each buffer opens a stream of its own on the current one.
//
// Threads: any thread may call any method; the output serialises what it
// must, and the reconnector runs a thread of its own. `refCount` is atomic;
// `reportMutex` guards the latest buffer's description.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "device/buffer.h"
#include "device/dsound.h"
#include "device/output.h"
#include "device/outputs.h"
#include "device/reconnect.h"
#include "pcm/channel_layout.h"

namespace audio {
namespace {

class Device final : public win32::IDirectSound8 {
public:
    explicit Device(std::shared_ptr<Reconnector> reconnector)
        : reconnector(std::move(reconnector)) {}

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
        // Buffers keep the output and the reconnector alive after the device
        // object is released.
        const std::shared_ptr<Output> output = reconnector->Current();
        const win32::HRESULT created = CreateSecondaryBuffer(output, desc, buffer, reconnector);
        std::lock_guard<std::mutex> lock(reportMutex);
        if (win32::SUCCEEDED(created)) {
            latest = static_cast<SoundBuffer*>(*buffer)->DescribeStream();
        } else if (win32::FAILED(ValidateBufferDesc(desc)) && desc && desc->lpwfxFormat) {
            const win32::WAVEFORMATEX& f = *desc->lpwfxFormat;
            latest = "the device takes no buffer of " + std::to_string(f.nSamplesPerSec) + " Hz, " +
                     std::to_string(f.nChannels) + " channels, " +
                     std::to_string(f.wBitsPerSample) + "-bit (1 to " +
                     std::to_string(kMaxChannels) + " channels)";
        } else {
            latest = output->Refusal();
        }
        return created;
    }

    // The output's server and the latest buffer's stream (or why it failed).
    std::string Describe() const {
        std::lock_guard<std::mutex> lock(reportMutex);
        const std::string server = reconnector->Current()->Server();
        if (latest.empty()) return server;
        return server.empty() ? latest : server + "; " + latest;
    }
    bool ServerSilent() const { return reconnector->Current()->RefusalSilent(); }

    win32::HRESULT SetCooperativeLevel(win32::HWND, win32::DWORD) override { return win32::DS_OK; }

private:
    ~Device() override = default;

    std::atomic<std::uint32_t> refCount{1};
    const std::shared_ptr<Reconnector> reconnector;
    mutable std::mutex reportMutex;
    std::string latest;
};

Device* Ours(win32::IDirectSound8* device) { return dynamic_cast<Device*>(device); }

}  // namespace

win32::HRESULT CreateDevice(const std::string& choice, bool diagnostics, win32::LPDIRECTSOUND8* out,
                            OpenedOutput* report) {
    if (!out) return win32::DSERR_INVALIDPARAM;
    *out = nullptr;
    OpenedOutput opened = OpenOutput(choice, diagnostics);
    if (!opened.output) {
        if (report) *report = std::move(opened);
        return win32::DSERR_NODRIVER;
    }
    // When the server goes away, the same choice opens the output again,
    // among the outputs that notice a loss.
    Reconnector::Opener reopen = [choice, diagnostics] {
        return ReopenOutput(choice, diagnostics).output;
    };
    try {
        *out = new Device(std::make_shared<Reconnector>(opened.output, std::move(reopen)));
    } catch (const std::bad_alloc&) {
        return win32::DSERR_OUTOFMEMORY;
    } catch (const std::system_error&) {  // no thread for the reconnector
        return win32::DSERR_OUTOFMEMORY;
    }
    if (report) *report = std::move(opened);
    return win32::DS_OK;
}

std::string DescribeDevice(win32::IDirectSound8* device) {
    const Device* ours = Ours(device);
    return ours ? ours->Describe() : std::string();
}

bool DeviceServerSilent(win32::IDirectSound8* device) {
    const Device* ours = Ours(device);
    return ours && ours->ServerSilent();
}

}  // namespace audio

namespace win32 {

HRESULT DirectSoundCreate8(LPCGUID device, LPDIRECTSOUND8* out, LPUNKNOWN outer) {
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    if (device && *device != GUID_NULL) return DSERR_NODRIVER;  // only the default device

    // The output that OGGSTREAM_OUTPUT names, else the first that opens.
    const char* choice = std::getenv("OGGSTREAM_OUTPUT");
    return audio::CreateDevice(choice ? choice : "", false, out, nullptr);
}

}  // namespace win32
