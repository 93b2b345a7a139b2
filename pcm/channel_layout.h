// Speaker layouts: which speaker each channel of interleaved PCM feeds, which
// layouts an output opens for a buffer, and how a frame of one layout is
// heard on another. The mixer's channel mapping and its pan both read this.
//
// A layout is named by its channel count, in the WAVEFORMATEX order that the
// decoder hands out:
//   1 mono; 2 FL FR; 3 FL FR FC; 4 FL FR BL BR; 5 FL FR FC BL BR;
//   6 FL FR FC LFE BL BR; 7 FL FR FC LFE BC SL SR; 8 FL FR FC LFE BL BR SL SR.
//
// Threads: nothing here changes once built. ChannelMix::Between builds its
// table on the first call, from whichever thread (often the audio thread),
// as a function-local static, which C++ initialises exactly once.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace audio {

constexpr unsigned kMaxChannels = 8;

enum class Speaker : std::uint8_t {
    Mono,  // the whole sound of a one-channel buffer, not a centre speaker
    FrontLeft,
    FrontRight,
    FrontCentre,
    Lfe,
    BackLeft,
    BackRight,
    BackCentre,
    SideLeft,
    SideRight,
};

struct Layout {
    unsigned channels;
    std::array<Speaker, kMaxChannels> speakers;  // the first `channels` are used

    bool Has(Speaker speaker) const;
};

// The layout of `channels` channels, 1 to kMaxChannels.
const Layout& LayoutOf(unsigned channels);

enum class Side { Left, Right, Centre };

// Where a speaker stands for the pan: front, back and side pairs are left or
// right; mono, centre, LFE and back centre are neither.
Side SideOf(Speaker speaker);

// The channel counts to open an output in for a buffer of `channels`
// channels, best first: its own layout, then each larger one that holds all
// its speakers (a back centre is held by a back pair, mono by the front
// pair), then stereo, where it is downmixed. Never fewer than two channels,
// and never 3, 4 or 5: those counts mean other speakers to other outputs
// (SDL reads 3 and 5 as 2.1 and 4.1, and the WAVEFORMATEX map that SDL's
// PulseAudio client sends reads 4 as FL FR FC LFE), while 2 and 6 mean the
// same to all. Nor 7: the PulseAudio server drops a 6.1 stream's back centre
// on a 7.1 sink, so 6.1 plays inside 7.1 with the back centre split. SDL's
// PulseAudio client also names the last two of 8 channels front left and
// right of centre where ours are the sides; an output on the server's own
// API names every channel from LayoutOf.
std::vector<std::uint16_t> LayoutsToTry(std::uint16_t channels);

// How each channel of one layout is made from the channels of another. A
// speaker the target lacks goes to its nearest ones: a centre at -3 dB into
// the front pair, a back or side speaker into the other surround pair of its
// side or else at -3 dB into the front of its side, a back centre at -3 dB
// into each speaker of a surround pair or else at -6 dB into each front side,
// mono at full level into both front sides (and stereo at half each into
// mono); the LFE has no other place and is left out. An output channel fed
// by one input channel at gain 1 is a plain copy, exact; the others are the
// weighted sum, rounded half away from zero and clipped to 16 bits.
class ChannelMix {
public:
    // The mix from the layout of `from` channels onto that of `to`, each 1
    // to kMaxChannels; built once, shared by every caller.
    static const ChannelMix& Between(unsigned from, unsigned to);

    // Writes the target's channels from one frame of the source's.
    void Apply(const std::int32_t* in, std::int32_t* out) const;

private:
    enum class Kind : std::uint8_t { Silent, Copy, Weighted };
    struct Output {
        Kind kind = Kind::Silent;
        unsigned source = 0;                      // for a copy
        std::array<double, kMaxChannels> gain{};  // per input channel, when weighted
    };

    static ChannelMix Build(const Layout& from, const Layout& to);

    unsigned inputs = 0;
    unsigned outputs = 0;
    std::array<Output, kMaxChannels> channel{};
};

}  // namespace audio
