// The SDL2 playback device that feeds the mixer's stream to the speakers.
//
// Threads: SDL runs Render on its audio thread through the callback. Open,
// Follow and the destructor may be called from any thread; a process-wide
// mutex in the implementation serialises every call into SDL's audio
// subsystem, so several devices can open and close at once.
#pragma once

#include <cstdint>
#include <memory>

#include "sound/device/mixer.h"

namespace win32 {

class SdlOutput {
public:
    // Initialises SDL audio and opens the default playback device in the
    // mixer's format. Null when no driver or device can be had.
    static std::shared_ptr<SdlOutput> Open(std::shared_ptr<Mixer> mixer);
    ~SdlOutput();
    SdlOutput(const SdlOutput&) = delete;
    SdlOutput& operator=(const SdlOutput&) = delete;

    // Reopens the device in `format` unless it is already in it. Only while
    // no buffer plays through the mixer. On failure the device goes back to
    // its old format and the mixer converts; false then.
    bool Follow(DeviceFormat format);

    // The device period for a rate: the smallest power of two of at least
    // 40 ms, so wake-ups are few and controls still act within 90 ms.
    static std::uint16_t PeriodFrames(DWORD rate);

private:
    explicit SdlOutput(std::shared_ptr<Mixer> mixer) : mixer(std::move(mixer)) {}
    bool OpenDevice(DeviceFormat format);
    static void Callback(void* self, std::uint8_t* stream, int length);

    std::shared_ptr<Mixer> mixer;
    std::uint32_t deviceId = 0;
    bool holdsSubsystem = false;  // this output owns one start of SDL's audio subsystem
    unsigned frameBytes = 0;      // set while the device is closed, read by the callback
};

}  // namespace win32
