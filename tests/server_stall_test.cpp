// The program when its PipeWire daemon stalls and goes on: the daemon is
// stopped (SIGSTOP) for three seconds while the program plays and then let
// go on (SIGCONT), twice. A graph that catches up after a stall may ask for its
// cycles in a burst, faster than the refill thread refills the ring; what
// the sink's monitor hears must still be the file in order, counted frame
// by frame: a gap may come, old sound never (no stretch of the recording
// starts before where the one before it ended). The program plays on, says
// nothing of a loss, and ends with status 0.
//
// server_test.sh starts the private session; on its own the test is
// skipped (tests/support/on_private_server.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/demo_messages.h"
#include "tests/support/demo_process.h"
#include "tests/support/on_private_server.h"
#include "tests/support/pcm.h"
#include "tests/support/pulse_recorder.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using test_support::Demo;
using test_support::Recorder;
using test_support::StepsOutput;
using test_support::TempDir;
using Frames = test_support::StereoFrames;

constexpr long kRate = test_support::kPrivateSinkRate;
constexpr auto kPlayBeforeStall = std::chrono::milliseconds(1500);
constexpr auto kStall = std::chrono::seconds(3);
constexpr auto kPlayAfterStall = std::chrono::seconds(3);
// Frames of sound that locate a stretch of the recording in the file: up
// to kWindow, and no fewer than kShortest (a stretch cut short by a gap).
constexpr std::size_t kWindow = 480;
constexpr std::size_t kShortest = 64;
constexpr int kStalls = 2;

// Where in `ref` the `frames` frames from heard[at] on are; none when they
// are nowhere.
std::optional<std::size_t> Locate(const Frames& heard, std::size_t at, std::size_t frames,
                                  const Frames& ref) {
    for (std::size_t p = 0; p + frames <= ref.size(); ++p) {
        if (test_support::MatchLength(heard, at, ref, p) >= frames) return p;
    }
    return std::nullopt;
}

struct Order {
    std::size_t heard = 0;      // frames of the file heard in order
    std::size_t stretches = 0;  // unbroken stretches of them
    std::size_t unlocated = 0;  // frames found nowhere in the file
    std::string problems;       // old sound
};

// Walks the recording frame by frame: silence is a gap; every other frame
// either goes on from the frame before it in the file or starts a stretch
// that is located in the file, which must not begin before where the last
// one ended. While the graph catches up it skips cycles, and its monitor
// may then hand the recorder a cycle with one channel unwritten: such
// frames are found nowhere and only counted.
Order CheckOrder(const Frames& heard, const Frames& ref) {
    Order order;
    std::optional<std::size_t> next;  // the file's frame that would go on
    for (std::size_t at = 0; at < heard.size();) {
        if (heard[at].Silent()) {
            ++at;
            continue;
        }
        if (next && *next < ref.size() && heard[at] == ref[*next]) {
            ++order.heard;
            ++*next;
            ++at;
            continue;
        }
        std::size_t sound = 0;
        while (at + sound < heard.size() && sound < kWindow && !heard[at + sound].Silent()) ++sound;
        const auto found = sound >= kShortest ? Locate(heard, at, sound, ref) : std::nullopt;
        if (!found) {
            order.unlocated += sound;
            at += sound;
            continue;
        }
        if (next && *found < *next) {
            order.problems += "old sound at recorded frame " + std::to_string(at) +
                              ": decoded frame " + std::to_string(*found) + " after " +
                              std::to_string(*next) + "; ";
        }
        ++order.stretches;
        next = *found;
    }
    return order;
}

using ServerStall = test_support::OnPrivateServer<test_support::ServerKind::PipeWire>;

TEST_F(ServerStall, TheSoundStaysInOrderWhenTheDaemonStallsAndGoesOn) {
    const std::string& sink = Server().sink;
    // The daemon alone: wireplumber and pipewire-pulse stall with it.
    const pid_t daemon = Server().Daemon();
    ASSERT_GT(daemon, 0) << "no pipewire process among the session's " << Server().pids.size();
    test_support::ServerFile file;
    ASSERT_NO_FATAL_FAILURE(test_support::MakeServerFile(12.0, file));
    const Frames& ref = file.looped;  // the player loops

    const TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    ASSERT_TRUE(oggwriter::WriteFile(temp.File("test.ogg"), file.bytes));
    const std::string capture = temp.File("heard.raw");
    Demo demo({temp.path, {test_support::kShiftJisLocaleVariable}});
    {
        Recorder recorder(sink, capture, kRate, 2);
        ASSERT_TRUE(recorder.Started() && recorder.WaitForBytes(kRate / 10))
            << "parec records nothing";
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(1).size())) << demo.Output() << demo.Ending();
        // More than one stall: how a burst falls against the refill
        // thread's passes varies from run to run.
        for (int stall = 0; stall < kStalls; ++stall) {
            std::this_thread::sleep_for(kPlayBeforeStall);
            ASSERT_EQ(kill(daemon, SIGSTOP), 0);
            std::this_thread::sleep_for(kStall);
            ASSERT_EQ(kill(daemon, SIGCONT), 0);
        }
        std::this_thread::sleep_for(kPlayAfterStall);
        recorder.Stop();
    }
    const Frames heard = test_support::ReadStereoFrames(capture);
    const Order order = CheckOrder(heard, ref);
    std::printf(
        "  %zu frames heard in order in %zu stretches, %zu found nowhere, of %zu recorded\n",
        order.heard, order.stretches, order.unlocated, heard.size());
    EXPECT_EQ(order.problems, "");
    // Before the stalls and after them: more than the first stretch of play.
    EXPECT_GT(order.heard, static_cast<std::size_t>(3 * kRate));

    for (std::size_t step = 1; step < test_support::kDemoSteps; ++step) {
        demo.Send("\x1b");
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step + 1).size()))
            << "step " << step + 1 << ": " << demo.Output() << demo.Ending();
    }
    EXPECT_TRUE(demo.WaitForExit()) << demo.Output();
    EXPECT_TRUE(demo.ExitedWith(0)) << demo.Ending();
    EXPECT_EQ(demo.ErrorOutput().find("oggstream: "), std::string::npos)
        << "a stall is no loss: " << demo.ErrorOutput();
}

}  // namespace
