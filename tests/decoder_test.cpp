#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoder/ogg_decoder.h"
#include "decoder/opus_decoder.h"
#include "platform/notice.h"
#include "tests/support/decode_regions.h"
#include "tests/support/file_suite.h"
#include "tests/support/guarded_region.h"
#include "tests/support/ogg_pages.h"
#include "tests/support/opus_files.h"
#include "tests/support/pcm.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

// The suite links with --wrap for the libvorbisfile calls the decoder makes,
// so tests can see each call and, where a case needs it, have ov_read or
// ov_time_seek fail.
namespace {

struct VorbisCall {
    std::string name;
    const char* buffer = nullptr;  // ov_read destination
    int length = 0;                // ov_read request
    long result = 0;               // ov_read result
};

struct VorbisCalls {
    bool recording = false;
    std::vector<VorbisCall> log;
    std::deque<long> injectedReads;  // returned by the next ov_read calls instead of decoding
    bool seekFails = false;          // ov_time_seek returns an error and moves nothing
};

VorbisCalls calls;

void Record(const char* name, const char* buffer = nullptr, int length = 0, long result = 0) {
    if (calls.recording) calls.log.push_back({name, buffer, length, result});
}

}  // namespace

extern "C" {
int __real_ov_fopen(const char* path, OggVorbis_File* vf);
long __real_ov_read(OggVorbis_File* vf, char* buffer, int length, int bigendianp, int word,
                    int sgned, int* bitstream);
int __real_ov_time_seek(OggVorbis_File* vf, double pos);
int __real_ov_clear(OggVorbis_File* vf);

int __wrap_ov_fopen(const char* path, OggVorbis_File* vf) {
    Record("ov_fopen");
    return __real_ov_fopen(path, vf);
}

long __wrap_ov_read(OggVorbis_File* vf, char* buffer, int length, int bigendianp, int word,
                    int sgned, int* bitstream) {
    long result;
    if (calls.recording && !calls.injectedReads.empty()) {
        result = calls.injectedReads.front();
        calls.injectedReads.pop_front();
    } else {
        result = __real_ov_read(vf, buffer, length, bigendianp, word, sgned, bitstream);
    }
    Record("ov_read", buffer, length, result);
    return result;
}

int __wrap_ov_time_seek(OggVorbis_File* vf, double pos) {
    Record("ov_time_seek");
    if (calls.recording && calls.seekFails) return OV_ENOSEEK;
    return __real_ov_time_seek(vf, pos);
}

int __wrap_ov_clear(OggVorbis_File* vf) {
    Record("ov_clear");
    return __real_ov_clear(vf);
}
}

namespace {

using oggwriter::Bytes;
using oggwriter::ChannelOrder;
using oggwriter::Pcm;
using test_support::DecodeInto;
using test_support::DecodeResult;
using test_support::DecodeToEnd;
using test_support::Region;
using win32::WAVEFORMATEX;

// Reads what the decoder keeps, so tests can check the stored state.
class ObservedDecoder : public Tul::OggDecoder {
public:
    using OggDecoder::OggDecoder;
    std::string StoredName() const { return fileName; }
    bool NameAllZero() const {
        return std::all_of(std::begin(fileName), std::end(fileName), [](char c) { return c == 0; });
    }
    bool Looping() const { return loop.load(); }
    int Channels() const { return channels; }
    int Rate() const { return samplesPerSec; }
    int Bits() const { return bitsPerSample; }
    bool HandleAllZero() const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&vorbisFile);
        return std::all_of(bytes, bytes + sizeof vorbisFile,
                           [](unsigned char b) { return b == 0; });
    }
};

Bytes Repeat(const Bytes& pcm, std::size_t size) {
    Bytes out;
    while (out.size() < size) {
        out.insert(out.end(), pcm.begin(), pcm.begin() + std::min(pcm.size(), size - out.size()));
    }
    return out;
}

// Records the libvorbisfile calls made while it lives.
class CallLog {
public:
    CallLog() {
        calls = VorbisCalls{};
        calls.recording = true;
    }
    ~CallLog() { calls = VorbisCalls{}; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& call : calls.log) names.push_back(call.name);
        return names;
    }
    std::vector<VorbisCall> Reads() const {
        std::vector<VorbisCall> reads;
        for (const auto& call : calls.log) {
            if (call.name == "ov_read") reads.push_back(call);
        }
        return reads;
    }
};

class DecoderTest : public test_support::FileSuite<DecoderTest> {};

// --- format and whole-file decoding -----------------------------------------

struct FormatCase {
    int channels;
    long rate;
};

