// The program through a real sound server: oggstream plays a 48 kHz stereo
// test.ogg to the private server's default sink, choosing its output itself
// (SDL_AUDIODRIVER unset), while parec records the sink's monitor from
// before the program starts. The test walks all eleven steps and checks the
// recording: every stretch that plays is the decoded file bit for bit, a
// resume goes on with the very next frame, a play after Stop starts again
// at the first frame, only silence lies between stretches, and volume and
// pan scale the samples exactly as the mixer's rule says.
//
// server_test.sh starts the server and runs this program in its session;
// on its own the test is skipped (tests/support/on_private_server.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "demo/messages.h"
#include "tests/support/demo_messages.h"
#include "tests/support/demo_process.h"
#include "tests/support/eventually.h"
#include "tests/support/on_private_server.h"
#include "tests/support/opus_files.h"
#include "tests/support/pcm.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/step_sounds.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using test_support::Demo;
using test_support::Eventually;
using test_support::Expected;
using test_support::kShiftJisLocaleVariable;
using test_support::Recorder;
using test_support::Show;
using Setting = test_support::StepSound;
using test_support::StepsOutput;
using test_support::TempDir;
using Frame = test_support::StereoFrame;
using Frames = test_support::StereoFrames;

constexpr long kRate = test_support::kPrivateSinkRate;
constexpr std::size_t kFrameBytes = 4;
// How long each step is left to play before the next Escape: long enough
// that a loaded machine still hears every step.
constexpr auto kStepTime = std::chrono::milliseconds(1500);
// A step that was heard lasts at least this long (it is given 1.5 s).
constexpr std::size_t kShortest = kRate / 4;
// The private servers run with a period (quantum) of 1024 frames. A volume
// or pan control lands somewhere in one; those frames may be neither the old
// setting nor the new one, and nowhere else is anything but exact allowed.
constexpr std::size_t kBoundaryFrames = 1024;

constexpr std::size_t kSteps = test_support::kDemoSteps;

// A stretch of the recording that plays the file exactly as decoded.
struct Stretch {
    std::size_t gapFrom;  // where the silence before it begins
    std::size_t heardAt;  // its first frame in the recording
    std::size_t refAt;    // the decoded frame it starts with
    std::size_t length;   // frames equal to the decoded file from there

    std::size_t Gap() const { return heardAt - gapFrom; }
    std::size_t HeardEnd() const { return heardAt + length; }
    std::size_t RefEnd() const { return refAt + length; }
};

// From `from` on: silence, then the file from decoded frame `refAt` (after
// any silent frames the file itself has there), for as long as it matches.
// A length of 0 means the first sound after the silence is not that frame.
Stretch NextStretch(const Frames& heard, std::size_t from, const Frames& ref, std::size_t refAt) {
    Stretch stretch{from, from, refAt, 0};
    while (stretch.heardAt < heard.size() && heard[stretch.heardAt].Silent()) ++stretch.heardAt;
    while (stretch.refAt < ref.size() && ref[stretch.refAt].Silent()) ++stretch.refAt;
    while (stretch.heardAt + stretch.length < heard.size() &&
           stretch.refAt + stretch.length < ref.size() &&
           heard[stretch.heardAt + stretch.length] == ref[stretch.refAt + stretch.length]) {
        ++stretch.length;
    }
    return stretch;
}

// The recording from a stretch's start on, frame for frame against the
// decoded file, through `settings` in order. Each frame must be what the
// current setting or the next one makes of its decoded frame; at each change
// up to kBoundaryFrames frames may be neither, and then the next setting
// must follow. Silence, as the last setting, lasts to the end.
struct Walk {
    std::vector<std::size_t> frames;  // heard in each setting
    std::size_t boundaryFrames = 0;   // in no setting, at the changes
    std::size_t end = 0;              // where the walk stopped in the recording
};

Walk WalkSettings(const Frames& heard, const Stretch& start, const Frames& ref,
                  const std::vector<Setting>& settings) {
    Walk walk;
    walk.frames.assign(settings.size(), 0);
    std::size_t current = 0, atThisChange = 0;
    auto matches = [&](std::size_t setting, std::size_t i) {
        const Frame& frame = heard[start.heardAt + i];
        if (settings[setting] == Setting::Silence) return frame.Silent();
        const std::size_t refAt = start.refAt + i;
        return refAt < ref.size() && frame == Expected(settings[setting], ref[refAt]);
    };
    std::size_t i = 0;
    for (; start.heardAt + i < heard.size(); ++i) {
        if (atThisChange == 0 && matches(current, i)) {
            ++walk.frames[current];
        } else if (current + 1 < settings.size() && matches(current + 1, i)) {
            ++walk.frames[++current];
            atThisChange = 0;
        } else if (current + 1 < settings.size() && atThisChange < kBoundaryFrames) {
            ++atThisChange;
            ++walk.boundaryFrames;
        } else {
            break;
        }
    }
    walk.end = start.heardAt + i;
    return walk;
}

