// End to end: the real oggstream program in a pseudo-terminal, playing a
// fixture test.ogg through SDL's disk driver. Each test checks what the
// program printed, how it ended, what it left of the terminal settings and,
// for the full run, what would have been heard. The program runs alone in a
// session of its own, or as a job under a small shell (stopped, in the
// background, brought back); its command line and "cmake --install" are
// checked here too.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "decoder/open_file.h"
#include "demo/messages.h"
#include "gtest/gtest.h"
#include "tests/support/demo_messages.h"
#include "tests/support/demo_process.h"
#include "tests/support/environment.h"
#include "tests/support/opus_files.h"
#include "tests/support/pcm.h"
#include "tests/support/screen.h"
#include "tests/support/step_sounds.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Demo;
using test_support::DemoLaunch;
using test_support::FromShiftJis;
using test_support::Job;
using test_support::kShiftJisLocale;
using test_support::kShiftJisLocaleVariable;
using test_support::MatchLength;
using test_support::StepMessages;
using test_support::StepSound;
using test_support::StepsOutput;
using test_support::StereoFrames;
using test_support::TempDir;
constexpr std::size_t kSteps = test_support::kDemoSteps;

// The messages come from the program's own table (tests/support/demo_messages.h).

const std::string kFailureMessage = Tul::messages::kPrepareFailed;
// On a terminal the failure message's line ends there.
const std::string kFailureLine = kFailureMessage + "\n";

// `shiftJis` in `charset`, through iconv, as the program converts it.
std::string InCharset(const std::string& shiftJis, const char* charset) {
    const std::optional<std::string> converted = FromShiftJis(shiftJis, charset);
    EXPECT_TRUE(converted) << charset;
    return converted.value_or(std::string());
}

// ---------------------------------------------------------------------------
// Fixtures: oggwriter::NoisyTones at 44.1 kHz, so that every stretch of what
// is heard is unique and no stretch is near silence.

constexpr long kRate = 44100;
constexpr std::size_t kFramesPerMs = kRate / 1000;

bool SameSettings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

void Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// A working directory with a test.ogg of `seconds` of NoisyTones; the
// encoded bytes are kept for the reference decode.
struct Stage {
    explicit Stage(double seconds) : ogg(oggwriter::Encode(oggwriter::NoisyTones(kRate, seconds))) {
        EXPECT_FALSE(ogg.empty());
        EXPECT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"), ogg));
    }
    TempDir dir;
    oggwriter::Bytes ogg;
};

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

// ---------------------------------------------------------------------------

std::vector<std::string> Environment(const TempDir& dir, const char* locale,
                                     const char* driver = "disk") {
    std::vector<std::string> environment = test_support::SdlDriverEnvironment(driver);
    environment.push_back(std::string("LC_ALL=") + locale);
    environment.push_back("SDL_DISKAUDIOFILE=" + dir.File("heard.raw"));
    return environment;
}

// The program's messages are Shift_JIS text that a terminal in another
// charset can show whole: each converts to UTF-8 and back to the very same
// bytes. They are framed by line feeds as the steps need: the first ends
// with one, every later one starts and ends with one (so message k is out
// with the (2k-1)-th line feed), and the failure message has none.
TEST(Demo, MessagesAreShiftJisTextFramedByLineFeeds) {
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
    Demo demo(launch);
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

TEST(Demo, StepsThroughTheControlsAndPlaysWhatEachStepSays) { StepThrough(false); }

TEST(Demo, StepsThroughTheControlsOnAnOpusFile) { StepThrough(true); }

// A chained file whose middle part is mono (for Vorbis at half the rate
// too) plays in the first part's format: heard from its first frame to its
// last exactly as the decoder gives it, converted part and all, and its
// start again right after it. An Ogg Vorbis test.ogg, and an Ogg Opus file.
TEST(Demo, PlaysAChainedFileInTheFormatOfItsFirstPart) {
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
        Demo demo(launch);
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
TEST(Demo, SaysOnceThatAPartAtAnotherRateIsLeftOutWithoutLibsoxr) {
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
    Demo demo({dir.path, environment});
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
TEST(Demo, ReportsAFileThatCannotBePreparedAndEndsAtOnce) {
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
            Demo demo(launch);
            ASSERT_TRUE(demo.WaitForExit()) << "waits for something: " << demo.Output();
            EXPECT_EQ(demo.Output(), toPipe ? kFailureMessage : kFailureLine);
            EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
            EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        }
    }
}

// Keys other than Escape end no wait and are not echoed; a burst of Escapes
// is one step; Ctrl-C ends the program at once with the terminal restored.
TEST(Demo, OnlyEscapeStepsAndCtrlCRestoresTheTerminal) {
    Stage stage(2.0);
    Demo demo({stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")});
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    ASSERT_TRUE(demo.WaitForKeyboardMode());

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

// ---------------------------------------------------------------------------
// The status line on a terminal's standard error.

// The terminal's output as a screen shows it.
test_support::Screen ScreenOf(const std::string& output, std::size_t columns = 200) {
    test_support::Screen screen(columns);
    screen.Feed(output);
    return screen;
}

using test_support::StatusDraws;

// Pumps the output until a status line is drawn that begins with `start`
// and holds `part`.
bool WaitForStatusLine(Demo& demo, const std::string& start, const std::string& part = "",
                       int timeoutMs = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        for (const std::string& draw : StatusDraws(demo.Output())) {
            if (draw.rfind(start, 0) == 0 && draw.find(part) != std::string::npos) return true;
        }
        if (!demo.Running()) return false;
        demo.Idle(20);
    }
    return false;
}

// One drawing, in its parts: "STATE M:SS.T / M:SS | STEP/11 WHAT | vol ... |
// pan ...[ | Esc: NEXT][ | out NAME]".
struct Status {
    std::string state;   // "playing"
    double position;     // seconds
    std::string length;  // "0:02"
    std::string step;    // "3/11 resume"
    std::string volume;  // "vol 0.0 dB"
    std::string pan;     // "pan centre"
    std::string next;    // "Esc: stop and rewind"
    std::string output;  // "out sdl"
};

std::optional<Status> Parse(const std::string& draw) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t bar = draw.find(" | ", start);
        parts.push_back(draw.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 3;
    }
    if (parts.size() < 4) return std::nullopt;
    // The state may hold a space ("lost, reconnecting"): the position is
    // after the last space before " / ".
    const std::size_t slash = parts[0].rfind(" / ");
    const std::size_t space = slash == std::string::npos ? slash : parts[0].rfind(' ', slash - 1);
    unsigned minutes = 0, seconds = 0, tenths = 0;
    char end = 0;
    if (space == std::string::npos ||
        std::sscanf(parts[0].c_str() + space + 1, "%u:%2u.%1u%c", &minutes, &seconds, &tenths,
                    &end) != 4 ||
        end != ' ') {
        return std::nullopt;
    }
    Status status{parts[0].substr(0, space),
                  minutes * 60 + seconds + tenths / 10.0,
                  parts[0].substr(slash + 3),
                  parts[1],
                  parts[2],
                  parts[3],
                  "",
                  ""};
    for (std::size_t i = 4; i < parts.size(); ++i)
        (parts[i].rfind("Esc: ", 0) == 0 ? status.next : status.output) = parts[i];
    return status;
}

// The drawings of step `step` ("3/11 ...") in the output so far.
std::vector<Status> DrawsOfStep(const std::string& output, int step) {
    const std::string prefix = std::to_string(step) + "/11 ";
    std::vector<Status> found;
    for (const std::string& draw : StatusDraws(output)) {
        const std::optional<Status> status = Parse(draw);
        EXPECT_TRUE(status) << "not a status line: " << draw;
        if (status && status->step.rfind(prefix, 0) == 0) found.push_back(*status);
    }
    return found;
}

// How far `to` lies past `from` on a file of `length` seconds that loops.
double Ahead(double from, double to, double length) {
    return std::fmod(to - from + length, length);
}

// Through all the steps with standard output in a file: each step's line
// says what it did, what Escape does next, the state, the position heard
// (rising while playing and wrapping at the file's end, held while paused,
// 0 after Stop), the volume and the pan; it is drawn again while a step
// waits, never reaches standard output, and is gone at the end.
TEST(StatusLine, SaysTheStepTheStateThePositionHeardTheVolumeAndThePan) {
    Stage stage(2.0);
    const std::string stdoutFile = stage.dir.File("stdout.txt");
    ASSERT_TRUE(oggwriter::WriteFile(stdoutFile, {}));
    DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
    launch.errorToTerminal = true;
    launch.terminalOutputProcessed = true;
    launch.outputFile = stdoutFile;
    launch.columns = 200;
    Demo demo(launch);
    ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();

    // Step 1, longer than the file.
    ASSERT_TRUE(WaitForStatusLine(demo, "playing ", " | 1/11 play | ")) << demo.Output();
    demo.Idle(2600);
    const std::vector<Status> first = DrawsOfStep(demo.Output(), 1);
    ASSERT_GE(first.size(), 6u) << "not drawn again while the step waits";
    int rises = 0, wraps = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].step, "1/11 play");
        EXPECT_EQ(first[i].next, "Esc: pause");
        EXPECT_EQ(first[i].state, "playing");
        EXPECT_LT(first[i].position, 2.0);
        EXPECT_EQ(first[i].length, "0:02");
        EXPECT_EQ(first[i].volume, "vol 0.0 dB");
        EXPECT_EQ(first[i].pan, "pan centre");
        EXPECT_EQ(first[i].output, "out sdl");
        if (i > 0) (first[i].position > first[i - 1].position ? rises : wraps) += 1;
    }
    EXPECT_GE(rises, 4);
    EXPECT_GE(wraps, 1) << "the position did not wrap at the file's end";
    EXPECT_LE(wraps, 2);

    // Step 2: held while paused.
    demo.Send("\x1b");
    ASSERT_TRUE(WaitForStatusLine(demo, "paused ", " | 2/11 pause | ")) << demo.Output();
    demo.Idle(600);
    const std::vector<Status> paused = DrawsOfStep(demo.Output(), 2);
    ASSERT_FALSE(paused.empty());
    const double pausedAt = paused.front().position;
    EXPECT_LT(Ahead(first.back().position, pausedAt, 2.0), 0.5);
    for (const Status& status : paused) {
        EXPECT_EQ(status.position, pausedAt);
        EXPECT_EQ(status.next, "Esc: resume");
    }

    // Step 3: on from there.
    demo.Send("\x1b");
    ASSERT_TRUE(WaitForStatusLine(demo, "playing ", " | 3/11 resume | ")) << demo.Output();
    demo.Idle(600);
    const std::vector<Status> resumed = DrawsOfStep(demo.Output(), 3);
    ASSERT_GE(resumed.size(), 2u);
    EXPECT_LT(Ahead(pausedAt, resumed.front().position, 2.0), 0.5);
    EXPECT_NE(resumed.back().position, resumed.front().position);

    // Step 4: back to the start.
    demo.Send("\x1b");
    ASSERT_TRUE(WaitForStatusLine(demo, "stopped 0:00.0 ", " | 4/11 stop and rewind | "))
        << demo.Output();
    demo.Idle(400);
    for (const Status& status : DrawsOfStep(demo.Output(), 4)) {
        EXPECT_EQ(status.position, 0.0);
        EXPECT_EQ(status.next, "Esc: play from the start");
    }

    // Steps 5 to 10: what each sets.
    struct Expected {
        const char* step;
        const char* volume;
        const char* pan;
        const char* next;
    };
    const Expected expected[] = {
        {"5/11 play from the start", "vol 0.0 dB", "pan centre", "Esc: volume -20 dB"},
        {"6/11 volume -20 dB", "vol -20.0 dB", "pan centre", "Esc: volume back"},
        {"7/11 volume back", "vol 0.0 dB", "pan centre", "Esc: pan left"},
        {"8/11 pan left", "vol 0.0 dB", "pan left", "Esc: pan right"},
        {"9/11 pan right", "vol 0.0 dB", "pan right", "Esc: pan centre"},
        {"10/11 pan centre", "vol 0.0 dB", "pan centre", "Esc: stop and end"},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].step);
        demo.Send("\x1b");
        ASSERT_TRUE(
            WaitForStatusLine(demo, "playing ", std::string(" | ") + expected[i].step + " | "))
            << demo.Output();
        const std::vector<Status> draws = DrawsOfStep(demo.Output(), i + 5);
        ASSERT_FALSE(draws.empty());
        EXPECT_EQ(draws.back().volume, expected[i].volume);
        EXPECT_EQ(draws.back().pan, expected[i].pan);
        EXPECT_EQ(draws.back().next, expected[i].next);
    }

    // Step 11 ends the program, and the line goes with it.
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    const test_support::Screen screen = ScreenOf(demo.Output());
    EXPECT_EQ(screen.Lines(), std::vector<std::string>{""}) << "the status line is left";
    EXPECT_EQ(screen.CursorColumn(), 0u);
    EXPECT_TRUE(screen.Unknown().empty());
    EXPECT_FALSE(screen.Wrapped());
    const oggwriter::Bytes written = oggwriter::ReadFile(stdoutFile);
    EXPECT_EQ(std::string(written.begin(), written.end()), StepsOutput(kSteps))
        << "standard output is not the messages alone";
}