TEST_F(DecoderTest, DecodesWholeFilesInTheFormatItDescribes) {
    // Regions are half a second, as the player asks for; at an odd rate that
    // is not a whole number of frames and the last frame's space stays silent.
    const FormatCase cases[] = {{1, 11025}, {2, 11025}, {2, 44100}, {1, 48000}, {3, 22050},
                                {4, 96000}, {5, 8000},  {6, 48000}, {7, 32000}, {8, 44100}};
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels at " << c.rate << " Hz");
        const Bytes ogg = oggwriter::Encode(oggwriter::Tone(c.channels, c.rate, c.rate * 7 / 10));
        ASSERT_FALSE(ogg.empty());
        const std::string path = Write("format.ogg", ogg);
        ObservedDecoder decoder(path.c_str());
        ASSERT_TRUE(decoder.IsReady());
        EXPECT_EQ(decoder.StoredName(), path);

        WAVEFORMATEX format{};
        ASSERT_TRUE(decoder.FillWaveFormat(&format));
        const unsigned blockAlign = 2u * c.channels;
        EXPECT_EQ(format.wFormatTag, 1);
        EXPECT_EQ(format.nChannels, c.channels);
        EXPECT_EQ(format.nSamplesPerSec, static_cast<unsigned long>(c.rate));
        EXPECT_EQ(format.wBitsPerSample, 16);
        EXPECT_EQ(format.nBlockAlign, blockAlign);
        EXPECT_EQ(format.nAvgBytesPerSec, blockAlign * c.rate);
        EXPECT_EQ(format.cbSize, 0);

        const Bytes expected = oggwriter::ReferenceDecode(ogg, ChannelOrder::Standard).pcm;
        EXPECT_EQ(DecodeToEnd(decoder, format.nAvgBytesPerSec / 2, blockAlign), expected);
        EXPECT_EQ(decoder.GetTotalFrames(), expected.size() / blockAlign);

        // Past the end: silence, still reported as the end.
        Region after(format.nAvgBytesPerSec / 2);
        const DecodeResult result = DecodeInto(decoder, after);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.written, 0u);
        EXPECT_TRUE(result.isEnd);
        EXPECT_TRUE(after.ZeroFrom(0));
        EXPECT_TRUE(after.GuardsIntact());
    }
}

TEST_F(DecoderTest, OddRateHalfSecondLeavesOnlyThePartialFrameSilent) {
    const Bytes ogg = oggwriter::Encode(oggwriter::Tone(1, 11025, 11025 * 2));
    const std::string path = Write("odd.ogg", ogg);
    Tul::OggDecoder decoder(path.c_str());
    const Bytes expected = oggwriter::ReferenceDecode(ogg).pcm;

    Region first(11025), second(11025);
    const DecodeResult a = DecodeInto(decoder, first);
    const DecodeResult b = DecodeInto(decoder, second);
    EXPECT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.written, 11024u);
    EXPECT_EQ(b.written, 11024u);
    EXPECT_FALSE(a.isEnd || b.isEnd);
    EXPECT_EQ(first.data()[11024], 0);
    // Nothing is lost at the short end: the second region goes on from the
    // sample after the first one's last.
    Bytes both = first.Prefix(11024);
    const Bytes more = second.Prefix(11024);
    both.insert(both.end(), more.begin(), more.end());
    EXPECT_EQ(both, Bytes(expected.begin(), expected.begin() + 22048));
}

// --- short streams, looping, rewinding --------------------------------------

TEST_F(DecoderTest, ShortStreamEndsWithSilenceOrLoopsSeamlessly) {
    const Bytes ogg = oggwriter::Encode(oggwriter::Tone(2, 22050, 3000));
    const std::string path = Write("short.ogg", ogg);
    const Bytes stream = oggwriter::ReferenceDecode(ogg).pcm;
    ASSERT_EQ(stream.size(), 3000u * 4);
    const std::size_t size = stream.size() * 7 / 2;  // three and a half passes

    {
        SCOPED_TRACE("loop off");
        Tul::OggDecoder decoder(path.c_str());
        Region region(size);
        const DecodeResult result = DecodeInto(decoder, region);
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.isEnd);
        EXPECT_EQ(result.written, stream.size());
        EXPECT_EQ(region.Prefix(stream.size()), stream);
        EXPECT_TRUE(region.ZeroFrom(stream.size()));
        EXPECT_TRUE(region.GuardsIntact());

        // Looping switched on at the end starts over from the first sample.
        decoder.SetLoop(true);
        Region again(stream.size() / 2);
        const DecodeResult next = DecodeInto(decoder, again);
        EXPECT_FALSE(next.isEnd);
        EXPECT_EQ(next.written, again.length());
        EXPECT_EQ(again.Prefix(again.length()),
                  Bytes(stream.begin(), stream.begin() + again.length()));
    }
    {
        SCOPED_TRACE("loop on");
        Tul::OggDecoder decoder(path.c_str());
        decoder.SetLoop(true);
        Region region(size);
        const DecodeResult result = DecodeInto(decoder, region);
        EXPECT_TRUE(result.ok);
        EXPECT_FALSE(result.isEnd);
        EXPECT_EQ(result.written, size);
        EXPECT_EQ(region.Prefix(size), Repeat(stream, size));
        EXPECT_TRUE(region.GuardsIntact());

        // Looping switched off: the rest of the current pass, then silence.
        decoder.SetLoop(false);
        Region rest(stream.size());
        const DecodeResult last = DecodeInto(decoder, rest);
        EXPECT_TRUE(last.isEnd);
        EXPECT_EQ(last.written, stream.size() / 2);
        EXPECT_EQ(rest.Prefix(last.written),
                  Bytes(stream.begin() + stream.size() / 2, stream.end()));
        EXPECT_TRUE(rest.ZeroFrom(last.written));
    }
}

TEST_F(DecoderTest, RewindGoesBackToTheFirstSample) {
    const Bytes ogg = oggwriter::Encode(oggwriter::Tone(2, 44100, 20000));
    const std::string path = Write("rewind.ogg", ogg);
    const Bytes stream = oggwriter::ReferenceDecode(ogg).pcm;
    Tul::OggDecoder decoder(path.c_str());
    Region skipped(30000), start(10000);
    DecodeInto(decoder, skipped);
    decoder.Rewind();
    EXPECT_EQ(DecodeInto(decoder, start).written, 10000u);
    EXPECT_EQ(start.Prefix(10000), Bytes(stream.begin(), stream.begin() + 10000));
}

