// The program through a real sound server: oggstream plays a 48 kHz stereo
// test.ogg through SDL's pulseaudio driver into the private server's null
// sink, parec records the sink's monitor from before the program starts, and
// the first play stretch must be the decoded file bit for bit.
//
// pulse_test.sh starts the server and runs this program with PULSE_SERVER
// and PULSE_SINK pointing at it; on its own the test is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/ogg_writer.h"
#include "tests/pulse_recorder.h"
#include "tests/temp_dir.h"

#ifndef OGGSTREAM_PATH
#error "OGGSTREAM_PATH must name the program under test"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kRate = 48000;  // the null sink's rate: no resampling anywhere
constexpr std::size_t kFrameBytes = 4;
constexpr std::size_t kFirstMessageBytes = 13;  // step 1's message in Shift_JIS

std::vector<char*> EnvironmentWith(std::vector<std::string>& storage) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "SDL_", 4) != 0 && std::strncmp(*entry, "LC_", 3) != 0) {
            storage.emplace_back(*entry);
        }
    }
    std::vector<char*> envp;
    for (std::string& entry : storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return envp;
}

// The program in a pseudo-terminal of its own.
class Program {
public:
    Program(const std::string& workDir, const std::vector<std::string>& extraEnvironment) {
        std::vector<std::string> storage = extraEnvironment;
        const std::vector<char*> envp = EnvironmentWith(storage);
        char program[] = OGGSTREAM_PATH;
        char* argv[] = {program, nullptr};
        pid = forkpty(&terminal, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (chdir(workDir.c_str()) != 0) _exit(126);
            execve(program, argv, envp.data());
            _exit(127);
        }
    }
    ~Program() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (terminal >= 0) close(terminal);
    }

    bool Started() const { return pid > 0; }
    void SendEscape() { (void)!write(terminal, "\x1b", 1); }

    // Reads output for up to `milliseconds`; returns early once the program
    // has printed `bytes` bytes in all or ended.
    void Read(int milliseconds, std::size_t bytes = SIZE_MAX) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (!exited && output.size() < bytes && Clock::now() < deadline) {
            struct pollfd readable = {terminal, POLLIN, 0};
            if (poll(&readable, 1, 20) > 0 && (readable.revents & POLLIN)) {
                char chunk[256];
                const ssize_t got = read(terminal, chunk, sizeof chunk);
                if (got > 0) output.append(chunk, static_cast<std::size_t>(got));
            }
            if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
        }
    }

    bool Exited() const { return exited; }
    bool ExitedWithZero() const { return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    const std::string& Output() const { return output; }

private:
    pid_t pid = -1;
    int terminal = -1;
    bool exited = false;
    int status = 0;
    std::string output;
};

struct Frame {
    std::int16_t left, right;
    bool operator==(const Frame& other) const { return left == other.left && right == other.right; }
    bool Silent() const { return left == 0 && right == 0; }
};

std::vector<Frame> AsFrames(const fixtures::Bytes& bytes) {
    std::vector<Frame> frames(bytes.size() / kFrameBytes);
    std::memcpy(frames.data(), bytes.data(), frames.size() * kFrameBytes);
    return frames;
}

TEST(PulseAudio, FirstPlayStretchIsTheDecodedFileBitForBit) {
    const char* sink = std::getenv("PULSE_SINK");
    if (std::getenv("PULSE_SERVER") == nullptr || sink == nullptr) {
        GTEST_SKIP() << "no private PulseAudio server: run through tests/pulse_test.sh";
    }
    const TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    const fs::path dir = temp.path;
    const fixtures::Bytes ogg = fixtures::Encode(fixtures::NoisyTones(kRate, 4.0));
    ASSERT_TRUE(fixtures::WriteFile((dir / "test.ogg").string(), ogg));
    const std::vector<Frame> ref = AsFrames(fixtures::ReferenceDecode(ogg).pcm);
    ASSERT_FALSE(ref.empty());

    const std::string capturePath = (dir / "monitor.raw").string();
    {
        Recorder recorder(sink, capturePath, kRate, 2);
        ASSERT_TRUE(recorder.Started()) << "parec could not be started";
        // The recording runs before the program starts.
        ASSERT_TRUE(recorder.WaitForBytes(kRate * kFrameBytes / 10)) << "parec records nothing";

        Program program(dir.string(), {"SDL_AUDIODRIVER=pulseaudio", "LC_ALL=C"});
        ASSERT_TRUE(program.Started());
        program.Read(10000, kFirstMessageBytes);
        ASSERT_GE(program.Output().size(), kFirstMessageBytes)
            << "the program did not start playing: " << program.Output();
        // Let the first stretch play a while, then step through to the end.
        program.Read(1000);
        for (int step = 0; step < 20 && !program.Exited(); ++step) {
            program.SendEscape();
            program.Read(400);
        }
        program.Read(5000);
        EXPECT_TRUE(program.ExitedWithZero()) << "the program printed:\n" << program.Output();
        // What the server still plays out reaches the monitor shortly after.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        recorder.Stop();
    }

    const std::vector<Frame> heard = AsFrames(fixtures::ReadFile(capturePath));
    std::size_t start = 0;
    while (start < heard.size() && heard[start].Silent()) ++start;
    std::size_t refStart = 0;
    while (refStart < ref.size() && ref[refStart].Silent()) ++refStart;
    ASSERT_LT(start, heard.size()) << "nothing was heard";

    std::size_t length = 0;
    while (start + length < heard.size() && refStart + length < ref.size() &&
           heard[start + length] == ref[refStart + length]) {
        ++length;
    }
    std::printf("first stretch: %zu frames from frame %zu of the recording\n", length, start);
    // The stretch runs from the first sample to the pause: at least a tenth
    // of a second exactly as decoded, and then the pause's silence, not a
    // wrong sample.
    EXPECT_GE(length, static_cast<std::size_t>(kRate / 10))
        << "the first " << length << " frames match the file";
    ASSERT_LT(refStart + length, ref.size()) << "the whole file played without a pause";
    constexpr std::size_t kPauseFrames = kRate / 100;
    ASSERT_LE(start + length + kPauseFrames, heard.size());
    const std::size_t silent = static_cast<std::size_t>(
        std::count_if(heard.begin() + static_cast<std::ptrdiff_t>(start + length),
                      heard.begin() + static_cast<std::ptrdiff_t>(start + length + kPauseFrames),
                      [](const Frame& frame) { return frame.Silent(); }));
    EXPECT_EQ(silent, kPauseFrames)
        << "frame " << length << " of the stretch differs from the file: heard "
        << heard[start + length].left << "/" << heard[start + length].right << ", decoded "
        << ref[refStart + length].left << "/" << ref[refStart + length].right;
}

}  // namespace
