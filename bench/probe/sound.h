// What a recording of the sink says about one run, each figure its own
// function: when sound began, how fast the file reached the sink, and how
// soon a control fell silent there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/probe/capture.h"

namespace probe {

// The first audible frame at or after `from`.
std::optional<std::size_t> FirstSound(const Capture& capture, std::size_t from);

// Wall seconds that 20 s of the file take at the sink, from where the
// reference (the file's PCM) is found 0.1 s into it and `span` - 0.1 s into it,
// searched from the first sound on: how the sink's clock and the player
// agree, scaled to 20 s.
std::optional<double> WallPer20Seconds(const Capture& capture,
                                       const std::vector<std::int16_t>& reference,
                                       std::size_t firstSound, double span);

// Seconds from `call` to the end of the last audible frame before the first
// silence of at least 50 ms that has begun by `until` (negative when the
// sound had ended before the call); empty when none had.
std::optional<double> SilenceAfter(const Capture& capture, double call, double until);

std::vector<std::int16_t> ReadRaw(const std::string& path);

}  // namespace probe
