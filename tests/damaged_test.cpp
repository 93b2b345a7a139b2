// OggDecoder and OpusDecoder on damaged files: cut, bit-flipped, holed and
// oddly chained variants of a valid fixture. Each must either leave the decoder not ready
// or give the playable part followed by silence (or a clean loop), and no
// Decode may write outside its region or fail to return.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/ogg_decoder.h"
#include "decoder/opus_decoder.h"
#include "demo/messages.h"
#include "tests/support/demo_process.h"
#include "tests/support/guarded_region.h"
#include "tests/support/ogg_pages.h"
#include "tests/support/opus_files.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using oggwriter::Bytes;
using test_support::GuardedRegion;
using test_support::TempDir;
using Page = test_support::OggPage;

constexpr std::size_t kFrameBytes = 4;  // the fixture is 16-bit stereo
constexpr std::int64_t kLongBlockFrames = 2048;
constexpr std::size_t kGuardBytes = 64;

Bytes Cut(const Bytes& file, std::size_t length) {
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

std::size_t CommonPrefix(const Bytes& a, const Bytes& b) {
    return static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
        a.begin());
}

std::size_t CommonSuffix(const Bytes& a, const Bytes& b) {
    return static_cast<std::size_t>(
        std::mismatch(a.rbegin(), a.rbegin() + std::min(a.size(), b.size()), b.rbegin()).first -
        a.rbegin());
}

Bytes Repeated(const Bytes& pcm, std::size_t length) {
    Bytes out;
    while (!pcm.empty() && out.size() < length) out.insert(out.end(), pcm.begin(), pcm.end());
    out.resize(std::min(out.size(), length));
    return out;
}

struct Outcome {
    bool ready = false;
    bool ended = false;  // a region came back short: the stream ended or broke off
    bool broke = false;  // a region came back short without the end of the stream
    Bytes pcm;           // the bytes placed, region after region
};

// Decodes `file` in regions of `region` bytes until the stream ends or
// `limit` bytes have been asked for. Every call is checked: guard bytes
// around the region stay intact, the result is true, and everything behind
// the bytes placed is silence.
// The files of this program's tests; ctest runs the tests of this program
// side by side, each in a process (and so a directory) of its own.
const TempDir& Scratch() {
    static const TempDir directory;
    return directory;
}

enum class Codec { Vorbis, Opus };

Outcome DecodeFile(const Bytes& file, std::uint32_t region, bool loop, std::size_t limit,
                   Codec codec = Codec::Vorbis) {
    const std::string path = Scratch().File("decoded.ogg");
    EXPECT_TRUE(oggwriter::WriteFile(path, file));
    Outcome outcome;
    std::unique_ptr<Tul::PCMDecoder> made;
    if (codec == Codec::Opus) {
        made = std::make_unique<Tul::OpusDecoder>(path.c_str());
    } else {
        made = std::make_unique<Tul::OggDecoder>(path.c_str());
    }
    Tul::PCMDecoder& decoder = *made;
    outcome.ready = decoder.IsReady();
    decoder.SetLoop(loop);
    for (std::size_t asked = 0; outcome.ready && asked < limit; asked += region) {
        GuardedRegion frame(region, kGuardBytes);
        std::uint32_t written = 0;
        bool isEnd = false;
        EXPECT_TRUE(decoder.Decode(frame.data(), region, &written, &isEnd));
        EXPECT_LE(written, region);
        written = std::min(written, region);
        EXPECT_TRUE(frame.GuardBeforeIntact()) << "write before the region";
        EXPECT_TRUE(frame.GuardAfterIntact()) << "write after the region";
        EXPECT_TRUE(frame.ZeroFrom(written))
            << "no silence behind the " << written << " bytes placed";
        const Bytes placed = frame.Prefix(written);
        outcome.pcm.insert(outcome.pcm.end(), placed.begin(), placed.end());
        // The end of the stream, or a broken stream that ended the fill.
        if (isEnd || written < region) outcome.ended = true;
        if (!isEnd && written < region) outcome.broke = true;
        if (outcome.ended && !loop) break;
    }
    std::remove(path.c_str());
    return outcome;
}

