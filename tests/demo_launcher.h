// The real oggstream program under test, started with a pseudo-terminal as
// its controlling terminal (or pipes for its standard input and output),
// an environment of the test's choosing and its standard error in a file.
// Shared by the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/ogg_writer.h"

#ifndef OGGSTREAM_PATH
#error "OGGSTREAM_PATH must name the program under test"
#endif

extern char** environ;

struct Launch {
    std::string workDir;
    std::vector<std::string> environment;  // NAME=value, on top of the inherited ones
    bool inputFromPipe = false;            // standard input a pipe, not the terminal
    bool outputToPipe = false;             // standard output a pipe, not the terminal
};

inline bool OverriddenByTests(const char* entry) {
    for (const char* prefix : {"LC_", "LANG=", "LANGUAGE=", "SDL_"}) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

class Demo {
public:
    explicit Demo(const Launch& launch) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return;
        }
        // Output bytes arrive as written (no CR added before LF); input
        // stays canonical with echo, as a shell leaves it.
        struct termios settings;
        tcgetattr(slave, &settings);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(slave, TCSANOW, &settings);
        before = settings;

        int inputPipe[2] = {-1, -1};
        int outputPipe[2] = {-1, -1};
        if (launch.inputFromPipe && pipe(inputPipe) != 0) ADD_FAILURE() << "pipe";
        if (launch.outputToPipe && pipe(outputPipe) != 0) ADD_FAILURE() << "pipe";
        errorLog = (std::filesystem::path(launch.workDir) / "stderr.log").string();
        const int errorFd = open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!OverriddenByTests(*entry)) environment.emplace_back(*entry);
        }
        environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char program[] = OGGSTREAM_PATH;
        char* argv[] = {program, nullptr};

        pid = fork();
        if (pid == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(launch.inputFromPipe ? inputPipe[0] : slave, STDIN_FILENO);
            dup2(launch.outputToPipe ? outputPipe[1] : slave, STDOUT_FILENO);
            dup2(errorFd, STDERR_FILENO);
            close_range(3, ~0u, 0);
            if (chdir(launch.workDir.c_str()) != 0) _exit(126);
            const struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
                signal(signalNumber, SIG_DFL);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(program, argv, envp.data());
            _exit(127);
        }
        if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(errorFd);
        if (launch.inputFromPipe) {
            close(inputPipe[0]);
            input = inputPipe[1];
        } else {
            input = master;
        }
        if (launch.outputToPipe) {
            close(outputPipe[1]);
            outputFd = outputPipe[0];
        } else {
            outputFd = master;
        }
    }

    ~Demo() {
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (input >= 0 && input != master) close(input);
        if (outputFd >= 0 && outputFd != master) close(outputFd);
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }

    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    void Send(const std::string& bytes) {
        ASSERT_EQ(write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void CloseInput() {
        ASSERT_NE(input, master) << "only a pipe can be closed";
        close(input);
        input = -1;
    }

    void Signal(int signalNumber) { kill(pid, signalNumber); }

    // Reads output until it holds `size` bytes, the program ends or
    // `timeoutMs` pass. True when it holds that much.
    bool WaitForOutput(std::size_t size, int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (output.size() < size && !exited && std::chrono::steady_clock::now() < deadline)
            Pump(20);
        Pump(0);
        return output.size() >= size;
    }

    // Reads output until the program has ended or `timeoutMs` pass.
    bool WaitForExit(int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!exited && std::chrono::steady_clock::now() < deadline) Pump(20);
        Pump(0);
        return exited;
    }

    // Reads output for `milliseconds`, to see that nothing more comes.
    void Idle(int milliseconds) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!exited && std::chrono::steady_clock::now() < deadline) Pump(20);
        Pump(0);
    }

    // Waits until the program has put the terminal into its reading mode.
    bool WaitForKeyboardMode(int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!exited && std::chrono::steady_clock::now() < deadline) {
            if ((Settings().c_lflag & ICANON) == 0) return true;
            Pump(10);
        }
        return false;
    }

    struct termios Settings() const {
        struct termios now {};
        tcgetattr(slave, &now);
        return now;
    }

    const std::string& Output() const { return output; }
    bool Running() const { return !exited; }
    const struct termios& SettingsBefore() const { return before; }
    bool ExitedNormallyWithZero() const {
        return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool EndedBySignal(int signalNumber) const {
        return exited && WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
    }
    // The exit status, and what the program wrote to standard error (SDL's
    // notes, a sanitizer's report), for failure messages.
    std::string Ending() const {
        const fixtures::Bytes log = fixtures::ReadFile(errorLog);
        return "wait status " + std::to_string(status) + ", standard error:\n" +
               std::string(log.begin(), log.end());
    }

private:
    void Pump(int timeoutMs) {
        struct pollfd readable = {outputFd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) > 0 && (readable.revents & POLLIN)) {
            char bytes[4096];
            const ssize_t count = read(outputFd, bytes, sizeof bytes);
            if (count > 0) output.append(bytes, static_cast<std::size_t>(count));
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            // Whatever the program wrote before it ended.
            for (;;) {
                struct pollfd rest = {outputFd, POLLIN, 0};
                if (poll(&rest, 1, 0) <= 0 || !(rest.revents & POLLIN)) break;
                char bytes[4096];
                const ssize_t count = read(outputFd, bytes, sizeof bytes);
                if (count <= 0) break;
                output.append(bytes, static_cast<std::size_t>(count));
            }
        }
    }

    int master = -1;
    int slave = -1;
    int input = -1;
    int outputFd = -1;
    pid_t pid = -1;
    bool exited = false;
    int status = 0;
    std::string output;
    std::string errorLog;
    struct termios before {};
};
