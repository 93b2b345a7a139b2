/*
 * Stages a directory with an encoded test tune, starts the program there, and turns what it writes
 * to its terminal back into data a test can check. The stage is made once per fixture, and each
 * launch built by the fixture takes its directory and environment from it. On the reading side the
 * raw output is split into status draws: waiting matches them as plain text, while parsing takes a
 * draw apart at its separators so that the draws of one step can be picked out.
 */
#include "tests/demo/fixture.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/support/environment.h"

namespace demo_test {

using Clock = std::chrono::steady_clock;
using test_support::StatusDraws;

// A failed conversion fails the test and yields an empty string, so the caller's own comparison
// still runs.
std::string InCharset(const std::string& shiftJis, const char* charset) {
    const std::optional<std::string> converted = test_support::FromShiftJis(shiftJis, charset);
    EXPECT_TRUE(converted) << charset;
    return converted.value_or(std::string());
}

// Compares field by field, since a memcmp of the whole struct would also take in any padding. The
// speeds go through the cfget calls because POSIX names no fields for them.
bool SameSettings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

void Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The checks are EXPECT because gtest's ASSERT macros cannot be used in a constructor.
Stage::Stage(double seconds) : ogg(oggwriter::Encode(oggwriter::NoisyTones(kRate, seconds))) {
    EXPECT_FALSE(ogg.empty());
    EXPECT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"), ogg));
}

std::vector<std::string> Environment(const TempDir& dir, const char* locale, const char* driver) {
    std::vector<std::string> environment = test_support::SdlDriverEnvironment(driver);
    environment.push_back(std::string("LC_ALL=") + locale);
    environment.push_back("SDL_DISKAUDIOFILE=" + dir.File("heard.raw"));
    return environment;
}

const Stage& DemoFixture::Staged() {
    if (!stage) stage.emplace(2.0);
    return *stage;
}

DemoLaunch DemoFixture::Launch(const char* locale, const char* driver) {
    return {Staged().dir.path, Environment(Staged().dir, locale, driver)};
}

void DemoFixture::Start(const DemoLaunch& launch) {
    program.reset();
    program.emplace(launch);
}

::testing::AssertionResult DemoFixture::StartReadingKeys(const DemoLaunch& launch) {
    Start(launch);
    if (program->WaitForKeyboardMode()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "it never reads keys; its output: " << program->Output();
}

// ASSERT leaves only this function, so a caller that must stop as well wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void Terminate(Program& demo) {
    demo.Signal(SIGTERM);
    ASSERT_TRUE(demo.WaitForExit());
    EXPECT_TRUE(demo.EndedBySignal(SIGTERM)) << demo.Ending();
}

test_support::Screen ScreenOf(const std::string& output, std::size_t columns) {
    test_support::Screen screen(columns);
    screen.Feed(output);
    return screen;
}

// Each pass goes through the whole output again, so a matching line drawn before the call counts
// too. Gives false at the deadline, or earlier once the program has ended without a match.
bool WaitForStatusLine(Program& demo, const std::string& start, const std::string& part,
                       int timeoutMs) {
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

std::optional<Status> Parse(const std::string& draw) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t bar = draw.find(" | ", start);
        // After the last bar, npos - start exceeds what is left, and substr stops at the end of
        // the string.
        parts.push_back(draw.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 3;
    }
    if (parts.size() < 4) return std::nullopt;
    // The state may hold a space ("lost, reconnecting"): the position is
    // after the last space before " / ".
    const std::size_t slash = parts[0].rfind(" / ");
    // Starting at slash - 1 passes over the space that opens " / ". In "lost, reconnecting 0:01.5
    // / 0:02" slash is 25 and space is 18, so the state is the first 18 characters.
    const std::size_t space = slash == std::string::npos ? slash : parts[0].rfind(' ', slash - 1);
    unsigned minutes = 0, seconds = 0, tenths = 0;
    char end = 0;
    // The fourth conversion must be the space after the tenths: "0:01.55" is refused because its
    // last 5 lands in end. "1:02.5 " gives 60 + 2 + 0.5 = 62.5 seconds.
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
    // Optional parts are told apart by prefix, not by place, so either may be absent; one without
    // "Esc: " goes to output.
    for (std::size_t i = 4; i < parts.size(); ++i)
        (parts[i].rfind("Esc: ", 0) == 0 ? status.next : status.output) = parts[i];
    return status;
}

std::vector<Status> DrawsOfStep(const std::string& output, int step) {
    // Matched at the start of the step only, so "1/11 " does not pick up "11/11 ".
    const std::string prefix = std::to_string(step) + "/11 ";
    std::vector<Status> found;
    for (const std::string& draw : StatusDraws(output)) {
        const std::optional<Status> status = Parse(draw);
        EXPECT_TRUE(status) << "not a status line: " << draw;
        if (status && status->step.rfind(prefix, 0) == 0) found.push_back(*status);
    }
    return found;
}

}  // namespace demo_test
