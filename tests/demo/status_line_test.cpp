// The status line on a terminal's standard error, as the real program in a
// pseudo-terminal draws it: what each part says through the steps, how it
// steps aside for the messages, fits the terminal's width and follows a
// resize, and where it is absent.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/demo/fixture.h"
#include "tests/support/opus_files.h"

namespace {

using namespace demo_test;
using Clock = std::chrono::steady_clock;
using test_support::StatusDraws;
using test_support::StepsOutput;

// How far `to` lies past `from` on a file of `length` seconds that loops.
double Ahead(double from, double to, double length) {
    return std::fmod(to - from + length, length);
}

// Through all the steps with standard output in a file: each step's line
// says what it did, what Escape does next, the state, the position heard
// (rising while playing and wrapping at the file's end, held while paused,
// 0 after Stop), the volume and the pan; it is drawn again while a step
// waits, never reaches standard output, and is gone at the end.
TEST_F(StatusLine, SaysTheStepTheStateThePositionHeardTheVolumeAndThePan) {
    const std::string stdoutFile = Staged().dir.File("stdout.txt");
    ASSERT_TRUE(oggwriter::WriteFile(stdoutFile, {}));
    DemoLaunch launch = Launch();
    launch.errorToTerminal = true;
    launch.terminalOutputProcessed = true;
    launch.outputFile = stdoutFile;
    launch.columns = 200;
    ASSERT_TRUE(StartReadingKeys(launch));
    Program& demo = *program;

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
TEST_F(StatusLine, SaysTheLengthAndPositionOfAnOpusFile) {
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
    Program demo(launch);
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
TEST_F(StatusLine, StepsAsideForTheMessagesOnTheSameTerminalAndNeverWraps) {
    constexpr std::size_t kColumns = 50;
    DemoLaunch launch = Launch();
    launch.errorToTerminal = true;
    launch.terminalOutputProcessed = true;
    launch.columns = kColumns;
    ASSERT_TRUE(StartReadingKeys(launch));
    Program& demo = *program;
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

// `draw` with the position after its state ("playing 0:01.5 ") as
// "m:ss.t"; unchanged where the state or the position is not of that form.
// (std::regex would say it in one line, at a far longer compile.)
std::string WithoutPosition(const std::string& draw) {
    std::size_t at = draw.find_first_not_of("abcdefghijklmnopqrstuvwxyz, ");
    if (at == std::string::npos || at < 2 || draw[at - 1] != ' ') return draw;
    const std::size_t space = at - 1;
    const auto digits = [&](std::size_t least, std::size_t most) {
        std::size_t n = 0;
        while (n < most && at < draw.size() && draw[at] >= '0' && draw[at] <= '9') ++n, ++at;
        return n >= least;
    };
    const auto mark = [&](char c) { return at < draw.size() && draw[at++] == c; };
    if (!digits(1, std::string::npos) || !mark(':') || !digits(2, 2) || !mark('.') ||
        !digits(1, 1) || !mark(' ')) {
        return draw;
    }
    return draw.substr(0, space) + " m:ss.t " + draw.substr(at);
}

// The last drawing of the status line once step `step`'s message is in
// `stdoutFile`, its position (which moves) as "m:ss.t".
std::string LastDrawOfStep(Program& demo, const std::string& stdoutFile, std::size_t step) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (oggwriter::ReadFile(stdoutFile).size() < StepsOutput(step).size() &&
           Clock::now() < deadline && demo.Running()) {
        demo.Idle(20);
    }
    demo.Idle(100);
    const std::vector<std::string> draws = StatusDraws(demo.Output());
    if (draws.empty()) return "(none)";
    return WithoutPosition(draws.back());
}

// At 80 and at 40 columns, through the steps: the state and the position
// first, then as many whole parts as fit in one less than the width, never
// a part cut; and a terminal resized while a step waits gets the line at
// its new width at the next drawing.
TEST_F(StatusLine, FitsEightyAndFortyColumnsWithWholePartsAndFollowsAResize) {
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
    for (const auto& [columns, expected] : {std::pair{80, &at80}, std::pair{40, &at40}}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        const std::string stdoutFile = Staged().dir.File("stdout.txt");
        ASSERT_TRUE(oggwriter::WriteFile(stdoutFile, {}));
        DemoLaunch launch = Launch();
        launch.errorToTerminal = true;
        launch.outputFile = stdoutFile;
        launch.columns = static_cast<unsigned short>(columns);
        ASSERT_TRUE(StartReadingKeys(launch));
        Program& demo = *program;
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
TEST_F(StatusLine, IsAbsentWhenQuietAndWhereStandardErrorIsNoTerminal) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch = Launch();
        launch.arguments = c.arguments;
        launch.errorToTerminal = c.errorToTerminal;
        ASSERT_TRUE(StartReadingKeys(launch));
        Program& demo = *program;
        for (std::size_t step = 1; step < 3; ++step) {
            ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step).size())) << demo.Output();
            demo.Idle(700);
            demo.Send("\x1b");
        }
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(3).size())) << demo.Output();
        demo.Idle(700);
        EXPECT_EQ(demo.Output(), StepsOutput(3)) << "more than the messages";
        EXPECT_EQ(demo.ErrorOutput(), "");
        ASSERT_NO_FATAL_FAILURE(Terminate(demo));
    }
}

}  // namespace
