// The program's steps as heard: the real program in a pseudo-terminal
// plays a fixture through SDL's disk driver, and the stream it wrote is
// checked against the reference decode of the file, step by step; with the
// messages' bytes, a chained file, the failures that end it at once, and
// the keys that take a step.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "decoder/open_file.h"
#include "tests/demo/fixture.h"
#include "tests/support/opus_files.h"
#include "tests/support/pcm.h"
#include "tests/support/step_sounds.h"

namespace {

using namespace demo_test;
using test_support::FromShiftJis;
using test_support::MatchLength;
using test_support::StepMessages;
using test_support::StepSound;
using test_support::StepsOutput;
using test_support::StereoFrames;

// The file the program is given, Ogg Vorbis (test.ogg, played by default)
// or Ogg Opus (talk.opus, named on the command line), with its reference
// decode.
struct PlayedFile {
    const char* codec;
    std::vector<std::string> arguments;
    oggwriter::Decoded reference;
};

PlayedFile WriteNoisyFile(const TempDir& dir, bool opus, double seconds) {
    if (!opus) {
        const oggwriter::Bytes ogg = oggwriter::Encode(oggwriter::NoisyTones(kRate, seconds));
        EXPECT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"), ogg));
        return {"Vorbis", {}, oggwriter::ReferenceDecode(ogg)};
    }
    const oggwriter::Bytes file = test_support::EncodeOpus(oggwriter::NoisyTones(48000, seconds));
    EXPECT_TRUE(oggwriter::WriteFile(dir.File("talk.opus"), file));
    return {"Opus", {"talk.opus"}, test_support::ReferenceDecodeOpus(file)};
}

// ---------------------------------------------------------------------------
// What was heard: the disk driver's raw stream, interleaved signed 16-bit
// stereo, against the reference decode of the file.

// The heard stream and the reference, frame by frame.
using Audio = StereoFrames;

// Frames in [from, to) that are not silent.
std::size_t SoundingFrames(const Audio& heard, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t i = from; i < to && i < heard.size(); ++i) count += !heard[i].Silent();
    return count;
}

struct Match {
    std::size_t heardAt;  // first frame of the run in the stream
    std::size_t refAt;    // the reference frame it starts with
    std::size_t length;   // frames equal to the reference
};

constexpr std::size_t kMatchFrames = 10 * kFramesPerMs;  // long enough to be unique
constexpr std::size_t kTransitionFrames = 10 * kFramesPerMs;

// The first place at or after `from` where the stream plays the reference
// exactly, starting at a reference frame in [refLow, refHigh].
std::optional<Match> FindMatch(const Audio& heard, std::size_t from, const Audio& ref,
                               std::size_t refLow, std::size_t refHigh) {
    for (std::size_t at = from; at + kMatchFrames <= heard.size(); ++at) {
        if (heard[at].Silent()) continue;
        for (std::size_t refAt = refLow; refAt <= refHigh; ++refAt) {
            if (heard[at] != ref[refAt]) continue;
            const std::size_t length = MatchLength(heard, at, ref, refAt);
            if (length >= kMatchFrames) return Match{at, refAt, length};
        }
    }
    return std::nullopt;
}

// How a 10 ms block of the stream relates to the same block of the
// reference: one of the steps' sounds, or none of them (a transition).
using Heard = std::optional<StepSound>;

std::string Name(const Heard& heard) { return heard ? test_support::Name(*heard) : "other"; }