// An Ogg Opus file: its length, and the position rising and wrapping at
// its end as it loops, as for Ogg Vorbis.
TEST(StatusLine, SaysTheLengthAndPositionOfAnOpusFile) {
    TempDir dir;
    ASSERT_TRUE(oggwriter::WriteFile(dir.File("talk.opus"),
                                     test_support::EncodeOpus(oggwriter::NoisyTones(48000, 2.0))));
    DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale, "dummy")};
    launch.arguments = {"talk.opus"};
    launch.errorToTerminal = true;
    launch.terminalOutputProcessed = true;
    launch.outputFile = dir.File("stdout.txt");
    ASSERT_TRUE(oggwriter::WriteFile(launch.outputFile, {}));
    launch.columns = 200;
    Demo demo(launch);
    ASSERT_TRUE(WaitForStatusLine(demo, "playing ", " | 1/11 play | ")) << demo.Output();
    demo.Idle(2600);
    const std::vector<Status> first = DrawsOfStep(demo.Output(), 1);
    ASSERT_GE(first.size(), 6u);
    int rises = 0, wraps = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].length, "0:02");
        EXPECT_LT(first[i].position, 2.0);
        if (i > 0) (first[i].position > first[i - 1].position ? rises : wraps) += 1;
    }
    EXPECT_GE(rises, 4);
    EXPECT_GE(wraps, 1) << "the position did not wrap at the file's end";
    EXPECT_LE(wraps, 2);
    demo.Signal(SIGTERM);
    ASSERT_TRUE(demo.WaitForExit());
}

// Standard output on the same terminal, 50 columns wide: the screen shows
// the messages as they would be without the line, with the line below them,
// narrower than the terminal so that it never wraps, and at the end the
// messages alone.
TEST(StatusLine, StepsAsideForTheMessagesOnTheSameTerminalAndNeverWraps) {
    constexpr std::size_t kColumns = 50;
    Stage stage(2.0);
    DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
    launch.errorToTerminal = true;
    launch.terminalOutputProcessed = true;
    launch.columns = kColumns;
    Demo demo(launch);
    ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
    // The messages alone, as the terminal shows them (its driver puts a CR
    // before each LF).
    const auto messagesScreen = [&](std::size_t steps) {
        std::string shown;
        for (char byte : StepsOutput(steps))
            shown += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
        return ScreenOf(shown, kColumns).Lines();
    };
    for (std::size_t step = 1; step < kSteps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::string stepPart = " | " + std::to_string(step) + "/11 ";
        ASSERT_TRUE(WaitForStatusLine(demo, "", stepPart)) << demo.Output();
        demo.Idle(250);
        const test_support::Screen screen = ScreenOf(demo.Output(), kColumns);
        std::vector<std::string> lines = screen.Lines();
        const std::string status = lines.back();
        lines.back().clear();
        EXPECT_EQ(lines, messagesScreen(step));
        EXPECT_NE(status.find(stepPart), std::string::npos) << status;
        EXPECT_LT(StatusDraws(demo.Output()).back().size(), kColumns) << status;
        EXPECT_FALSE(screen.Wrapped());
        EXPECT_TRUE(screen.Unknown().empty());
        demo.Send("\x1b");
    }
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
    const test_support::Screen screen = ScreenOf(demo.Output(), kColumns);
    EXPECT_EQ(screen.Lines(), messagesScreen(kSteps));
    EXPECT_EQ(screen.CursorColumn(), 0u);
    EXPECT_FALSE(screen.Wrapped());
}