constexpr std::uint32_t kRegion = 8192;
constexpr std::size_t kNoLoopLimit = 1 << 22;

class DamagedFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Half a second of a two-tone stereo signal in small pages: the
        // channels differ, so damage that swaps or shifts them shows.
        original = new Bytes(oggwriter::Encode(oggwriter::Tone(2, 44100, 22050, 440.0), 0.3f));
        reference = new Bytes(oggwriter::ReferenceDecode(*original).pcm);
        pages = new std::vector<Page>(test_support::OggPages(*original));
        // A Vorbis stream opens with three header packets.
        int headerPackets = 0;
        headerPages = 0;
        while (headerPages < pages->size() && headerPackets < 3) {
            headerPackets += (*pages)[headerPages++].packetsEnded;
        }
    }
    static void TearDownTestSuite() {
        delete original;
        delete reference;
        delete pages;
    }

    // The PCM bytes that the pages before page `index` complete, less one
    // long block, which the packet on page `index` overlaps.
    static std::size_t BytesBefore(std::size_t index) {
        const std::int64_t frames = index > headerPages ? (*pages)[index - 1].granule : 0;
        return static_cast<std::size_t>(std::max<std::int64_t>(frames - kLongBlockFrames, 0)) *
               kFrameBytes;
    }

    // The PCM bytes from one long block behind the end of page `index` on
    // to the end of the stream: the first packet after a hole lacks its
    // overlap, everything after that is whole again.
    static std::size_t BytesFrom(std::size_t index) {
        const std::size_t start =
            static_cast<std::size_t>((*pages)[index].granule + kLongBlockFrames) * kFrameBytes;
        return reference->size() - std::min(start, reference->size());
    }

    // The fixture with 1 to 8 seeded bit flips in the packet data of one
    // page, a header page or an audio page; `reseal` recomputes that page's
    // checksum. `pageIndex` receives the damaged page.
    static Bytes FlipBits(unsigned seed, bool inHeaders, bool reseal, std::size_t* pageIndex) {
        std::mt19937 random(seed);
        const std::size_t first = inHeaders ? 0 : headerPages;
        const std::size_t last = inHeaders ? headerPages - 1 : pages->size() - 1;
        const std::size_t index = std::uniform_int_distribution<std::size_t>(first, last)(random);
        const Page& page = (*pages)[index];
        Bytes damaged = *original;
        const int flips = std::uniform_int_distribution<int>(1, 8)(random);
        for (int f = 0; f < flips; ++f) {
            // The page header itself stays: the packets are where a decoder
            // has to cope with whatever it finds.
            const std::size_t header = 27 + damaged[page.offset + 26];
            const std::size_t at = std::uniform_int_distribution<std::size_t>(
                page.offset + header, page.offset + page.size - 1)(random);
            damaged[at] ^= static_cast<unsigned char>(1u << (random() % 8));
        }
        if (reseal) test_support::ResealPage(damaged, page);
        *pageIndex = index;
        return damaged;
    }

    // Damaged headers, resealed, that libvorbisfile opens but cannot set up
    // a decoder for: the first read breaks off with nothing decoded.
    static Bytes HeadersThatOpenButDoNotDecode() {
        for (unsigned seed = 1; seed <= 12; ++seed) {
            std::size_t index = 0;
            const Bytes damaged = FlipBits(seed, true, true, &index);
            const Outcome once = DecodeFile(damaged, kRegion, false, kNoLoopLimit);
            if (once.ready && once.broke && once.pcm.empty()) return damaged;
        }
        return {};
    }

    static std::size_t HeaderEnd() {
        const Page& last = (*pages)[headerPages - 1];
        return last.offset + last.size;
    }

    static Bytes* original;
    static Bytes* reference;
    static std::vector<Page>* pages;
    static std::size_t headerPages;
};