TEST_F(DecoderTest, LoopingStreamThatYieldsNothingEndsTheFill) {
    const std::string empty = Write("empty.ogg", oggwriter::Encode(oggwriter::Tone(2, 44100, 0)));
    const Bytes shortOgg = oggwriter::Encode(oggwriter::Tone(1, 8000, 2000));
    const std::string shortPath = Write("noseek.ogg", shortOgg);
    const std::size_t streamBytes = oggwriter::ReferenceDecode(shortOgg).pcm.size();

    struct Case {
        const char* name;
        std::string path;
        bool seekFails;
        std::uint32_t written;
    };
    const Case cases[] = {{"empty stream", empty, false, 0},
                          {"seek fails", shortPath, true, static_cast<std::uint32_t>(streamBytes)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tul::OggDecoder decoder(c.path.c_str());
        ASSERT_TRUE(decoder.IsReady());
        decoder.SetLoop(true);
        CallLog log;
        calls.seekFails = c.seekFails;
        Region region(100000);
        const DecodeResult result = DecodeInto(decoder, region);
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(result.isEnd);
        EXPECT_EQ(result.written, c.written);
        EXPECT_TRUE(region.ZeroFrom(c.written));
        EXPECT_TRUE(region.GuardsIntact());
    }
}

// --- request sizes and the surround order -----------------------------------

TEST_F(DecoderTest, SixChannelReadsContinueWithoutGaps) {
    const Bytes ogg = oggwriter::Encode(oggwriter::Tone(6, 48000, 8000));
    const std::string path = Write("six.ogg", ogg);
    const Bytes expected = oggwriter::ReferenceDecode(ogg, ChannelOrder::Standard).pcm;
    Tul::OggDecoder decoder(path.c_str());
    const std::uint32_t size = 3 * 4096 * 3;  // whole frames, several requests

    CallLog log;
    Region region(size);
    const DecodeResult result = DecodeInto(decoder, region);
    EXPECT_EQ(result.written, size);
    EXPECT_EQ(region.Prefix(size), Bytes(expected.begin(), expected.begin() + size));

    // Each read goes into the region exactly where the previous one stopped,
    // asks for no more than the space left there and no more than
    // libvorbisfile's own read size (4096 bytes). Six-channel frames do not
    // divide 4096, so some read brings less than it asked for with space
    // left, and the fill must go on from there.
    const char* const start = reinterpret_cast<const char*>(region.data());
    std::uint32_t filled = 0;
    bool sawShortRead = false;
    for (const VorbisCall& read : log.Reads()) {
        EXPECT_EQ(read.buffer, start + filled)
            << "a gap or an overlap after " << filled << " bytes";
        EXPECT_LE(static_cast<std::uint32_t>(read.length), size - filled) << "past the space left";
        EXPECT_LE(read.length, 4096) << "more than a read of libvorbisfile";
        EXPECT_GT(read.length, 0);
        if (read.result > 0 && read.result < read.length && filled + read.result < size) {
            sawShortRead = true;
        }
        filled += static_cast<std::uint32_t>(std::max(read.result, 0L));
    }
    EXPECT_EQ(filled, size);
    EXPECT_TRUE(sawShortRead);
}

TEST_F(DecoderTest, SurroundChannelsComeOutInTheStandardOrder) {
    // Vorbis channel c sounds alone during burst c; position[c] is where the
    // standard order puts that speaker. 3: L C R -> FL FR FC, so the hard-right
    // burst must come out of FR; 5: FL C FR RL RR -> FL FR FC BL BR; 6: FL C FR
    // RL RR LFE -> FL FR FC LFE BL BR; 7: FL C FR SL SR RC LFE -> FL FR FC LFE
    // BC SL SR; 8: FL C FR SL SR RL RR LFE -> FL FR FC LFE BL BR SL SR. Mono,
    // stereo and quad are the same in both orders.
    struct Case {
        int channels;
        std::vector<int> position;
    };
    const Case cases[] = {{6, {0, 2, 1, 4, 5, 3}},
                          {7, {0, 2, 1, 5, 6, 4, 3}},
                          {8, {0, 2, 1, 6, 7, 4, 5, 3}},
                          {3, {0, 2, 1}},
                          {5, {0, 2, 1, 3, 4}},
                          {4, {0, 1, 2, 3}},
                          {2, {0, 1}}};
    constexpr long kRate = 48000;
    constexpr std::size_t kBurst = 9600;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels");
        const Bytes ogg = oggwriter::Encode(oggwriter::ChannelBursts(c.channels, kRate, kBurst));
        const std::string path = Write("bursts.ogg", ogg);
        Tul::OggDecoder decoder(path.c_str());
        const std::size_t frameBytes = 2u * c.channels;
        const Bytes pcm = DecodeToEnd(decoder, kRate * frameBytes / 2, frameBytes);
        ASSERT_EQ(pcm.size(), kBurst * c.channels * frameBytes);

        for (int burst = 0; burst < c.channels; ++burst) {
            std::vector<double> energy(c.channels, 0.0);
            for (std::size_t f = burst * kBurst + kBurst / 4; f < burst * kBurst + kBurst * 3 / 4;
                 ++f) {
                for (int ch = 0; ch < c.channels; ++ch) {
                    std::int16_t s;
                    std::memcpy(&s, pcm.data() + f * frameBytes + ch * 2, 2);
                    energy[ch] += static_cast<double>(s) * s;
                }
            }
            const auto loudest = std::max_element(energy.begin(), energy.end()) - energy.begin();
            EXPECT_EQ(loudest, c.position[burst]) << "burst " << burst;
            for (int ch = 0; ch < c.channels; ++ch) {
                if (ch != loudest) {
                    EXPECT_LT(energy[ch] * 100, energy[loudest]) << "burst " << burst;
                }
            }
        }
    }
}

