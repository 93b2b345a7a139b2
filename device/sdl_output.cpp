#include "device/sdl_output.h"

#include <SDL.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pcm/channel_layout.h"
#include "platform/shared_library.h"

namespace audio {

// The part of SDL2 that the output calls, bound at run time.
#define OGGSTREAM_SDL_FUNCTIONS(X) \
    X(SDL_SetHint)                 \
    X(SDL_SetHintWithPriority)     \
    X(SDL_GetError)                \
    X(SDL_GetCurrentAudioDriver)   \
    X(SDL_ResetHint)               \
    X(SDL_WasInit)                 \
    X(SDL_InitSubSystem)           \
    X(SDL_QuitSubSystem)           \
    X(SDL_OpenAudioDevice)         \
    X(SDL_CloseAudioDevice)        \
    X(SDL_PauseAudioDevice)        \
    X(SDL_GetAudioDeviceStatus)

struct SdlApi {
    OGGSTREAM_LIBRARY_FUNCTIONS(OGGSTREAM_SDL_FUNCTIONS)
};

namespace {

std::mutex& SdlMutex() {
    static std::mutex mutex;
    return mutex;
}

// The format the device opens in before any buffer says otherwise.
constexpr DeviceFormat kInitialFormat{48000, 2};

// Tried in this order unless the user names a driver in SDL_AUDIODRIVER:
// PipeWire first, as the cheaper path on PipeWire systems (SDL on its own
// tries PulseAudio first).
constexpr const char* kPreferredDrivers = "pipewire,pulseaudio,alsa,sndio,dsp";

// The names in a comma-separated list, as SDL reads SDL_AUDIODRIVER.
std::vector<std::string> Split(const char* list) {
    std::vector<std::string> names;
    const std::string text = list ? list : "";
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        if (comma > at) names.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return names;
}

std::string Join(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + name;
    return list;
}

bool Names(const std::vector<std::string>& drivers, const char* name) {
    for (const std::string& driver : drivers)
        if (driver == name) return true;
    return false;
}

// "Couldn't open audio device" as "couldn't open audio device".
std::string SdlError(const SdlApi& sdl) {
    std::string error = sdl.SDL_GetError();
    if (error.empty()) error = "no audio device";
    if (error.size() > 1 && error[0] >= 'A' && error[0] <= 'Z' && error[1] >= 'a' &&
        error[1] <= 'z')
        error[0] = static_cast<char>(error[0] - 'A' + 'a');
    return "SDL: " + error;
}

// ALSA's error reports silenced for a scope: while SDL probes its ALSA
// driver on a machine without sound, libasound prints a dozen lines of its
// configuration's failures on standard error, before the one line the
// program has to say. The library is SDL's own (the same soname, so the
// same copy); where it is not installed there is nothing to silence.
#define OGGSTREAM_ALSA_FUNCTIONS(X) X(snd_lib_error_set_handler)

class QuietAlsa {
public:
    explicit QuietAlsa(bool quiet) {
        if (!quiet || !library || library.BindAll(&alsa)) return;
        alsa.snd_lib_error_set_handler(&Ignore);
    }
    ~QuietAlsa() {
        // ALSA's own, which prints.
        if (alsa.snd_lib_error_set_handler) alsa.snd_lib_error_set_handler(nullptr);
    }
    QuietAlsa(const QuietAlsa&) = delete;
    QuietAlsa& operator=(const QuietAlsa&) = delete;

private:
    static void Ignore(const char*, int, const char*, int, const char*, ...) {}

    struct AlsaApi {
        OGGSTREAM_LIBRARY_FUNCTIONS(OGGSTREAM_ALSA_FUNCTIONS)
    };
    SharedLibrary library{"libasound.so.2"};
    AlsaApi alsa{};
};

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
    std::string Buffering() const override { return output->Period(); }
    bool Lost() const override { return output->Lost(); }

private:
    // Declared first, so the entry leaves the mixer before the output goes.
    const std::shared_ptr<SdlOutput> output;
    const std::unique_ptr<OutputStream> entry;
};

}  // namespace