Bytes* DamagedFile::original = nullptr;
Bytes* DamagedFile::reference = nullptr;
std::vector<Page>* DamagedFile::pages = nullptr;
std::size_t DamagedFile::headerPages = 0;

TEST_F(DamagedFile, FixtureHasHeaderAndAudioPages) {
    ASSERT_FALSE(reference->empty());
    ASSERT_GE(headerPages, 2u);
    ASSERT_GT(pages->size(), headerPages + 10);
    const Outcome whole = DecodeFile(*original, kRegion, false, kNoLoopLimit);
    EXPECT_TRUE(whole.ended);
    EXPECT_EQ(whole.pcm, *reference);
}

// A file cut at the end of a page, or in the middle of one, plays what its
// complete pages hold: a prefix of the whole decode. Within the headers it
// does not open at all.
TEST_F(DamagedFile, CutAtAndBetweenPageBoundaries) {
    std::size_t previousLength = 0;
    for (std::size_t i = 0; i < pages->size(); ++i) {
        const Page& page = (*pages)[i];
        SCOPED_TRACE("page " + std::to_string(i));
        const Outcome middle =
            DecodeFile(Cut(*original, page.offset + page.size / 2), kRegion, false, kNoLoopLimit);
        const Outcome boundary =
            DecodeFile(Cut(*original, page.offset + page.size), kRegion, false, kNoLoopLimit);
        if (i + 1 < headerPages) {
            EXPECT_FALSE(boundary.ready);
            EXPECT_FALSE(middle.ready);
            continue;
        }
        if (i + 1 == headerPages) {
            EXPECT_FALSE(middle.ready);
        }
        ASSERT_TRUE(boundary.ready);
        EXPECT_TRUE(boundary.ended);
        EXPECT_TRUE(IsPrefix(boundary.pcm, *reference));
        EXPECT_GE(boundary.pcm.size(), previousLength);
        if (i >= headerPages) {
            ASSERT_TRUE(middle.ready);
            EXPECT_TRUE(middle.ended);
            EXPECT_TRUE(IsPrefix(middle.pcm, *reference));
            EXPECT_LE(middle.pcm.size(), boundary.pcm.size());
            EXPECT_GE(middle.pcm.size(), previousLength);
        }
        previousLength = boundary.pcm.size();
    }
    EXPECT_EQ(previousLength, reference->size());
}

// Seeded bit flips, with the page checksum left stale (the page layer drops
// the page) or resealed (the damage reaches the codec). Whatever comes out,
// every call returns, stays inside its region, the stream ends or breaks
// off, and looping repeats it.
TEST_F(DamagedFile, SeededBitFlips) {
    struct Case {
        const char* where;
        bool inHeaders;
        bool reseal;
    };
    const Case cases[] = {
        {"headers, stale checksum", true, false},
        {"headers, resealed", true, true},
        {"audio, stale checksum", false, false},
        {"audio, resealed", false, true},
    };
    for (const Case& c : cases) {
        for (unsigned seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(c.where) + ", seed " + std::to_string(seed));
            std::size_t index = 0;
            const Bytes damaged = FlipBits(seed, c.inHeaders, c.reseal, &index);

            const Outcome once = DecodeFile(damaged, kRegion, false, kNoLoopLimit);
            if (!once.ready) {
                EXPECT_TRUE(c.inHeaders) << "damaged audio must not keep the file from opening";
                continue;
            }
            EXPECT_TRUE(once.ended) << "the stream did not end within " << kNoLoopLimit << " bytes";
            if (!c.inHeaders) {
                // Everything two pages before the damage plays as it would
                // have: one block of overlap is all a damaged packet reaches.
                EXPECT_GE(CommonPrefix(once.pcm, *reference), BytesBefore(index - 1));
            }
            // Looping repeats exactly what one pass gave, where the pass
            // reached the end of the stream.
            const Outcome looped =
                DecodeFile(damaged, kRegion, true, 2 * once.pcm.size() + kRegion);
            if (once.broke) {
                EXPECT_EQ(CommonPrefix(looped.pcm, once.pcm),
                          std::min(looped.pcm.size(), once.pcm.size()));
            } else {
                EXPECT_EQ(looped.pcm, Repeated(once.pcm, looped.pcm.size()));
            }
        }
    }
}