Heard Classify(const Audio& heard, std::size_t at, const Audio& ref, std::size_t refAt,
               std::size_t frames) {
    bool full = true, tenth = true, leftOnly = true, rightOnly = true, silence = true;
    for (std::size_t i = 0; i < frames; ++i) {
        const int l = heard[at + i].left, r = heard[at + i].right;
        const int refL = ref[refAt + i].left, refR = ref[refAt + i].right;
        // -2000 hundredths of a decibel: a gain of exactly one tenth, rounded
        // to the sample grid. A side panned away is -100 dB: below one step.
        const bool tenthL = std::abs(l - refL / 10.0) <= 1.0;
        const bool tenthR = std::abs(r - refR / 10.0) <= 1.0;
        full = full && l == refL && r == refR;
        tenth = tenth && tenthL && tenthR;
        leftOnly = leftOnly && l == refL && std::abs(r) <= 1;
        rightOnly = rightOnly && std::abs(l) <= 1 && r == refR;
        silence = silence && l == 0 && r == 0;
    }
    if (silence) return StepSound::Silence;
    if (full) return StepSound::Full;
    if (tenth) return StepSound::Tenth;
    if (leftOnly) return StepSound::LeftOnly;
    if (rightOnly) return StepSound::RightOnly;
    return std::nullopt;
}

struct Phase {
    Heard heard;
    std::size_t blocks;
};

// Blocks of the stream from `run` on, one for one with the reference,
// grouped into phases of the same kind. Up to two blocks of another kind
// between two phases are the transition and are left out.
constexpr std::size_t kBlockFrames = 10 * kFramesPerMs;

std::vector<Phase> Phases(const Audio& heard, const Match& run, const Audio& ref) {
    constexpr std::size_t kBlock = kBlockFrames;
    std::vector<Phase> phases;
    std::size_t pending = 0;  // blocks of no kind since the last phase
    auto settlePending = [&] {
        if (pending > 2) phases.push_back({std::nullopt, pending});
        pending = 0;
    };
    for (std::size_t b = 0;; ++b) {
        const std::size_t at = run.heardAt + b * kBlock;
        const std::size_t refAt = run.refAt + b * kBlock;
        if (at + kBlock > heard.size() || refAt + kBlock > ref.size()) break;
        const Heard kind = Classify(heard, at, ref, refAt, kBlock);
        if (!kind) {
            ++pending;
            continue;
        }
        const bool continues = pending == 0 && !phases.empty() && phases.back().heard == kind;
        settlePending();
        if (continues) {
            ++phases.back().blocks;
        } else {
            phases.push_back({kind, 1});
        }
    }
    settlePending();
    return phases;
}

std::string Describe(const std::vector<Phase>& phases) {
    std::string text;
    for (const Phase& phase : phases) {
        text += Name(phase.heard) + " x" + std::to_string(phase.blocks) + ", ";
    }
    return text;
}

// The program's messages are Shift_JIS text that a terminal in another
// charset can show whole: each converts to UTF-8 and back to the very same
// bytes. They are framed by line feeds as the steps need: the first ends
// with one, every later one starts and ends with one (so message k is out
// with the (2k-1)-th line feed), and the failure message has none.
TEST_F(Demo, MessagesAreShiftJisTextFramedByLineFeeds) {
    std::vector<std::string> messages = StepMessages();
    ASSERT_EQ(messages.size(), kSteps);
    messages.push_back(kFailureMessage);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i + 1));
        const std::string& message = messages[i];
        ASSERT_GE(message.size(), 2u);
        const std::optional<std::string> utf8 = FromShiftJis(message, "UTF-8");
        ASSERT_TRUE(utf8) << "not Shift_JIS text";
        EXPECT_NE(*utf8, message) << "no Japanese text in it";
        EXPECT_EQ(test_support::Convert(*utf8, "UTF-8", "CP932"), message)
            << "does not survive the round trip";

        const bool failure = i == kSteps;
        const std::size_t lineFeeds = std::count(message.begin(), message.end(), '\n');
        EXPECT_EQ(lineFeeds, failure ? 0u : i == 0 ? 1u : 2u);
        if (!failure) {
            EXPECT_EQ(message.back(), '\n');
        }
        if (!failure && i > 0) {
            EXPECT_EQ(message.front(), '\n');
        }
    }
}

