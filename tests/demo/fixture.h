// What the end-to-end suites of the real program share: the staged
// working directory and the program started there (DemoFixture, the
// preamble of most cases), the environment of a run, the terminal's
// settings compared, and the status line read back from the terminal.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "demo/messages.h"
#include "tests/support/demo_messages.h"
#include "tests/support/demo_process.h"
#include "tests/support/screen.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace demo_test {

using Program = test_support::Demo;
using test_support::DemoLaunch;
using test_support::kShiftJisLocale;
using test_support::TempDir;

constexpr std::size_t kSteps = test_support::kDemoSteps;

// The messages come from the program's own table (tests/support/demo_messages.h).
inline const std::string kFailureMessage = Tul::messages::kPrepareFailed;
// On a terminal the failure message's line ends there.
inline const std::string kFailureLine = kFailureMessage + "\n";

// Fixtures are oggwriter::NoisyTones at 44.1 kHz, so that every stretch of
// what is heard is unique and no stretch is near silence.
constexpr long kRate = 44100;
constexpr std::size_t kFramesPerMs = kRate / 1000;

// `shiftJis` in `charset`, through iconv, as the program converts it.
std::string InCharset(const std::string& shiftJis, const char* charset);

bool SameSettings(const struct termios& a, const struct termios& b);

void Pause(int milliseconds);

// A working directory with a test.ogg of `seconds` of NoisyTones; the
// encoded bytes are kept for the reference decode.
struct Stage {
    explicit Stage(double seconds);
    TempDir dir;
    oggwriter::Bytes ogg;
};

// The environment of a run in `dir`: SDL's `driver` (the disk driver's
// stream in heard.raw there) and LC_ALL `locale`.
std::vector<std::string> Environment(const TempDir& dir, const char* locale,
                                     const char* driver = "disk");

// The preamble that most cases share: a two-second test.ogg staged in a
// directory of the test's own, the program started there through SDL's
// dummy driver in a Shift_JIS locale, and the wait until it reads keys.
class DemoFixture : public ::testing::Test {
protected:
    // The staged directory, made at the first call.
    const Stage& Staged();
    // A run in the staged directory.
    DemoLaunch Launch(const char* locale = kShiftJisLocale, const char* driver = "dummy");
    // Starts the program as `program` (a run before is ended first).
    void Start(const DemoLaunch& launch);
    // Starts it and waits until it reads keys from its terminal; a failure
    // with its output so far where it never does.
    ::testing::AssertionResult StartReadingKeys(const DemoLaunch& launch);

    std::optional<Stage> stage;
    std::optional<Program> program;  // ends before the directory goes
};

// SIGTERM to the program, which must end by it.
void Terminate(Program& demo);

// The suites' names: the program, and its status line.
class Demo : public DemoFixture {};
class StatusLine : public DemoFixture {};

// The terminal's output as a screen shows it.
test_support::Screen ScreenOf(const std::string& output, std::size_t columns = 200);

// Pumps the output until a status line is drawn that begins with `start`
// and holds `part`.
bool WaitForStatusLine(Program& demo, const std::string& start, const std::string& part = "",
                       int timeoutMs = 5000);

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

std::optional<Status> Parse(const std::string& draw);

// The drawings of step `step` ("3/11 ...") in the output so far.
std::vector<Status> DrawsOfStep(const std::string& output, int step);

}  // namespace demo_test