// Pages cut out of the middle: what comes before the hole and what comes
// after it play as in the whole file, with at most one block between them
// that lacks its overlap; looping repeats exactly that.
TEST_F(DamagedFile, HoleInTheMiddle) {
    const std::size_t from = headerPages + (pages->size() - headerPages) / 3;
    for (std::size_t missing : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(missing) + " pages missing");
        const Page& first = (*pages)[from];
        const Page& last = (*pages)[from + missing - 1];
        Bytes holed = Cut(*original, first.offset);
        holed.insert(holed.end(),
                     original->begin() + static_cast<std::ptrdiff_t>(last.offset + last.size),
                     original->end());

        const Outcome once = DecodeFile(holed, kRegion, false, kNoLoopLimit);
        ASSERT_TRUE(once.ready);
        EXPECT_TRUE(once.ended);
        EXPECT_LT(once.pcm.size(), reference->size());
        const std::size_t before = CommonPrefix(once.pcm, *reference);
        const std::size_t after = CommonSuffix(once.pcm, *reference);
        EXPECT_GE(before, BytesBefore(from));
        EXPECT_GE(after, BytesFrom(from + missing));
        EXPECT_LE(once.pcm.size(), before + after + kLongBlockFrames * kFrameBytes)
            << "samples in neither part";

        const std::size_t loopLength = once.pcm.size() * 5 / 2;
        const Outcome looped = DecodeFile(holed, kRegion, true, loopLength);
        ASSERT_TRUE(looped.ready);
        EXPECT_FALSE(looped.ended);
        EXPECT_EQ(looped.pcm, Repeated(once.pcm, looped.pcm.size()));
    }
}

// A chain whose second stream is some other codec: libvorbisfile refuses
// the whole file when it opens it, so the program reports the failure
// rather than playing a part and meeting the foreign stream later.
TEST_F(DamagedFile, ChainedStreamThatIsNotVorbis) {
    Bytes chained = *original;
    ogg_stream_state stream;
    ogg_stream_init(&stream, 77);
    for (int n = 0; n < 6; ++n) {
        unsigned char data[300];
        for (std::size_t i = 0; i < sizeof data; ++i)
            data[i] = static_cast<unsigned char>(i * 7 + n);
        std::memcpy(data, "\x80notvorbis", 10);  // a header packet of some other codec
        ogg_packet packet{};
        packet.packet = data;
        packet.bytes = sizeof data;
        packet.b_o_s = n == 0;
        packet.e_o_s = n == 5;
        packet.granulepos = n * 100;
        packet.packetno = n;
        ogg_stream_packetin(&stream, &packet);
        ogg_page page;
        while (ogg_stream_flush(&stream, &page) != 0) {
            chained.insert(chained.end(), page.header, page.header + page.header_len);
            chained.insert(chained.end(), page.body, page.body + page.body_len);
        }
    }
    ogg_stream_clear(&stream);

    EXPECT_FALSE(DecodeFile(chained, kRegion, false, kNoLoopLimit).ready);
    EXPECT_FALSE(oggwriter::ReferenceDecode(chained).opened);
    // The same foreign stream on its own is refused just the same.
    EXPECT_FALSE(DecodeFile(Bytes(chained.begin() + static_cast<std::ptrdiff_t>(original->size()),
                                  chained.end()),
                            kRegion, false, kNoLoopLimit)
                     .ready);
}

