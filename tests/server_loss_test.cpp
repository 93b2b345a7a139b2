// The program when its sound server dies: the server is killed (SIGKILL)
// during one of the steps, the steps go on while none runs, and the server
// is started again or never comes back. The program must say within a
// second that the server went away, and once a server answers again say it
// is back and play on: the new server's monitor must hear the file bit for
// bit as the controls of now make it, from where the sound stopped (or from
// the start, after a Stop). Where the sound goes on is counted in frames of
// the decoded file: none may be skipped, and none repeated but, on a
// PulseAudio stream, the one block that the sink had taken when it died
// (and the moment it takes to notice).
// With no server at the last step it must end with status 1 and a line
// saying the sound was lost. The times from the loss to the line and from
// the server's return to sound are printed.
//
// server_test.sh starts the server, kills it and starts it again on this
// program's requests (PrivateServer::Kill and Restart); on its own the test
// is skipped (tests/support/on_private_server.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/demo_messages.h"
#include "tests/support/demo_process.h"
#include "tests/support/on_private_server.h"
#include "tests/support/pcm.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/screen.h"
#include "tests/support/step_sounds.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using test_support::Demo;
using test_support::Expected;
using test_support::kShiftJisLocaleVariable;
using test_support::Recorder;
using test_support::StepsOutput;
using test_support::TempDir;
using Setting = test_support::StepSound;
using Frames = test_support::StereoFrames;
using Clock = std::chrono::steady_clock;

constexpr long kRate = test_support::kPrivateSinkRate;
constexpr std::size_t kSteps = test_support::kDemoSteps;
constexpr auto kPlayBeforeKill = std::chrono::milliseconds(1000);
constexpr auto kStepPause = std::chrono::milliseconds(300);
// How long the new server's monitor is heard before the next control.
constexpr auto kHeardAfterReturn = std::chrono::milliseconds(1200);
// Frames of sound that locate a stretch of the recording in the file.
constexpr std::size_t kWindow = 480;
// The most frames a PulseAudio stream may play again after its server's
// loss: one of the sink's blocks, which the sink had taken (and its monitor
// heard) ahead of where it played: 50 ms on the test's null sink, which does
// not rewind, and more than a quantum of PipeWire's graph through
// pipewire-pulse; and the 2 ms that the stream allows libpulse to notice
// the loss, so as never to skip. A PipeWire stream plays nothing again.
constexpr std::size_t kPulseRepeat = kRate / 20 + kRate / 500;

const char kGoneLine[] = "oggstream: the sound server went away; reconnecting";
const char kBackPlayingLine[] = "oggstream: the sound server is back; playing again";
const char kBackLine[] = "oggstream: the sound server is back";
const char kLostLine[] = "oggstream: the sound was lost: no sound server came back";

// The program finds the server through links in a folder of its own
// (PULSE_SERVER's socket, and PipeWire's where the server is PipeWire), so
// that the test says when it may find the server again: once the new
// server's recorder runs, which so hears the resumed sound from its first
// frame.
class Gate {
public:
    explicit Gate(std::string dir) : dir(std::move(dir)) {
        std::filesystem::create_directory(this->dir);
        const char* pulse = std::getenv("PULSE_SERVER");
        if (pulse && std::string(pulse).rfind("unix:", 0) == 0) {
            links.emplace_back(this->dir + "/native", std::string(pulse).substr(5));
        }
        const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
        const std::string pipewire = std::string(runtime ? runtime : "") + "/pipewire-0";
        if (runtime && std::filesystem::exists(pipewire)) {
            links.emplace_back(this->dir + "/pipewire-0", pipewire);
        }
        Open();
    }
    std::vector<std::string> Environment() const {
        return {"PULSE_SERVER=unix:" + dir + "/native", "PIPEWIRE_RUNTIME_DIR=" + dir};
    }
    void Open() {
        std::error_code error;
        for (const auto& [link, target] : links)
            std::filesystem::create_symlink(target, link, error);
    }
    // Connections made stay; no new one can be.
    void Close() {
        std::error_code error;
        for (const auto& link : links) std::filesystem::remove(link.first, error);
    }

private:
    std::string dir;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
};