OutputOpening OpenSdlOutput(const OpenContext& context) { return SdlOutput::Open(context); }

SdlOutput::SdlOutput(const SdlApi& sdl, bool diagnostics)
    : sdl(sdl), diagnostics(diagnostics), mixer(std::make_shared<MixerOutput>(kInitialFormat)) {}

std::uint16_t SdlOutput::PeriodFrames(std::uint32_t rate) {
    std::uint32_t frames = 16;
    while (frames < 32768 && frames * 25 < rate * 2) frames *= 2;
    return static_cast<std::uint16_t>(frames);
}

OutputOpening SdlOutput::Open(const OpenContext& context) {
    const LoadedLibrary<SdlApi>& library = LoadForProcess<SdlApi>("libSDL2-2.0.so.0");
    if (!library.api) return OutputOpening::Failed("SDL: " + library.why);
    const SdlApi* api = library.api;

    // The drivers SDL may try, less those of a server that never answered.
    const std::vector<std::string> named = Split(std::getenv("SDL_AUDIODRIVER"));
    std::vector<std::string> drivers = named.empty() ? Split(kPreferredDrivers) : named;
    // ALSA's default device goes through the sound server on most systems
    // (its pulse plugin, or PipeWire's), so it may reach either server; and
    // on Linux sndio plays through ALSA when no sndiod runs.
    const bool alsa = Names(drivers, "alsa") || Names(drivers, "sndio");
    std::vector<std::string> skipped;
    bool anySilent = false;
    // A server is probed through our own output for it, which gives up
    // within its time-out; a build without that output cannot tell, and
    // leaves SDL's driver for that server to SDL.
    const auto check = [&](const char* driver, std::optional<bool> known,
                           OutputOpening (*probe)()) {
        if (!Names(drivers, driver) && !alsa) return;
        if (!known && !probe) return;
        if (!(known ? *known : probe().serverSilent)) return;
        anySilent = true;
        if (Names(drivers, driver)) skipped.push_back(driver);
    };
#if OGGSTREAM_WITH_PIPEWIRE
    check("pipewire", context.pipewireSilent, &OpenPipeWireOutput);
#else
    check("pipewire", context.pipewireSilent, nullptr);
#endif
#if OGGSTREAM_WITH_PULSE
    check("pulseaudio", context.pulseSilent, &OpenPulseOutput);
#else
    check("pulseaudio", context.pulseSilent, nullptr);
#endif
    for (const char* viaAlsa : {"alsa", "sndio"})
        if (anySilent && Names(drivers, viaAlsa)) skipped.push_back(viaAlsa);
    const std::string wouldWait = Join(skipped) + (skipped.size() == 1 ? " driver" : " drivers") +
                                  " would wait for a sound server that does not answer";
    std::vector<std::string> allowed;
    for (const std::string& driver : drivers)
        if (!Names(skipped, driver.c_str())) allowed.push_back(driver);
    if (allowed.empty()) return OutputOpening::Failed("SDL: its " + wouldWait, true);

    std::lock_guard<std::mutex> lock(SdlMutex());
    // The program keeps Ctrl-C and SIGTERM for itself.
    api->SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    std::shared_ptr<SdlOutput> output(new SdlOutput(*api, context.diagnostics));
    const QuietAlsa quiet(!context.diagnostics);

    // The driver is chosen when the audio subsystem first starts. Our order
    // (or the user's), then, where nothing was left out, SDL's own.
    const bool fresh = !api->SDL_WasInit(SDL_INIT_AUDIO);
    const bool ownOrderToo = fresh && named.empty() && skipped.empty();
    if (fresh && (named.empty() || !skipped.empty())) {
        // Above SDL_AUDIODRIVER, which would otherwise win.
        api->SDL_SetHintWithPriority(SDL_HINT_AUDIODRIVER, Join(allowed).c_str(),
                                     SDL_HINT_OVERRIDE);
    }
    std::string why;
    for (int attempt = 0; attempt < (ownOrderToo ? 2 : 1); ++attempt) {
        // None of ours worked: let SDL try its own order.
        if (attempt == 1) api->SDL_ResetHint(SDL_HINT_AUDIODRIVER);
        if (api->SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            if (why.empty()) why = SdlError(*api);
            continue;
        }
        if (output->OpenDevice(&kInitialFormat, 1)) {
            output->followed = kInitialFormat;
            output->holdsSubsystem = true;
            if (fresh) api->SDL_ResetHint(SDL_HINT_AUDIODRIVER);
            return {output, {}, false};
        }
        if (why.empty()) why = SdlError(*api);
        api->SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    if (fresh) api->SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (!skipped.empty()) why += " (not tried: its " + wouldWait + ")";
    return OutputOpening::Failed(why);
}

std::string SdlOutput::Server() const {
    std::lock_guard<std::mutex> lock(SdlMutex());
    const char* driver = sdl.SDL_GetCurrentAudioDriver();
    return std::string("SDL ") + (driver ? driver : "?") + " driver, default device";
}

std::string SdlOutput::Period() const {
    return "a device period of " + std::to_string(periodFrames.load()) + " frames";
}

SdlOutput::~SdlOutput() {
    if (!holdsSubsystem) return;  // Open failed and has undone its own start
    std::lock_guard<std::mutex> lock(SdlMutex());
    if (deviceId) sdl.SDL_CloseAudioDevice(deviceId);
    sdl.SDL_QuitSubSystem(SDL_INIT_AUDIO);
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
        deviceId = sdl.SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
        if (!deviceId) continue;
        // The device starts paused: the callback reads none of this before
        // the unpause below.
        mixer->SetFormat(format);
        mixer->SetPeriodFrames(obtained.samples);
        periodFrames = obtained.samples;
        frameBytes = 2u * format.channels;
        requested = format;
        sdl.SDL_PauseAudioDevice(deviceId, 0);
        return true;
    }
    return false;
}

