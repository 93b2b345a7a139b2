// An Output whose streams one Mixer sums into a single device stream: the SDL
// output plays it from its audio callback, and tests render it directly with
// Render. Nothing is held past what has been rendered, so its streams' Start,
// Pause and Discard have nothing to do at an output: a buffer that does not
// play renders silence, and the device stream stays a timeline of what was
// heard.
//
// Threads: as for Mixer and Output. A stream joins the mixer when it is
// opened and leaves it when it is destroyed; Render holds the mixer's lock
// for the whole render, so a stream that is gone is never rendered again.
#pragma once

#include <memory>

#include "device/mixer.h"
#include "device/output.h"

namespace audio {

// Create it with std::make_shared: its streams keep it alive.
class MixerOutput final : public Mixer,
                          public Output,
                          public std::enable_shared_from_this<MixerOutput> {
public:
    explicit MixerOutput(DeviceFormat format) : Mixer(format) {}

    // A stream in the mixer's format, whatever was wanted; the buffer
    // converts to it.
    std::unique_ptr<OutputStream> OpenStream(DeviceFormat wanted, MixSource* source) override;
};

}  // namespace audio