// --- chained files ----------------------------------------------------------

// One tone of a channel: its frequency and its amplitude (full scale 1).
struct Component {
    double frequency;
    double amplitude;
};

// The amplitude of the tone at `frequency` in channel `channel` of frames
// [begin, end), through a Hann window (one DFT bin, by Goertzel's recurrence).
double AmplitudeAt(const std::vector<std::int16_t>& samples, int channels, int channel,
                   std::size_t begin, std::size_t end, double frequency, long rate) {
    const double w = 2.0 * M_PI * frequency / rate;
    const double n = static_cast<double>(end - begin);
    double s1 = 0, s2 = 0, windowSum = 0;
    for (std::size_t f = begin; f < end; ++f) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * (f - begin) / (n - 1));
        windowSum += window;
        const double x = window * samples[f * channels + channel] / 32767.0;
        const double s0 = x + 2.0 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    return 2.0 * std::sqrt(power) / windowSum;
}

double MeanSquare(const std::vector<std::int16_t>& samples, int channels, int channel,
                  std::size_t begin, std::size_t end) {
    double sum = 0;
    for (std::size_t f = begin; f < end; ++f) {
        const double x = samples[f * channels + channel] / 32767.0;
        sum += x * x;
    }
    return sum / static_cast<double>(end - begin);
}

// The largest step from one sample to the next in a channel over [begin, end).
int LargestStep(const std::vector<std::int16_t>& samples, int channels, int channel,
                std::size_t begin, std::size_t end) {
    int largest = 0;
    for (std::size_t f = begin + 1; f < end; ++f) {
        largest = std::max(largest, std::abs(samples[f * channels + channel] -
                                             samples[(f - 1) * channels + channel]));
    }
    return largest;
}