// The last drawing of the status line once step `step`'s message is in
// `stdoutFile`, its position (which moves) as "m:ss.t".
std::string LastDrawOfStep(Demo& demo, const std::string& stdoutFile, std::size_t step) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (oggwriter::ReadFile(stdoutFile).size() < StepsOutput(step).size() &&
           Clock::now() < deadline && demo.Running()) {
        demo.Idle(20);
    }
    demo.Idle(100);
    const std::vector<std::string> draws = StatusDraws(demo.Output());
    if (draws.empty()) return "(none)";
    static const std::regex position("^([a-z, ]+) [0-9]+:[0-9][0-9]\\.[0-9] ");
    return std::regex_replace(draws.back(), position, "$1 m:ss.t ");
}

// At 80 and at 40 columns, through the steps: the state and the position
// first, then as many whole parts as fit in one less than the width, never
// a part cut; and a terminal resized while a step waits gets the line at
// its new width at the next drawing.
TEST(StatusLine, FitsEightyAndFortyColumnsWithWholePartsAndFollowsAResize) {
    const std::vector<std::string> at80 = {
        "playing m:ss.t / 0:02 | 1/11 play | vol 0.0 dB | pan centre | Esc: pause",
        "paused m:ss.t / 0:02 | 2/11 pause | vol 0.0 dB | pan centre | Esc: resume",
        "playing m:ss.t / 0:02 | 3/11 resume | vol 0.0 dB | pan centre",
        "stopped m:ss.t / 0:02 | 4/11 stop and rewind | vol 0.0 dB | pan centre",
        "playing m:ss.t / 0:02 | 5/11 play from the start | vol 0.0 dB | pan centre",
        "playing m:ss.t / 0:02 | 6/11 volume -20 dB | vol -20.0 dB | pan centre",
        "playing m:ss.t / 0:02 | 7/11 volume back | vol 0.0 dB | pan centre",
        "playing m:ss.t / 0:02 | 8/11 pan left | vol 0.0 dB | pan left | Esc: pan right",
        "playing m:ss.t / 0:02 | 9/11 pan right | vol 0.0 dB | pan right",
        "playing m:ss.t / 0:02 | 10/11 pan centre | vol 0.0 dB | pan centre",
    };
    const std::vector<std::string> at40 = {
        "playing m:ss.t / 0:02 | 1/11 play",
        "paused m:ss.t / 0:02 | 2/11 pause",
        "playing m:ss.t / 0:02 | 3/11 resume",
        "stopped m:ss.t / 0:02",
        "playing m:ss.t / 0:02",
        "playing m:ss.t / 0:02",
        "playing m:ss.t / 0:02",
        "playing m:ss.t / 0:02 | 8/11 pan left",
        "playing m:ss.t / 0:02 | 9/11 pan right",
        "playing m:ss.t / 0:02",
    };
    Stage stage(2.0);
    for (const auto& [columns, expected] : {std::pair{80, &at80}, std::pair{40, &at40}}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const std::string stdoutFile = stage.dir.File("stdout.txt");
        ASSERT_TRUE(oggwriter::WriteFile(stdoutFile, {}));
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
        launch.errorToTerminal = true;
        launch.outputFile = stdoutFile;
        launch.columns = static_cast<unsigned short>(columns);
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        for (std::size_t step = 1; step < kSteps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            if (step > 1) demo.Send("\x1b");
            EXPECT_EQ(LastDrawOfStep(demo, stdoutFile, step), (*expected)[step - 1]);
        }
        if (columns == 80) {
            // The last step waits on: narrower, then wider again.
            ASSERT_TRUE(demo.Resize(40));
            demo.Idle(500);
            EXPECT_EQ(LastDrawOfStep(demo, stdoutFile, kSteps - 1), at40.back())
                << "after a resize";
            ASSERT_TRUE(demo.Resize(80));
            demo.Idle(500);
            EXPECT_EQ(LastDrawOfStep(demo, stdoutFile, kSteps - 1), at80.back())
                << "after a resize";
        }
        for (const std::string& draw : StatusDraws(demo.Output()))
            EXPECT_LT(draw.size(), static_cast<std::size_t>(columns)) << draw;
        demo.Send("\x1b");
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
    }
}

// -q and --quiet turn the line off; standard error in a file never gets it.
TEST(StatusLine, IsAbsentWhenQuietAndWhereStandardErrorIsNoTerminal) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool errorToTerminal;
    };
    const Case cases[] = {
        {"-q", {"-q"}, true},
        {"--quiet", {"--quiet", "test.ogg"}, true},
        {"standard error in a file", {}, false},
    };
    Stage stage(2.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
        launch.arguments = c.arguments;
        launch.errorToTerminal = c.errorToTerminal;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        for (std::size_t step = 1; step < 3; ++step) {
            ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step).size())) << demo.Output();
            demo.Idle(700);
            demo.Send("\x1b");
        }
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(3).size())) << demo.Output();
        demo.Idle(700);
        EXPECT_EQ(demo.Output(), StepsOutput(3)) << "more than the messages";
        EXPECT_EQ(demo.ErrorOutput(), "");
        demo.Signal(SIGTERM);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
    }
}

// ---------------------------------------------------------------------------
// Keys and the file.

// "oggstream - < tune.ogg" and "oggstream /dev/stdin < tune.ogg" play, and
// the keys come from the controlling terminal, never from the file (which
// ends in two Escape bytes here); with no terminal at all no key is read,
// and the first step plays until a signal ends it.
TEST(Demo, KeysNeverComeFromTheFileThatPlays) {
    Stage stage(2.0);
    oggwriter::Bytes ogg = stage.ogg;
    ogg.push_back(0x1b);
    ogg.push_back(0x1b);
    ASSERT_TRUE(oggwriter::WriteFile(stage.dir.File("tune.ogg"), ogg));
    const std::vector<std::string> messages = StepMessages();
    for (const auto& [file, terminal] :
         {std::pair{"-", true}, std::pair{"/dev/stdin", true}, std::pair{"-", false}}) {
        SCOPED_TRACE(std::string(file) + (terminal ? ", keys from the terminal" : ", no terminal"));
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
        launch.arguments = {file};
        launch.inputFile = stage.dir.File("tune.ogg");
        launch.terminal = terminal;
        launch.outputToPipe = !terminal;
        Demo demo(launch);
        if (terminal) {
            ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        }
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Ending();
        demo.Idle(800);
        EXPECT_EQ(demo.Output(), messages[0]) << "the file's bytes were taken as keys";
        if (terminal) {
            demo.Send("\x1b");
            ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
            EXPECT_EQ(demo.Output(), StepsOutput(2));
        }
        demo.Signal(SIGTERM);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
        if (terminal) {
            EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        }
    }
}

// Every catchable signal whose default action ends the process: the
// terminal's settings given back and the status line taken off the screen,
// then the end as that signal.
TEST(Demo, EverySignalThatEndsTheProgramGivesTheTerminalBack) {
    std::vector<int> signals = {SIGHUP,  SIGINT,   SIGQUIT,      SIGILL,  SIGTRAP, SIGABRT,
                                SIGUSR1, SIGUSR2,  SIGPIPE,      SIGALRM, SIGTERM, SIGSTKFLT,
                                SIGXCPU, SIGXFSZ,  SIGVTALRM,    SIGPROF, SIGIO,   SIGPWR,
                                SIGSYS,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer handles these itself, and the program leaves its handler be.
    signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE});
