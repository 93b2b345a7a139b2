// The SDL2 output: SDL's playback device plays one mixer's stream, and every
// buffer's stream is an entry in that mixer. Used where no sound server of
// our own answers (plain ALSA and SDL's other drivers), and for the driver
// that SDL_AUDIODRIVER names (the tests' headless disk and dummy drivers).
// SDL2 is loaded at run time, so that it and what it brings are mapped only
// on this path.
//
// Threads: SDL runs the mixer's Render on its audio thread through the
// callback. Open, OpenStream and the destructor may be called from any
// thread; a process-wide mutex in the implementation serialises every call
// into SDL's audio subsystem, so several outputs can open and close at once.
// `frameBytes`, `periodFrames` and `lost` are atomics, read without that
// mutex; `lost` is set once, by the callback.
// Debug builds record the device's audio thread at its first callback and
// abort when another calls back while that device is open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "device/mixer_output.h"
#include "device/output.h"
#include "platform/thread_check.h"

namespace audio {

struct SdlApi;

class SdlOutput final : public Output, public std::enable_shared_from_this<SdlOutput> {
public:
    // Initialises SDL audio and opens the default playback device at 48 kHz
    // stereo, so that "no device" is known at once. Null, with the reason,
    // when SDL2 cannot be loaded or no driver or device can be had. SDL's
    // drivers for a sound server that took a connection and never answered
    // are not tried (SDL would wait for it for ever): the context says
    // which, and a server it does not know about is asked first.
    static OutputOpening Open(const OpenContext& context);
    ~SdlOutput() override;
    SdlOutput(const SdlOutput&) = delete;
    SdlOutput& operator=(const SdlOutput&) = delete;

    // The first stream reopens the device in its own format, so that its
    // bytes reach the device unchanged; later ones are converted to the
    // device's format while it lives.
    std::unique_ptr<OutputStream> OpenStream(DeviceFormat wanted, MixSource* source) override;
    std::string Server() const override;
    // True once SDL has found the open device gone (its driver's server
    // went away): nothing renders after that, and the sources were told.
    bool Lost() const { return lost.load(); }
    // The device period, in words, for a stream's report.
    std::string Period() const;

    // The device period for a rate: the smallest power of two of at least
    // 80 ms (4096 frames at 44.1 or 48 kHz). SDL asks the sound server for
    // one period of buffering, so shorter periods wake the server (and us)
    // several hundred times a second; a control is still heard within two
    // periods (docs/performance.md, "SDL's period").
    static std::uint16_t PeriodFrames(std::uint32_t rate);

private:
    SdlOutput(const SdlApi& sdl, bool diagnostics);
    // Reopens the device in `format` unless it is in it already; on failure
    // it goes back to the format it had and the mixer converts.
    void Follow(DeviceFormat format);
    // Opens the device in the first of `formats` that it takes.
    bool OpenDevice(const DeviceFormat* formats, std::size_t count);
    static void Callback(void* self, std::uint8_t* stream, int length);

    const SdlApi& sdl;
    const bool diagnostics;  // ALSA may print its errors while a device opens
    const std::shared_ptr<MixerOutput> mixer;
    std::uint32_t deviceId = 0;
    bool holdsSubsystem = false;            // this output owns one start of SDL's audio subsystem
    DeviceFormat requested{0, 0};           // the format the open device was opened in
    DeviceFormat followed{0, 0};            // the buffer format the device was last opened for
    std::atomic<unsigned> frameBytes{0};    // set while the device is paused, read by the callback
    std::atomic<unsigned> periodFrames{0};  // the open device's period
    threads::CallbackThread audioThread;    // the open device's, once it has called back
    std::atomic<bool> lost{false};
};

}  // namespace audio
