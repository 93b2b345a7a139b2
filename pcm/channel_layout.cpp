#include "pcm/channel_layout.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "pcm/sample.h"

namespace audio {

namespace {

using S = Speaker;

constexpr double kMinus3dB = M_SQRT1_2;
constexpr double kMinus6dB = 0.5;

constexpr std::array<Layout, kMaxChannels + 1> kLayouts = {{
    {0, {}},  // unused
    {1, {S::Mono}},
    {2, {S::FrontLeft, S::FrontRight}},
    {3, {S::FrontLeft, S::FrontRight, S::FrontCentre}},
    {4, {S::FrontLeft, S::FrontRight, S::BackLeft, S::BackRight}},
    {5, {S::FrontLeft, S::FrontRight, S::FrontCentre, S::BackLeft, S::BackRight}},
    {6, {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::BackLeft, S::BackRight}},
    {7,
     {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::BackCentre, S::SideLeft,
      S::SideRight}},
    {8,
     {S::FrontLeft, S::FrontRight, S::FrontCentre, S::Lfe, S::BackLeft, S::BackRight, S::SideLeft,
      S::SideRight}},
}};

// The counts an output is opened in, smallest first (see LayoutsToTry).
constexpr std::uint16_t kOpenable[] = {2, 6, 8};

unsigned IndexOf(const Layout& layout, Speaker speaker) {
    return static_cast<unsigned>(
        std::find(layout.speakers.begin(), layout.speakers.begin() + layout.channels, speaker) -
        layout.speakers.begin());
}

// `target` has a place for every speaker of `source` where it is heard as
// itself: its own speaker, or a pair that images it exactly between them.
bool Holds(const Layout& target, const Layout& source) {
    for (unsigned ch = 0; ch < source.channels; ++ch) {
        const Speaker s = source.speakers[ch];
        const bool held =
            target.Has(s) ||
            (s == S::BackCentre && target.Has(S::BackLeft) && target.Has(S::BackRight)) ||
            (s == S::Mono && target.Has(S::FrontLeft) && target.Has(S::FrontRight));
        if (!held) return false;
    }
    return true;
}

struct Share {
    Speaker speaker;
    double gain;
};

// Where a speaker that `to` lacks is heard instead. Every speaker of our
// layouts reaches one of `to` within three steps (a back centre, a front
// side, mono), and the gains multiply to exact values: a power of two, or
// one times -3 dB.
std::vector<Share> Substitutes(Speaker speaker, const Layout& to) {
    const auto sideOrFront = [&](Speaker other, Speaker front) {
        return to.Has(other) ? std::vector<Share>{{other, 1.0}}
                             : std::vector<Share>{{front, kMinus3dB}};
    };
    switch (speaker) {
        case S::Mono:
            return {{S::FrontLeft, 1.0}, {S::FrontRight, 1.0}};
        case S::FrontLeft:
        case S::FrontRight:
            return {{S::Mono, kMinus6dB}};
        case S::FrontCentre:
            return {{S::FrontLeft, kMinus3dB}, {S::FrontRight, kMinus3dB}};
        case S::Lfe:
            return {};
        case S::BackLeft:
            return sideOrFront(S::SideLeft, S::FrontLeft);
        case S::BackRight:
            return sideOrFront(S::SideRight, S::FrontRight);
        case S::SideLeft:
            return sideOrFront(S::BackLeft, S::FrontLeft);
        case S::SideRight:
            return sideOrFront(S::BackRight, S::FrontRight);
        case S::BackCentre:
            if (to.Has(S::BackLeft)) return {{S::BackLeft, kMinus3dB}, {S::BackRight, kMinus3dB}};
            if (to.Has(S::SideLeft)) return {{S::SideLeft, kMinus3dB}, {S::SideRight, kMinus3dB}};
            return {{S::FrontLeft, kMinus6dB}, {S::FrontRight, kMinus6dB}};
    }
    return {};
}

// Adds `gain` of input channel `input`, heard as `speaker`, to the gains of
// the output channels of `to`.
void Place(Speaker speaker, double gain, const Layout& to, unsigned input,
           std::array<std::array<double, kMaxChannels>, kMaxChannels>& gains, int depth = 0) {
    if (to.Has(speaker)) {
        gains[IndexOf(to, speaker)][input] += gain;
        return;
    }
    if (depth == 3) return;
    for (const Share& share : Substitutes(speaker, to)) {
        Place(share.speaker, gain * share.gain, to, input, gains, depth + 1);
    }
}

}  // namespace

bool Layout::Has(Speaker speaker) const { return IndexOf(*this, speaker) < channels; }

const Layout& LayoutOf(unsigned channels) { return kLayouts[channels]; }

Side SideOf(Speaker speaker) {
    switch (speaker) {
        case S::FrontLeft:
        case S::BackLeft:
        case S::SideLeft:
            return Side::Left;
        case S::FrontRight:
        case S::BackRight:
        case S::SideRight:
            return Side::Right;
        default:
            return Side::Centre;
    }
}

std::vector<std::uint16_t> LayoutsToTry(std::uint16_t channels) {
    std::vector<std::uint16_t> counts;
    for (std::uint16_t count : kOpenable) {
        if (!Holds(LayoutOf(count), LayoutOf(channels))) continue;
        counts.push_back(count);
        if (count == 2) return counts;  // stereo is the last resort: nothing after it
    }
    counts.push_back(2);
    return counts;
}

ChannelMix ChannelMix::Build(const Layout& from, const Layout& to) {
    std::array<std::array<double, kMaxChannels>, kMaxChannels> gains{};
    for (unsigned input = 0; input < from.channels; ++input) {
        Place(from.speakers[input], 1.0, to, input, gains);
    }
    ChannelMix mix;
    mix.inputs = from.channels;
    mix.outputs = to.channels;
    for (unsigned out = 0; out < to.channels; ++out) {
        Output& channel = mix.channel[out];
        const auto& row = gains[out];
        const auto fed = std::count_if(row.begin(), row.end(), [](double g) { return g != 0; });
        const auto first = static_cast<unsigned>(
            std::find_if(row.begin(), row.end(), [](double g) { return g != 0; }) - row.begin());
        if (fed == 0) {
            channel.kind = Kind::Silent;
        } else if (fed == 1 && row[first] == 1.0) {
            channel.kind = Kind::Copy;
            channel.source = first;
        } else {
            channel.kind = Kind::Weighted;
            channel.gain = row;
        }
    }
    return mix;
}

const ChannelMix& ChannelMix::Between(unsigned from, unsigned to) {
    using Table = std::array<std::array<ChannelMix, kMaxChannels>, kMaxChannels>;
    // Built on the heap, once: the first caller may be an audio thread with
    // a small stack.
    static const std::unique_ptr<const Table> table = [] {
        auto all = std::make_unique<Table>();
        for (unsigned f = 1; f <= kMaxChannels; ++f) {
            for (unsigned t = 1; t <= kMaxChannels; ++t) {
                (*all)[f - 1][t - 1] = Build(LayoutOf(f), LayoutOf(t));
            }
        }
        return all;
    }();
    return (*table)[from - 1][to - 1];
}

void ChannelMix::Apply(const std::int32_t* in, std::int32_t* out) const {
    for (unsigned o = 0; o < outputs; ++o) {
        const Output& c = channel[o];
        switch (c.kind) {
            case Kind::Silent:
                out[o] = 0;
                break;
            case Kind::Copy:
                out[o] = in[c.source];
                break;
            case Kind::Weighted: {
                double sum = 0;
                for (unsigned i = 0; i < inputs; ++i) sum += in[i] * c.gain[i];
                out[o] = ClipSample(std::lround(sum));
                break;
            }
        }
    }
}

}  // namespace audio
