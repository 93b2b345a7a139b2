// End to end: the real oggstream program in a pseudo-terminal, playing a
// fixture test.ogg through SDL's disk driver. Each test checks what the
// program printed, how it ended, what it left of the terminal settings and,
// for the full run, what would have been heard.

#include <iconv.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/demo_launcher.h"
#include "tests/fixtures/ogg_writer.h"
#include "tests/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The messages, written here in UTF-8; the program holds them in Shift_JIS.

const char* const kStepTexts[] = {
    "ただ今再生中\n",           "\n一時停止しました\n",
    "\nただ今再度再生中\n",     "\n停止しました。最初からの再生になります。\n",
    "\nただ今再度再生中\n",     "\n音量を小さくしました\n",
    "\n音量を元に戻しました\n", "\n左にパンを振りました\n",
    "\n右にパンを振りました\n", "\nパンを戻しました\n",
    "\n停止しました\n",
};
constexpr std::size_t kStepShiftJisBytes[] = {13, 18, 18, 42, 18, 22, 22, 22, 22, 18, 14};
const char kFailureText[] = "ファイル準備に失敗しています";
constexpr std::size_t kFailureShiftJisBytes = 28;
constexpr int kSteps = 11;

std::string ToShiftJis(const std::string& utf8) {
    const iconv_t converter = iconv_open("CP932", "UTF-8");
    EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1));
    std::string out(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    EXPECT_NE(iconv(converter, &in, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
    iconv_close(converter);
    out.resize(out.size() - outLeft);
    return out;
}

std::vector<std::string> StepMessages(bool utf8) {
    std::vector<std::string> messages;
    for (const char* text : kStepTexts) messages.push_back(utf8 ? text : ToShiftJis(text));
    return messages;
}

std::string Concatenated(const std::vector<std::string>& parts, std::size_t count) {
    std::string all;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) all += parts[i];
    return all;
}

// ---------------------------------------------------------------------------
// Fixtures: fixtures::NoisyTones at 44.1 kHz, so that every stretch of what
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
    explicit Stage(double seconds) : ogg(fixtures::Encode(fixtures::NoisyTones(kRate, seconds))) {
        EXPECT_FALSE(ogg.empty());
        EXPECT_TRUE(fixtures::WriteFile(dir.File("test.ogg"), ogg));
    }
    TempDir dir;
    fixtures::Bytes ogg;
};

// ---------------------------------------------------------------------------
// What was heard: the disk driver's raw stream, interleaved signed 16-bit
// stereo, against the reference decode of the file.

using Samples = std::vector<std::int16_t>;

Samples AsSamples(const fixtures::Bytes& bytes) {
    Samples samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

struct Audio {
    Samples samples;
    std::size_t Frames() const { return samples.size() / 2; }
    std::int16_t Left(std::size_t frame) const { return samples[2 * frame]; }
    std::int16_t Right(std::size_t frame) const { return samples[2 * frame + 1]; }
    bool Silent(std::size_t frame) const { return Left(frame) == 0 && Right(frame) == 0; }
};

bool SameFrame(const Audio& a, std::size_t i, const Audio& b, std::size_t j) {
    return a.Left(i) == b.Left(j) && a.Right(i) == b.Right(j);
}

// Frames from (heard, ref) on that are equal, up to the first that is not.
std::size_t MatchLength(const Audio& heard, std::size_t at, const Audio& ref, std::size_t refAt) {
    std::size_t n = 0;
    while (at + n < heard.Frames() && refAt + n < ref.Frames() &&
           SameFrame(heard, at + n, ref, refAt + n)) {
        ++n;
    }
    return n;
}

// Frames in [from, to) that are not silent.
std::size_t SoundingFrames(const Audio& heard, std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t i = from; i < to && i < heard.Frames(); ++i) count += !heard.Silent(i);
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
    for (std::size_t at = from; at + kMatchFrames <= heard.Frames(); ++at) {
        if (heard.Silent(at)) continue;
        for (std::size_t refAt = refLow; refAt <= refHigh; ++refAt) {
            if (!SameFrame(heard, at, ref, refAt)) continue;
            const std::size_t length = MatchLength(heard, at, ref, refAt);
            if (length >= kMatchFrames) return Match{at, refAt, length};
        }
    }
    return std::nullopt;
}

