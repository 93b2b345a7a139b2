// The terminal on every way out of the real program in a pseudo-terminal,
// alone or as a job under a small shell (stopped, in the background,
// brought back), and keys typed before the first wait.
#include <signal.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/demo/fixture.h"

namespace {

using namespace demo_test;
using test_support::Job;
using test_support::StepMessages;
using test_support::StepsOutput;

// The reading mode is on before the first message, so an
// Escape typed while step 1's message is out is not echoed, and counts for
// the first wait as a held key would.
TEST_F(Demo, ReadsKeysWithoutEchoFromBeforeTheFirstMessage) {
    Program demo(Launch());
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    const struct termios atFirstMessage = demo.Settings();
    EXPECT_EQ(atFirstMessage.c_lflag & (ICANON | ECHO), 0u)
        << "the first message came before the reading mode";
    demo.Send("\x1b");  // well within the first wait's 200 ms
    ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
    demo.Idle(400);
    EXPECT_EQ(demo.Output(), StepsOutput(2)) << "an echo, or more than one step";
    ASSERT_NO_FATAL_FAILURE(Terminate(demo));
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

// "oggstream | head -n 1". The reader goes away after the
// first line; the next message meets a closed pipe. The terminal is given
// back, then SIGPIPE ends the program.
TEST_F(Demo, AClosedOutputPipeGivesTheTerminalBackThenEndsBySigpipe) {
    DemoLaunch launch = Launch();
    launch.outputToPipe = true;
    ASSERT_TRUE(StartReadingKeys(launch));
    Program& demo = *program;
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    demo.CloseOutput();
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGPIPE)) << demo.Ending();
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

// A closed output where no SIGPIPE comes: a parent that ignores it, or an
// output that is full. The write fails, the steps end there, the terminal is
// given back and the status is 1; a reader that went away needs no message.
TEST_F(Demo, AFailedWriteEndsTheStepsWithStatusOne) {
    struct Case {
        const char* what;
        bool closedPipe;  // otherwise standard output is /dev/full
        const char* errorOutput;
    };
    const Case cases[] = {
        {"closed pipe, SIGPIPE ignored", true, ""},
        {"full output", false, "oggstream: standard output: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch = Launch();
        launch.outputToPipe = c.closedPipe;
        launch.ignorePipeSignal = c.closedPipe;
        if (!c.closedPipe) launch.outputFile = "/dev/full";
        Program demo(launch);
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
TEST_F(Demo, ABackgroundJobLeavesTheTerminalAloneAndEndsAtOnce) {
    DemoLaunch launch = Launch();
    launch.job = Job::Background;
    launch.errorToTerminal = true;  // and draws no status line over the shell's screen
    Program demo(launch);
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
TEST_F(Demo, AStoppedJobEndsAtOnceWhenKilledAndReadsKeysAgainAfterFg) {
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
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch = Launch();
        launch.job = Job::Foreground;
        ASSERT_TRUE(StartReadingKeys(launch));
        Program& demo = *program;
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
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
TEST_F(Demo, EveryStopSignalThenFgTakesTheReadingModeAgain) {
    const int stopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGSTOP};
    for (const int stopSignal : stopSignals) {
        SCOPED_TRACE(strsignal(stopSignal));
        DemoLaunch launch = Launch("C");
        launch.job = Job::Foreground;
        launch.errorToTerminal = true;
        ASSERT_TRUE(StartReadingKeys(launch));
        Program& demo = *program;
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
TEST_F(Demo, CtrlZWithoutAShellKeepsReadingKeys) {
    ASSERT_TRUE(StartReadingKeys(Launch()));
    Program& demo = *program;
    const std::vector<std::string> messages = StepMessages();
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
    demo.Send("\x1a");
    demo.Idle(300);
    EXPECT_FALSE(demo.Stopped());
    EXPECT_EQ(demo.Settings().c_lflag & (ICANON | ECHO), 0u) << "the reading mode is off";
    demo.Send("\x1b");
    ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Output();
    EXPECT_EQ(demo.Output(), StepsOutput(2));
    ASSERT_NO_FATAL_FAILURE(Terminate(demo));
    EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
}

}  // namespace
