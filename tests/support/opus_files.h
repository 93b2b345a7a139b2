// Ogg Opus at run time, for the tests and the measurements: files encoded
// with libopusenc from the same PCM patterns as the Vorbis fixtures
// (tools/ogg_writer.h), single or chained, and a reference decode with
// libopusfile's own float route to compare the decoder against.
#pragma once

#include <vector>

#include "tools/ogg_writer.h"

namespace test_support {

// Encodes `pcm` as one Ogg Opus stream with the given serial number: channel
// mapping family 0 for one or two channels, 1 (the Vorbis order) up to
// eight, 255 beyond. PCM at another rate than 48 kHz is resampled by the
// encoder. Pages are flushed every 100 ms, so that a short file has several.
// The decoded stream is as long as `pcm` (libopusenc trims the end). Empty
// when libopusenc refuses the format, and for no frames at all.
oggwriter::Bytes EncodeOpus(const oggwriter::Pcm& pcm, int serial = 1);

// Each element as a complete stream (serials 1, 2, ...), one after another.
oggwriter::Bytes EncodeOpusChained(const std::vector<oggwriter::Pcm>& links);

// Decodes a whole file from memory with op_read_float, each sample scaled by
// 32768, rounded half away from zero and clipped to 16 bits; reads on after
// OP_HOLE and stops at any other error or the end. With
// ChannelOrder::Standard, links of mapping family 1 with the first link's
// channel count are put into the standard order. `rate` is 48000.
oggwriter::Decoded ReferenceDecodeOpus(
    const oggwriter::Bytes& file, oggwriter::ChannelOrder order = oggwriter::ChannelOrder::Vorbis);

}  // namespace test_support