// The lines the program itself wrote on standard error (a library's own
// chatter, such as ALSA's while SDL probes, left out).
std::vector<std::string> ProgramLines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("oggstream: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

bool HasLine(const Demo& demo, const std::string& line) {
    const std::vector<std::string> lines = ProgramLines(demo.ErrorOutput());
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Polls until `done` or `limit`; the time it took, none on time-out.
template <class Done>
std::optional<Clock::duration> TimeUntil(Done done, Clock::time_point from,
                                         std::chrono::seconds limit = std::chrono::seconds(10)) {
    while (!done()) {
        if (Clock::now() - from > limit) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Clock::now() - from;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::size_t FirstSound(const Frames& heard) {
    std::size_t at = 0;
    while (at < heard.size() && heard[at].Silent()) ++at;
    return at;
}

// Where in the file (under `setting`) the kWindow frames from heard[at] on
// are; none when they are nowhere.
std::optional<std::size_t> Locate(const Frames& heard, std::size_t at, const Frames& ref,
                                  Setting setting) {
    if (at + kWindow > heard.size()) return std::nullopt;
    for (std::size_t p = 0; p + kWindow <= ref.size(); ++p) {
        std::size_t n = 0;
        while (n < kWindow && heard[at + n] == Expected(setting, ref[p + n])) ++n;
        if (n == kWindow) return p;
    }
    return std::nullopt;
}

struct Case {
    const char* what;
    std::size_t killedInStep;    // the server dies while this step's wait runs
    std::size_t stepsWhileGone;  // steps taken while no server runs
    bool comesBack;              // the server is started again
    Setting onReturn;            // what the new server hears at once (Silence: nothing)
    Setting afterNextStep;       // with Silence on return: what the next step makes heard
    bool fromTheStart;           // the sound resumes at the file's first frame
    // Through the sdl output and this SDL driver, else the output the
    // program chooses.
    const char* sdlDriver = nullptr;
    // Through this output of the program's (OGGSTREAM_OUTPUT), on the
    // server of that name only; else the one it chooses.
    const char* output = nullptr;
    const char* onlyOn = nullptr;
};

// Steps: 1 play, 2 pause, 3 resume, 4 stop and rewind, 5 play, 6 volume
// -2000, 7 volume 0, 8 pan left, 9 pan right, 10 centre, 11 stop.
const Case kCases[] = {
    {"killed while playing", 1, 0, true, Setting::Full, Setting::Full, false},
    {"killed while paused", 2, 0, true, Setting::Silence, Setting::Full, false},
    {"volume lowered while gone", 5, 1, true, Setting::Tenth, Setting::Tenth, false},
    {"panned left while gone", 7, 1, true, Setting::LeftOnly, Setting::LeftOnly, false},
    {"stopped while gone", 3, 1, true, Setting::Silence, Setting::Full, true},
    // PipeWire's PulseAudio server (pipewire-pulse) dies with the daemon.
    {"killed while playing, through the pulse output", 1, 0, true, Setting::Full, Setting::Full,
     false, nullptr, "pulse", "pipewire"},
    {"killed while paused, through the pulse output", 2, 0, true, Setting::Silence, Setting::Full,
     false, nullptr, "pulse", "pipewire"},
    // SDL's driver marks its device stopped when its server goes; SDL's
    // device is not opened again, so the sound is lost for good.
    {"killed while playing, through SDL's pulseaudio driver", 1, kSteps - 1, false,
     Setting::Silence, Setting::Silence, false, "pulseaudio"},
    {"never back", 1, kSteps - 1, false, Setting::Silence, Setting::Silence, false},
};

class ServerLoss : public test_support::OnPrivateServer<> {
protected:
    void SetUp() override {
        OnPrivateServer::SetUp();
        if (!Ready()) return;
        sink = Server().sink;
        server = Server().kind;
        ASSERT_EQ(std::getenv("SDL_AUDIODRIVER"), nullptr) << "the program must choose its output";
        test_support::ServerFile file;
        ASSERT_NO_FATAL_FAILURE(test_support::MakeServerFile(12.0, file));
        ogg = std::move(file.bytes);
        once = std::move(file.once);
        ASSERT_GT(once.size(), kWindow);
        ref = std::move(file.looped);  // the player loops
    }

    // Waits for step `step`'s message.
    void ReachStep(Demo& demo, std::size_t step) {
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step).size()))
            << "step " << step << "; the program printed: " << demo.Output() << "\n"
            << demo.Ending();
    }
    void NextStep(Demo& demo, std::size_t& step) {
        demo.Send("\x1b");
        ReachStep(demo, ++step);
    }

    // Where the old server stopped hearing the file: the decoded frame
    // after the last one its monitor recorded.
    std::optional<std::size_t> WhereSoundStopped(const std::string& capture) const {
        const Frames heard = test_support::ReadStereoFrames(capture);
        std::size_t end = heard.size();
        while (end > 0 && heard[end - 1].Silent()) --end;
        if (end < kWindow) return std::nullopt;
        const auto at = Locate(heard, end - kWindow, ref, Setting::Full);
        if (!at) return std::nullopt;
        return *at + kWindow;
    }

    // Checks the new server's recording: silence, then the file under
    // `setting` unbroken to the end, from the expected place: where the old
    // one's monitor stopped, or up to `mayRepeat` frames before it. Problems,
    // as text; empty when it was heard right. A recording that begins with
    // sound began after the program played again: it cannot show where, and
    // `unknown` is set.
    std::string CheckResumed(const std::string& capture, Setting setting, bool fromTheStart,
                             std::optional<std::size_t> stoppedAt, std::size_t mayRepeat,
                             bool* unknown) const {
        const Frames heard = test_support::ReadStereoFrames(capture);
        const std::size_t first = FirstSound(heard);
        if (first == heard.size()) return "the new server hears nothing";
        if (first == 0) {
            std::printf("  the recording began after the sound did\n");
            *unknown = true;
            return {};
        }
        const auto at = Locate(heard, first, ref, setting);
        if (!at) {
            return "the first sound at frame " + std::to_string(first) + " (" +
                   test_support::Show(heard[first]) + ") is not the file as " + Name(setting) +
                   " makes it";
        }
        std::size_t n = 0;
        while (first + n < heard.size() && *at + n < ref.size() &&
               heard[first + n] == Expected(setting, ref[*at + n])) {
            ++n;
        }
        std::string problems;
        if (first + n != heard.size()) {
            problems += "the resumed sound breaks after " + std::to_string(n) + " frames: heard " +
                        test_support::Show(heard[first + n]) + " for " +
                        test_support::Show(ref[*at + n]) + "; ";
            const auto again = Locate(heard, first + n, ref, setting);
            const auto full = Locate(heard, first + n, ref, Setting::Full);
            problems += "it goes on at decoded frame " +
                        (again ? std::to_string(*again) : std::string("?")) + " (" +
                        (full ? std::to_string(*full) : std::string("?")) + " at full level); ";
        }
        if (n < static_cast<std::size_t>(kRate / 2)) {
            problems += "only " + std::to_string(n) + " frames were heard; ";
        }
        const std::size_t resumedAt = *at % once.size();
        std::string against = "?";
        if (fromTheStart) {
            if (resumedAt != FirstSound(once))
                problems += "resumed at decoded frame " + std::to_string(resumedAt) +
                            ", not at the start; ";
        } else if (!stoppedAt) {
            problems += "the old server's recording does not show where the sound stopped; ";
        } else {
            // Counted on the looped file, whose end runs on into its start.
            const auto stopped = static_cast<long>(*stoppedAt % once.size());
            const long length = static_cast<long>(once.size());
            long repeated = (stopped - static_cast<long>(resumedAt) + length) % length;
            if (repeated > length / 2) repeated -= length;
            against = std::to_string(stopped) + ", " +
                      (repeated >= 0 ? std::to_string(repeated) + " frames heard again"
                                     : std::to_string(-repeated) + " frames skipped");
            if (repeated < 0) {
                problems += std::to_string(-repeated) + " frames skipped; ";
            } else if (static_cast<std::size_t>(repeated) > mayRepeat) {
                problems += std::to_string(repeated) + " frames heard again, more than " +
                            std::to_string(mayRepeat) + "; ";
            }
        }
        std::printf("  resumed at decoded frame %zu (stopped at %s), %zu frames heard exactly\n",
                    resumedAt, against.c_str(), n);
        return problems;
    }

    // Frames the case's stream may play again after the loss.
    std::size_t MayRepeat(const Case& c) const {
        const bool pulse = c.output ? std::string(c.output) == "pulse" : server == "pulseaudio";
        return pulse ? kPulseRepeat : 0;
    }

    // One run of a case; what was wrong with the sound (empty when right),
    // with `unknown` set where the recording could not tell. Anything else
    // wrong fails the test at once.
    std::string Run(const Case& c, bool* unknown);

    std::string sink, server;
    oggwriter::Bytes ogg;
    Frames once, ref;
};

std::string ServerLoss::Run(const Case& c, bool* unknown) {
    const TempDir temp;
    EXPECT_FALSE(temp.path.empty());
    EXPECT_TRUE(oggwriter::WriteFile(temp.File("test.ogg"), ogg));
    const std::string before = temp.File("before.raw"), after = temp.File("after.raw");
    std::optional<std::size_t> stoppedAt;
    std::string problems;

    std::vector<std::string> environment = {kShiftJisLocaleVariable};
    if (c.sdlDriver) {
        environment.push_back("OGGSTREAM_OUTPUT=sdl");
        environment.push_back(std::string("SDL_AUDIODRIVER=") + c.sdlDriver);
    }
    if (c.output) environment.push_back(std::string("OGGSTREAM_OUTPUT=") + c.output);
    Gate gate(temp.File("gate"));
    for (const std::string& entry : gate.Environment()) environment.push_back(entry);
    Demo demo({temp.path, environment});
    {
        Recorder old(sink, before, kRate, 2);
        EXPECT_TRUE(old.Started() && old.WaitForBytes(kRate / 10))
            << "the recorder records nothing";
        std::size_t step = 1;
        ReachStep(demo, step);
        while (!testing::Test::HasFatalFailure() && step < c.killedInStep) {
            std::this_thread::sleep_for(kStepPause);
            NextStep(demo, step);
        }
        if (testing::Test::HasFatalFailure()) return {};
        std::this_thread::sleep_for(kPlayBeforeKill);

        const Clock::time_point killed = Clock::now();
        EXPECT_TRUE(Server().Kill()) << "the server could not be killed";
        gate.Close();
        const auto toLine = TimeUntil([&] { return HasLine(demo, kGoneLine); }, killed);
        EXPECT_TRUE(toLine) << "no line says the server went away: " << demo.ErrorOutput();
        if (toLine) {
            std::printf("  %s: loss to the line %.0f ms\n", server.c_str(), Ms(*toLine));
            EXPECT_LT(*toLine, std::chrono::seconds(2));
        }
        old.Stop();
        stoppedAt = WhereSoundStopped(before);
    }
    std::size_t step = c.killedInStep;
    for (std::size_t i = 0; i < c.stepsWhileGone && !testing::Test::HasFatalFailure(); ++i) {
        std::this_thread::sleep_for(kStepPause);
        NextStep(demo, step);
    }
    if (testing::Test::HasFatalFailure()) return {};

    if (c.comesBack) {
        const Clock::time_point asked = Clock::now();
        EXPECT_TRUE(Server().Restart()) << "the server could not be started again";
        Recorder now(sink, after, kRate, 2);
        EXPECT_TRUE(now.Started() && now.WaitForBytes(4)) << "the recorder records nothing";
        const Clock::time_point ready = Clock::now();
        gate.Open();
        const char* backLine = c.onReturn == Setting::Silence ? kBackLine : kBackPlayingLine;
        const auto toLine = TimeUntil([&] { return HasLine(demo, backLine); }, ready);
        EXPECT_TRUE(toLine) << "no line says the server is back: " << demo.ErrorOutput();
        if (c.onReturn == Setting::Silence) {
            // Paused or stopped: nothing is heard until the next step plays.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const Frames heard = test_support::ReadStereoFrames(after);
            EXPECT_EQ(FirstSound(heard), heard.size()) << "sound while paused or stopped";
            NextStep(demo, step);
        }
        // The time to sound, from the moment the program could find the
        // server (or from the step that plays).
        const Clock::time_point playing = c.onReturn == Setting::Silence ? Clock::now() : ready;
        const auto toSound = TimeUntil(
            [&] {
                const Frames heard = test_support::ReadStereoFrames(after);
                return FirstSound(heard) < heard.size();
            },
            playing);
        EXPECT_TRUE(toSound) << "the new server hears nothing";
        const std::string sound =
            toSound ? std::to_string(static_cast<long>(Ms(*toSound))) + " ms" : "-";
        std::printf(
            "  %s: restart took %.0f ms; from the server's return to the line %.0f ms, "
            "to sound %s%s\n",
            server.c_str(), Ms(ready - asked), toLine ? Ms(*toLine) : -1.0, sound.c_str(),
            c.onReturn == Setting::Silence ? " (from the step that plays)" : "");
        if (toSound) {
            EXPECT_LT(*toSound, std::chrono::seconds(4));
        }
        std::this_thread::sleep_for(kHeardAfterReturn);
        now.Stop();
        problems =
            CheckResumed(after, c.afterNextStep, c.fromTheStart, stoppedAt, MayRepeat(c), unknown);
    }

    while (!testing::Test::HasFatalFailure() && step < kSteps) NextStep(demo, step);
    EXPECT_TRUE(demo.WaitForExit()) << demo.Output();
    EXPECT_EQ(demo.Output(), StepsOutput(kSteps)) << "every step's message";
    std::vector<std::string> lines = {kGoneLine};
    if (c.comesBack) {
        lines.push_back(c.onReturn == Setting::Silence ? kBackLine : kBackPlayingLine);
        EXPECT_TRUE(demo.ExitedWith(0)) << demo.Ending();
    } else {
        lines.push_back(kLostLine);
        EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
        // Leave a server for what runs next.
        EXPECT_TRUE(Server().Restart()) << "the server could not be started again";
    }
    EXPECT_EQ(ProgramLines(demo.ErrorOutput()), lines);
    return problems;
}

// A stall of a busy machine can lose a period of the recording now and
// then, and a server killed between a block's play and its delivery to the
// recorder takes that block with it; a fault of the program shows on every
// run. The sound of a case is heard again, up to kAttempts runs, until one
// is heard right; a run whose recording could not tell is not counted.
constexpr int kAttempts = 3;

TEST_F(ServerLoss, TheProgramSaysSoAndPlaysOnOnceAServerAnswersAgain) {
    for (const Case& c : kCases) {
        if (c.onlyOn && server != c.onlyOn) continue;
        if (c.output && std::string(c.output) == "pulse" && !OGGSTREAM_WITH_PULSE) continue;
        SCOPED_TRACE(c.what);
        if (c.sdlDriver && !OGGSTREAM_WITH_SDL) {
            std::printf("%s, %s: skipped, built without the sdl output\n", server.c_str(), c.what);
            continue;
        }
        std::string failures;
        for (int attempt = 1, run = 1; attempt <= kAttempts; ++run) {
            std::printf("%s, %s, run %d:\n", server.c_str(), c.what, run);
            bool unknown = false;
            const bool failedBefore = HasFailure();  // a case before heard wrong
            const std::string problems = Run(c, &unknown);
            if (HasFailure() && !failedBefore) return;
            if (unknown) {
                ASSERT_LT(run, 3 * kAttempts) << "no recording could tell where the sound went on";
                continue;
            }
            if (problems.empty()) break;
            std::printf("  %s\n", problems.c_str());
            failures += "run " + std::to_string(run) + ": " + problems + "\n";
            if (attempt == kAttempts) ADD_FAILURE() << "never heard right:\n" << failures;
            ++attempt;
        }
    }
}

// The status line while no server answers: "lost, reconnecting" in place
// of the state, and the state again once a server is back.
TEST_F(ServerLoss, TheStatusLineSaysTheSoundIsLostUntilAServerAnswers) {
    const TempDir temp;
    ASSERT_TRUE(oggwriter::WriteFile(temp.File("test.ogg"), ogg));
    ASSERT_TRUE(oggwriter::WriteFile(temp.File("stdout.txt"), {}));
    test_support::DemoLaunch launch{temp.path, {kShiftJisLocaleVariable}};
    launch.errorToTerminal = true;
    launch.outputFile = temp.File("stdout.txt");
    launch.columns = 120;
    Demo demo(launch);
    // The first drawing after drawing `after` that begins with `start`; its
    // index, none on time-out.
    const auto waitForDraw = [&](const std::string& start, std::size_t after) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline && demo.Running()) {
            const std::vector<std::string> draws = test_support::StatusDraws(demo.Output());
            for (std::size_t i = after; i < draws.size(); ++i)
                if (draws[i].rfind(start, 0) == 0) return std::optional<std::size_t>(i);
            demo.Idle(20);
        }
        return std::optional<std::size_t>();
    };
    const auto playing = waitForDraw("playing ", 0);
    ASSERT_TRUE(playing) << demo.Output();
    ASSERT_TRUE(Server().Kill()) << "the server could not be killed";
    const auto lost = waitForDraw("lost, reconnecting ", *playing);
    EXPECT_TRUE(lost) << demo.Output();
    ASSERT_TRUE(Server().Restart()) << "the server could not be started again";
    if (lost) {
        EXPECT_TRUE(waitForDraw("playing ", *lost)) << demo.Output();
    }
    demo.Signal(SIGTERM);
    EXPECT_TRUE(demo.WaitForExit());
}

}  // namespace
