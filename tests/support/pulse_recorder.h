// A recorder of a sink's monitor, raw signed 16-bit, into a file, for the
// tests that play through a private server of tests/server_test.sh: parec on
// PulseAudio, pw-record on PipeWire. Neither asks for a latency, so the sink
// (its latency, PipeWire's quantum) stays as the player alone leaves it, and
// each still takes what the sink plays a block or a quantum at a time, as it
// plays: a server killed under it takes at most the block in flight with it
// (parec through pipewire-pulse would be handed a third of a second at once).
// The recording runs from construction to Stop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

class Recorder {
public:
    // `channelMap` (PulseAudio's names, comma-separated) fixes the order of
    // the recorded channels, through parec on either server; empty leaves it
    // to the recorder.
    Recorder(const std::string& sink, const std::string& path, long rate, int channels,
             const std::string& channelMap = "")
        : path(path) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char* server = std::getenv("OGGSTREAM_TEST_SERVER");
        std::vector<std::string> args;
        if (server && std::string(server) == "pipewire" && channelMap.empty()) {
            args = {"pw-record",
                    "--target",
                    sink,
                    "--format",
                    "s16",
                    "--rate",
                    std::to_string(rate),
                    "--channels",
                    std::to_string(channels),
                    "-"};
        } else {
            args = {"parec",
                    "--device=" + sink + ".monitor",
                    "--format=s16le",
                    "--rate=" + std::to_string(rate),
                    "--channels=" + std::to_string(channels),
                    "--raw"};
            if (!channelMap.empty()) args.push_back("--channel-map=" + channelMap);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Recorder() { Stop(); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool Started() const { return pid > 0; }

    std::size_t BytesSoFar() const {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        return error ? 0 : static_cast<std::size_t>(size);
    }

    // Waits up to ten seconds for `bytes` to be recorded. The monitor
    // delivers the sink's silence from the start, so a growing file shows
    // the recording runs. False when nothing came.
    bool WaitForBytes(std::size_t bytes) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (BytesSoFar() < bytes && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return BytesSoFar() > 0;
    }

    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    std::string path;
    pid_t pid = -1;
};

}  // namespace test_support
