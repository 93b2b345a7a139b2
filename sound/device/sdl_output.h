// The SDL2 playback device that feeds the mixer's stream to the speakers.
//
// Threads: SDL runs Render on its audio thread through the callback. Open,
// Follow and the destructor may be called from any thread; a process-wide
// mutex in the implementation serialises every call into SDL's audio
// subsystem, so several devices can open and close at once.
#pragma once

#include <atomic>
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

    // Reopens the device for `format` unless it is open for it already: at
    // its rate, in the first of LayoutsToTry(format.channels) that opens.
    // Only while no buffer plays through the mixer. False when none opens;
    // then it goes back to the format it had and the mixer converts.
    bool Follow(DeviceFormat format);

    // The device period for a rate: the smallest power of two of at least
    // 80 ms (4096 frames at 44.1 or 48 kHz). SDL asks the sound server for
    // one period of buffering, so shorter periods wake the server (and us)
    // several hundred times a second; this one halves that cost against
    // 40 ms, and a control is still heard within two periods, under 190 ms.
    static std::uint16_t PeriodFrames(DWORD rate);

private:
    explicit SdlOutput(std::shared_ptr<Mixer> mixer) : mixer(std::move(mixer)) {}
    bool OpenDevice(DeviceFormat format);
    bool OpenNearest(DeviceFormat format);
    static void Callback(void* self, std::uint8_t* stream, int length);

    std::shared_ptr<Mixer> mixer;
    std::uint32_t deviceId = 0;
    bool holdsSubsystem = false;          // this output owns one start of SDL's audio subsystem
    DeviceFormat requested{0, 0};         // what the open device was opened for
    std::atomic<unsigned> frameBytes{0};  // set while the device is paused, read by the callback
};

}  // namespace win32