// How a 10 ms block of the stream relates to the same block of the reference.
enum class Heard { Full, Tenth, LeftOnly, RightOnly, Silence, Other };

const char* Name(Heard heard) {
    switch (heard) {
        case Heard::Full:
            return "full";
        case Heard::Tenth:
            return "tenth";
        case Heard::LeftOnly:
            return "left only";
        case Heard::RightOnly:
            return "right only";
        case Heard::Silence:
            return "silence";
        case Heard::Other:
            return "other";
    }
    return "?";
}

Heard Classify(const Audio& heard, std::size_t at, const Audio& ref, std::size_t refAt,
               std::size_t frames) {
    bool full = true, tenth = true, leftOnly = true, rightOnly = true, silence = true;
    for (std::size_t i = 0; i < frames; ++i) {
        const int l = heard.Left(at + i), r = heard.Right(at + i);
        const int refL = ref.Left(refAt + i), refR = ref.Right(refAt + i);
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
    if (silence) return Heard::Silence;
    if (full) return Heard::Full;
    if (tenth) return Heard::Tenth;
    if (leftOnly) return Heard::LeftOnly;
    if (rightOnly) return Heard::RightOnly;
    return Heard::Other;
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
        if (pending > 2) phases.push_back({Heard::Other, pending});
        pending = 0;
    };
    for (std::size_t b = 0;; ++b) {
        const std::size_t at = run.heardAt + b * kBlock;
        const std::size_t refAt = run.refAt + b * kBlock;
        if (at + kBlock > heard.Frames() || refAt + kBlock > ref.Frames()) break;
        const Heard kind = Classify(heard, at, ref, refAt, kBlock);
        if (kind == Heard::Other) {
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
        text += std::string(Name(phase.heard)) + " x" + std::to_string(phase.blocks) + ", ";
    }
    return text;
}

// ---------------------------------------------------------------------------

std::vector<std::string> Environment(const TempDir& dir, const char* locale,
                                     const char* driver = "disk") {
    return {std::string("LC_ALL=") + locale, std::string("SDL_AUDIODRIVER=") + driver,
            "SDL_DISKAUDIOFILE=" + dir.File("heard.raw")};
}

TEST(Demo, MessagesMatchTheirShiftJisLengths) {
    const std::vector<std::string> messages = StepMessages(false);
    for (int step = 0; step < kSteps; ++step) {
        EXPECT_EQ(messages[step].size(), kStepShiftJisBytes[step]) << "step " << step + 1;
    }
    EXPECT_EQ(ToShiftJis(kFailureText).size(), kFailureShiftJisBytes);
}

// Escape about every 600 ms through all eleven steps, and the stream checked
// against what each step does.
TEST(Demo, StepsThroughTheControlsAndPlaysWhatEachStepSays) {
    Stage stage(10.0);
    Demo demo({stage.dir.path, Environment(stage.dir, "C")});
    const std::vector<std::string> messages = StepMessages(false);
    ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
    for (int step = 1; step < kSteps; ++step) {
        ASSERT_TRUE(demo.WaitForOutput(Concatenated(messages, step).size()))
            << "step " << step << "; output so far: " << demo.Output();
        Pause(600);
        demo.Send("\x1b");
    }
    ASSERT_TRUE(demo.WaitForExit()) << demo.Output();
    EXPECT_EQ(demo.Output(), Concatenated(messages, kSteps));
    EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));

    const Audio heard{AsSamples(fixtures::ReadFile(stage.dir.File("heard.raw")))};
    const fixtures::Decoded decoded = fixtures::ReferenceDecode(stage.ogg);
    ASSERT_EQ(decoded.channels, 2);
    ASSERT_EQ(decoded.rate, kRate);
    // Looping: the file's first frame follows its last.
    const Samples once = AsSamples(decoded.pcm);
    Audio ref{once};
    ref.samples.insert(ref.samples.end(), once.begin(), once.end());
    ASSERT_GT(heard.Frames(), 2 * kRate) << "too little was heard";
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
    const Heard expected[] = {Heard::Full,     Heard::Tenth,     Heard::Full,
                              Heard::LeftOnly, Heard::RightOnly, Heard::Full};
    ASSERT_GE(phases.size(), std::size(expected)) << Describe(phases);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(phases[i].heard, expected[i]) << Describe(phases);
        EXPECT_GE(phases[i].blocks * kBlockFrames, kShortest) << Describe(phases);
    }
    for (std::size_t i = std::size(expected); i < phases.size(); ++i) {
        EXPECT_EQ(phases[i].heard, Heard::Silence) << Describe(phases);
    }
}

