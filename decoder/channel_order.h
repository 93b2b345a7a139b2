// The speaker order that Vorbis interleaves channels in (Opus's channel
// mapping family 1 takes it over), and its turn into the standard
// WAVEFORMATEX/SDL order that decoders hand out.
#pragma once

#include <cstddef>

namespace Tul {

// For n channels: which Vorbis channel goes to each position of the
// standard order; null where frames pass unchanged (an order that is the
// same in both, or a layout Vorbis does not define).
const int* StandardFromVorbis(int channels);

// Puts each whole frame of `pcm` (16-bit samples) into the standard speaker
// order, in place.
void ReorderFrames(char* pcm, std::size_t bytes, int channels, const int* sourceOf);

}  // namespace Tul
