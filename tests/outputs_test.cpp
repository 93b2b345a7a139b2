// The outputs table: its names and order, a choice by name, and the reason
// each output gives when it cannot open, for a server that is not there and
// for one that takes the connection and never answers (a listening socket
// that nobody serves). No sound server is needed.
#include "device/outputs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::ScopedVariable;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;

// The outputs this build has (OGGSTREAM_WITH_*, from the build's options),
// in the order of the table.
std::vector<std::string> BuiltOutputs() {
    std::vector<std::string> names;
    if (OGGSTREAM_WITH_PIPEWIRE) names.push_back("pipewire");
    if (OGGSTREAM_WITH_PULSE) names.push_back("pulse");
    if (OGGSTREAM_WITH_SDL) names.push_back("sdl");
    return names;
}

TEST(Outputs, AreNamedAndTriedInOrder) {
    const std::vector<std::string> built = BuiltOutputs();
    std::vector<std::string> names;
    for (const audio::OutputEntry& entry : audio::Outputs()) names.push_back(entry.name);
    EXPECT_EQ(names, built);
    std::string joined;
    for (std::size_t i = 0; i < built.size(); ++i) {
        joined += (i ? ", " : "") + built[i];
        EXPECT_EQ(audio::FindOutput(built[i]), &audio::Outputs()[i]) << built[i];
    }
    EXPECT_EQ(audio::OutputNames(), joined);
    // One left out of the build is not in the table at all.
    for (const char* name : {"pipewire", "pulse", "sdl"}) {
        const bool in = std::find(built.begin(), built.end(), name) != built.end();
        EXPECT_EQ(audio::FindOutput(name) != nullptr, in) << name;
    }
    EXPECT_EQ(audio::FindOutput("alsa"), nullptr);
    EXPECT_EQ(audio::FindOutput(""), nullptr);

    const audio::OpenedOutput unknown = audio::OpenOutput("alsa", false);
    EXPECT_FALSE(unknown.output);
    ASSERT_EQ(unknown.passedOver.size(), 1u);
    EXPECT_EQ(unknown.Reasons(), "alsa: no output of that name (" + joined + ")");
}

// A device whose server went away reconnects only onto an output that
// notices a loss: SDL's device, which opens here (its disk driver), is
// never tried again, so a second loss cannot go unnoticed and SDL's
// drivers never reach a server that is starting again.
TEST(Outputs, AReconnectionLeavesOutSdlsDevice) {
    if (!OGGSTREAM_WITH_SDL) GTEST_SKIP() << "built without the sdl output";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string nowhere = dir.File("nowhere");
    ScopedVariable server("PULSE_SERVER", ("unix:" + nowhere).c_str());
    ScopedVariable remote("PIPEWIRE_REMOTE", nowhere.c_str());
    ScopedVariable autospawn("PULSE_CLIENTCONFIG", "/dev/null");
    ScopedVariable driver("SDL_AUDIODRIVER", "disk");
    ScopedVariable file("SDL_DISKAUDIOFILE", dir.File("heard.raw").c_str());

    std::vector<std::string> noticing;
    for (const audio::OutputEntry& entry : audio::Outputs())
        if (entry.noticesLoss) noticing.push_back(entry.name);
    std::vector<std::string> natives = BuiltOutputs();
    natives.pop_back();  // sdl, last
    EXPECT_EQ(noticing, natives);

    EXPECT_EQ(audio::OpenOutput("", false).name, "sdl") << "SDL's disk driver opens here";
    for (const char* choice : {"", "sdl"}) {
        SCOPED_TRACE(std::string("choice \"") + choice + "\"");
        const audio::OpenedOutput reopened = audio::ReopenOutput(choice, false);
        EXPECT_FALSE(reopened.output) << "reopened on " << reopened.name;
        std::vector<std::string> tried;
        for (const audio::OutputAttempt& attempt : reopened.passedOver)
            tried.push_back(attempt.name);
        EXPECT_EQ(tried, *choice ? std::vector<std::string>{} : noticing);
    }
}

// A Unix socket that listens and never accepts: a connection to it is
// taken (by the kernel's backlog) and never answered, as by a stopped
// server.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : path(path) {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listening = fd >= 0 &&
                    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    listen(fd, 16) == 0;
    }
    ~SilentSocket() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    bool listening = false;

private:
    std::string path;
    int fd = -1;
};

// Each case points the libraries at a place and checks the one-line reason,
// whether the server counts as silent, and that the answer came within the
// outputs' time-outs (half a second each, given generous room here).
TEST(Outputs, SayWhyTheyCannotOpen) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    SilentSocket pulse(dir.File("pulse-native"));
    SilentSocket pipewire(dir.File("pipewire-0"));
    ASSERT_TRUE(pulse.listening && pipewire.listening);
    const std::string nowhere = dir.File("nowhere");
    struct Case {
        const char* output;
        std::string pulseServer;
        std::string pipewireRemote;
        std::string reason;
        bool silent;
    };
    const Case cases[] = {
        {"pulse", "unix:" + nowhere, nowhere, "PulseAudio: connection refused", false},
        {"pulse", "unix:" + dir.File("pulse-native"), nowhere,
         "PulseAudio: no answer within 500 ms", true},
        {"pipewire", "unix:" + nowhere, nowhere, "no PipeWire daemon at " + nowhere, false},
        {"pipewire", "unix:" + nowhere, dir.File("pipewire-0"),
         "PipeWire: no answer within 500 ms from the daemon at " + dir.File("pipewire-0"), true},
        // SDL's own PulseAudio client has no time-out: the server that did
        // not answer is not handed to it at all.
        {"sdl", "unix:" + dir.File("pulse-native"), nowhere,
         "SDL: its pulseaudio driver would wait for a sound server that does not answer", true},
    };
    ScopedVariable driver("SDL_AUDIODRIVER", "pulseaudio");
    ScopedVariable autospawn("PULSE_CLIENTCONFIG", "/dev/null");
    for (const Case& c : cases) {
        if (!audio::FindOutput(c.output)) continue;  // left out of this build
        // The sdl output learns of a silent PulseAudio server through the
        // pulse output's probe; a build without it cannot tell.
        if (std::string(c.output) == "sdl" && !OGGSTREAM_WITH_PULSE) continue;
        SCOPED_TRACE(std::string(c.output) + " " + c.reason);
        ScopedVariable server("PULSE_SERVER", c.pulseServer.c_str());
        ScopedVariable remote("PIPEWIRE_REMOTE", c.pipewireRemote.c_str());
        const auto start = Clock::now();
        const audio::OpenedOutput opened = audio::OpenOutput(c.output, false);
        const auto took = Clock::now() - start;
        EXPECT_FALSE(opened.output);
        ASSERT_EQ(opened.passedOver.size(), 1u);
        EXPECT_EQ(opened.passedOver[0].reason, c.reason);
        EXPECT_EQ(opened.ServerSilent(), c.silent);
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

}  // namespace