#endif
    Stage stage(2.0);
    for (int signalNumber : signals) {
        SCOPED_TRACE(strsignal(signalNumber));
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
        launch.errorToTerminal = true;
        launch.terminalOutputProcessed = true;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        ASSERT_TRUE(WaitForStatusLine(demo, "playing ", " | 1/11 play")) << demo.Output();
        demo.Signal(signalNumber);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.EndedBySignal(signalNumber)) << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        const test_support::Screen screen = ScreenOf(demo.Output());
        EXPECT_EQ(screen.Lines().back(), "") << "the status line is left on the screen";
        EXPECT_EQ(screen.CursorColumn(), 0u);
    }
}

// Escape held down (a key repeat every 50 ms): every step in turn, in UTF-8.
TEST(Demo, HeldEscapeStepsThroughInTheLocalesCharset) {
    Stage stage(2.0);
    Demo demo({stage.dir.path, Environment(stage.dir, "C.UTF-8", "dummy")});
    ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
    const std::string expected = InCharset(test_support::StepsOutput(kSteps), "UTF-8");
    // The key is let go once the last message is out: the program gives the
    // terminal back then, and a key after that would be echoed.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!demo.WaitForOutput(expected.size(), 50) && demo.Running() && Clock::now() < deadline) {
        demo.Send("\x1b");
    }
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_EQ(demo.Output(), expected);
    EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

// Standard input and output pipes: each message arrives when its step
// happens, keys come through the pipe, and after the end of the input no
// key is pressed again.
TEST(Demo, ReadsKeysFromAPipeAndWaitsForEverAfterItsEnd) {
    Stage stage(2.0);
    DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
    launch.inputFromPipe = true;
    launch.outputToPipe = true;
    Demo demo(launch);
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    EXPECT_EQ(demo.Output(), messages[0]);
    const Clock::time_point escapeSent = Clock::now();
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
    EXPECT_GE(demo.ArrivalOf(messages[0].size()).value(), escapeSent)
        << "the second message came before its key";
    demo.Send("\x1b[A");
    demo.CloseInput();
    demo.Idle(1000);
    EXPECT_EQ(demo.Output(), StepsOutput(2));
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    demo.Signal(SIGTERM);
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
}

// The times the program's main thread gave up the processor on its own (it
// slept or waited), from /proc; none when it cannot be read.
std::optional<long> MainThreadWaits(pid_t pid) {
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status";
    std::ifstream status(path);
    std::string line;
    const std::string field = "voluntary_ctxt_switches:";
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return std::nullopt;
}

// Where nothing is pressed, or no key can come any more (standard input at
// its end), the wait for Escape neither spins nor wakes the main thread,
// unless the status line shows and is drawn again a few times a second.
TEST(Demo, WaitsForAKeyWithoutSpinningOrWakingUp) {
    struct Case {
        const char* what;
        bool inputFromPipe;
        std::string inputFile;
        bool statusLine;
    };
    const Case cases[] = {
        {"a terminal where nothing is typed", false, "", false},
        {"a pipe at its end", true, "", false},
        {"/dev/null", false, "/dev/null", false},
        {"a pipe at its end, with the status line", true, "", true},
    };
    Stage stage(2.0);
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
        launch.inputFromPipe = c.inputFromPipe;
        launch.inputFile = c.inputFile;
        launch.errorToTerminal = c.statusLine;
        const Clock::time_point started = Clock::now();
        Demo demo(launch);
        if (c.inputFromPipe) demo.CloseInput();
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
        demo.Idle(500);  // past the wait's first 200 ms and its first look
        const std::optional<long> before = MainThreadWaits(demo.Pid());
        demo.Idle(2500);
        const std::optional<long> after = MainThreadWaits(demo.Pid());
        demo.Signal(SIGTERM);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const struct rusage& usage = demo.Usage();
        const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        EXPECT_LT(cpu, 0.2 * wall)
            << "the program spun: " << cpu << " s of CPU in " << wall << " s";
        ASSERT_TRUE(before && after) << "no /proc status for the main thread";
        // 2.5 s of 200 ms sleeps would be 12 wake-ups, and the status line
        // is drawn as often.
        if (!c.statusLine) {
            EXPECT_LE(*after - *before, 2) << "the main thread woke while nothing happened";
        }
    }
}

// ---------------------------------------------------------------------------
// The terminal on every way out, and keys before the first wait.