// Escape about every 600 ms through all eleven steps, and the stream checked
// against what each step does; for an Ogg Vorbis and an Ogg Opus file.
void StepThrough(bool opus) {
    TempDir dir;
    const PlayedFile file = WriteNoisyFile(dir, opus, 10.0);
    SCOPED_TRACE(file.codec);
    DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale)};
    launch.arguments = file.arguments;
    Program demo(launch);
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
    for (std::size_t step = 1; step < kSteps; ++step) {
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step).size()))
            << "step " << step << "; output so far: " << demo.Output();
        Pause(600);
        demo.Send("\x1b");
    }
    ASSERT_TRUE(demo.WaitForExit()) << demo.Output();
    EXPECT_EQ(demo.Output(), StepsOutput(kSteps));
    EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));

    const Audio heard = test_support::ReadStereoFrames(dir.File("heard.raw"));
    const oggwriter::Decoded& decoded = file.reference;
    ASSERT_EQ(decoded.channels, 2);
    ASSERT_EQ(decoded.rate, opus ? 48000 : kRate);
    // Looping: the file's first frame follows its last.
    const Audio once = test_support::StereoFramesOf(decoded.pcm);
    Audio ref = once;
    ref.insert(ref.end(), once.begin(), once.end());
    ASSERT_GT(heard.size(), 2 * kRate) << "too little was heard";
    // Every step lasts at least 200 ms and here about 600 ms; a much shorter
    // stretch means the step was not heard.
    constexpr std::size_t kShortest = 50 * kFramesPerMs;

    // Step 1: silence, then the file from its first frame.
    const std::optional<Match> first = FindMatch(heard, 0, ref, 0, 0);
    ASSERT_TRUE(first) << "the file's start is never heard";
    EXPECT_EQ(SoundingFrames(heard, 0, first->heardAt), 0u) << "sound before the first Play";
    EXPECT_GE(first->length, kShortest);

    // Step 2 and 3: silence while paused, then the exact continuation.
    const std::size_t pausedAt = first->heardAt + first->length;
    const std::size_t pausedRef = first->refAt + first->length;
    const std::optional<Match> resumed =
        FindMatch(heard, pausedAt, ref, pausedRef - std::min(pausedRef, kTransitionFrames),
                  pausedRef + kTransitionFrames);
    ASSERT_TRUE(resumed) << "no continuation after the pause";
    EXPECT_GE(resumed->heardAt - pausedAt, kShortest) << "no pause heard";
    EXPECT_EQ(
        SoundingFrames(heard, pausedAt + kTransitionFrames, resumed->heardAt - kTransitionFrames),
        0u)
        << "sound while paused";
    EXPECT_EQ(resumed->refAt, pausedRef) << "the resume does not go on where the pause was";
    EXPECT_GE(resumed->length, kShortest);

    // Step 4 and 5: silence after Stop, then the first frame again.
    const std::size_t stoppedAt = resumed->heardAt + resumed->length;
    const std::optional<Match> restarted = FindMatch(heard, stoppedAt, ref, 0, 0);
    ASSERT_TRUE(restarted) << "the file's start is not heard again after Stop";
    EXPECT_GE(restarted->heardAt - stoppedAt, kShortest) << "no stop heard";
    EXPECT_EQ(SoundingFrames(heard, stoppedAt + kTransitionFrames,
                             restarted->heardAt - kTransitionFrames),
              0u)
        << "sound while stopped";

    // Steps 5 to 11: full, a tenth, full, left only, right only, full, then
    // silence. The program closes the device right after the last Stop, so
    // the capture holds anything from none to a few blocks of that silence.
    const std::vector<Phase> phases = Phases(heard, *restarted, ref);
    // The sounds before the final silence.
    const std::vector<StepSound> expected(test_support::kSoundsFromTheRestart.begin(),
                                          test_support::kSoundsFromTheRestart.end() - 1);
    ASSERT_GE(phases.size(), expected.size()) << Describe(phases);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(phases[i].heard, expected[i]) << Describe(phases);
        EXPECT_GE(phases[i].blocks * kBlockFrames, kShortest) << Describe(phases);
    }
    for (std::size_t i = expected.size(); i < phases.size(); ++i) {
        EXPECT_EQ(phases[i].heard, StepSound::Silence) << Describe(phases);
    }
}

