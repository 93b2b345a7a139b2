// OpusDecoder against libopusfile's own float decode of the same files, and
// OpenFile, which picks the decoder by what a file holds.
#include "decoder/opus_decoder.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/ogg_decoder.h"
#include "decoder/open_file.h"
#include "tests/support/decode_regions.h"
#include "tests/support/file_suite.h"
#include "tests/support/ogg_pages.h"
#include "tests/support/opus_files.h"
#include "tests/support/pcm.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using oggwriter::Bytes;
using oggwriter::ChannelOrder;
using oggwriter::Pcm;
using test_support::DecodeChecked;
using test_support::DecodeInto;
using test_support::DecodeResult;
using test_support::DecodeToEnd;
using test_support::EncodeOpus;
using test_support::EncodeOpusChained;
using test_support::ReferenceDecodeOpus;
using test_support::Region;
using Tul::WAVEFORMATEX;

constexpr long kRate = 48000;

Bytes Twice(const Bytes& pcm) {
    Bytes twice = pcm;
    twice.insert(twice.end(), pcm.begin(), pcm.end());
    return twice;
}

// Each sample of a mono stream on both channels.
Bytes OnBothSides(const Bytes& mono) {
    Bytes stereo;
    for (std::size_t at = 0; at + 2 <= mono.size(); at += 2) {
        stereo.insert(stereo.end(), {mono[at], mono[at + 1], mono[at], mono[at + 1]});
    }
    return stereo;
}

class OpusDecoderTest : public test_support::FileSuite<OpusDecoderTest> {};

// Channel counts of mapping families 0 and 1 (libopusfile 0.12 opens no
// file of family 255), in half-second regions as the player asks: 48 kHz 16-bit in the
// stream's channel count, the standard speaker order, exactly libopusfile's
// float decode, and exactly as long as what was encoded (the pre-skip and
// the end trimming taken off).
TEST_F(OpusDecoderTest, DecodesWholeFilesExactlyInTheFormatItDescribes) {
    for (const int channels : {1, 2, 3, 5, 6, 7, 8}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        const Pcm pcm = channels == 2 ? oggwriter::NoisyTones(kRate, 0.7)
                                      : oggwriter::Tone(channels, kRate, kRate * 7 / 10);
        const Bytes opus = EncodeOpus(pcm);
        ASSERT_FALSE(opus.empty());
        const std::string path = Write("format.opus", opus);
        Tul::OpusDecoder decoder(path.c_str());
        ASSERT_TRUE(decoder.IsReady());

        WAVEFORMATEX format{};
        ASSERT_TRUE(decoder.FillWaveFormat(&format));
        const unsigned blockAlign = 2u * channels;
        EXPECT_EQ(format.wFormatTag, 1);
        EXPECT_EQ(format.nChannels, channels);
        EXPECT_EQ(format.nSamplesPerSec, 48000u);
        EXPECT_EQ(format.wBitsPerSample, 16);
        EXPECT_EQ(format.nBlockAlign, blockAlign);
        EXPECT_EQ(format.nAvgBytesPerSec, blockAlign * 48000u);
        EXPECT_EQ(decoder.GetTotalFrames(), pcm.frames());

        const Bytes expected = ReferenceDecodeOpus(opus, ChannelOrder::Standard).pcm;
        ASSERT_EQ(expected.size(), pcm.frames() * blockAlign);
        EXPECT_EQ(DecodeToEnd(decoder, format.nAvgBytesPerSec / 2, blockAlign), expected);

        // Past the end: silence, still reported as the end.
        Region after(format.nAvgBytesPerSec / 2);
        const DecodeResult result = DecodeInto(decoder, after);
        EXPECT_TRUE(result.ok && result.isEnd);
        EXPECT_EQ(result.written, 0u);
        EXPECT_TRUE(after.ZeroFrom(0));
    }
}

