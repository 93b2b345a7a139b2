#include "device/sdl_output.h"

#include <SDL.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "pcm/channel_layout.h"
#include "platform/shared_library.h"

namespace audio {

// The part of SDL2 that the output calls, bound at run time.
struct SdlApi {
    decltype(&SDL_SetHint) SetHint;
    decltype(&SDL_ResetHint) ResetHint;
    decltype(&SDL_WasInit) WasInit;
    decltype(&SDL_InitSubSystem) InitSubSystem;
    decltype(&SDL_QuitSubSystem) QuitSubSystem;
    decltype(&SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&SDL_PauseAudioDevice) PauseAudioDevice;
};

namespace {

std::mutex& SdlMutex() {
    static std::mutex mutex;
    return mutex;
}

// SDL2, loaded once for the process and never unloaded: its threads and
// thread-local data may outlive any one output. Null when it is not
// installed.
const SdlApi* LoadSdl() {
    static const SdlApi* const api = []() -> const SdlApi* {
        // Never closed: what the library keeps (and hands out) stays valid
        // until the process ends.
        static const SharedLibrary& library = *new SharedLibrary("libSDL2-2.0.so.0");
        static SdlApi table{};
        const bool bound = library && library.Bind("SDL_SetHint", &table.SetHint) &&
                           library.Bind("SDL_ResetHint", &table.ResetHint) &&
                           library.Bind("SDL_WasInit", &table.WasInit) &&
                           library.Bind("SDL_InitSubSystem", &table.InitSubSystem) &&
                           library.Bind("SDL_QuitSubSystem", &table.QuitSubSystem) &&
                           library.Bind("SDL_OpenAudioDevice", &table.OpenAudioDevice) &&
                           library.Bind("SDL_CloseAudioDevice", &table.CloseAudioDevice) &&
                           library.Bind("SDL_PauseAudioDevice", &table.PauseAudioDevice);
        return bound ? &table : nullptr;
    }();
    return api;
}

// The format the device opens in before any buffer says otherwise.
constexpr DeviceFormat kInitialFormat{48000, 2};

// Tried in this order unless the user names a driver in SDL_AUDIODRIVER:
// PipeWire first, as the cheaper path on PipeWire systems (SDL on its own
// tries PulseAudio first).
constexpr const char* kPreferredDrivers = "pipewire,pulseaudio,alsa,sndio,dsp";

bool UserChoseDriver() {
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    return chosen && *chosen;
}

// A buffer's entry in the mixer; it keeps the output, and so SDL's device,
// alive after the device object itself is released.
class SdlStream final : public OutputStream {
public:
    SdlStream(std::shared_ptr<SdlOutput> output, std::unique_ptr<OutputStream> entry)
        : output(std::move(output)), entry(std::move(entry)) {}

