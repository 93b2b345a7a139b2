// The device object: DirectSoundCreate8 (the entry point, in win32) and the
// engine's IDirectSound8 over one Output, chosen when the device is made
// from the outputs' table (device/engine.h), and chosen again the same way, among
// the outputs that notice a loss, when its server goes away (Reconnector).
// Each buffer opens a stream of its own on the current one.
//
// Any thread may call any method; the output serialises what it must, and
// the reconnector runs a thread of its own.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "device/dsound.h"
#include "device/engine.h"
#include "device/output.h"
#include "device/outputs.h"
#include "device/reconnect.h"
#include "device/sound_buffer.h"
#include "pcm/channel_layout.h"
#include "platform/thread_check.h"

namespace audio {
namespace {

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

// A buffer's stream in words: its rate, channels and layout, what the
// server holds, and where the buffer's own format is converted on the way.
std::string DescribeStream(const StreamReport& report) {
    if (!report.hasStream) return "no stream";
    const win32::WAVEFORMATEX& file = report.file;
    const DeviceFormat& stream = report.stream;
    std::string text = "stream " + FormatName(stream.rate, stream.channels);
    if (!report.buffering.empty()) text += ", " + report.buffering;
    std::vector<std::string> converted;
    if (file.wBitsPerSample == 8) converted.push_back("8-bit samples to 16-bit");
    if (stream.rate != file.nSamplesPerSec)
        converted.push_back("rate " + std::to_string(file.nSamplesPerSec) + " to " +
                            std::to_string(stream.rate) + " Hz (libsoxr)");
    if (stream.channels != file.nChannels)
        converted.push_back("layout " + LayoutName(file.nChannels) + " to " +
                            LayoutName(stream.channels));
    text += "; the file's " + FormatName(file.nSamplesPerSec, file.nChannels);
    if (converted.empty()) return text + " goes out unchanged";
    text += " converted here:";
    for (std::size_t i = 0; i < converted.size(); ++i) text += (i ? ", " : " ") + converted[i];
    return text;
}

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
        threads::MutexLock lock(reportMutex);
        if (win32::SUCCEEDED(created)) {
            latest = DescribeStream(static_cast<SoundBuffer*>(*buffer)->Report());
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
        threads::MutexLock lock(reportMutex);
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
    mutable threads::CheckedMutex reportMutex;
    std::string latest GUARDED_BY(reportMutex);  // the latest buffer's description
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