// No test.ogg, a test.ogg that is not Ogg Vorbis, and no usable device: the
// failure message alone, no line feed, exit 0, and no key waited for.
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
            ASSERT_TRUE(fixtures::WriteFile(dir.File("test.ogg"),
                                            fixtures::Bytes(text.begin(), text.end())));
        } else if (c.file == File::Good) {
            ASSERT_TRUE(fixtures::WriteFile(dir.File("test.ogg"),
                                            fixtures::Encode(fixtures::NoisyTones(kRate, 1.0))));
        }
        Demo demo({dir.path, Environment(dir, "C", c.driver)});
        ASSERT_TRUE(demo.WaitForExit()) << "waits for something: " << demo.Output();
        EXPECT_EQ(demo.Output(), ToShiftJis(kFailureText));
        EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// Keys other than Escape end no wait and are not echoed; a burst of Escapes
// is one step; Ctrl-C ends the program at once with the terminal restored.
TEST(Demo, OnlyEscapeStepsAndCtrlCRestoresTheTerminal) {
    Stage stage(2.0);
    Demo demo({stage.dir.path, Environment(stage.dir, "C", "dummy")});
    const std::vector<std::string> messages = StepMessages(false);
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
    ASSERT_TRUE(demo.WaitForOutput(Concatenated(messages, 2).size())) << demo.Output();
    demo.Idle(800);
    EXPECT_EQ(demo.Output(), Concatenated(messages, 2)) << "a burst of Escapes made more steps";

    demo.Send("\x03");
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGINT)) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

TEST(Demo, TerminationSignalsRestoreTheTerminal) {
    Stage stage(2.0);
    for (int signalNumber : {SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        Demo demo({stage.dir.path, Environment(stage.dir, "C", "dummy")});
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        demo.Signal(signalNumber);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.EndedBySignal(signalNumber)) << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// Escape held down (a key repeat every 50 ms): every step in turn, in UTF-8.
TEST(Demo, HeldEscapeStepsThroughInTheLocalesCharset) {
    Stage stage(2.0);
    Demo demo({stage.dir.path, Environment(stage.dir, "C.UTF-8", "dummy")});
    ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
    const std::string expected = Concatenated(StepMessages(true), kSteps);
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
    Launch launch{stage.dir.path, Environment(stage.dir, "C", "dummy")};
    launch.inputFromPipe = true;
    launch.outputToPipe = true;
    Demo demo(launch);
    const std::vector<std::string> messages = StepMessages(false);
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    EXPECT_EQ(demo.Output(), messages[0]);
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForOutput(Concatenated(messages, 2).size())) << demo.Output();
    demo.Send("\x1b[A");
    demo.CloseInput();
    demo.Idle(1000);
    EXPECT_EQ(demo.Output(), Concatenated(messages, 2));
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    demo.Signal(SIGTERM);
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
}

}  // namespace