std::string Describe(const Walk& walk, const std::vector<Setting>& settings) {
    std::string text;
    for (std::size_t s = 0; s < settings.size(); ++s) {
        text += std::string(Name(settings[s])) + " " + std::to_string(walk.frames[s]) + ", ";
    }
    return text + "at the changes " + std::to_string(walk.boundaryFrames) + " frames";
}

// What is wrong with a recording of the eleven steps, as messages; none
// when every step was heard as it should be. `summary` says what was heard.
std::vector<std::string> Problems(const Frames& heard, const Frames& ref, std::string& summary) {
    std::vector<std::string> problems;
    auto at = [&](std::size_t frame) {
        return frame < heard.size() ? Show(heard[frame]) : std::string("the end");
    };
    auto decodedAt = [&](std::size_t frame) {
        return frame < ref.size() ? Show(ref[frame]) : std::string("past the end");
    };
    auto problem = [&](const std::string& text) { problems.push_back(text); };

    // Step 1: silence from the start of the recording, then the file from
    // its first frame.
    const Stretch first = NextStretch(heard, 0, ref, 0);
    if (first.heardAt >= heard.size()) return {"nothing was heard"};
    if (first.length < kShortest) {
        problem("the first sound, at frame " + std::to_string(first.heardAt) +
                ", is not the file's start: " + std::to_string(first.length) +
                " frames match, then heard " + at(first.HeardEnd()) + " for " +
                decodedAt(first.RefEnd()));
        return problems;
    }

    // Steps 2 and 3: silence while paused, then the very next frame.
    const Stretch resumed = NextStretch(heard, first.HeardEnd(), ref, first.RefEnd());
    if (resumed.Gap() < kShortest) {
        problem("after " + std::to_string(first.length) +
                " frames of the file no pause is heard: at frame " +
                std::to_string(first.HeardEnd()) + " heard " + at(first.HeardEnd()) + " for " +
                decodedAt(first.RefEnd()));
    }
    if (resumed.length < kShortest) {
        problem("after the pause (" + std::to_string(resumed.Gap()) +
                " silent frames) the sound at frame " + std::to_string(resumed.heardAt) + " (" +
                at(resumed.heardAt) + ") does not go on with decoded frame " +
                std::to_string(resumed.refAt) + " (" + decodedAt(resumed.refAt) + "); " +
                std::to_string(resumed.length) + " frames match");
        return problems;
    }

    // Steps 4 and 5: silence after Stop, then the file from its first frame.
    const Stretch restarted = NextStretch(heard, resumed.HeardEnd(), ref, 0);
    if (restarted.Gap() < kShortest) {
        problem("no stop is heard after the resume: at frame " +
                std::to_string(resumed.HeardEnd()) + " heard " + at(resumed.HeardEnd()) + " for " +
                decodedAt(resumed.RefEnd()));
    }
    if (restarted.length == 0) {
        problem("after Stop the sound at frame " + std::to_string(restarted.heardAt) + " (" +
                at(restarted.heardAt) + ") is not the file's first frame (" +
                decodedAt(restarted.refAt) + ")");
        return problems;
    }

    // Steps 5 to 11, one after another with no gap: full, a tenth, full,
    // left only, right only, full, and silence from the last Stop on.
    const std::vector<Setting> settings(test_support::kSoundsFromTheRestart.begin(),
                                        test_support::kSoundsFromTheRestart.end());
    const Walk walk = WalkSettings(heard, restarted, ref, settings);
    summary = "first stretch " + std::to_string(first.length) + " frames at frame " +
              std::to_string(first.heardAt) + ", pause " + std::to_string(resumed.Gap()) +
              ", resumed " + std::to_string(resumed.length) + ", stop " +
              std::to_string(restarted.Gap()) + "; then " + Describe(walk, settings);
    if (walk.end != heard.size()) {
        const std::size_t refEnd = restarted.refAt + (walk.end - restarted.heardAt);
        problem("at frame " + std::to_string(walk.end) + " of the recording heard " + at(walk.end) +
                " for decoded frame " + std::to_string(refEnd) + " (" + decodedAt(refEnd) + "); " +
                Describe(walk, settings));
    }
    for (std::size_t s = 0; s + 1 < settings.size(); ++s) {
        if (walk.frames[s] < kShortest) {
            problem("step " + std::to_string(s + 5) + " (" + Name(settings[s]) +
                    ") is not heard; " + Describe(walk, settings));
        }
    }
    if (walk.frames.back() < static_cast<std::size_t>(kRate / 10)) {
        problem("no silence after the last Stop; " + Describe(walk, settings));
    }
    return problems;
}