// The longest run of frames in which every channel is near silence.
std::size_t LongestQuiet(const std::vector<std::int16_t>& samples, int channels) {
    std::size_t longest = 0, run = 0;
    for (std::size_t f = 0; f < samples.size() / channels; ++f) {
        bool quiet = true;
        for (int ch = 0; ch < channels; ++ch)
            quiet = quiet && std::abs(samples[f * channels + ch]) < 100;
        run = quiet ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Decodes `bytes` bytes in regions of `regionSize`, looping as set.
Bytes DecodeBytes(Tul::PCMDecoder& decoder, std::size_t bytes, std::size_t regionSize) {
    Bytes out;
    while (out.size() < bytes) {
        Region region(regionSize);
        const DecodeResult result = DecodeInto(decoder, region);
        const Bytes placed = region.Prefix(result.written);
        out.insert(out.end(), placed.begin(), placed.end());
        if (result.isEnd || result.written == 0) break;
    }
    out.resize(std::min(out.size(), bytes));
    return out;
}

TEST_F(DecoderTest, ChainedFilePlaysEveryLinkInTheFirstLinksFormat) {
    // Each chain is first link, later link, then the first link's format
    // again. Tones of 441 Hz times the channel's number (Vorbis order) end on
    // a whole cycle at every rate used, so the material itself joins smoothly.
    constexpr double kLevel = 0.3;
    constexpr double kHalf = kLevel / 2;
    constexpr double kCentre = kLevel * M_SQRT1_2;  // -3 dB
    struct Case {
        const char* name;
        FormatCase first, later;
        std::size_t firstFrames, laterFrames;
        // What each channel of the later link's part carries.
        std::vector<std::vector<Component>> heard;
    };
    const Case cases[] = {
        {"22.05 kHz in a 44.1 kHz stream",
         {2, 44100},
         {2, 22050},
         22050,
         11000,
         {{{441, kLevel}}, {{882, kLevel}}}},
        {"mono after stereo",
         {2, 44100},
         {1, 44100},
         22050,
         22000,
         {{{441, kLevel}}, {{441, kLevel}}}},
        {"stereo after mono", {1, 44100}, {2, 44100}, 22050, 22000, {{{441, kHalf}, {882, kHalf}}}},
        // FL C FR RL RR LFE: the centre and the backs go to the front pair at
        // -3 dB, the LFE (2646 Hz) nowhere.
        {"six channels in a stereo stream",
         {2, 44100},
         {6, 44100},
         22050,
         22000,
         {{{441, kLevel}, {882, kCentre}, {1764, kCentre}},
          {{1323, kLevel}, {882, kCentre}, {2205, kCentre}}}},
        {"mono 22.05 kHz in a 48 kHz stereo stream",
         {2, 48000},
         {1, 22050},
         16000,
         11000,
         {{{441, kLevel}}, {{441, kLevel}}}},
        {"the same format throughout", {6, 44100}, {6, 44100}, 22050, 22000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ogg = oggwriter::EncodeChained(
            {oggwriter::Tone(c.first.channels, c.first.rate, c.firstFrames, 441, kLevel),
             oggwriter::Tone(c.later.channels, c.later.rate, c.laterFrames, 441, kLevel),
             oggwriter::Tone(c.first.channels, c.first.rate, c.firstFrames, 441, kLevel / 2)});
        const std::string path = Write("chained.ogg", ogg);
        // The plain decode: the first and last links in the standard order,
        // the later link as it is.
        const Bytes reference = oggwriter::ReferenceDecode(ogg, ChannelOrder::Standard).pcm;
        const std::size_t frameBytes = 2u * c.first.channels;
        const std::size_t outer = c.firstFrames * frameBytes;
        ASSERT_EQ(reference.size(), 2 * outer + c.laterFrames * 2u * c.later.channels);

        Tul::OggDecoder decoder(path.c_str());
        WAVEFORMATEX format{};
        ASSERT_TRUE(decoder.FillWaveFormat(&format));
        EXPECT_EQ(format.nChannels, c.first.channels);
        EXPECT_EQ(format.nSamplesPerSec, static_cast<unsigned long>(c.first.rate));
        // Regions of 8190 bytes: whole frames of no layout here but mono.
        const Bytes pcm = DecodeToEnd(decoder, 8190, frameBytes);
        ASSERT_GT(pcm.size(), 2 * outer);
        ASSERT_EQ(pcm.size() % frameBytes, 0u);

        // The links in the first format are exact, and the later link takes
        // its own length in time (the rate converter's rounding aside).
        EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + outer, pcm.begin()));
        EXPECT_TRUE(std::equal(reference.end() - outer, reference.end(), pcm.end() - outer));
        const std::size_t laterFrames = (pcm.size() - 2 * outer) / frameBytes;
        const double expectedFrames =
            static_cast<double>(c.laterFrames) * c.first.rate / c.later.rate;
        EXPECT_NEAR(static_cast<double>(laterFrames), expectedFrames, 2.0);
        if (c.first.channels == c.later.channels && c.first.rate == c.later.rate) {
            EXPECT_EQ(pcm, reference);
        }

        // Pitch and level of the later link: each expected tone at its
        // amplitude, and nothing else of note.
        const std::vector<std::int16_t> samples = test_support::SamplesOf(pcm);
        const int channels = c.first.channels;
        const std::size_t begin = c.firstFrames + laterFrames / 8;
        const std::size_t end = c.firstFrames + laterFrames * 7 / 8;
        for (std::size_t ch = 0; ch < c.heard.size(); ++ch) {
            SCOPED_TRACE(::testing::Message() << "channel " << ch);
            double expectedPower = 0;
            for (const Component& tone : c.heard[ch]) {
                EXPECT_NEAR(AmplitudeAt(samples, channels, static_cast<int>(ch), begin, end,
                                        tone.frequency, c.first.rate),
                            tone.amplitude, tone.amplitude * 0.05)
                    << tone.frequency << " Hz";
                expectedPower += tone.amplitude * tone.amplitude / 2;
            }
            EXPECT_NEAR(MeanSquare(samples, channels, static_cast<int>(ch), begin, end),
                        expectedPower, expectedPower * 0.1);
        }

        // Gapless joins: no stretch of silence, and no step between samples
        // larger than the tones themselves make.
        EXPECT_LT(LongestQuiet(samples, channels), 4u);
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(::testing::Message() << "channel " << ch);
            const std::size_t frames = samples.size() / channels;
            const int steady =
                std::max(LargestStep(samples, channels, ch, c.firstFrames / 4, c.firstFrames / 2),
                         LargestStep(samples, channels, ch, begin, end));
            EXPECT_LE(LargestStep(samples, channels, ch, 0, frames), steady * 5 / 4 + 200);
        }

        // A rewind in the middle of the converted link, and looping, start
        // the conversion afresh: the same samples again, joined gaplessly.
        Tul::OggDecoder again(path.c_str());
        DecodeBytes(again, outer + laterFrames * frameBytes / 2, 8190);
        again.Rewind();
        EXPECT_EQ(DecodeToEnd(again, 8190, frameBytes), pcm);
        Tul::OggDecoder looping(path.c_str());
        looping.SetLoop(true);
        Bytes twice = pcm;
        twice.insert(twice.end(), pcm.begin(), pcm.end());
        EXPECT_EQ(DecodeBytes(looping, twice.size(), 8190), twice);
    }
}

// The length counts every link in frames of the decoder's PCM, at the first
// link's rate.
TEST_F(DecoderTest, LengthCountsEveryLinkAtTheFirstRate) {
    struct Case {
        long firstRate, secondRate;
        std::uint64_t frames;  // 12000 frames, then 9000 at the second rate
    };
    const Case cases[] = {{44100, 44100, 21000}, {44100, 22050, 30000}, {48000, 32000, 25500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.firstRate << " then " << c.secondRate);
        const std::string path = Write(
            "chained.ogg", oggwriter::EncodeChained({oggwriter::Tone(2, c.firstRate, 12000),
                                                     oggwriter::Tone(2, c.secondRate, 9000)}));
        Tul::OggDecoder decoder(path.c_str());
        ASSERT_TRUE(decoder.IsReady());
        EXPECT_EQ(decoder.GetTotalFrames(), c.frames);
        decoder.Reset();
        EXPECT_EQ(decoder.GetTotalFrames(), 0u);
    }
}

// --- read errors and damaged files ------------------------------------------