// The reading mode is on before the first message, so an
// Escape typed while step 1's message is out is not echoed, and counts for
// the first wait as a held key would.
TEST(Demo, ReadsKeysWithoutEchoFromBeforeTheFirstMessage) {
    Stage stage(2.0);
    Demo demo({stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")});
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    const struct termios atFirstMessage = demo.Settings();
    EXPECT_EQ(atFirstMessage.c_lflag & (ICANON | ECHO), 0u)
        << "the first message came before the reading mode";
    demo.Send("\x1b");  // well within the first wait's 200 ms
    ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
    demo.Idle(400);
    EXPECT_EQ(demo.Output(), StepsOutput(2)) << "an echo, or more than one step";
    demo.Signal(SIGTERM);
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

// "oggstream | head -n 1". The reader goes away after the
// first line; the next message meets a closed pipe. The terminal is given
// back, then SIGPIPE ends the program.
TEST(Demo, AClosedOutputPipeGivesTheTerminalBackThenEndsBySigpipe) {
    Stage stage(2.0);
    DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
    launch.outputToPipe = true;
    Demo demo(launch);
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    ASSERT_TRUE(demo.WaitForKeyboardMode());
    demo.CloseOutput();
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGPIPE)) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

// A closed output where no SIGPIPE comes: a parent that ignores it, or an
// output that is full. The write fails, the steps end there, the terminal is
// given back and the status is 1; a reader that went away needs no message.
TEST(Demo, AFailedWriteEndsTheStepsWithStatusOne) {
    struct Case {
        const char* what;
        bool closedPipe;  // otherwise standard output is /dev/full
        const char* errorOutput;
    };
    const Case cases[] = {
        {"closed pipe, SIGPIPE ignored", true, ""},
        {"full output", false, "oggstream: standard output: No space left on device\n"},
    };
    Stage stage(2.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
        launch.outputToPipe = c.closedPipe;
        launch.ignorePipeSignal = c.closedPipe;
        if (!c.closedPipe) launch.outputFile = "/dev/full";
        Demo demo(launch);
        if (c.closedPipe) {
            ASSERT_TRUE(demo.WaitForOutput(StepMessages()[0].size())) << demo.Output();
            demo.CloseOutput();
            demo.Send("\x1b");
        }
        ASSERT_TRUE(demo.WaitForExit()) << "the program went on after a failed write";
        EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
        EXPECT_EQ(demo.ErrorOutput(), c.errorOutput);
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// "oggstream &", then "kill %1". A job in the background does
// not touch the terminal's settings, so nothing stops it, draws no status
// line, and SIGTERM ends it at once.
TEST(Demo, ABackgroundJobLeavesTheTerminalAloneAndEndsAtOnce) {
    Stage stage(2.0);
    DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
    launch.job = Job::Background;
    launch.errorToTerminal = true;  // and draws no status line over the shell's screen
    Demo demo(launch);
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    demo.Idle(300);
    // A line typed for the shell (which this one leaves unread), echoed by
    // the terminal in the shell's settings: the job leaves it alone.
    demo.Send("ls\x1b\n");
    demo.Idle(1500);  // beyond the first key queries
    EXPECT_EQ(demo.Output().substr(0, messages[0].size()), messages[0]);
    EXPECT_EQ(demo.Output().find(messages[1]), std::string::npos) << "a step was taken";
    EXPECT_FALSE(demo.Stopped()) << "the background job was stopped";
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()))
        << "the background job changed the terminal's settings";
    demo.Signal(SIGTERM);
    ASSERT_TRUE(demo.WaitForExit(1000)) << "SIGTERM did not end the job at once";
    EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

// Ctrl-Z, then "kill %1" (SIGTERM, and SIGCONT for a stopped
// job) or "bg" and "kill %1"; and "fg", which takes the reading mode back.
// The shell has the terminal once the job stopped.
TEST(Demo, AStoppedJobEndsAtOnceWhenKilledAndReadsKeysAgainAfterFg) {
    enum class Then { Kill, BackgroundThenKill, Foreground };
    struct Case {
        const char* what;
        Then then;
    };
    const Case cases[] = {
        {"kill %1", Then::Kill},
        {"bg; kill %1", Then::BackgroundThenKill},
        {"fg", Then::Foreground},
    };
    Stage stage(2.0);
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")};
        launch.job = Job::Foreground;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
        ASSERT_TRUE(demo.WaitForKeyboardMode());
        demo.Send("\x1a");  // Ctrl-Z
        ASSERT_TRUE(demo.WaitForStop()) << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        ASSERT_TRUE(demo.ShellTakesTheTerminal());

        switch (c.then) {
            case Then::Kill:
                demo.Signal(SIGTERM);
                demo.Signal(SIGCONT);
                break;
            case Then::BackgroundThenKill:
                demo.Signal(SIGCONT);
                demo.Idle(400);
                EXPECT_TRUE(demo.Running());
                EXPECT_FALSE(demo.Stopped()) << "the job stopped again in the background";
                EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()))
                    << "the job changed the terminal's settings in the background";
                demo.Signal(SIGTERM);
                break;
            case Then::Foreground:
                ASSERT_TRUE(demo.ProgramTakesTheTerminal());
                demo.Signal(SIGCONT);
                ASSERT_TRUE(demo.WaitForKeyboardMode()) << "fg did not bring the reading mode back";
                demo.Send("\x1b");
                ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
                demo.Send("\x03");  // Ctrl-C
                break;
        }
        ASSERT_TRUE(demo.WaitForExit(1000)) << "the job did not end at once";
        EXPECT_TRUE(demo.EndedBySignal(c.then == Then::Foreground ? SIGINT : SIGTERM))
            << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// Each stop signal, then "fg", with the shell's part played here: it takes
// the terminal, gives it its own settings (canonical input with echo), gives
// it back to the job and continues it. However the job was stopped, it takes
// its reading mode again and Escape takes the next step. The status line is
// off the screen while stopped where a handler sees the stop, and drawn anew
// after it, also when its text has not changed (paused, as here) and the
// stop was a SIGSTOP, which no handler sees.
TEST(Demo, EveryStopSignalThenFgTakesTheReadingModeAgain) {
    const int stopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP};
    Stage stage(2.0);
    for (const int stopSignal : stopSignals) {
        SCOPED_TRACE(strsignal(stopSignal));
        DemoLaunch launch{stage.dir.path, Environment(stage.dir, "C", "dummy")};
        launch.job = Job::Foreground;
        launch.errorToTerminal = true;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        ASSERT_TRUE(WaitForStatusLine(demo, "playing ", " | 1/11 play")) << demo.Output();
        demo.Send("\x1b");
        ASSERT_TRUE(WaitForStatusLine(demo, "paused ", " | 2/11 pause")) << demo.Output();
        demo.Idle(300);

        demo.Signal(stopSignal);
        ASSERT_TRUE(demo.WaitForStop()) << demo.Ending();
        demo.Idle(100);
        const std::string atStop = demo.Output();
        const bool handled = stopSignal != SIGSTOP;
        if (handled) {
            EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()))
                << "the terminal was not given back at the stop";
            const std::string erase = "\r\x1b[K";
            EXPECT_EQ(atStop.substr(atStop.size() - erase.size()), erase)
                << "the status line stayed on the screen";
        }
        ASSERT_TRUE(demo.ShellTakesTheTerminal());
        ASSERT_EQ(tcsetattr(demo.TerminalFd(), TCSANOW, &demo.SettingsBefore()), 0);
        demo.Idle(300);
        EXPECT_TRUE(demo.Stopped());

        ASSERT_TRUE(demo.ProgramTakesTheTerminal());
        demo.Signal(SIGCONT);
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << "fg did not bring the reading mode back";
        const auto drawnAgain = [&] {
            return !DrawsOfStep(demo.Output().substr(atStop.size()), 2).empty();
        };
        for (int wait = 0; wait < 50 && !drawnAgain(); ++wait) demo.Idle(20);
        EXPECT_TRUE(drawnAgain()) << "the status line was not drawn again after fg";
        demo.Send("\x1b");
        ASSERT_TRUE(WaitForStatusLine(demo, "playing ", " | 3/11 resume"))
            << "Escape took no step after fg";

        demo.Send("\x03");  // Ctrl-C
        ASSERT_TRUE(demo.WaitForExit(1000)) << "Ctrl-C did not end the job at once";
        EXPECT_TRUE(demo.EndedBySignal(SIGINT)) << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// Ctrl-Z where no shell waits for the job (an orphaned process group, as for
// a session of its own): nothing stops, so the reading mode stays on.
TEST(Demo, CtrlZWithoutAShellKeepsReadingKeys) {
    Stage stage(2.0);
    Demo demo({stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")});
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    ASSERT_TRUE(demo.WaitForKeyboardMode());
    demo.Send("\x1a");
    demo.Idle(300);
    EXPECT_FALSE(demo.Stopped());
    EXPECT_EQ(demo.Settings().c_lflag & (ICANON | ECHO), 0u) << "the reading mode is off";
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
    EXPECT_EQ(demo.Output(), StepsOutput(2));
    demo.Signal(SIGTERM);
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

// ---------------------------------------------------------------------------
// The messages' character set: the locale's, also where it is named but not
// installed; UTF-8 on a terminal where the locale holds no Japanese.

// A locale that is not installed (xx_YY is no locale at all) still names its
// character set after the dot. Where the locale holds no Japanese (the C and
// POSIX locales, none set, a name without a character set), a terminal gets
// UTF-8 and a pipe the Shift_JIS bytes; a Shift_JIS locale and a character
// set that iconv does not know keep the bytes everywhere. The expected text
// comes from the program's own bytes.
TEST(Demo, MessagesFollowTheLocaleAndAreUtf8OnATerminalWhereItHoldsNoJapanese) {
    struct Case {
        std::vector<std::string> variables;
        const char* onTerminal;  // the charset; null: the Shift_JIS bytes unchanged
        const char* intoPipe;
    };
    const Case cases[] = {
        {{"LANG=xx_YY.UTF-8"}, "UTF-8", "UTF-8"},
        {{"LANG=xx_YY.utf8"}, "UTF-8", "UTF-8"},
        {{"LANG=C", "LC_CTYPE=xx_YY.EUC-JP@modifier"}, "EUC-JP", "EUC-JP"},
        {{"LANG=C", "LC_CTYPE=C", "LC_ALL=xx_YY.UTF-8"}, "UTF-8", "UTF-8"},
        {{"LANG=xx_YY.UTF-8", "LC_ALL="}, "UTF-8", "UTF-8"},
        {{"LANG=C"}, "UTF-8", nullptr},
        {{"LC_ALL=POSIX", "LANG=xx_YY.UTF-8"}, "UTF-8", nullptr},
        {{"LANG=xx_YY"}, "UTF-8", nullptr},
        {{}, "UTF-8", nullptr},
        {{kShiftJisLocaleVariable}, nullptr, nullptr},
        {{"LANG=xx_YY.NO-SUCH-CHARSET"}, nullptr, nullptr},
    };
    const std::string failure = Tul::messages::kPrepareFailed;
    for (const Case& c : cases) {
        for (const bool toPipe : {false, true}) {
            std::string trace = toPipe ? "into a pipe: " : "on a terminal: ";
            for (const std::string& variable : c.variables) trace += variable + " ";
            SCOPED_TRACE(trace);
            TempDir dir;  // no test.ogg: the failure message, and the end
            std::vector<std::string> environment = c.variables;
            environment.push_back("SDL_AUDIODRIVER=dummy");
            environment.push_back("OGGSTREAM_OUTPUT=sdl");
            DemoLaunch launch{dir.path, environment};
            launch.outputToPipe = toPipe;
            Demo demo(launch);
            ASSERT_TRUE(demo.WaitForExit()) << demo.Output();
            const char* charset = toPipe ? c.intoPipe : c.onTerminal;
            EXPECT_EQ(demo.Output(),
                      (charset ? InCharset(failure, charset) : failure) + (toPipe ? "" : "\n"));
            EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
        }
    }

    // The steps' messages too.
    Stage stage(2.0);
    std::vector<std::string> environment = Environment(stage.dir, "C", "dummy");
    environment.erase(std::find(environment.begin(), environment.end(), "LC_ALL=C"));  // no LC_ALL
    environment.push_back("LANG=xx_YY.UTF-8");
    Demo demo({stage.dir.path, environment});
    const std::string expected =
        InCharset(Tul::messages::kPlaying, "UTF-8") + InCharset(Tul::messages::kPaused, "UTF-8");
    ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForOutput(expected.size())) << demo.Output();
    EXPECT_EQ(demo.Output(), expected);
}

// ---------------------------------------------------------------------------
// The command line.

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// --help and -h, --version, also shortened or among grouped short options;
// the first of them decides, and they win over extra operands. They print
// to standard output, leave the terminal alone and exit 0.
TEST(Demo, PrintsItsUsageAndVersion) {
    TempDir dir;
    std::string help;
    const std::vector<std::vector<std::string>> helpCalls = {
        {"--help"}, {"-h"},  {"--help", "--bogus"},       {"a.ogg", "-h", "b.ogg"}, {"--he"},
        {"-qvh"},   {"-hx"}, {"a.ogg", "b.ogg", "--help"}};
    for (const std::vector<std::string>& arguments : helpCalls) {
        SCOPED_TRACE(arguments.front() + " ...");
        DemoLaunch launch{dir.path, {kShiftJisLocaleVariable}};
        launch.arguments = arguments;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
        EXPECT_EQ(demo.ErrorOutput(), "");
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        if (help.empty()) help = demo.Output();
        EXPECT_EQ(demo.Output(), help);
    }
    EXPECT_EQ(help.rfind("Usage: oggstream [OPTION]... [FILE]\n", 0), 0u) << help;
    // The keys, what each step does, the options; English, 79 columns.
    for (const char* words : {"test.ogg",
                              "Escape",
                              "Ctrl-C",
                              "Ctrl-Z",
                              "play, looping",
                              "pause",
                              "resume",
                              "stop and rewind",
                              "play from the start",
                              "volume down by 20 dB",
                              "volume back to full",
                              "pan fully left",
                              "pan fully right",
                              "pan back to the centre",
                              "the program ends",
                              "--help",
                              "--version",
                              "--output NAME",
                              "pipewire",
                              "pulse",
                              "sdl",
                              "-v, --verbose",
                              "OGGSTREAM_OUTPUT",
                              "SDL_AUDIODRIVER",
                              "oggstream(1)"}) {
        EXPECT_NE(help.find(words), std::string::npos) << words;
    }
    for (const std::string& line : Lines(help)) {
        EXPECT_LE(line.size(), 79u) << line;
        for (const char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
    }

    const std::vector<std::vector<std::string>> versionCalls = {
        {"--version"}, {"--version", "--help"}, {"--vers"}};
    for (const std::vector<std::string>& arguments : versionCalls) {
        DemoLaunch launch{dir.path, {kShiftJisLocaleVariable}};
        launch.arguments = arguments;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_EQ(demo.Output(), std::string("oggstream ") + OGGSTREAM_VERSION + "\n");
        EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
        EXPECT_EQ(demo.ErrorOutput(), "");
    }
}

// An unknown option (also in a group of short ones), an ambiguous
// abbreviation, an argument where none is taken, a missing one, or a second
// FILE: one line in the program's words and the hint on standard error,
// nothing on standard output, status 2. POSIXLY_CORRECT ends the options at
// the first FILE, as for every getopt_long program.
TEST(Demo, RefusesAnUnknownOptionAndASecondFileWithStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
        const char* output = "sdl";                      // OGGSTREAM_OUTPUT
        const char* variable = kShiftJisLocaleVariable;  // one more in the environment
    };
    // The outputs this build has, in order (this suite is built with sdl).
    const std::string outputs = std::string(OGGSTREAM_WITH_PIPEWIRE ? "pipewire, " : "") +
                                (OGGSTREAM_WITH_PULSE ? "pulse, " : "") + "sdl";
    const Case cases[] = {
        {{"--output", "alsa"}, "unknown output 'alsa' (the outputs: " + outputs + ")"},
        {{"--output=Pulse"}, "unknown output 'Pulse' (the outputs: " + outputs + ")"},
        {{"a.ogg", "--output"}, "option '--output' needs an output (" + outputs + ")"},
        {{}, "OGGSTREAM_OUTPUT: unknown output 'nosuch' (the outputs: " + outputs + ")", "nosuch"},
        {{"-v", "a.ogg"},
         "OGGSTREAM_OUTPUT: unknown output 'pulse ' (the outputs: " + outputs + ")",
         "pulse "},
        {{"-x"}, "unknown option '-x'"},
        {{"-qxv"}, "unknown option '-x'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus=1'"},
        {{"--help=yes"}, "option '--help' takes no argument"},
        {{"--verb=1"}, "option '--verbose' takes no argument"},
        {{"--ver"}, "option '--ver' is ambiguous (--verbose, --version)"},
        {{"--out"}, "option '--output' needs an output (" + outputs + ")"},
        {{"--outp=Pulse"}, "unknown output 'Pulse' (the outputs: " + outputs + ")"},
        {{"-v", "--output", "--help"}, "unknown output '--help' (the outputs: " + outputs + ")"},
        {{"a.ogg", "--bogus", "--help"}, "unknown option '--bogus'"},
        {{"a.ogg", "b.ogg"}, "extra operand 'b.ogg' (one FILE at most)"},
        {{"-", "a.ogg"}, "extra operand 'a.ogg' (one FILE at most)"},
        {{"--", "a.ogg", "--help"}, "extra operand '--help' (one FILE at most)"},
        {{"a.ogg", "-q"}, "extra operand '-q' (one FILE at most)", "sdl", "POSIXLY_CORRECT=1"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string given;
        for (const std::string& argument : c.arguments) given += argument + " ";
        SCOPED_TRACE(given + c.variable);
        DemoLaunch launch{dir.path,
                          {kShiftJisLocaleVariable, c.variable,
                           std::string("OGGSTREAM_OUTPUT=") + c.output, "SDL_AUDIODRIVER=dummy"}};
        launch.arguments = c.arguments;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.ExitedWith(2)) << demo.Ending();
        EXPECT_EQ(demo.Output(), "");
        EXPECT_EQ(demo.ErrorOutput(), std::string("oggstream: ") + c.error +
                                          "\nTry 'oggstream --help' for more information.\n");
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// The FILE named plays instead of ./test.ogg (there is none
// here); "--" ends the options, and a file named "-" is played as "./-".
TEST(Demo, PlaysTheFileNamedOnTheCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        const char* file;  // in the working directory
    };
    const Case cases[] = {
        {{"tune.ogg"}, "tune.ogg"},
        {{"--", "-x.ogg"}, "-x.ogg"},
        {{"./-"}, "-"},
        {{"--", "--help"}, "--help"},
    };
    const oggwriter::Bytes ogg = oggwriter::Encode(oggwriter::NoisyTones(kRate, 2.0));
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        ASSERT_TRUE(oggwriter::WriteFile(dir.File(c.file), ogg));
        DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale, "dummy")};
        launch.arguments = c.arguments;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        demo.Send("\x1b");
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Ending();
        EXPECT_EQ(demo.Output(), StepsOutput(2));
        demo.Signal(SIGTERM);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
    }
    // An absolute path five directories deep, longer than 255 characters,
    // from another working directory.
    TempDir elsewhere;
    TempDir dir;
    std::string deep = dir.path;
    for (int level = 0; level < 5; ++level) deep += "/" + std::string(60, 'd');
    ASSERT_TRUE(fs::create_directories(deep));
    deep += "/tune.ogg";
    ASSERT_GT(deep.size(), 255u);
    ASSERT_TRUE(oggwriter::WriteFile(deep, ogg));
    DemoLaunch launch{elsewhere.path, Environment(elsewhere, kShiftJisLocale, "dummy")};
    launch.arguments = {deep};
    Demo demo(launch);
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Ending();
    EXPECT_EQ(demo.Output(), messages[0]);
}

// --output chooses the output and wins over OGGSTREAM_OUTPUT; -v says on
// standard error what the file holds, which output plays, its stream, and
// where the file's format is converted. The options in every form that
// getopt_long takes: grouped, shortened, their argument after '=' or as the
// next argument, and after FILE.
TEST(Demo, SaysWhichOutputPlaysAndHow) {
    struct Case {
        std::vector<std::string> arguments;
        const char* variable;  // OGGSTREAM_OUTPUT
        int channels;
        long rate;
        std::string said;   // on standard error
        bool opus = false;  // talk.opus, named last, in place of test.ogg
    };
    const std::string sdl = "oggstream: output sdl plays: SDL dummy driver, default device; ";
    const std::string sdl44100 =
        "oggstream: test.ogg: Ogg Vorbis, 44100 Hz, 2 channels\n" + sdl +
        "stream 44100 Hz, 2 channels (FL FR), a device period of 4096 frames; the file's "
        "44100 Hz, 2 channels (FL FR) goes out unchanged\n";
    const Case cases[] = {
        {{"--output", "sdl"}, "nosuch", 2, kRate, ""},
        {{"-v", "--output=sdl"}, "pipewire", 2, kRate, sdl44100},
        {{"-qv", "--out", "sdl"}, "pipewire", 2, kRate, sdl44100},
        {{"test.ogg", "--verb", "--outp=sdl"}, "pulse", 2, kRate, sdl44100},
        {{"--verbose"},
         "sdl",
         1,
         22050,
         "oggstream: test.ogg: Ogg Vorbis, 22050 Hz, 1 channel\n" + sdl +
             "stream 22050 Hz, 2 channels (FL FR), a device period of 2048 frames; the file's "
             "22050 Hz, 1 channel (mono) converted here: layout mono to FL FR\n"},
        {{"-v", "talk.opus"},
         "sdl",
         6,
         48000,
         "oggstream: talk.opus: Ogg Opus, 48000 Hz, 6 channels\n" + sdl +
             "stream 48000 Hz, 6 channels (FL FR FC LFE BL BR), a device period of 4096 frames; "
             "the file's 48000 Hz, 6 channels (FL FR FC LFE BL BR) goes out unchanged\n",
         true},
    };
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        TempDir dir;
        const oggwriter::Pcm pcm = oggwriter::Tone(c.channels, c.rate, c.rate / 2);
        ASSERT_TRUE(c.opus
                        ? oggwriter::WriteFile(dir.File("talk.opus"), test_support::EncodeOpus(pcm))
                        : oggwriter::WriteFile(dir.File("test.ogg"), oggwriter::Encode(pcm)));
        DemoLaunch launch{dir.path,
                          {kShiftJisLocaleVariable, std::string("OGGSTREAM_OUTPUT=") + c.variable,
                           "SDL_AUDIODRIVER=dummy"}};
        launch.arguments = c.arguments;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Ending();
        EXPECT_EQ(demo.Output(), messages[0]);
        demo.Signal(SIGTERM);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_EQ(demo.ErrorOutput(), c.said);
    }
}