// Each channel sounds alone in turn; with six channels the Vorbis order (FL
// C FR RL RR LFE) becomes the standard one (FL FR C LFE RL RR).
TEST_F(OpusDecoderTest, SurroundChannelsComeOutInTheStandardOrder) {
    constexpr std::size_t kBurst = 9600;
    const Bytes opus = EncodeOpus(oggwriter::ChannelBursts(6, kRate, kBurst));
    const std::string path = Write("bursts.opus", opus);
    Tul::OpusDecoder decoder(path.c_str());
    const std::vector<std::int16_t> samples =
        test_support::SamplesOf(DecodeToEnd(decoder, 48000 * 12 / 2, 12));
    const int standardOf[6] = {0, 2, 1, 4, 5, 3};  // Vorbis channel -> standard position
    for (int vorbis = 0; vorbis < 6; ++vorbis) {
        SCOPED_TRACE(::testing::Message() << "Vorbis channel " << vorbis);
        // The loudest position during the middle of this channel's burst.
        double power[6] = {};
        for (std::size_t f = vorbis * kBurst + kBurst / 4; f < vorbis * kBurst + kBurst * 3 / 4;
             ++f) {
            for (int p = 0; p < 6; ++p) power[p] += double(samples[f * 6 + p]) * samples[f * 6 + p];
        }
        EXPECT_EQ(std::max_element(power, power + 6) - power, standardOf[vorbis]);
    }
}