TEST_F(Demo, StepsThroughTheControlsAndPlaysWhatEachStepSays) { StepThrough(false); }

TEST_F(Demo, StepsThroughTheControlsOnAnOpusFile) { StepThrough(true); }

// A chained file whose middle part is mono (for Vorbis at half the rate
// too) plays in the first part's format: heard from its first frame to its
// last exactly as the decoder gives it, converted part and all, and its
// start again right after it. An Ogg Vorbis test.ogg, and an Ogg Opus file.
TEST_F(Demo, PlaysAChainedFileInTheFormatOfItsFirstPart) {
    struct Case {
        const char* name;
        oggwriter::Bytes file;
        std::vector<std::string> arguments;
        long rate;
    };
    const Case cases[] = {
        {"Vorbis",
         oggwriter::EncodeChained({oggwriter::NoisyTones(kRate, 0.6),
                                   oggwriter::Tone(1, kRate / 2, kRate / 4, 441, 0.3),
                                   oggwriter::NoisyTones(kRate, 0.4, 777)}),
         {},
         kRate},
        {"Opus",
         test_support::EncodeOpusChained({oggwriter::NoisyTones(48000, 0.6),
                                          oggwriter::Tone(1, 48000, 24000, 441, 0.3),
                                          oggwriter::NoisyTones(48000, 0.4, 777)}),
         {"talk.opus"},
         48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.File(c.arguments.empty() ? "test.ogg" : c.arguments[0]);
        ASSERT_TRUE(oggwriter::WriteFile(path, c.file));
        const Tul::OpenedFile opened = Tul::OpenFile(path.c_str());
        ASSERT_TRUE(opened.decoder);
        oggwriter::Bytes decoded(4 * c.rate * 2);  // more than the whole chain
        std::uint32_t written = 0;
        bool isEnd = false;
        ASSERT_TRUE(opened.decoder->Decode(
            decoded.data(), static_cast<std::uint32_t>(decoded.size()), &written, &isEnd));
        ASSERT_TRUE(isEnd);
        const Audio once = test_support::StereoFramesOf(
            oggwriter::Bytes(decoded.begin(), decoded.begin() + written));
        // 1.5 s in all (Vorbis: the middle part's quarter second at half the
        // rate as half a second at the first part's).
        ASSERT_NEAR(static_cast<double>(once.size()), 1.5 * c.rate, 2.0);
        Audio ref = once;
        ref.insert(ref.end(), once.begin(), once.end());

        DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale)};
        launch.arguments = c.arguments;
        Program demo(launch);
        ASSERT_TRUE(demo.WaitForOutput(StepMessages()[0].size())) << demo.Output();
        Pause(2500);  // the whole chain and the start of its next pass
        demo.Send("\x03");
        ASSERT_TRUE(demo.WaitForExit());

        const Audio heard = test_support::ReadStereoFrames(dir.File("heard.raw"));
        const std::optional<Match> first = FindMatch(heard, 0, ref, 0, 0);
        ASSERT_TRUE(first) << "the file's start is never heard";
        EXPECT_GE(first->length, once.size() + kMatchFrames)
            << "heard as decoded for " << first->length << " of " << once.size() << " frames";
    }
}

