// Opening the outputs of the table (device/engine.h lists them): each
// entry's open either gives an output or says why not in one line, and the
// walk keeps every reason for the caller. Any thread (the outputs serialise
// what they must).
#pragma once

#include <string>

#include "device/engine.h"
#include "device/output.h"

namespace audio {

// The output named `choice` alone or, with an empty choice, the first in
// the table that opens. `diagnostics` lets the libraries print their own
// errors while they probe. An unknown name opens nothing.
OpenedOutput OpenOutput(const std::string& choice, bool diagnostics);

// What a device whose server went away opens in its place: as OpenOutput,
// but only outputs that notice a loss. So never SDL's device: a second loss
// there would go unnoticed, and SDL's drivers would reach the server that
// is starting again through clients of their own, which wait for it with
// no time-out (ALSA's default goes through the server's plugin too).
OpenedOutput ReopenOutput(const std::string& choice, bool diagnostics);

}  // namespace audio