// A stream with no audio at all never spins when looping is on: each call
// returns a silent region.
TEST_F(DamagedFile, NoAudioWithLoopingOn) {
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"zero-length stream", oggwriter::Encode(oggwriter::Tone(2, 44100, 0))},
        {"headers only", Cut(*original, HeaderEnd())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.empty());
        const Outcome looped = DecodeFile(c.file, kRegion, true, 3 * kRegion);
        ASSERT_TRUE(looped.ready);
        EXPECT_TRUE(looped.pcm.empty());
    }
}

// A stream whose decoder cannot be set up stays silent: no later read,
// rewind or loop may try again, for libvorbis would then decode with a
// half-built codebook table. The player rewinds before its first fill; the
// other order reads first.
TEST_F(DamagedFile, DecoderThatCannotBeSetUpStaysSilent) {
    const Bytes broken = HeadersThatOpenButDoNotDecode();
    ASSERT_FALSE(broken.empty()) << "no seed gives headers that open and then break";
    const std::string path = Scratch().File("broken.ogg");
    ASSERT_TRUE(oggwriter::WriteFile(path, broken));
    for (bool rewindFirst : {true, false}) {
        SCOPED_TRACE(rewindFirst ? "rewind first" : "read first");
        Tul::OggDecoder decoder(path.c_str());
        ASSERT_TRUE(decoder.IsReady());
        decoder.SetLoop(true);
        if (rewindFirst) decoder.Rewind();
        std::vector<unsigned char> region(kRegion, 0xCD);
        for (int call = 0; call < 4; ++call) {
            if (call == 2) decoder.Rewind();
            std::uint32_t written = 1;
            bool isEnd = false;
            EXPECT_TRUE(decoder.Decode(region.data(), kRegion, &written, &isEnd));
            EXPECT_EQ(written, 0u);
            EXPECT_TRUE(
                std::all_of(region.begin(), region.end(), [](unsigned char b) { return b == 0; }));
        }
    }
    std::remove(path.c_str());
}

// The program on a damaged test.ogg: standard input and output are pipes
// (the program reads Escape from a pipe as from a terminal) and the sound
// goes to SDL's disk driver.
struct ProgramRun {
    bool exitedWithZero = false;
    int exitStatus = -1;  // -1: ended otherwise than by exit
    std::string output;
    Bytes heard;
};

ProgramRun RunProgram(const Bytes& testOgg, int escapes) {
    ProgramRun run;
    const TempDir dir;
    EXPECT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"), testOgg));
    signal(SIGPIPE, SIG_IGN);  // a program that ended reads no more keys
    test_support::DemoLaunch launch{dir.path,
                                    {"OGGSTREAM_OUTPUT=sdl", "SDL_AUDIODRIVER=disk", "LC_ALL=C",
                                     "SDL_DISKAUDIOFILE=" + dir.File("heard.raw")}};
    launch.inputFromPipe = true;
    launch.outputToPipe = true;
    launch.ignorePipeSignal = true;
    test_support::Demo program(launch);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    auto nextEscape = Clock::now() + std::chrono::milliseconds(500);
    while (program.Running() && Clock::now() < deadline) {
        program.Idle(20);
        if (escapes > 0 && Clock::now() >= nextEscape) {
            program.Write("\x1b");
            --escapes;
            nextEscape = Clock::now() + std::chrono::milliseconds(300);
        }
    }
    if (program.Running()) ADD_FAILURE() << "the program did not end";
    run.output = program.Output();
    run.exitedWithZero = program.ExitedWith(0);
    if (!program.Running() && WIFEXITED(program.WaitStatus()))
        run.exitStatus = WEXITSTATUS(program.WaitStatus());
    if (!program.Running() && WIFSIGNALED(program.WaitStatus())) {
        ADD_FAILURE() << "ended by signal " << WTERMSIG(program.WaitStatus());
    }
    run.heard = oggwriter::ReadFile(dir.File("heard.raw"));
    return run;
}

// What the program prints in the C locale: its own Shift_JIS bytes.
const std::string kFailureMessage = Tul::messages::kPrepareFailed;
const std::string kLastMessage = Tul::messages::kStopped;
constexpr int kWaits = 10;