// One run of the program through all the steps while the sink's monitor is
// recorded; the recording.
Frames HearAllSteps(const std::string& sink, const TempDir& temp,
                    const std::vector<std::string>& arguments) {
    const std::string capture = temp.File("monitor.raw");
    {
        Recorder recorder(sink, capture, kRate, 2);
        EXPECT_TRUE(recorder.Started()) << "parec could not be started";
        if (!recorder.Started()) return {};
        // The monitor delivers the sink's silence from the start, so a
        // growing file shows the recording runs before the program starts.
        EXPECT_TRUE(Eventually([&] { return recorder.BytesSoFar() >= kRate * kFrameBytes / 10; },
                               std::chrono::seconds(10)))
            << "parec records nothing from " << sink << ".monitor";

        test_support::DemoLaunch launch{temp.path, {kShiftJisLocaleVariable}};
        launch.arguments = arguments;
        Demo demo(launch);
        for (std::size_t step = 1; step <= kSteps; ++step) {
            if (!demo.WaitForOutput(StepsOutput(step).size())) {
                ADD_FAILURE() << "step " << step << "; the program printed: " << demo.Output()
                              << "\n"
                              << demo.Ending();
                return {};
            }
            if (step == kSteps) break;
            std::this_thread::sleep_for(kStepTime);
            demo.Send("\x1b");
        }
        EXPECT_TRUE(demo.WaitForExit()) << demo.Output();
        EXPECT_EQ(demo.Output(), StepsOutput(kSteps));
        EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
        // What the server still plays out reaches the monitor shortly after.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return test_support::ReadStereoFrames(capture);
}

// Every case needs the private server that tests/server_test.sh starts, and
// plays a test.ogg of its own folder.
class SoundServer : public test_support::OnPrivateServer<> {
protected:
    void SetUp() override {
        OnPrivateServer::SetUp();
        if (!Ready()) return;
        ASSERT_FALSE(temp.path.empty());
    }
    // Writes `seconds` of tones as the case's test.ogg (its bytes to `ogg`).
    bool Stage(double seconds, oggwriter::Bytes* ogg = nullptr) const {
        const oggwriter::Bytes bytes = oggwriter::Encode(oggwriter::NoisyTones(kRate, seconds));
        if (ogg) *ogg = bytes;
        return oggwriter::WriteFile(temp.File("test.ogg"), bytes);
    }

    // The steps heard through the server's default sink, up to kAttempts
    // runs, for the program given `arguments` and the file's decode.
    void HearEveryStepExactly(const std::vector<std::string>& arguments,
                              const oggwriter::Decoded& decoded);

    const TempDir temp;
};

// A shared machine can stall a server or the recorder past a period now and
// then, and a period is then lost or silent in the recording. Such a stall
// strikes at random, while a fault of the program's output shows on every
// run: the steps are heard again, up to kAttempts runs in all, until one is
// heard exactly. Each run that was not is reported.
constexpr int kAttempts = 3;

void SoundServer::HearEveryStepExactly(const std::vector<std::string>& arguments,
                                       const oggwriter::Decoded& decoded) {
    const std::string& sink = Server().sink;
    const char* server = Server().kind.c_str();
    ASSERT_EQ(std::getenv("SDL_AUDIODRIVER"), nullptr) << "the program must choose its output";
    // The player loops, so the reference is the file twice over.
    test_support::ServerFile file;
    ASSERT_NO_FATAL_FAILURE(test_support::TakeDecode(decoded, file));
    const Frames& ref = file.looped;

    std::string failures;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const Frames heard = HearAllSteps(sink, temp, arguments);
        ASSERT_FALSE(HasFailure()) << "the program did not run through its steps";
        std::string summary;
        const std::vector<std::string> problems = Problems(heard, ref, summary);
        std::printf("%s, run %d: %s\n", server, attempt, summary.c_str());
        if (problems.empty()) return;
        std::string text = "run " + std::to_string(attempt) + ":";
        for (const std::string& problem : problems) text += "\n  " + problem;
        std::printf("%s\n", text.c_str());
        failures += text + "\n";
    }
    ADD_FAILURE() << "no run of the steps was heard exactly:\n" << failures;
}

// 12 s: more than the steps play from one start.
TEST_F(SoundServer, EveryStepIsHeardExactlyAsTheControlsSay) {
    oggwriter::Bytes ogg;
    ASSERT_TRUE(Stage(12.0, &ogg));
    HearEveryStepExactly({}, oggwriter::ReferenceDecode(ogg));
}

// The same steps on an Ogg Opus file, heard against libopusfile's float
// decode.
TEST_F(SoundServer, EveryStepOfAnOpusFileIsHeardExactly) {
    const oggwriter::Bytes opus = test_support::EncodeOpus(oggwriter::NoisyTones(kRate, 12.0));
    ASSERT_TRUE(oggwriter::WriteFile(temp.File("talk.opus"), opus));
    HearEveryStepExactly({"talk.opus"}, test_support::ReferenceDecodeOpus(opus));
}