TEST_F(DecoderTest, ReadErrorsReadOnAfterAHoleAndEndTheFillOtherwise) {
    const Bytes ogg = oggwriter::Encode(oggwriter::Tone(2, 44100, 20000));
    const std::string path = Write("errors.ogg", ogg);
    const Bytes stream = oggwriter::ReferenceDecode(ogg).pcm;
    struct Case {
        long code;
        bool readsOn;
    };
    const Case cases[] = {
        {OV_HOLE, true}, {OV_EBADLINK, false}, {OV_EINVAL, false}, {OV_EFAULT, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ov_read result " << c.code);
        Tul::OggDecoder decoder(path.c_str());
        decoder.SetLoop(true);
        Region first(4000);
        DecodeInto(decoder, first);  // the next read starts behind 4000 bytes

        CallLog log;
        calls.injectedReads = {c.code};
        Region region(16000);
        const DecodeResult result = DecodeInto(decoder, region);
        EXPECT_TRUE(result.ok);
        EXPECT_FALSE(result.isEnd);
        EXPECT_TRUE(region.GuardsIntact());
        if (c.readsOn) {
            EXPECT_EQ(result.written, 16000u);
            EXPECT_EQ(region.Prefix(16000), Bytes(stream.begin() + 4000, stream.begin() + 20000));
        } else {
            EXPECT_EQ(result.written, 0u);
            EXPECT_TRUE(region.ZeroFrom(0));
            EXPECT_EQ(log.Reads().size(), 1u);
            // The stream itself is still there for the next call.
            Region next(4000);
            EXPECT_EQ(DecodeInto(decoder, next).written, 4000u);
            EXPECT_EQ(next.Prefix(4000), Bytes(stream.begin() + 4000, stream.begin() + 8000));
        }
    }
}

TEST_F(DecoderTest, DamagedAndTruncatedFilesDecodeWhatIsLeft) {
    const Bytes ogg = oggwriter::Encode(oggwriter::Tone(2, 44100, 44100));
    const Bytes stream = oggwriter::ReferenceDecode(ogg).pcm;
    const std::vector<test_support::OggPage> pages = test_support::OggPages(ogg);
    ASSERT_GT(pages.size(), 20u);
    const std::size_t middle = pages[pages.size() / 2].offset;

    {
        SCOPED_TRACE("damaged in the middle");
        Bytes damaged = ogg;
        for (std::size_t i = middle + 40; i < middle + 60; ++i) damaged[i] ^= 0xFF;
        Tul::OggDecoder decoder(Write("damaged.ogg", damaged).c_str());
        ASSERT_TRUE(decoder.IsReady());
        CallLog log;
        const Bytes pcm = DecodeToEnd(decoder, 44100, 4);
        const auto reads = log.Reads();
        EXPECT_TRUE(std::any_of(reads.begin(), reads.end(),
                                [](const VorbisCall& read) { return read.result == OV_HOLE; }));
        // The lost page costs some samples; the decoding after it goes on
        // and ends exactly as the undamaged file does.
        ASSERT_LT(pcm.size(), stream.size());
        ASSERT_GT(pcm.size(), stream.size() / 2);
        const std::size_t tail = stream.size() / 4;
        EXPECT_TRUE(std::equal(pcm.end() - tail, pcm.end(), stream.end() - tail));
    }
    {
        SCOPED_TRACE("truncated");
        const Bytes truncated(ogg.begin(), ogg.begin() + middle + 30);
        Tul::OggDecoder decoder(Write("truncated.ogg", truncated).c_str());
        ASSERT_TRUE(decoder.IsReady());
        const Bytes pcm = DecodeToEnd(decoder, 44100, 4);
        ASSERT_GT(pcm.size(), stream.size() / 4);
        ASSERT_LT(pcm.size(), stream.size());
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), stream.begin()));
    }
}

// --- a file that changes while it plays ---------------------------------------

// The descriptor of this process that reads the file at `path`, or -1.
int DescriptorReading(const std::string& path) {
    struct stat file;
    if (stat(path.c_str(), &file) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat open;
        if (fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino) {
            return fd;
        }
    }
    return -1;
}

// The notices told while it lives, each handed to `note`.
class NoticeLog {
public:
    explicit NoticeLog(std::function<void(const notice::Notice&)> note) : note(std::move(note)) {
        notice::SetNoticeCallback(&Note, this);
    }
    ~NoticeLog() { notice::SetNoticeCallback(nullptr, nullptr); }

private:
    static void Note(void* self, const notice::Notice& said) {
        static_cast<NoticeLog*>(self)->note(said);
    }
    std::function<void(const notice::Notice&)> note;
};

// The source fault a notice tells of; None for one of another kind.
Tul::SourceFault FaultOf(notice::Kind kind) {
    switch (kind) {
        case notice::Kind::FileTruncated:
            return Tul::SourceFault::Truncated;
        case notice::Kind::FileOverwritten:
            return Tul::SourceFault::Overwritten;
        case notice::Kind::FileUnreadable:
            return Tul::SourceFault::Unreadable;
        default:
            return Tul::SourceFault::None;
    }
}