    DeviceFormat Format() const override { return entry->Format(); }
    void Start() override { entry->Start(); }
    void Pause() override { entry->Pause(); }
    void Discard() override { entry->Discard(); }
    std::size_t QueuedFrames() const override { return entry->QueuedFrames(); }
    std::size_t ReadAheadFrames() const override { return entry->ReadAheadFrames(); }
    std::size_t MaxQueuedFrames() const override { return entry->MaxQueuedFrames(); }

private:
    // Declared first, so the entry leaves the mixer before the output goes.
    const std::shared_ptr<SdlOutput> output;
    const std::unique_ptr<OutputStream> entry;
};

}  // namespace

std::shared_ptr<Output> OpenSdlOutput() { return SdlOutput::Open(); }

SdlOutput::SdlOutput(const SdlApi& sdl)
    : sdl(sdl), mixer(std::make_shared<MixerOutput>(kInitialFormat)) {}

std::uint16_t SdlOutput::PeriodFrames(std::uint32_t rate) {
    std::uint32_t frames = 16;
    while (frames < 32768 && frames * 25 < rate * 2) frames *= 2;
    return static_cast<std::uint16_t>(frames);
}

std::shared_ptr<SdlOutput> SdlOutput::Open() {
    const SdlApi* api = LoadSdl();
    if (!api) return nullptr;
    std::lock_guard<std::mutex> lock(SdlMutex());
    // The program keeps Ctrl-C and SIGTERM for itself.
    api->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    std::shared_ptr<SdlOutput> output(new SdlOutput(*api));

    // The driver is chosen when the audio subsystem first starts.
    const bool choose = !api->WasInit(SDL_INIT_AUDIO) && !UserChoseDriver();
    if (choose) api->SetHint(SDL_HINT_AUDIODRIVER, kPreferredDrivers);
    for (int attempt = 0; attempt < (choose ? 2 : 1); ++attempt) {
        // None of ours worked: let SDL try its own order.
        if (attempt == 1) api->ResetHint(SDL_HINT_AUDIODRIVER);
        if (api->InitSubSystem(SDL_INIT_AUDIO) != 0) continue;
        if (output->OpenDevice(&kInitialFormat, 1)) {
            output->followed = kInitialFormat;
            output->holdsSubsystem = true;
            return output;
        }
        api->QuitSubSystem(SDL_INIT_AUDIO);
    }
    return nullptr;
}

SdlOutput::~SdlOutput() {
    if (!holdsSubsystem) return;  // Open failed and has undone its own start
    std::lock_guard<std::mutex> lock(SdlMutex());
    if (deviceId) sdl.CloseAudioDevice(deviceId);
    sdl.QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlOutput::OpenDevice(const DeviceFormat* formats, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const DeviceFormat format = formats[i];
        SDL_AudioSpec wanted{};
        wanted.freq = static_cast<int>(format.rate);
        // Signed 16-bit at the buffer's rate and channel count, with no
        // change allowed: the stream leaves as the mixer made it, and
        // PipeWire, PulseAudio or ALSA's plug convert to the hardware with
        // their own resamplers. (SDL converts itself only for a driver that
        // cannot take the format at all.)
        wanted.format = AUDIO_S16SYS;
        wanted.channels = static_cast<Uint8>(format.channels);
        wanted.samples = PeriodFrames(format.rate);
        wanted.callback = &SdlOutput::Callback;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        deviceId = sdl.OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
        if (!deviceId) continue;
        // The device starts paused: the callback reads none of this before
        // the unpause below.
        mixer->SetFormat(format);
        mixer->SetPeriodFrames(obtained.samples);
        frameBytes = 2u * format.channels;
        requested = format;
        sdl.PauseAudioDevice(deviceId, 0);
        return true;
    }
    return false;
}

void SdlOutput::Follow(DeviceFormat format) {
    if (deviceId && followed.rate == format.rate && followed.channels == format.channels) return;
    const DeviceFormat previous = requested;
    if (deviceId) sdl.CloseAudioDevice(deviceId);
    deviceId = 0;
    // The buffer's layout, else the nearest one that holds all its channels.
    std::vector<DeviceFormat> layouts;
    for (std::uint16_t channels : LayoutsToTry(format.channels))
        layouts.push_back({format.rate, channels});
    if (OpenDevice(layouts.data(), layouts.size())) {
        followed = format;
    } else {
        OpenDevice(&previous, 1);
    }
}

std::unique_ptr<OutputStream> SdlOutput::OpenStream(DeviceFormat wanted, MixSource* source) {
    std::lock_guard<std::mutex> lock(SdlMutex());
    // Only while nothing plays through the mixer may the device reopen.
    if (mixer->SourceCount() == 0) Follow(wanted);
    if (!deviceId) return nullptr;
    return std::make_unique<SdlStream>(shared_from_this(), mixer->OpenStream(wanted, source));
}

void SdlOutput::Callback(void* self, std::uint8_t* stream, int length) {
    auto* output = static_cast<SdlOutput*>(self);
    output->mixer->Render(reinterpret_cast<std::int16_t*>(stream),
                          static_cast<std::size_t>(length) / output->frameBytes);
}

}  // namespace audio