// The sound libraries' own reports of a failure are kept off standard
// error: the cause line alone is said. With -v they are let through.
// Without a sound card SDL's ALSA driver fails, and ALSA reports it in a
// dozen "ALSA lib ..." lines; libpulse reports a runtime directory it
// cannot make (here under a HOME whose .config is a file, as it is for a
// user whose HOME cannot be written).
TEST(Demo, KeepsTheSoundLibrariesQuietUnlessAskedForDiagnostics) {
    std::ifstream cards("/proc/asound/cards");
    const std::string listed((std::istreambuf_iterator<char>(cards)), {});
    const bool soundCard = listed.find("no soundcards") == std::string::npos && !listed.empty();
    TempDir dir;
    ASSERT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"),
                                     oggwriter::Encode(oggwriter::NoisyTones(kRate, 1.0))));
    ASSERT_TRUE(fs::create_directories(dir.File("home")));
    ASSERT_TRUE(oggwriter::WriteFile(dir.File("home/.config"), {}));
    struct Library {
        const char* what;
        std::vector<std::string> environment;
        const char* linesStart;  // how each of the library's lines starts
    };
    const Library libraries[] = {
        {"ALSA", {"OGGSTREAM_OUTPUT=sdl", "SDL_AUDIODRIVER=alsa"}, "ALSA lib "},
        {"libpulse",
         {"OGGSTREAM_OUTPUT=pulse", "HOME=" + dir.File("home"),
          "XDG_RUNTIME_DIR=" + dir.File("home/.config/run")},
         "Failed to create secure directory ("},
    };
    for (const Library& library : libraries) {
        SCOPED_TRACE(library.what);
        if (library.linesStart[0] == 'A' && soundCard) {
            std::printf("(skipped ALSA: this machine has a sound card, so ALSA opens)\n");
            continue;
        }
        if (library.linesStart[0] == 'F' && std::getenv("PULSE_SERVER")) {
            std::printf("(skipped libpulse: PULSE_SERVER names a server)\n");
            continue;
        }
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "-v" : "quiet");
            std::vector<std::string> environment = library.environment;
            environment.push_back(kShiftJisLocaleVariable);
            DemoLaunch launch{dir.path, environment};
            if (verbose) launch.arguments = {"-v"};
            Demo demo(launch);
            ASSERT_TRUE(demo.WaitForExit());
            if (demo.ExitedWith(2)) {
                std::printf("(skipped %s: this build has no such output)\n", library.what);
                break;
            }
            EXPECT_EQ(demo.Output(), kFailureLine);
            EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
            const std::vector<std::string> lines = Lines(demo.ErrorOutput());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("oggstream: test.ogg: no sound device could be opened", 0),
                      0u)
                << lines.back();
            const auto own = std::count_if(
                lines.begin(), lines.end(),
                [&](const std::string& line) { return line.rfind(library.linesStart, 0) == 0; });
            if (verbose) {
                EXPECT_GT(own, 0) << demo.ErrorOutput();
            } else {
                EXPECT_EQ(lines.size(), 1u) << demo.ErrorOutput();
            }
        }
    }
}