// Looping joins the last sample to the first, and every pass is the first
// one again, sample for sample, whatever the region size; a stream shorter
// than a region loops inside it. Loop off at the end: silence; on again:
// the first sample.
TEST_F(OpusDecoderTest, LoopsRepeatTheFirstPassExactly) {
    struct Case {
        const char* name;
        Pcm pcm;
        std::uint32_t region;
    };
    const Case cases[] = {
        {"noisy stereo in half seconds", oggwriter::NoisyTones(kRate, 1.3), 96000},
        {"noisy stereo in odd regions", oggwriter::NoisyTones(kRate, 0.4), 8188},
        {"shorter than a region", oggwriter::Tone(2, kRate, 3000), 40000},
        {"six channels", oggwriter::Tone(6, kRate, 20000), 48000 * 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes opus = EncodeOpus(c.pcm);
        const std::string path = Write("loop.opus", opus);
        const std::size_t frameBytes = 2u * c.pcm.channels;
        const Bytes pass = ReferenceDecodeOpus(opus, ChannelOrder::Standard).pcm;
        ASSERT_EQ(pass.size(), c.pcm.frames() * frameBytes);

        Tul::OpusDecoder decoder(path.c_str());
        decoder.SetLoop(true);
        Bytes thrice = Twice(pass);
        thrice.insert(thrice.end(), pass.begin(), pass.end());
        EXPECT_EQ(DecodeChecked(decoder, thrice.size(), c.region, frameBytes), thrice);
    }
}

TEST_F(OpusDecoderTest, ShortStreamEndsWithSilenceThenLoopsWhenAsked) {
    const Bytes opus = EncodeOpus(oggwriter::Tone(2, kRate, 3000));
    const std::string path = Write("short.opus", opus);
    const Bytes stream = ReferenceDecodeOpus(opus).pcm;
    Tul::OpusDecoder decoder(path.c_str());
    Region region(stream.size() * 2);
    const DecodeResult result = DecodeInto(decoder, region);
    EXPECT_TRUE(result.ok && result.isEnd);
    EXPECT_EQ(result.written, stream.size());
    EXPECT_EQ(region.Prefix(stream.size()), stream);
    EXPECT_TRUE(region.ZeroFrom(stream.size()));

    decoder.SetLoop(true);
    Region again(stream.size() / 2);
    const DecodeResult next = DecodeInto(decoder, again);
    EXPECT_FALSE(next.isEnd);
    EXPECT_EQ(again.Prefix(again.length()), Bytes(stream.begin(), stream.begin() + again.length()));
}

TEST_F(OpusDecoderTest, RewindGoesBackToTheFirstSample) {
    const Bytes opus = EncodeOpus(oggwriter::NoisyTones(kRate, 1.0));
    const std::string path = Write("rewind.opus", opus);
    const Bytes stream = ReferenceDecodeOpus(opus).pcm;
    Tul::OpusDecoder decoder(path.c_str());
    Region skipped(100000), start(20000);
    DecodeInto(decoder, skipped);
    decoder.Rewind();
    EXPECT_EQ(DecodeInto(decoder, start).written, 20000u);
    EXPECT_EQ(start.Prefix(20000), Bytes(stream.begin(), stream.begin() + 20000));
}

// A chain plays in its first link's channel count: a link of the same count
// exactly as decoded, a mono link on both sides exactly, a six-channel link
// mixed down; every link at its own length, and looping and rewinding go
// back to the first link.
TEST_F(OpusDecoderTest, ChainedFilePlaysEveryLinkInTheFirstLinksChannels) {
    const Pcm first = oggwriter::NoisyTones(kRate, 0.5);
    const Pcm mono = oggwriter::Tone(1, kRate, 15000, 441);
    const Pcm six = oggwriter::Tone(6, kRate, 12000, 441, 0.3);
    const Pcm last = oggwriter::NoisyTones(kRate, 0.3, 777);
    const Bytes opus = EncodeOpusChained({first, mono, six, last});
    ASSERT_FALSE(opus.empty());
    const std::string path = Write("chained.opus", opus);
    const Bytes firstPcm = ReferenceDecodeOpus(EncodeOpus(first)).pcm;
    const Bytes monoPcm = ReferenceDecodeOpus(EncodeOpus(mono)).pcm;
    const Bytes lastPcm = ReferenceDecodeOpus(EncodeOpus(last)).pcm;

    Tul::OpusDecoder decoder(path.c_str());
    WAVEFORMATEX format{};
    ASSERT_TRUE(decoder.FillWaveFormat(&format));
    EXPECT_EQ(format.nChannels, 2);
    EXPECT_EQ(decoder.GetTotalFrames(), first.frames() + 15000u + 12000u + last.frames());
    const Bytes pcm = DecodeToEnd(decoder, 8188, 4);
    ASSERT_EQ(pcm.size(), decoder.GetTotalFrames() * 4);

    const auto part = [&pcm](std::size_t fromFrame, std::size_t frames) {
        return Bytes(pcm.begin() + fromFrame * 4, pcm.begin() + (fromFrame + frames) * 4);
    };
    EXPECT_EQ(part(0, first.frames()), firstPcm);
    EXPECT_EQ(part(first.frames(), 15000), OnBothSides(monoPcm));
    EXPECT_EQ(part(first.frames() + 27000, last.frames()), lastPcm);
    // The six channels' front pair (441 and 1323 Hz in the Vorbis order L C
    // R) is heard: neither side is silent.
    const std::vector<std::int16_t> mixed =
        test_support::SamplesOf(part(first.frames() + 15000, 12000));
    for (int side = 0; side < 2; ++side) {
        int loudest = 0;
        for (std::size_t i = side; i < mixed.size(); i += 2)
            loudest = std::max(loudest, std::abs(int(mixed[i])));
        EXPECT_GT(loudest, 3000) << "side " << side;
    }

    Tul::OpusDecoder again(path.c_str());
    DecodeChecked(again, (first.frames() + 20000) * 4, 8188, 4);  // inside the six-channel link
    again.Rewind();
    EXPECT_EQ(DecodeToEnd(again, 8188, 4), pcm);
    Tul::OpusDecoder looping(path.c_str());
    looping.SetLoop(true);
    EXPECT_EQ(DecodeChecked(looping, pcm.size() * 2, 48000, 4), Twice(pcm));
}

// Not opened: what is not Opus, what cannot be rewound (without opening it:
// a FIFO with no writer holds nothing up), what is missing. A decoder that
// is not ready touches nothing it is given.
TEST_F(OpusDecoderTest, OpenFailuresLeaveTheDecoderNotReadyAndInert) {
    const std::string valid = Write("valid.opus", EncodeOpus(oggwriter::Tone(2, kRate, 4800)));
    const std::string fifo = directory->File("fifo.opus");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string cases[] = {
        directory->File("missing.opus"),
        Write("vorbis.ogg", oggwriter::Encode(oggwriter::Tone(2, 44100, 4000))),
        Write("text.opus", Bytes(5000, 'x')),
        Write("empty.opus", Bytes()),
        fifo,
        "/dev/zero",
        directory->path,
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        Tul::OpusDecoder decoder(valid.c_str());
        ASSERT_TRUE(decoder.IsReady());
        decoder.SetLoop(true);
        EXPECT_FALSE(decoder.Open(path.c_str()));
        EXPECT_FALSE(decoder.IsReady());
        EXPECT_EQ(decoder.GetTotalFrames(), 0u);
        WAVEFORMATEX format;
        std::memset(&format, 0x5A, sizeof format);
        EXPECT_FALSE(decoder.FillWaveFormat(&format));
        Region region(1000);
        std::uint32_t written = 77;
        EXPECT_FALSE(decoder.Decode(region.data(), region.length(), &written, nullptr));
        EXPECT_TRUE(region.Untouched());
        EXPECT_EQ(written, 77u);
        decoder.Rewind();
        decoder.Reset();
    }
    // A second Open on a ready decoder plays the second file from its start.
    const Bytes mono = EncodeOpus(oggwriter::Tone(1, kRate, 4800));
    Tul::OpusDecoder decoder(valid.c_str());
    EXPECT_TRUE(decoder.Open(Write("mono.opus", mono).c_str()));
    EXPECT_EQ(DecodeToEnd(decoder, 4000, 2), ReferenceDecodeOpus(mono).pcm);
}

TEST_F(OpusDecoderTest, NullRegionIsRefused) {
    const std::string path = Write("region.opus", EncodeOpus(oggwriter::Tone(2, kRate, 4800)));
    Tul::OpusDecoder decoder(path.c_str());
    std::uint32_t written = 77;
    bool isEnd = false;
    EXPECT_FALSE(decoder.Decode(nullptr, 100, &written, &isEnd));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(isEnd);
}

// --- OpenFile ---------------------------------------------------------------

// Pages that begin a stream of another codec, before an Opus file's pages,
// as a multiplexed file (video first) has them.
Bytes AfterAnotherStream(const Bytes& file) {
    ogg_stream_state stream;
    ogg_stream_init(&stream, 99);
    unsigned char header[] = "\x80theora and more";
    ogg_packet packet{};
    packet.packet = header;
    packet.bytes = sizeof header;
    packet.b_o_s = 1;
    ogg_stream_packetin(&stream, &packet);
    ogg_page page;
    Bytes out;
    while (ogg_stream_flush(&stream, &page) != 0) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    }
    ogg_stream_clear(&stream);
    out.insert(out.end(), file.begin(), file.end());
    return out;
}