// A looping decoder, of either codec, a quarter of the way into its file,
// then the file changes. Cut short, written over in place (same size: only
// its time of writing tells) or unreadable, the file plays what was
// decoded, then silence and the end; the fault is kept and told once, and
// neither Rewind nor looping reads the file again. Removed, it plays on and
// loops as before: the open descriptor still reads it.
TEST_F(DecoderTest, AFileThatChangesWhilePlayingEndsInSilenceAndIsToldOnce) {
    using Tul::SourceFault;
    struct Codec {
        const char* name;
        Bytes file;
        Bytes stream;  // the reference decode
        std::function<std::unique_ptr<Tul::PCMDecoder>(const char*)> open;
    };
    const Bytes vorbis = oggwriter::Encode(oggwriter::Tone(2, 44100, 44100));
    const Bytes opus = test_support::EncodeOpus(oggwriter::Tone(2, 48000, 48000));
    const Codec codecs[] = {
        {"Vorbis", vorbis, oggwriter::ReferenceDecode(vorbis).pcm,
         [](const char* path) { return std::make_unique<Tul::OggDecoder>(path); }},
        {"Opus", opus, test_support::ReferenceDecodeOpus(opus).pcm,
         [](const char* path) { return std::make_unique<Tul::OpusDecoder>(path); }},
    };
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    struct Change {
        const char* what;
        std::function<void(const std::string& path, std::size_t size, int fd)> make;
        SourceFault fault;
    };
    const Change changes[] = {
        {"truncated to nothing",
         [](const std::string& path, std::size_t, int) { ASSERT_EQ(truncate(path.c_str(), 0), 0); },
         SourceFault::Truncated},
        {"truncated half way",
         [](const std::string& path, std::size_t size, int) {
             ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size / 2)), 0);
         },
         SourceFault::Truncated},
        {"overwritten in place",
         [](const std::string& path, std::size_t size, int) {
             ASSERT_TRUE(oggwriter::WriteFile(path, Bytes(size, 'x')));
         },
         SourceFault::Overwritten},
        {"its reads failing",
         [&](const std::string&, std::size_t, int fd) { ASSERT_GE(dup2(directory, fd), 0); },
         SourceFault::Unreadable},
        {"removed",
         [](const std::string& path, std::size_t, int) { ASSERT_EQ(unlink(path.c_str()), 0); },
         SourceFault::None},
    };
    constexpr std::size_t kRegion = 4000;
    for (const Codec& codec : codecs) {
        ASSERT_FALSE(codec.file.empty());
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(codec.name) + ", " + change.what);
            const std::string path = Write("changing.ogg", codec.file);
            // Written a minute ago, so that a write now changes its time.
            const struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
            const std::unique_ptr<Tul::PCMDecoder> decoder = codec.open(path.c_str());
            ASSERT_TRUE(decoder->IsReady());
            std::vector<SourceFault> told;
            std::vector<std::string> subjects;
            const NoticeLog notices([&](const notice::Notice& said) {
                told.push_back(FaultOf(said.kind));
                subjects.push_back(said.subject);
            });
            decoder->SetLoop(true);
            const Bytes& stream = codec.stream;
            Bytes pcm = DecodeBytes(*decoder, stream.size() / 4 / kRegion * kRegion, kRegion);
            change.make(path, codec.file.size(), DescriptorReading(path));

            bool ended = false;
            for (std::size_t call = 0; call < 3 * stream.size() / kRegion && !ended; ++call) {
                Region region(kRegion);
                const DecodeResult result = DecodeInto(*decoder, region);
                EXPECT_TRUE(region.ZeroFrom(result.written));
                const Bytes placed = region.Prefix(result.written);
                pcm.insert(pcm.end(), placed.begin(), placed.end());
                ended = result.isEnd;
            }
            EXPECT_EQ(decoder->GetSourceFault(), change.fault);
            if (change.fault == SourceFault::None) {
                EXPECT_FALSE(ended);
                EXPECT_TRUE(told.empty());
                EXPECT_EQ(pcm, Repeat(stream, pcm.size())) << "a removed file did not play on";
                continue;
            }
            EXPECT_TRUE(ended);
            EXPECT_EQ(told, std::vector<SourceFault>{change.fault});
            EXPECT_EQ(subjects, std::vector<std::string>{path});
            ASSERT_LT(pcm.size(), stream.size());
            EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), stream.begin()))
                << "what played is not the file's start";
            decoder->Rewind();
            Region region(kRegion);
            const DecodeResult again = DecodeInto(*decoder, region);
            EXPECT_TRUE(again.isEnd);
            EXPECT_EQ(again.written, 0u);
            EXPECT_TRUE(region.ZeroFrom(0));
            EXPECT_EQ(told.size(), 1u) << "the fault was told again";
        }
    }
    close(directory);
}

// --- opening, resetting, the not-ready state ---------------------------------

TEST_F(DecoderTest, OpenFailuresLeaveTheDecoderNotReadyAndInert) {
    const Bytes ogg = oggwriter::Encode(oggwriter::Tone(1, 8000, 1000));
    const std::string valid = Write("valid.ogg", ogg);
    const std::string prefix = directory->path + "/";
    // Longer than the system takes: a name, and a path (ENAMETOOLONG).
    const std::string longName = prefix + std::string(300, 'n') + ".ogg";
    std::string longPath = prefix;
    while (longPath.size() < PATH_MAX) longPath += "./";
    longPath += "valid.ogg";
    // What cannot be rewound, without opening it: a FIFO with no writer.
    const std::string fifo = prefix + "fifo.ogg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string notOgg = Write("text.ogg", Bytes(5000, 'x'));
    const std::string empty = Write("empty-file.ogg", Bytes());

    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {{"missing", prefix + "missing.ogg"},
                          {"not Ogg", notOgg},
                          {"empty file", empty},
                          {"name too long", longName},
                          {"path too long", longPath},
                          {"a FIFO", fifo},
                          {"a character device", "/dev/zero"},
                          {"a directory", directory->path}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool wasReady : {false, true}) {
            SCOPED_TRACE(wasReady ? "on a ready decoder" : "on a new decoder");
            ObservedDecoder decoder(wasReady ? valid.c_str() : c.path.c_str());
            if (wasReady) {
                ASSERT_TRUE(decoder.IsReady());
                decoder.SetLoop(true);
                EXPECT_FALSE(decoder.Open(c.path.c_str()));
            }
            EXPECT_FALSE(decoder.IsReady());
            EXPECT_FALSE(decoder.Looping());
            EXPECT_TRUE(decoder.NameAllZero());
            EXPECT_EQ(decoder.Channels(), 0);
            EXPECT_EQ(decoder.Rate(), 0);
            EXPECT_EQ(decoder.Bits(), 0);
            EXPECT_TRUE(decoder.HandleAllZero());

            // A decoder that is not ready touches nothing it is given and
            // calls no libvorbisfile operation.
            CallLog log;
            WAVEFORMATEX format;
            std::memset(&format, 0x5A, sizeof format);
            const WAVEFORMATEX before = format;
            EXPECT_FALSE(decoder.FillWaveFormat(&format));
            EXPECT_EQ(std::memcmp(&format, &before, sizeof format), 0);
            Region region(1000);
            std::uint32_t written = 77;
            bool isEnd = true;
            EXPECT_FALSE(decoder.Decode(region.data(), region.length(), &written, &isEnd));
            EXPECT_TRUE(region.Untouched());
            EXPECT_EQ(written, 77u);
            EXPECT_TRUE(isEnd);
            decoder.Rewind();
            decoder.Reset();
            EXPECT_TRUE(log.Names().empty());
        }
    }
}