void SdlOutput::Follow(DeviceFormat format) {
    if (deviceId && followed.rate == format.rate && followed.channels == format.channels) return;
    const DeviceFormat previous = requested;
    if (deviceId) sdl.SDL_CloseAudioDevice(deviceId);
    deviceId = 0;
    audioThread.Forget();  // SDL has ended the closed device's thread
    // The buffer's layout, else the nearest one that holds all its channels.
    std::vector<DeviceFormat> layouts;
    for (std::uint16_t channels : LayoutsToTry(format.channels))
        layouts.push_back({format.rate, channels});
    const QuietAlsa quiet(!diagnostics);
    if (OpenDevice(layouts.data(), layouts.size())) {
        followed = format;
    } else {
        OpenDevice(&previous, 1);
    }
}

std::unique_ptr<OutputStream> SdlOutput::OpenStream(DeviceFormat wanted, MixSource* source) {
    std::lock_guard<std::mutex> lock(SdlMutex());
    // Only while nothing plays through the mixer may the device reopen.
    if (mixer->SourceCount() == 0 && !lost) Follow(wanted);
    if (!deviceId || lost) {
        Refuse(SdlError(sdl));
        return nullptr;
    }
    return std::make_unique<SdlStream>(shared_from_this(), mixer->OpenStream(wanted, source));
}

void SdlOutput::Callback(void* self, std::uint8_t* stream, int length) {
    auto* output = static_cast<SdlOutput*>(self);
    output->audioThread.Enter("SDL calls back on the device's one audio thread");
    // A driver that loses its device (its sound server went away) marks it
    // stopped and goes on calling back into a buffer that no one hears: the
    // sources are told once and rendered no more, so that the device
    // reconnects or says the sound was lost.
    if (!output->lost &&
        output->sdl.SDL_GetAudioDeviceStatus(output->deviceId) == SDL_AUDIO_STOPPED) {
        output->lost = true;
        output->mixer->ServerGone();
    }
    if (output->lost) {
        std::memset(stream, 0, static_cast<std::size_t>(length));
        return;
    }
    output->mixer->Render(reinterpret_cast<std::int16_t*>(stream),
                          static_cast<std::size_t>(length) / output->frameBytes);
}

}  // namespace audio