TEST_F(OpusDecoderTest, OpenFileMakesTheDecoderForWhatTheFileHolds) {
    const Bytes opus = EncodeOpus(oggwriter::Tone(2, kRate, 9600));
    const Bytes vorbis = oggwriter::Encode(oggwriter::Tone(1, 22050, 4000));
    const std::vector<test_support::OggPage> pages = test_support::OggPages(opus);
    ASSERT_GE(pages.size(), 3u);
    const std::string fifo = directory->File("fifo.ogg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Bytes junkFirst(3000, 'j');
    junkFirst.insert(junkFirst.end(), opus.begin(), opus.end());
    struct Case {
        const char* name;
        std::string path;
        Tul::Codec codec;
        Tul::OpenFailure failure;
        int error;
    };
    using F = Tul::OpenFailure;
    const Case cases[] = {
        {"Opus", Write("a.ogg", opus), Tul::Codec::Opus, F::None, 0},
        {"Vorbis", Write("a.opus", vorbis), Tul::Codec::Vorbis, F::None, 0},
        {"bytes before the first page", Write("junk.opus", junkFirst), Tul::Codec::Opus, F::None,
         0},
        {"another stream first", Write("video.ogv", AfterAnotherStream(opus)), Tul::Codec::Opus,
         F::None, 0},
        {"text", Write("text.opus", Bytes(5000, 'x')), Tul::Codec::None, F::NotVorbisOrOpus, 0},
        {"empty", Write("empty.opus", Bytes()), Tul::Codec::None, F::NotVorbisOrOpus, 0},
        {"only the first page",
         Write("cut.opus", Bytes(opus.begin(), opus.begin() + pages[1].offset)), Tul::Codec::Opus,
         F::Damaged, 0},
        {"missing", directory->File("missing.opus"), Tul::Codec::None, F::System, ENOENT},
        {"a directory", directory->path, Tul::Codec::None, F::System, EISDIR},
        {"a FIFO", fifo, Tul::Codec::None, F::Pipe, 0},
        {"a character device", "/dev/null", Tul::Codec::None, F::CharacterDevice, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tul::OpenedFile file = Tul::OpenFile(c.path.c_str());
        EXPECT_EQ(file.codec, c.codec);
        EXPECT_EQ(file.failure, c.failure);
        EXPECT_EQ(file.error, c.error);
        EXPECT_EQ(file.decoder != nullptr, c.failure == F::None);
        if (file.decoder == nullptr) continue;
        EXPECT_TRUE(file.decoder->IsReady());
        const bool isOpus = dynamic_cast<Tul::OpusDecoder*>(file.decoder.get()) != nullptr;
        const bool isVorbis = dynamic_cast<Tul::OggDecoder*>(file.decoder.get()) != nullptr;
        EXPECT_EQ(isOpus, c.codec == Tul::Codec::Opus);
        EXPECT_EQ(isVorbis, c.codec == Tul::Codec::Vorbis);
    }
    EXPECT_STREQ(Tul::CodecName(Tul::Codec::Opus), "Ogg Opus");
    EXPECT_STREQ(Tul::CodecName(Tul::Codec::Vorbis), "Ogg Vorbis");
}

}  // namespace