// Where libsoxr cannot be loaded (a library of that name that is none comes
// first in the search path), a chained file's part at another rate is left
// out: one line says so, however often the part comes round.
TEST_F(Demo, SaysOnceThatAPartAtAnotherRateIsLeftOutWithoutLibsoxr) {
    TempDir dir;
    ASSERT_TRUE(oggwriter::WriteFile(
        dir.File("test.ogg"),
        oggwriter::EncodeChained({oggwriter::NoisyTones(kRate, 0.3),
                                  oggwriter::Tone(2, kRate / 2, kRate / 8, 441, 0.3),
                                  oggwriter::NoisyTones(kRate, 0.2, 777)})));
    const std::string libraries = dir.File("libraries");
    ASSERT_EQ(mkdir(libraries.c_str(), 0755), 0);
    ASSERT_TRUE(oggwriter::WriteFile(libraries + "/libsoxr.so.0", oggwriter::Bytes(64, 'x')));
    std::vector<std::string> environment = Environment(dir, kShiftJisLocale, "dummy");
    environment.push_back("LD_LIBRARY_PATH=" + libraries);
    Program demo({dir.path, environment});
    ASSERT_TRUE(demo.WaitForOutput(StepMessages()[0].size())) << demo.Output();
    Pause(1500);  // the chain comes round more than once
    demo.Send("\x03");
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_EQ(demo.ErrorOutput(),
              "oggstream: test.ogg: a part at another rate is left out: libsoxr, which "
              "converts rates, could not be loaded\n");
}

// No test.ogg, a test.ogg that is not Ogg Vorbis, and no usable device: the
// failure message alone, status 1, and no key waited for. Into a pipe the
// message's bytes alone; on a terminal a line feed ends the line.
TEST_F(Demo, ReportsAFileThatCannotBePreparedAndEndsAtOnce) {
    enum class File { None, NotOgg, Good };
    struct Case {
        const char* what;
        File file;
        const char* driver;
    };
    const Case cases[] = {
        {"no test.ogg", File::None, "disk"},
        {"not Ogg Vorbis", File::NotOgg, "disk"},
        {"no usable device", File::Good, "nosuch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.file == File::NotOgg) {
            const std::string text(4096, 'x');
            ASSERT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"),
                                             oggwriter::Bytes(text.begin(), text.end())));
        } else if (c.file == File::Good) {
            ASSERT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"),
                                             oggwriter::Encode(oggwriter::NoisyTones(kRate, 1.0))));
        }
        for (bool toPipe : {false, true}) {
            SCOPED_TRACE(toPipe ? "into a pipe" : "on the terminal");
            DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale, c.driver)};
            launch.outputToPipe = toPipe;
            Program demo(launch);
            ASSERT_TRUE(demo.WaitForExit()) << "waits for something: " << demo.Output();
            EXPECT_EQ(demo.Output(), toPipe ? kFailureMessage : kFailureLine);
            EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
            EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        }
    }
}

// Keys other than Escape end no wait and are not echoed; a burst of Escapes
// is one step; Ctrl-C ends the program at once with the terminal restored.
TEST_F(Demo, OnlyEscapeStepsAndCtrlCRestoresTheTerminal) {
    ASSERT_TRUE(StartReadingKeys(Launch()));
    Program& demo = *program;
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();

    const struct termios during = demo.Settings();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    struct termios expected = demo.SettingsBefore();
    expected.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    expected.c_cc[VMIN] = 1;
    expected.c_cc[VTIME] = 0;
    EXPECT_TRUE(SameSettings(during, expected)) << "more than the reading mode changed";

    const char* const otherKeys[] = {"a",      "Z",        "\r",    " ",         "\x1b[A", "\x1b[D",
                                     "\x1bOP", "\x1b[15~", "\x1bx", "\x1b[1;5C", "\x1b[[B"};
    for (const char* key : otherKeys) {
        demo.Send(key);
        demo.Idle(120);
    }
    demo.Idle(400);
    EXPECT_EQ(demo.Output(), messages[0]) << "a key other than Escape ended the wait";

    demo.Send(std::string(10, '\x1b'));
    ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
    demo.Idle(800);
    EXPECT_EQ(demo.Output(), StepsOutput(2)) << "a burst of Escapes made more steps";

    demo.Send("\x03");
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGINT)) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

}  // namespace