// Headers cut short: the program reports that it cannot prepare the file,
// and its status says so.
TEST_F(DamagedFile, ProgramReportsAFileCutInItsHeaders) {
    if (!OGGSTREAM_WITH_SDL) GTEST_SKIP() << "built without the sdl output";
    const ProgramRun run = RunProgram(Cut(*original, HeaderEnd() - 1), 0);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, kFailureMessage);
}

// Headers that open but make decoding break off at once: the program plays
// silence through all its steps and ends normally.
TEST_F(DamagedFile, ProgramPlaysSilenceWhereDecodingBreaksOff) {
    if (!OGGSTREAM_WITH_SDL) GTEST_SKIP() << "built without the sdl output";
    const Bytes broken = HeadersThatOpenButDoNotDecode();
    ASSERT_FALSE(broken.empty()) << "no seed gives headers that open and then break";
    const ProgramRun run = RunProgram(broken, kWaits);
    EXPECT_TRUE(run.exitedWithZero);
    ASSERT_GE(run.output.size(), kLastMessage.size());
    EXPECT_EQ(run.output.substr(run.output.size() - kLastMessage.size()), kLastMessage);
    EXPECT_FALSE(run.heard.empty());
    EXPECT_TRUE(
        std::all_of(run.heard.begin(), run.heard.end(), [](unsigned char b) { return b == 0; }));
}

// ---------------------------------------------------------------------------
// Ogg Opus: the same kinds of damage.

Outcome DecodeOpus(const Bytes& file, bool loop, std::size_t limit) {
    return DecodeFile(file, kRegion, loop, limit, Codec::Opus);
}

class DamagedOpusFile : public ::testing::Test {
protected:
    static constexpr std::size_t kHeaderPages = 2;  // OpusHead, then OpusTags
    // A damaged packet reaches no further than the decoder's memory of it:
    // well under this many frames (100 ms) behind the damage.
    static constexpr std::size_t kReachBytes = 4800 * kFrameBytes;

    static void SetUpTestSuite() {
        // One second of noisy stereo in pages of 100 ms.
        original = new Bytes(test_support::EncodeOpus(oggwriter::NoisyTones(48000, 1.0)));
        reference = new Bytes(test_support::ReferenceDecodeOpus(*original).pcm);
        pages = new std::vector<Page>(test_support::OggPages(*original));
    }
    static void TearDownTestSuite() {
        delete original;
        delete reference;
        delete pages;
    }
    // The PCM bytes that the pages before page `index` hold (its granule
    // counts the pre-skip too, which is not played).
    static std::size_t BytesBefore(std::size_t index) {
        const std::int64_t preSkip = 312;  // libopusenc's
        const std::int64_t frames = index > kHeaderPages ? (*pages)[index - 1].granule : 0;
        return static_cast<std::size_t>(std::max<std::int64_t>(frames - preSkip, 0)) * kFrameBytes;
    }

    static Bytes* original;
    static Bytes* reference;
    static std::vector<Page>* pages;
};

Bytes* DamagedOpusFile::original = nullptr;
Bytes* DamagedOpusFile::reference = nullptr;
std::vector<Page>* DamagedOpusFile::pages = nullptr;

TEST_F(DamagedOpusFile, FixtureDecodesWhole) {
    ASSERT_EQ(reference->size(), 48000u * kFrameBytes);
    ASSERT_GT(pages->size(), kHeaderPages + 8);
    const Outcome whole = DecodeOpus(*original, false, kNoLoopLimit);
    EXPECT_TRUE(whole.ended);
    EXPECT_EQ(whole.pcm, *reference);
}

