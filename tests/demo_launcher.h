// The real oggstream program under test, started with a pseudo-terminal as
// its controlling terminal (or pipes for its standard input and output),
// alone in a session of its own or as a job under a small shell, with
// arguments and an environment of the test's choosing and its standard error
// in a file. Shared by the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/ogg_writer.h"

#ifndef OGGSTREAM_PATH
#error "OGGSTREAM_PATH must name the program under test"
#endif

extern char** environ;

// How the program stands to its terminal's job control.
enum class Job {
    // The program leads a session of its own: it is the terminal's
    // foreground, and its process group is orphaned (the terminal's stop
    // signals do not stop it).
    Alone,
    // A "shell" leads the session and runs the program as a job, in a
    // process group of its own: in the foreground, or in the background as
    // after "oggstream &". The shell passes the terminal's foreground on when
    // told to, and reports how the program stopped, went on and ended.
    Foreground,
    Background,
};

struct Launch {
    std::string workDir;
    std::vector<std::string> environment;     // NAME=value, on top of the inherited ones
    bool inputFromPipe = false;               // standard input a pipe, not the terminal
    bool outputToPipe = false;                // standard output a pipe, not the terminal
    std::vector<std::string> arguments = {};  // after the program's name
    std::string outputFile = {};              // standard output opened from this path
    bool ignorePipeSignal = false;            // SIGPIPE ignored, as a parent may leave it
    Job job = Job::Alone;
};

