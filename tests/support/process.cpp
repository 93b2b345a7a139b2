/*
 * Starts a program with its standard streams on a pseudo-terminal, pipes, files or /dev/null, and
 * follows it until it ends. For a job, a forked shell process stands between: it leads the
 * session, starts the program in a process group of its own and reports over a socket pair.
 * Without a job the program is a direct child and is waited for here. No thread works in the
 * background: output and state changes are taken in while methods such as WaitForOutput or Reap
 * run, and they meet in `output`, `arrivals`, `stopped` and `exited`.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace test_support {
namespace {

// What the shell tells the caller, one record per packet.
struct ShellReport {
    enum Kind : int { ProgramStarted, ProgramStatus, ForegroundGiven } kind;
    int value;  // the program's pid, a wait status, or 1 when the foreground moved
};

// The shell's next report, within `timeoutMs`.
bool ReadReport(int channel, ShellReport& report, int timeoutMs) {
    struct pollfd readable = {channel, POLLIN, 0};
    if (poll(&readable, 1, timeoutMs) <= 0) return false;
    // The channel keeps packet boundaries, so one read gives one whole report. When the shell is
    // gone the read returns 0 and this is false.
    return read(channel, &report, sizeof report) == sizeof report;
}

// The descriptors and settings a forked child needs to become the program.
struct ProgramSetup {
    int terminal;  // -1 without one
    int input;
    int output;
    int error;
    const char* workDir;  // null: stay where the caller is
    bool ignorePipeSignal;
    char* const* argv;
    char* const* envp;
};

// In a forked child: the standard descriptors, the signal dispositions the
// program starts with, then the program itself.
[[noreturn]] void ExecProgram(const ProgramSetup& setup) {
    // The copies come before close_range, which shuts the originals and everything else from 3 up.
    // Were the program to inherit the write end of its own input pipe, CloseInput would never give
    // it an end of file.
    dup2(setup.input, STDIN_FILENO);
    dup2(setup.output, STDOUT_FILENO);
    dup2(setup.error, STDERR_FILENO);
    close_range(3, ~0u, 0);
    // A failed chdir shows as exit code 126 and a failed exec as 127. _exit leaves the stdio
    // buffers copied from the parent unflushed.
    if (setup.workDir != nullptr && chdir(setup.workDir) != 0) _exit(126);
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // An ignored signal stays ignored across exec, and RunShell ignores several of these before it
    // forks. Without the reset, the program would not react to Ctrl-C or Ctrl-Z by default.
    for (int signalNumber :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
        signal(signalNumber, SIG_DFL);
    }
    if (setup.ignorePipeSignal) signal(SIGPIPE, SIG_IGN);
    // The signal mask survives exec too, so whatever the calling thread had blocked is unblocked
    // here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(setup.argv[0], setup.argv, setup.envp);
    _exit(127);
}

// In a forked child: a session leader with the terminal, which starts the
// program as a job and then, until the caller closes `channel`, gives the
// terminal's foreground to the process group the caller names (0: its own)
// and reports every change of the program's state.
[[noreturn]] void RunShell(const ProgramSetup& setup, Job job, int channel) {
    // Only a session leader without a controlling terminal can acquire one, so setsid has to come
    // before TIOCSCTTY.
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
    // Parent and child both set the group, so it exists whichever of them runs first.
    setpgid(program, program);
    // The constructor expects this as the first packet, so it goes out before any status or
    // foreground report.
    const ShellReport started = {ShellReport::ProgramStarted, program};
    if (write(channel, &started, sizeof started) != sizeof started) _exit(124);
    // From here on the terminal is descriptor 0 and the channel is 1. Closing the rest matters: a
    // shell that held the output pipe's write end would keep the reader from seeing its end.
    dup2(setup.terminal, 0);
    dup2(channel, 1);
    close_range(2, ~0u, 0);

    bool ended = false;
    for (;;) {
        // The 10 ms limit also paces the look at the program below, so a stop or an end is
        // reported soon without a SIGCHLD handler.
        struct pollfd command = {1, POLLIN, 0};
        if (poll(&command, 1, 10) > 0) {
            pid_t group = 0;
            if (read(1, &group, sizeof group) != sizeof group) break;  // the caller is done
            const ShellReport given = {ShellReport::ForegroundGiven,
                                       tcsetpgrp(0, group == 0 ? getpgrp() : group) == 0};
            if (write(1, &given, sizeof given) != sizeof given) break;
        }
        int status = 0;
        // Several changes may be waiting, such as a stop and then a continue. Once the program is
        // reaped, `ended` keeps waitpid and the kill below away from a pid that may be reused.
        while (!ended && waitpid(program, &status, WNOHANG | WUNTRACED | WCONTINUED) == program) {
            ended = WIFEXITED(status) || WIFSIGNALED(status);
            const ShellReport changed = {ShellReport::ProgramStatus, status};
            if (write(1, &changed, sizeof changed) != sizeof changed) break;
        }
    }
    // SIGKILL ends even a stopped program, and reaping it here means that the destructor's wait
    // for the shell covers the program as well.
    if (!ended) {
        kill(program, SIGKILL);
        waitpid(program, nullptr, 0);
    }
    _exit(0);
}

// The pointers lead into `strings`, which must outlive them and stay unchanged; the closing null
// is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Process::Process(const Launch& launch) : errorFile(launch.errorFile) {
    // A named file takes precedence over the stream kind, so Terminal together with a file does
    // not call for a terminal.
    const bool usesTerminal = (launch.input == Stream::Terminal && launch.inputFile.empty()) ||
                              (launch.output == Stream::Terminal && launch.outputFile.empty()) ||
                              launch.errorToTerminal;
    if (!launch.terminal && (usesTerminal || launch.job != Job::Alone)) {
        startError = "a terminal stream or a job needs a terminal";
        return;
    }
    if (launch.command.empty()) {
        startError = "no command";
        return;
    }
    if (launch.terminal) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            startError = std::string("openpty: ") + std::strerror(errno);
            return;
        }
        // Input stays canonical with echo, as a shell leaves it.
        struct termios settings;
        tcgetattr(slave, &settings);
        // With OPOST off, a newline reaches the master as written instead of as carriage return
        // and newline. `before` is taken after this change, so it holds the settings the program
        // starts with.
        if (launch.rawTerminalOutput) {
            settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            tcsetattr(slave, TCSANOW, &settings);
        }
        before = settings;
        // The size is set before the fork, so the program finds it at its first look. Zero columns
        // leave the size alone.
        if (launch.columns > 0) {
            struct winsize size {};
            size.ws_col = launch.columns;
            size.ws_row = 24;
            ioctl(master, TIOCSWINSZ, &size);
        }
    }

    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    // From here to the fork a failure is recorded without returning: `startError` prevents the
    // fork, and the closing code after it still runs for whatever was opened.
    if (launch.input == Stream::Pipe && pipe(inputPipe) != 0) startError = "pipe";
    if (launch.output == Stream::Pipe && pipe(outputPipe) != 0) startError = "pipe";
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (launch.errorToTerminal) errorFile.clear();
    const int errorFd = launch.errorToTerminal ? slave
                        : errorFile.empty()    ? null
                                               : open(errorFile.c_str(),
                                                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errorFd < 0) startError = "cannot open " + errorFile;
    const int fileInput =
        launch.inputFile.empty() ? -1 : open(launch.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (!launch.inputFile.empty() && fileInput < 0) startError = "cannot open " + launch.inputFile;
    // The output file must exist already; it is neither created nor truncated here, unlike the
    // error file.
    const int fileOutput =
        launch.outputFile.empty() ? -1 : open(launch.outputFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (!launch.outputFile.empty() && fileOutput < 0)
        startError = "cannot open " + launch.outputFile;
    int channels[2] = {-1, -1};
    if (launch.job != Job::Alone &&
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channels) != 0) {
        startError = std::string("socketpair: ") + std::strerror(errno);
    }

    std::vector<std::string> environment;
    // A given environment replaces the caller's as a whole; nothing is merged.
    if (launch.environment) {
        environment = *launch.environment;
    } else {
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    }
    std::vector<char*> envp = Pointers(environment);
    std::vector<std::string> command = launch.command;
    std::vector<char*> argv = Pointers(command);

    const auto pick = [&](Stream stream, int pipeEnd) {
        return stream == Stream::Terminal ? slave : stream == Stream::Pipe ? pipeEnd : null;
    };
    // Everything the child needs is laid out before the fork, so the child need not allocate. In a
    // process with several threads, another one could hold the allocator's lock at the moment of
    // the fork.
    const ProgramSetup setup = {
        slave,
        fileInput >= 0 ? fileInput : pick(launch.input, inputPipe[0]),
        fileOutput >= 0 ? fileOutput : pick(launch.output, outputPipe[1]),
        errorFd,
        launch.workDir.empty() ? nullptr : launch.workDir.c_str(),
        launch.ignorePipeSignal,
        argv.data(),
        envp.data(),
    };
    const pid_t child = startError.empty() ? fork() : -1;
    if (child == 0) {
        // Neither RunShell nor ExecProgram returns, so the child never reaches the parent's code
        // below.
        if (launch.job != Job::Alone) RunShell(setup, launch.job, channels[1]);
        if (launch.terminal) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
        }
        ExecProgram(setup);
    }
    if (child < 0 && startError.empty()) startError = std::string("fork: ") + std::strerror(errno);
    // The parent gives up the child's ends; if it kept the output pipe's write end, reading would
    // never reach the end. The terminal's slave stays open, so that Settings works and the master
    // stays readable after the program has gone.
    if (null >= 0) close(null);
    if (errorFd >= 0 && errorFd != null && errorFd != slave) close(errorFd);
    if (fileInput >= 0) close(fileInput);
    if (fileOutput >= 0) close(fileOutput);
    if (inputPipe[0] >= 0) close(inputPipe[0]);
    if (outputPipe[1] >= 0) close(outputPipe[1]);
    if (channels[1] >= 0) close(channels[1]);
    // Without a pipe both streams fall back to the master, so one descriptor may stand in several
    // fields. CloseInput, CloseOutput and the destructor compare with `master` so that it is
    // closed just once.
    input = launch.input == Stream::Pipe ? inputPipe[1] : master;
    outputFd = launch.output == Stream::Pipe ? outputPipe[0] : master;
    if (child <= 0) return;
    if (launch.job == Job::Alone) {
        pid = child;
        return;
    }
    shell = child;
    channel = channels[0];
    // `pid` becomes the program's and not the shell's. The program is a grandchild here, which
    // cannot be waited for, so its state comes from reports alone.
    ShellReport started{};
    if (ReadReport(channel, started, 10000) && started.kind == ShellReport::ProgramStarted) {
        pid = started.value;
    } else {
        startError = "the shell did not start the program";
    }
}

Process::~Process() {
    // Killing first keeps the waits below short. A program known to have ended is left out, since
    // its pid may belong to another process by now.
    if (pid > 0 && !exited) kill(pid, SIGKILL);
    if (shell > 0) {
        close(channel);  // the shell ends, and waits for the program first
        waitpid(shell, nullptr, 0);
    } else if (pid > 0 && !exited) {
        wait4(pid, &status, 0, &usage);
    }
    if (input >= 0 && input != master) close(input);
    if (outputFd >= 0 && outputFd != master) close(outputFd);
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

// True only when one write took the whole string; a partial write counts as failure and is not
// continued.
bool Process::Write(const std::string& bytes) {
    return input >= 0 &&
           write(input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool Process::CloseInput() {
    // The master also carries the output and the window size, so a terminal's input cannot be
    // closed by itself.
    if (input < 0 || input == master) return false;
    close(input);
    input = -1;
    return true;
}

bool Process::Resize(unsigned short columns) {
    struct winsize size {};
    // The current size is read first so that the rows keep their value. A changed size makes the
    // kernel send SIGWINCH to the foreground group.
    if (master < 0 || ioctl(master, TIOCGWINSZ, &size) != 0) return false;
    size.ws_col = columns;
    return ioctl(master, TIOCSWINSZ, &size) == 0;
}

// After this the program's next write to the pipe raises SIGPIPE, or fails with EPIPE where that
// signal is ignored.
bool Process::CloseOutput() {
    if (outputFd < 0 || outputFd == master) return false;
    close(outputFd);
    outputFd = -1;
    return true;
}

void Process::Signal(int signalNumber) {
    if (pid > 0) kill(pid, signalNumber);
}

// Pumps in slices of up to 20 ms until `done` holds, the program has ended or the time is up. The
// last Pump(0) takes in what arrived in the final moment, and the result is `done` itself: a
// program that ends early makes WaitForOutput false unless enough had come.
template <class Done>
bool Process::PumpUntil(Done done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done() && !exited && Clock::now() < deadline) Pump(20);
    Pump(0);
    return done();
}

bool Process::WaitForOutput(std::size_t size, int timeoutMs) {
    return PumpUntil([&] { return output.size() >= size; }, timeoutMs);
}

bool Process::WaitForExit(int timeoutMs) {
    return PumpUntil([&] { return exited; }, timeoutMs);
}

bool Process::WaitForStop(int timeoutMs) {
    // An end leaves `stopped` as it was, so a program killed while stopped has to be excluded
    // here.
    return PumpUntil([&] { return stopped && !exited; }, timeoutMs);
}

bool Process::WaitForKeyboardMode(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!exited && Clock::now() < deadline) {
        // The terminal starts out canonical, so a cleared ICANON shows that the program has
        // switched to reading single keys. Pumping between looks keeps it from blocking on unread
        // output.
        if ((Settings().c_lflag & ICANON) == 0) return true;
        Pump(10);
    }
    return false;
}

void Process::Idle(int milliseconds) {
    // The condition never holds, so this lasts the full time unless the program ends first.
    PumpUntil([] { return false; }, milliseconds);
}

// Takes in state changes without reading output. It is also true where no program was started, so
// a caller's loop can end.
bool Process::Reap() {
    LookAtProgram();
    return exited || pid <= 0;
}

struct termios Process::Settings() const {
    struct termios now {};
    if (slave >= 0) tcgetattr(slave, &now);
    return now;
}

std::optional<Process::Clock::time_point> Process::ArrivalOf(std::size_t index) const {
    // Each entry holds the output's length after a read, in rising order, so the first end above
    // `index` is the read that brought the byte. Reads of 10 and 5 bytes give ends 10 and 15: byte
    // 9 is from the first, byte 10 from the second, and 15 has not arrived.
    for (const auto& [end, at] : arrivals) {
        if (index < end) return at;
    }
    return std::nullopt;
}

bool Process::ExitedWith(int code) const {
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool Process::EndedBySignal(int signalNumber) const {
    return exited && WIFSIGNALED(status) && WTERMSIG(status) == signalNumber;
}

std::string Process::ErrorOutput() const {
    if (errorFile.empty()) return {};
    std::ifstream in(errorFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Process::Ending() const {
    // This is the raw wait status, not the exit code: on Linux, exit code 1 shows as 256 and death
    // by SIGKILL as 9.
    std::string text = "wait status " + std::to_string(status);
    if (!startError.empty()) text += " (" + startError + ")";
    return text + ", standard error:\n" + ErrorOutput();
}

// `status` is stored for an end alone, so ExitedWith and EndedBySignal do not mistake a stop for
// one.
void Process::Note(int waitStatus) {
    if (WIFSTOPPED(waitStatus)) {
        stopped = true;
    } else if (WIFCONTINUED(waitStatus)) {
        stopped = false;
    } else {
        exited = true;
        status = waitStatus;
    }
}

void Process::LookAtProgram() {
    if (shell > 0) {
        ShellReport report{};
        // A timeout of 0 takes just the reports already waiting. `usage` is not filled on this
        // path, because wait4 works for direct children only.
        while (!exited && ReadReport(channel, report, 0)) {
            if (report.kind == ShellReport::ProgramStatus) Note(report.value);
        }
        return;
    }
    int waitStatus = 0;
    while (pid > 0 && !exited &&
           wait4(pid, &waitStatus, WNOHANG | WUNTRACED | WCONTINUED, &usage) == pid) {
        Note(waitStatus);
    }
}

bool Process::GiveForeground(pid_t group) {
    if (shell <= 0) return false;  // only a shell can give the foreground
    // `send` with MSG_NOSIGNAL turns a vanished shell into a false result instead of a SIGPIPE in
    // the test process.
    if (send(channel, &group, sizeof group, MSG_NOSIGNAL) != sizeof group) return false;
    ShellReport report{};
    while (ReadReport(channel, report, 10000)) {
        if (report.kind == ShellReport::ForegroundGiven) return report.value == 1;
        // Status reports may be queued ahead of the answer. A packet can be read only once, so
        // they are noted here or a stop or an end would be lost.
        if (report.kind == ShellReport::ProgramStatus) Note(report.value);
    }
    return false;
}

bool Process::ReadSome(int timeoutMs) {
    // A closed output (-1) is passed over by poll, which then only waits.
    struct pollfd readable = {outputFd, POLLIN, 0};
    // A hang-up without data sets no POLLIN and counts as nothing read.
    if (poll(&readable, 1, timeoutMs) <= 0 || !(readable.revents & POLLIN)) return false;
    char bytes[4096];
    const ssize_t count = read(outputFd, bytes, sizeof bytes);
    if (count <= 0) return false;
    output.append(bytes, static_cast<std::size_t>(count));
    arrivals.emplace_back(output.size(), Clock::now());
    return true;
}

// Waits on the output first, so that arriving bytes cut the wait short, and looks at the program
// second. When that look finds the end, the stream is emptied in the same call, since PumpUntil
// stops looping once `exited` is set.
void Process::Pump(int timeoutMs) {
    ReadSome(timeoutMs);
    if (exited) return;
    LookAtProgram();
    if (!exited) return;
    // Whatever the program wrote before it ended.
    while (ReadSome(0)) {
    }
}

}  // namespace test_support