// Cut within the headers or the first audio page: not opened. Cut at the end of an audio page or in
// the middle of one (a truncated last page): what the complete pages hold,
// a prefix of the whole decode that grows page by page.
TEST_F(DamagedOpusFile, CutAtAndBetweenPageBoundaries) {
    std::size_t previousLength = 0;
    for (std::size_t i = 0; i < pages->size(); ++i) {
        const Page& page = (*pages)[i];
        SCOPED_TRACE("page " + std::to_string(i));
        const Outcome middle =
            DecodeOpus(Cut(*original, page.offset + page.size / 2), false, kNoLoopLimit);
        const Outcome boundary =
            DecodeOpus(Cut(*original, page.offset + page.size), false, kNoLoopLimit);
        // libopusfile opens no file without a complete audio page.
        EXPECT_EQ(middle.ready, i > kHeaderPages);
        EXPECT_EQ(boundary.ready, i >= kHeaderPages);
        if (!boundary.ready) continue;
        EXPECT_TRUE(boundary.ended);
        EXPECT_TRUE(IsPrefix(boundary.pcm, *reference));
        EXPECT_GE(boundary.pcm.size(), previousLength);
        if (middle.ready) {
            EXPECT_TRUE(middle.ended);
            EXPECT_TRUE(IsPrefix(middle.pcm, *reference));
            EXPECT_GE(middle.pcm.size(), previousLength);
            EXPECT_LE(middle.pcm.size(), boundary.pcm.size());
        }
        previousLength = boundary.pcm.size();
    }
    EXPECT_EQ(previousLength, reference->size());
}

// Garbage between two audio pages, bytes that start no page or a page of
// no stream the file has: what comes before plays as it would have, and
// what comes after plays too; looping repeats one pass exactly.
TEST_F(DamagedOpusFile, GarbagePagesInTheMiddle) {
    const std::size_t at = kHeaderPages + (pages->size() - kHeaderPages) / 2;
    const std::size_t offset = (*pages)[at].offset;
    Bytes noise(3000);
    std::mt19937 random(7);
    for (unsigned char& byte : noise) byte = static_cast<unsigned char>(random());
    // A whole page of another serial number, its checksum right.
    Bytes foreign = Bytes(
        original->begin() + static_cast<std::ptrdiff_t>((*pages)[at].offset),
        original->begin() + static_cast<std::ptrdiff_t>((*pages)[at].offset + (*pages)[at].size));
    foreign[14] ^= 0x5A;  // the serial number
    std::vector<std::uint8_t> foreignPage(foreign.begin(), foreign.end());
    test_support::ResealPage(foreignPage, test_support::OggPages(foreignPage).front());
    const struct {
        const char* name;
        Bytes garbage;
    } cases[] = {{"bytes that start no page", noise},
                 {"a page of another stream", Bytes(foreignPage.begin(), foreignPage.end())}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = Cut(*original, offset);
        damaged.insert(damaged.end(), c.garbage.begin(), c.garbage.end());
        damaged.insert(damaged.end(), original->begin() + static_cast<std::ptrdiff_t>(offset),
                       original->end());
        const Outcome once = DecodeOpus(damaged, false, kNoLoopLimit);
        ASSERT_TRUE(once.ready);
        EXPECT_TRUE(once.ended);
        EXPECT_GE(CommonPrefix(once.pcm, *reference), BytesBefore(at));
        EXPECT_GE(CommonSuffix(once.pcm, *reference),
                  reference->size() - BytesBefore(at) - kReachBytes);
        EXPECT_LE(once.pcm.size(), reference->size() + kReachBytes);
        const Outcome looped = DecodeOpus(damaged, true, once.pcm.size() * 5 / 2);
        EXPECT_EQ(looped.pcm, Repeated(once.pcm, looped.pcm.size()));
    }
}

