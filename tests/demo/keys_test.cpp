// Keys and the file, with the real program in a pseudo-terminal: keys come
// from the terminal and never from the file that plays, every signal that
// ends the program gives the terminal back, a held Escape and keys from a
// pipe take their steps, and the wait for a key neither spins nor wakes.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/demo/fixture.h"

// gcc says AddressSanitizer is on by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define KEYS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYS_TEST_ASAN 1
#endif
#endif

namespace {

using namespace demo_test;
using Clock = std::chrono::steady_clock;
using test_support::StepMessages;
using test_support::StepsOutput;

// "oggstream - < tune.ogg" and "oggstream /dev/stdin < tune.ogg" play, and
// the keys come from the controlling terminal, never from the file (which
// ends in two Escape bytes here); with no terminal at all no key is read,
// and the first step plays until a signal ends it.
TEST_F(Demo, KeysNeverComeFromTheFileThatPlays) {
    oggwriter::Bytes ogg = Staged().ogg;
    ogg.push_back(0x1b);
    ogg.push_back(0x1b);
    ASSERT_TRUE(oggwriter::WriteFile(Staged().dir.File("tune.ogg"), ogg));
    const std::vector<std::string> messages = StepMessages();
    for (const auto& [file, terminal] :
         {std::pair{"-", true}, std::pair{"/dev/stdin", true}, std::pair{"-", false}}) {
        SCOPED_TRACE(std::string(file) + (terminal ? ", keys from the terminal" : ", no terminal"));
        DemoLaunch launch = Launch();
        launch.arguments = {file};
        launch.inputFile = Staged().dir.File("tune.ogg");
        launch.terminal = terminal;
        launch.outputToPipe = !terminal;
        Program demo(launch);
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
        ASSERT_NO_FATAL_FAILURE(Terminate(demo));
        if (terminal) {
            EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        }
    }
}

// Every catchable signal whose default action ends the process: the
// terminal's settings given back and the status line taken off the screen,
// then the end as that signal.
TEST_F(Demo, EverySignalThatEndsTheProgramGivesTheTerminalBack) {
    std::vector<int> signals = {SIGHUP,  SIGINT,   SIGQUIT,      SIGILL,  SIGTRAP, SIGABRT,
                                SIGUSR1, SIGUSR2,  SIGPIPE,      SIGALRM, SIGTERM, SIGSTKFLT,
                                SIGXCPU, SIGXFSZ,  SIGVTALRM,    SIGPROF, SIGIO,   SIGPWR,
                                SIGSYS,  SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
#ifndef KEYS_TEST_ASAN
    // AddressSanitizer handles these itself, and the program leaves its handler be.
    signals.insert(signals.end(), {SIGSEGV, SIGBUS, SIGFPE});
#endif
    for (int signalNumber : signals) {
        SCOPED_TRACE(strsignal(signalNumber));
        DemoLaunch launch = Launch();
        launch.errorToTerminal = true;
        launch.terminalOutputProcessed = true;
        ASSERT_TRUE(StartReadingKeys(launch));
        Program& demo = *program;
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
TEST_F(Demo, HeldEscapeStepsThroughInTheLocalesCharset) {
    ASSERT_TRUE(StartReadingKeys(Launch("C.UTF-8")));
    Program& demo = *program;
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
TEST_F(Demo, ReadsKeysFromAPipeAndWaitsForEverAfterItsEnd) {
    DemoLaunch launch = Launch();
    launch.inputFromPipe = true;
    launch.outputToPipe = true;
    Program demo(launch);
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
    ASSERT_NO_FATAL_FAILURE(Terminate(demo));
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
TEST_F(Demo, WaitsForAKeyWithoutSpinningOrWakingUp) {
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
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DemoLaunch launch = Launch();
        launch.inputFromPipe = c.inputFromPipe;
        launch.inputFile = c.inputFile;
        launch.errorToTerminal = c.statusLine;
        const Clock::time_point started = Clock::now();
        Program demo(launch);
        if (c.inputFromPipe) demo.CloseInput();
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
        demo.Idle(500);  // past the wait's first 200 ms and its first look
        const std::optional<long> before = MainThreadWaits(demo.Pid());
        demo.Idle(2500);
        const std::optional<long> after = MainThreadWaits(demo.Pid());
        ASSERT_NO_FATAL_FAILURE(Terminate(demo));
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

}  // namespace