inline bool OverriddenByTests(const char* entry) {
    for (const char* prefix : {"LC_", "LANG=", "LANGUAGE=", "SDL_"}) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

// What the shell tells the test, one record per packet.
struct ShellReport {
    enum Kind : int { ProgramStarted, ProgramStatus, ForegroundGiven } kind;
    int value;  // the program's pid, a wait status, or 1 when the foreground moved
};

// The descriptors and settings a forked child needs to become the program.
struct ProgramSetup {
    int terminal;
    int input;
    int output;
    int error;
    const char* workDir;
    bool ignorePipeSignal;
    char* const* argv;
    char* const* envp;
};

// In a forked child: the standard descriptors, the signal dispositions the
// program starts with, then the program itself.
[[noreturn]] inline void ExecProgram(const ProgramSetup& setup) {
    dup2(setup.input, STDIN_FILENO);
    dup2(setup.output, STDOUT_FILENO);
    dup2(setup.error, STDERR_FILENO);
    close_range(3, ~0u, 0);
    if (chdir(setup.workDir) != 0) _exit(126);
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (int signalNumber :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
        signal(signalNumber, SIG_DFL);
    }
    if (setup.ignorePipeSignal) signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(setup.argv[0], setup.argv, setup.envp);
    _exit(127);
}

// In a forked child: a session leader with the terminal, which starts the
// program as a job and then, until the test closes `channel`, gives the
// terminal's foreground to the process group the test names (0: its own)
// and reports every change of the program's state.
[[noreturn]] inline void RunShell(const ProgramSetup& setup, Job job, int channel) {
    setsid();
    ioctl(setup.terminal, TIOCSCTTY, 0);
    // As a shell: the terminal's job-control signals do not stop it, and it
    // can take the terminal back from the background.
    for (int signalNumber : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        signal(signalNumber, SIG_IGN);
    }
    const pid_t program = fork();
    if (program == 0) {
        setpgid(0, 0);
        // The job takes the terminal itself before it starts, as under a
        // shell, so that it never starts in the background by mistake.
        if (job == Job::Foreground) tcsetpgrp(setup.terminal, getpgrp());
        ExecProgram(setup);
    }
    if (program < 0) _exit(125);
    setpgid(program, program);
    const ShellReport started = {ShellReport::ProgramStarted, program};
    if (write(channel, &started, sizeof started) != sizeof started) _exit(124);
    dup2(setup.terminal, 0);
    dup2(channel, 1);
    close_range(2, ~0u, 0);

    bool ended = false;
    for (;;) {
        struct pollfd command = {1, POLLIN, 0};
        if (poll(&command, 1, 10) > 0) {
            pid_t group = 0;
            if (read(1, &group, sizeof group) != sizeof group) break;  // the test is done
            const ShellReport given = {ShellReport::ForegroundGiven,
                                       tcsetpgrp(0, group == 0 ? getpgrp() : group) == 0};
            if (write(1, &given, sizeof given) != sizeof given) break;
        }
        int status = 0;
        while (!ended && waitpid(program, &status, WNOHANG | WUNTRACED | WCONTINUED) == program) {
            ended = WIFEXITED(status) || WIFSIGNALED(status);
            const ShellReport changed = {ShellReport::ProgramStatus, status};
            if (write(1, &changed, sizeof changed) != sizeof changed) break;
        }
    }
    if (!ended) {
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
    }
    _exit(0);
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
        const int fileOutput =
            launch.outputFile.empty() ? -1 : open(launch.outputFile.c_str(), O_WRONLY);
        if (!launch.outputFile.empty() && fileOutput < 0) ADD_FAILURE() << launch.outputFile;
        int channels[2] = {-1, -1};
        if (launch.job != Job::Alone &&
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channels) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        }

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!OverriddenByTests(*entry)) environment.emplace_back(*entry);
        }
        environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = OGGSTREAM_PATH;
        std::vector<std::string> arguments = launch.arguments;
        std::vector<char*> argv = {program.data()};
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        int programOutput = slave;
        if (launch.outputToPipe) programOutput = outputPipe[1];
        if (fileOutput >= 0) programOutput = fileOutput;
        const ProgramSetup setup = {
            slave,
            launch.inputFromPipe ? inputPipe[0] : slave,
            programOutput,
            errorFd,
            launch.workDir.c_str(),
            launch.ignorePipeSignal,
            argv.data(),
            envp.data(),
        };
        const pid_t child = fork();
        if (child == 0) {
            if (launch.job != Job::Alone) RunShell(setup, launch.job, channels[1]);
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            ExecProgram(setup);
        }
        if (child < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(errorFd);
        if (fileOutput >= 0) close(fileOutput);
        if (launch.job == Job::Alone) {
            pid = child;
        } else {
            shell = child;
            close(channels[1]);
            channel = channels[0];
            ShellReport started{};
            if (ReadReport(started, 10000) && started.kind == ShellReport::ProgramStarted) {
                pid = started.value;
            } else {
                ADD_FAILURE() << "the shell did not start the program";
            }
        }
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
        if (pid > 0 && !exited) kill(pid, SIGKILL);
        if (shell > 0) {
            close(channel);  // the shell ends, and waits for the program first
            waitpid(shell, nullptr, 0);
        } else if (pid > 0 && !exited) {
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

    // Closes the test's end of the output pipe, as "| head -n 1" does once it
    // has its line.
    void CloseOutput() {
        ASSERT_NE(outputFd, master) << "only a pipe can be closed";
        close(outputFd);
        outputFd = -1;
    }

    void Signal(int signalNumber) { kill(pid, signalNumber); }

    // With a shell: it gives the terminal's foreground to its own process
    // group (as when a job stops, or is started or continued with &/bg), or
    // to the program's (fg). True when the foreground moved.
    bool ShellTakesTheTerminal() { return GiveForeground(0); }
    bool ProgramTakesTheTerminal() { return GiveForeground(pid); }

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

    // Reads output until the program has stopped or `timeoutMs` pass.
    bool WaitForStop(int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!stopped && !exited && std::chrono::steady_clock::now() < deadline) Pump(20);
        Pump(0);
        return stopped && !exited;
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
    bool Stopped() const { return stopped && !exited; }
    const struct termios& SettingsBefore() const { return before; }
    bool ExitedNormallyWithZero() const { return ExitedWith(0); }
    bool ExitedWith(int code) const {
        return exited && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }
    bool EndedBySignal(int signalNumber) const {
        return exited && WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
    }
    // What the program wrote to standard error.
    std::string ErrorOutput() const {
        const oggwriter::Bytes log = oggwriter::ReadFile(errorLog);
        return std::string(log.begin(), log.end());
    }
    // The exit status, and what the program wrote to standard error (SDL's
    // notes, a sanitizer's report), for failure messages.
    std::string Ending() const {
        return "wait status " + std::to_string(status) + ", standard error:\n" + ErrorOutput();
    }

private:
    bool ReadReport(ShellReport& report, int timeoutMs) {
        struct pollfd readable = {channel, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) <= 0) return false;
        return read(channel, &report, sizeof report) == sizeof report;
    }

    void Note(int waitStatus) {
        if (WIFSTOPPED(waitStatus)) {
            stopped = true;
        } else if (WIFCONTINUED(waitStatus)) {
            stopped = false;
        } else {
            exited = true;
            status = waitStatus;
        }
    }

    // Takes in what became of the program since the last look.
    void LookAtProgram() {
        if (shell > 0) {
            ShellReport report{};
            while (!exited && ReadReport(report, 0)) {
                if (report.kind == ShellReport::ProgramStatus) Note(report.value);
            }
            return;
        }
        int waitStatus = 0;
        while (!exited && waitpid(pid, &waitStatus, WNOHANG | WUNTRACED | WCONTINUED) == pid) {
            Note(waitStatus);
        }
    }

    bool GiveForeground(pid_t group) {
        EXPECT_GT(shell, 0) << "only a shell can give the foreground";
        if (shell <= 0) return false;
        if (send(channel, &group, sizeof group, MSG_NOSIGNAL) != sizeof group) return false;
        ShellReport report{};
        while (ReadReport(report, 10000)) {
            if (report.kind == ShellReport::ForegroundGiven) return report.value == 1;
            if (report.kind == ShellReport::ProgramStatus) Note(report.value);
        }
        return false;
    }

    void Pump(int timeoutMs) {
        struct pollfd readable = {outputFd, POLLIN, 0};
        if (poll(&readable, 1, timeoutMs) > 0 && (readable.revents & POLLIN)) {
            char bytes[4096];
            const ssize_t count = read(outputFd, bytes, sizeof bytes);
            if (count > 0) output.append(bytes, static_cast<std::size_t>(count));
        }
        if (!exited) {
            LookAtProgram();
            if (!exited) return;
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
    pid_t shell = -1;  // with a shell: the session leader, the program's parent
    int channel = -1;  // with a shell: its reports and orders
    bool exited = false;
    bool stopped = false;
    int status = 0;
    std::string output;
    std::string errorLog;
    struct termios before {};
};
