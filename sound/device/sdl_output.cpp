#include "sound/device/sdl_output.h"

#include <SDL.h>

#include <cstdlib>
#include <mutex>

#include "sound/device/channel_layout.h"

namespace win32 {

namespace {

std::mutex& SdlMutex() {
    static std::mutex mutex;
    return mutex;
}

// Tried in this order unless the user names a driver in SDL_AUDIODRIVER:
// PipeWire first, as the cheaper path on PipeWire systems (SDL on its own
// tries PulseAudio first).
constexpr const char* kPreferredDrivers = "pipewire,pulseaudio,alsa,sndio,dsp";

bool UserChoseDriver() {
    const char* chosen = std::getenv("SDL_AUDIODRIVER");
    return chosen && *chosen;
}

}  // namespace

std::uint16_t SdlOutput::PeriodFrames(DWORD rate) {
    std::uint32_t frames = 16;
    while (frames < 32768 && frames * 25 < rate * 2) frames *= 2;
    return static_cast<std::uint16_t>(frames);
}

std::shared_ptr<SdlOutput> SdlOutput::Open(std::shared_ptr<Mixer> mixer) {
    std::lock_guard<std::mutex> lock(SdlMutex());
    // The program keeps Ctrl-C and SIGTERM for itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const DeviceFormat format = mixer->Format();
    std::shared_ptr<SdlOutput> output(new SdlOutput(std::move(mixer)));

    // The driver is chosen when the audio subsystem first starts.
    const bool choose = !SDL_WasInit(SDL_INIT_AUDIO) && !UserChoseDriver();
    if (choose) SDL_SetHint(SDL_HINT_AUDIODRIVER, kPreferredDrivers);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        if (output->OpenNearest(format)) {
            output->holdsSubsystem = true;
            return output;
        }
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    if (!choose) return nullptr;
    // None of ours worked: let SDL try its own order.
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
    if (output->OpenNearest(format)) {
        output->holdsSubsystem = true;
        return output;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return nullptr;
}

SdlOutput::~SdlOutput() {
    if (!holdsSubsystem) return;  // Open failed and has undone its own start
    std::lock_guard<std::mutex> lock(SdlMutex());
    if (deviceId) SDL_CloseAudioDevice(deviceId);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool SdlOutput::OpenDevice(DeviceFormat format) {
    SDL_AudioSpec wanted{};
    wanted.freq = static_cast<int>(format.rate);
    // Signed 16-bit at the buffer's rate, in the layout being tried, with no
    // change allowed: the stream leaves as the mixer made it, and PipeWire,
    // PulseAudio or ALSA's plug convert to the hardware with their own
    // resamplers. (SDL converts itself only for a driver that cannot take the
    // format at all.)
    wanted.format = AUDIO_S16SYS;
    wanted.channels = static_cast<Uint8>(format.channels);
    wanted.samples = PeriodFrames(format.rate);
    wanted.callback = &SdlOutput::Callback;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    deviceId = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (!deviceId) return false;
    // The device starts paused: the callback reads none of this before the
    // unpause below.
    mixer->SetFormat(format);
    mixer->SetPeriodFrames(obtained.samples);
    frameBytes = 2u * format.channels;
    SDL_PauseAudioDevice(deviceId, 0);
    return true;
}

bool SdlOutput::OpenNearest(DeviceFormat format) {
    for (WORD channels : LayoutsToTry(format.channels)) {
        if (OpenDevice(DeviceFormat{format.rate, channels})) {
            requested = format;
            return true;
        }
    }
    return false;
}

bool SdlOutput::Follow(DeviceFormat format) {
    std::lock_guard<std::mutex> lock(SdlMutex());
    if (!(deviceId && requested.rate == format.rate && requested.channels == format.channels)) {
        const DeviceFormat previous = requested;
        if (deviceId) SDL_CloseAudioDevice(deviceId);
        deviceId = 0;
        if (!OpenNearest(format)) {
            OpenNearest(previous);
            return false;
        }
    }
    return true;
}

void SdlOutput::Callback(void* self, std::uint8_t* stream, int length) {
    auto* output = static_cast<SdlOutput*>(self);
    output->mixer->Render(reinterpret_cast<std::int16_t*>(stream),
                          static_cast<std::size_t>(length) / output->frameBytes);
}

}  // namespace win32