// A UNIX socket bound at `path` while the object lives.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0)
            << path;
    }
    ~BoundSocket() { close(fd); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int fd;
};

// The file changes while the steps run. Truncated or overwritten in place,
// it is named on standard error in one line once the program meets the
// change (the ring plays out first); the steps go on to the end, the stop
// and rewind bringing neither the file nor a second line back, and the
// program ends with status 1. Removed, it plays on past its end and loops,
// with nothing said and status 0.
TEST(Demo, SaysOnceThatTheFileChangedWhileItPlayedAndTakesEveryStep) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const oggwriter::Bytes& ogg)> change;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {"truncated",
         [](const std::string& path, const oggwriter::Bytes&) {
             ASSERT_EQ(truncate(path.c_str(), 0), 0);
         },
         "oggstream: test.ogg: truncated while playing; the rest is silence\n", 1},
        {"overwritten in place",
         [](const std::string& path, const oggwriter::Bytes& ogg) {
             ASSERT_TRUE(oggwriter::WriteFile(path, oggwriter::Bytes(ogg.size(), 'x')));
         },
         "oggstream: test.ogg: overwritten while playing; the rest is silence\n", 1},
        {"removed",
         [](const std::string& path, const oggwriter::Bytes&) {
             ASSERT_EQ(unlink(path.c_str()), 0);
         },
         "", 0},
    };
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage(2.0);
        const std::string path = stage.dir.File("test.ogg");
        // Written a minute ago, so that a write now changes its time.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        Demo demo({stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")});
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
        c.change(path, stage.ogg);
        // Past the ring's second and the file's end, where a removed file loops.
        const auto deadline = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < deadline && (c.line.empty() || demo.ErrorOutput() != c.line)) {
            demo.Idle(50);
        }
        EXPECT_EQ(demo.ErrorOutput(), c.line);
        for (std::size_t step = 1; step < kSteps; ++step) {
            demo.Send("\x1b");
            ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step + 1).size())) << demo.Output();
        }
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_EQ(demo.Output(), StepsOutput(kSteps));
        EXPECT_TRUE(demo.ExitedWith(c.status)) << demo.Ending();
        EXPECT_EQ(demo.ErrorOutput(), c.line) << "not one line";
    }
}

