// The material every measurement plays: a minute-long, music-like stereo
// passage (48 kHz, 16-bit) that never repeats, so that any stretch of it can
// be found again in a recording of what reached the sound server.
#pragma once

#include <cstddef>

#include "tools/ogg_writer.h"

namespace bench {

constexpr long kRate = 48000;
constexpr int kChannels = 2;
constexpr float kQuality = 0.5f;  // libvorbisenc's quality 5

// `seconds` of the passage; a shorter call gives the start of a longer one.
oggwriter::Pcm Music(double seconds);

}  // namespace bench
