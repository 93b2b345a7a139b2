// The layout of a decoder fuzz input, shared by the entry point and the seed
// corpus maker: a control header followed by the Ogg file itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_input {

constexpr std::size_t kHeaderBytes = 8;

// Bits of header byte 0.
constexpr std::uint8_t kLoop = 1;        // loop from the start
constexpr std::uint8_t kToggleLoop = 2;  // flip looping before each region
constexpr std::uint8_t kRewind = 4;      // rewind first, as players do, and half way
constexpr std::uint8_t kReseal = 8;      // recompute every page checksum first
constexpr std::uint8_t kOpus = 16;       // OpusDecoder where OpenFile makes no decoder

// Bounds on the work per input, so that a looping stream ends.
constexpr int kMaxRegions = 24;
constexpr std::size_t kMaxOutput = 256 * 1024;

// Region sizes from one header byte: the smallest regions byte for byte
// (zero, a partial sample, a partial frame), sizes around the 4096-byte
// request limit, then coarse steps up to about 64 KiB.
constexpr std::uint32_t RegionSize(std::uint8_t code) {
    if (code < 64) return code;
    if (code < 192) return 4096u + code - 128u;
    return (code - 191u) * 1021u;
}

}  // namespace fuzz_input