// Seeded bit flips, the checksum stale or resealed: every call returns and
// stays inside its region; damaged audio keeps the file open and plays
// what comes before it as it would have; looping repeats one pass.
TEST_F(DamagedOpusFile, SeededBitFlips) {
    for (const bool inHeaders : {true, false}) {
        for (const bool reseal : {false, true}) {
            for (unsigned seed = 1; seed <= 12; ++seed) {
                SCOPED_TRACE(::testing::Message()
                             << (inHeaders ? "headers" : "audio")
                             << (reseal ? ", resealed" : ", stale checksum") << ", seed " << seed);
                std::mt19937 random(seed);
                const std::size_t index =
                    inHeaders ? random() % kHeaderPages
                              : kHeaderPages + random() % (pages->size() - kHeaderPages);
                const Page& page = (*pages)[index];
                Bytes damaged = *original;
                const std::size_t header = 27 + damaged[page.offset + 26];
                for (int flips = 1 + random() % 8; flips > 0; --flips) {
                    const std::size_t at = page.offset + header + random() % (page.size - header);
                    damaged[at] ^= static_cast<unsigned char>(1u << (random() % 8));
                }
                if (reseal) test_support::ResealPage(damaged, page);

                const Outcome once = DecodeOpus(damaged, false, kNoLoopLimit);
                if (!once.ready) {
                    EXPECT_TRUE(inHeaders) << "damaged audio must not keep the file from opening";
                    continue;
                }
                EXPECT_TRUE(once.ended);
                if (!inHeaders) {
                    EXPECT_GE(CommonPrefix(once.pcm, *reference), BytesBefore(index));
                }
                const Outcome looped = DecodeOpus(damaged, true, 2 * once.pcm.size() + kRegion);
                if (once.broke) {
                    EXPECT_EQ(CommonPrefix(looped.pcm, once.pcm),
                              std::min(looped.pcm.size(), once.pcm.size()));
                } else {
                    EXPECT_EQ(looped.pcm, Repeated(once.pcm, looped.pcm.size()));
                }
            }
        }
    }
}

// A stream whose every sample is trimmed away: its only audio page's
// granule says no more than the pre-skip.
Bytes ZeroLengthStream(int serial) {
    Bytes file = test_support::EncodeOpus(oggwriter::Tone(2, 48000, 480), serial);
    const std::vector<Page> pages = test_support::OggPages(file);
    const Page& last = pages.back();
    const std::int64_t preSkip =
        file[pages.front().offset + 28 + 10] | (file[pages.front().offset + 28 + 11] << 8);
    for (int b = 0; b < 8; ++b) {
        file[last.offset + 6 + b] = static_cast<unsigned char>(preSkip >> (8 * b));
    }
    test_support::ResealPage(file, last);
    return file;
}

// A chain with a link of no samples between two others plays the two as
// one; a file of no samples never spins with looping on, and one of
// headers alone is not opened.
TEST_F(DamagedOpusFile, ZeroLengthLinksAndStreams) {
    const oggwriter::Pcm first = oggwriter::NoisyTones(48000, 0.3);
    const oggwriter::Pcm last = oggwriter::NoisyTones(48000, 0.2, 99);
    Bytes chain = test_support::EncodeOpus(first, 1);
    const Bytes empty = ZeroLengthStream(2);
    const Bytes lastFile = test_support::EncodeOpus(last, 3);
    chain.insert(chain.end(), empty.begin(), empty.end());
    chain.insert(chain.end(), lastFile.begin(), lastFile.end());
    Bytes expected = test_support::ReferenceDecodeOpus(test_support::EncodeOpus(first)).pcm;
    const Bytes lastPcm = test_support::ReferenceDecodeOpus(lastFile).pcm;
    expected.insert(expected.end(), lastPcm.begin(), lastPcm.end());
    const Outcome chained = DecodeOpus(chain, false, kNoLoopLimit);
    ASSERT_TRUE(chained.ready);
    EXPECT_TRUE(chained.ended);
    EXPECT_EQ(chained.pcm, expected);

    const Outcome looped = DecodeOpus(empty, true, 3 * kRegion);
    ASSERT_TRUE(looped.ready);
    EXPECT_TRUE(looped.pcm.empty());
    const Page& tags = (*pages)[kHeaderPages - 1];
    EXPECT_FALSE(DecodeOpus(Cut(*original, tags.offset + tags.size), true, 3 * kRegion).ready);
}

}  // namespace