// When preparing fails, standard output still gets the failure message,
// standard error one line naming the file ("-" as standard input) and the
// cause, and the status is 1. The file is
// looked at before the device. A name or path longer than the system takes
// gets the system's words; input that cannot be rewound is refused at once
// (a FIFO with no writer holds nothing up).
TEST(Demo, NamesTheFileAndTheCauseWhenPreparingFails) {
    const std::string longName = std::string(300, 'n') + ".ogg";  // longer than an entry may be
    std::string longPath;  // short names, longer than a path may be
    while (longPath.size() < 5000) longPath += "d/";
    longPath += "x.ogg";
    const std::string rewind = ": cannot be rewound (";
    const std::string regular = "); give a regular file";
    struct Case {
        std::vector<std::string> arguments;
        const char* driver;
        std::string line;
        bool inputFromPipe = false;
    };
    const Case cases[] = {
        {{}, "dummy", "test.ogg: No such file or directory"},
        {{"missing.ogg"}, "dummy", "missing.ogg: No such file or directory"},
        {{"music"}, "dummy", "music: Is a directory"},
        {{"locked.ogg"}, "dummy", "locked.ogg: Permission denied"},
        {{"notes.txt"}, "dummy", "notes.txt: not an Ogg Vorbis or Opus file"},
        {{"cut.opus"}, "dummy", "cut.opus: an Ogg Opus file whose headers cannot be read"},
        {{"cut.ogg"}, "dummy", "cut.ogg: an Ogg Vorbis file whose headers cannot be read"},
        {{longName}, "dummy", longName + ": File name too long"},
        {{longPath}, "dummy", longPath + ": File name too long"},
        {{"fifo.ogg"}, "dummy", "fifo.ogg" + rewind + "a pipe" + regular},
        {{"/dev/stdin"}, "dummy", "/dev/stdin" + rewind + "a pipe" + regular, true},
        {{"-"}, "dummy", "standard input" + rewind + "a pipe" + regular, true},
        {{"--", "-"}, "dummy", "standard input" + rewind + "a terminal" + regular},
        {{"socket.ogg"}, "dummy", "socket.ogg" + rewind + "a socket" + regular},
        {{"/dev/zero"}, "dummy", "/dev/zero" + rewind + "a character device" + regular},
        {{"good.ogg"},
         "nosuch",
         "good.ogg: no sound device could be opened (sdl: SDL: audio target 'nosuch' not "
         "available)"},
        {{"missing.ogg"}, "nosuch", "missing.ogg: No such file or directory"},
        {{"fifo.ogg"}, "nosuch", "fifo.ogg" + rewind + "a pipe" + regular},
        {{"nine.ogg"},
         "dummy",
         "nine.ogg: the sound device cannot play this file (SDL dummy driver, default device; "
         "the device takes no buffer of 44100 Hz, 9 channels, 16-bit (1 to 8 channels))"},
    };
    const oggwriter::Bytes good = oggwriter::Encode(oggwriter::NoisyTones(kRate, 1.0));
    const oggwriter::Bytes nine = oggwriter::Encode(oggwriter::Tone(9, kRate, kRate));
    // An Opus file cut inside its comment header.
    const oggwriter::Bytes opus = test_support::EncodeOpus(oggwriter::Tone(2, 48000, 4800));
    const oggwriter::Bytes cutOpus(opus.begin(), opus.begin() + 60);
    ASSERT_FALSE(nine.empty());
    const std::string text(4096, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        TempDir dir;
        ASSERT_TRUE(fs::create_directories(dir.File("music")));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("good.ogg"), good));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("nine.ogg"), nine));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("cut.opus"), cutOpus));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("cut.ogg"),
                                         oggwriter::Bytes(good.begin(), good.begin() + 100)));
        ASSERT_EQ(mkfifo(dir.File("fifo.ogg").c_str(), 0644), 0);
        const BoundSocket socket(dir.File("socket.ogg"));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("locked.ogg"), good));
        ASSERT_EQ(chmod(dir.File("locked.ogg").c_str(), 0), 0);
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("notes.txt"),
                                         oggwriter::Bytes(text.begin(), text.end())));
        if (c.arguments == std::vector<std::string>{"locked.ogg"} && geteuid() == 0) {
            std::printf("(skipped %s: as root every file can be read)\n", c.line.c_str());
            continue;
        }
        DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale, c.driver)};
        launch.arguments = c.arguments;
        launch.inputFromPipe = c.inputFromPipe;
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForExit()) << "waits for something: " << demo.Output();
        EXPECT_EQ(demo.Output(), kFailureLine);
        EXPECT_EQ(demo.ErrorOutput(), "oggstream: " + c.line + "\n");
        EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// ---------------------------------------------------------------------------
// "cmake --install" puts the program in bindir and its manual
// page in mandir/man1, with the usual sections, under any prefix.

std::string ReadText(const std::string& path) {
    const oggwriter::Bytes bytes = oggwriter::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Install, PutsTheProgramAndItsManualPageUnderThePrefix) {
    TempDir prefix;
    const std::string log = prefix.File("install.log");
    const std::string command = std::string("'") + CMAKE_COMMAND + "' --install '" +
                                OGGSTREAM_BUILD_DIR + "' --prefix '" + prefix.path + "' >'" + log +
                                "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadText(log);

    const fs::path program = fs::path(prefix.path) / OGGSTREAM_BINDIR / "oggstream";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    const std::string versionFile = prefix.File("version.txt");
    ASSERT_EQ(std::system(("'" + program.string() + "' --version >'" + versionFile + "'").c_str()),
              0);
    EXPECT_EQ(ReadText(versionFile), std::string("oggstream ") + OGGSTREAM_VERSION + "\n");

    const fs::path page = fs::path(prefix.path) / OGGSTREAM_MANDIR / "man1" / "oggstream.1";
    const std::string manual = ReadText(page.string());
    ASSERT_FALSE(manual.empty()) << page;
    // The title line: the page's date (YYYY-MM-DD) and the version the build gave.
    const std::string title = ".TH OGGSTREAM 1 \"";
    const std::string source = "\" \"oggstream " + std::string(OGGSTREAM_VERSION) + "\"";
    EXPECT_EQ(manual.rfind(title, 0), 0u) << manual.substr(0, 80);
    const std::string date = manual.substr(title.size(), 10);
    EXPECT_TRUE(date.size() == 10 &&
                std::all_of(date.begin(), date.end(),
                            [](char c) { return c == '-' || (c >= '0' && c <= '9'); }) &&
                date[4] == '-' && date[7] == '-')
        << manual.substr(0, 80);
    EXPECT_EQ(manual.compare(title.size() + 10, source.size(), source), 0) << manual.substr(0, 80);
    std::size_t previous = 0;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "KEYS", "EXIT STATUS",
                                "ENVIRONMENT", "FILES", "EXAMPLES", "COPYRIGHT", "SEE ALSO"}) {
        const std::size_t at = manual.find(std::string("\n.SH ") + section + "\n");
        EXPECT_NE(at, std::string::npos) << section;
        EXPECT_GT(at, previous) << section << " out of order";
        previous = at;
    }
    EXPECT_NE(manual.find("\n.SH NAME\noggstream \\- "), std::string::npos);
    for (const char* variable : {"SDL_AUDIODRIVER", "PULSE_SERVER", "PIPEWIRE_REMOTE"}) {
        EXPECT_NE(manual.find(variable), std::string::npos) << variable;
    }
    EXPECT_NE(manual.find("MIT License"), std::string::npos) << "the licence";
    EXPECT_TRUE(std::all_of(manual.begin(), manual.end(), [](char c) {
        return c == '\n' || (c >= 0x20 && c < 0x7f);
    })) << "not all ASCII";

    // Where man-db is at hand: "man oggstream" finds the page under the prefix.
    if (std::system("command -v man >/dev/null 2>&1") == 0) {
        const std::string found = prefix.File("found.txt");
        const std::string manPath = (fs::path(prefix.path) / OGGSTREAM_MANDIR).string();
        ASSERT_EQ(
            std::system(("MANPATH='" + manPath + "' man -w oggstream >'" + found + "'").c_str()),
            0);
        EXPECT_EQ(ReadText(found), page.string() + "\n");
    }
}

}  // namespace