// The server's processes stopped (SIGSTOP) for a scope: their sockets still
// take connections, and nothing answers, as with a wedged daemon.
class StoppedServer {
public:
    explicit StoppedServer(const test_support::PrivateServer& server) {
        for (pid_t pid : server.pids) {
            if (kill(pid, SIGSTOP) == 0) pids.push_back(pid);
        }
    }
    ~StoppedServer() {
        for (pid_t pid : pids) kill(pid, SIGCONT);
    }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;
    bool Stopped() const { return !pids.empty(); }

private:
    std::vector<pid_t> pids;
};

// With the server stopped, a missing file is named at once, and a real one
// fails within two seconds with the failure message, a cause that says the
// server did not answer and status 1: no output, SDL's included, waits for it.
TEST_F(SoundServer, GivesUpOnAStoppedServerWithinTwoSeconds) {
    // SDL's PulseAudio client would reach the session's pipewire-pulse and
    // wait for it: only the pulse output's probe keeps it away.
    if (!OGGSTREAM_WITH_PULSE && Server().kind == "pipewire")
        GTEST_SKIP() << "built without the pulse output, which probes pipewire-pulse for SDL";
    ASSERT_TRUE(Stage(1.0));
    const StoppedServer stopped(Server());
    ASSERT_TRUE(stopped.Stopped()) << "OGGSTREAM_TEST_SERVER_PIDS names the server's processes";
    struct Case {
        const char* file;
        std::string cause;  // the start of the line
        double within;      // seconds, generous for a loaded machine
    };
    const Case cases[] = {
        {"missing.ogg", "oggstream: missing.ogg: No such file or directory\n", 0.5},
        {"test.ogg", "oggstream: test.ogg: the sound server did not answer (", 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        test_support::DemoLaunch launch{temp.path, {kShiftJisLocaleVariable}};
        launch.arguments = {c.file};
        launch.outputToPipe = true;  // the message's bytes alone
        const auto start = std::chrono::steady_clock::now();
        Demo demo(launch);
        ASSERT_TRUE(demo.WaitForExit(20000)) << "still waiting for the stopped server";
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s, stopped server, %s: gave up after %.3f s: %s", Server().kind.c_str(),
                    c.file, took, demo.ErrorOutput().c_str());
        EXPECT_EQ(demo.Output(), std::string(Tul::messages::kPrepareFailed));
        EXPECT_EQ(demo.ErrorOutput().rfind(c.cause, 0), 0u) << demo.ErrorOutput();
        const std::string said = demo.ErrorOutput();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
        // A deadline of the program's own, with room for a loaded machine.
        EXPECT_LT(took, c.within + 1.5);
    }
}

// A server that stops answering while the file plays (SIGSTOP: its sockets
// stay open) must not hold up the steps: an Escape during the stall prints
// its message within the output's one-second bound, Ctrl-C and the later
// steps work as ever, and once the server goes on the steps run to the end
// with status 0. Where a control needed the server's answer, the program
// says the server went away and then that it is back.
TEST_F(SoundServer, AStalledServerHoldsUpNoStep) {
    ASSERT_TRUE(Stage(4.0));
    Demo demo({temp.path, {kShiftJisLocaleVariable}});
    ASSERT_TRUE(demo.WaitForOutput(StepsOutput(1).size())) << demo.Ending();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    {
        const StoppedServer stopped(Server());
        ASSERT_TRUE(stopped.Stopped()) << "OGGSTREAM_TEST_SERVER_PIDS names the server's processes";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto pressed = std::chrono::steady_clock::now();
        demo.Send("\x1b");
        // The bound is a second; the rest is room for a loaded machine.
        const bool printed = demo.WaitForOutput(StepsOutput(2).size(), 2500);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
        std::printf("%s, stalled server: Pause's message after %.3f s\n", Server().kind.c_str(),
                    took);
        EXPECT_TRUE(printed) << "the step waited for the stopped server";
        // The stall goes on past the message.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    for (std::size_t step = 3; step <= kSteps; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        demo.Send("\x1b");
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step).size()))
            << "step " << step << ": " << demo.Output() << "\n"
            << demo.Ending();
    }
    ASSERT_TRUE(demo.WaitForExit()) << demo.Ending();
    EXPECT_EQ(demo.Output(), StepsOutput(kSteps));
    EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
    const std::string said = demo.ErrorOutput();
    const std::string gone = "oggstream: the sound server went away; reconnecting\n";
    if (!said.empty()) {
        EXPECT_EQ(said.rfind(gone, 0), 0u) << said;
        EXPECT_NE(said.find("oggstream: the sound server is back", gone.size()), std::string::npos)
            << said;
    }
}

}  // namespace