// Any path the system opens is kept whole: one of PATH_MAX - 1 characters,
// the longest there is.
TEST_F(DecoderTest, LongestPathFitsWhole) {
    Write("long.ogg", oggwriter::Encode(oggwriter::Tone(1, 8000, 1000)));
    std::string path = directory->path + "/";
    while (path.size() + std::strlen("long.ogg") < PATH_MAX - 1) path += "/";
    path += "long.ogg";
    ASSERT_EQ(path.size(), static_cast<std::size_t>(PATH_MAX - 1));
    ObservedDecoder decoder(path.c_str());
    EXPECT_TRUE(decoder.IsReady());
    EXPECT_EQ(decoder.StoredName(), path);
}

TEST_F(DecoderTest, OpenOnAReadyDecoderClosesTheFirstStream) {
    const std::string first =
        Write("first.ogg", oggwriter::Encode(oggwriter::Tone(2, 44100, 4000)));
    const Bytes secondOgg = oggwriter::Encode(oggwriter::Tone(1, 22050, 4000));
    const std::string second = Write("second.ogg", secondOgg);
    ObservedDecoder decoder(first.c_str());
    decoder.SetLoop(true);
    Region skipped(1000);
    DecodeInto(decoder, skipped);

    CallLog log;
    EXPECT_TRUE(decoder.Open(second.c_str()));
    EXPECT_EQ(log.Names(), (std::vector<std::string>{"ov_clear", "ov_fopen"}));
    EXPECT_FALSE(decoder.Looping());
    EXPECT_EQ(decoder.StoredName(), second);
    EXPECT_EQ(decoder.Channels(), 1);
    EXPECT_EQ(decoder.Rate(), 22050);
    const Bytes stream = oggwriter::ReferenceDecode(secondOgg).pcm;
    Region start(2000);
    EXPECT_EQ(DecodeInto(decoder, start).written, 2000u);
    EXPECT_EQ(start.Prefix(2000), Bytes(stream.begin(), stream.begin() + 2000));
}

TEST_F(DecoderTest, ResetClosesTheStreamAndClearsEverything) {
    const std::string path = Write("reset.ogg", oggwriter::Encode(oggwriter::Tone(2, 44100, 4000)));
    ObservedDecoder decoder(path.c_str());
    decoder.SetLoop(true);
    CallLog log;
    decoder.Reset();
    EXPECT_EQ(log.Names(), std::vector<std::string>{"ov_clear"});
    EXPECT_FALSE(decoder.IsReady());
    EXPECT_FALSE(decoder.Looping());
    EXPECT_TRUE(decoder.NameAllZero());
    EXPECT_EQ(decoder.Channels() | decoder.Rate() | decoder.Bits(), 0);
    EXPECT_TRUE(decoder.HandleAllZero());
}

TEST_F(DecoderTest, DestroyingThroughTheBaseClosesTheStream) {
    const std::string path = Write("owned.ogg", oggwriter::Encode(oggwriter::Tone(2, 44100, 4000)));
    for (bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        Tul::PCMDecoder* decoder = new Tul::OggDecoder(ready ? path.c_str() : "missing.ogg");
        CallLog log;
        delete decoder;
        EXPECT_EQ(log.Names(),
                  ready ? std::vector<std::string>{"ov_clear"} : std::vector<std::string>{});
    }
}

TEST_F(DecoderTest, EmptyOrMissingRegion) {
    const std::string path =
        Write("region.ogg", oggwriter::Encode(oggwriter::Tone(2, 44100, 4000)));
    Tul::OggDecoder decoder(path.c_str());
    CallLog log;
    Region region(0);
    const DecodeResult empty = DecodeInto(decoder, region);
    EXPECT_TRUE(empty.ok);
    EXPECT_EQ(empty.written, 0u);
    EXPECT_FALSE(empty.isEnd);
    EXPECT_TRUE(region.Untouched());
    EXPECT_TRUE(log.Reads().empty());

    std::uint32_t written = 77;
    bool isEnd = false;
    EXPECT_FALSE(decoder.Decode(nullptr, 100, &written, &isEnd));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(isEnd);
    EXPECT_TRUE(log.Reads().empty());
    // Both out-parameters are optional.
    Region some(1000);
    EXPECT_TRUE(decoder.Decode(some.data(), some.length(), nullptr, nullptr));
    EXPECT_FALSE(some.ZeroFrom(0));
}

}  // namespace
