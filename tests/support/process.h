// A program under test or measurement as a child process: its standard input
// and output on a new pseudo-terminal (its controlling terminal), on pipes or
// on /dev/null; its standard error in a file or on the terminal; the environment of the
// caller's choosing. It runs alone in a session of its own, or as a job
// under a small shell (in the foreground or the background) that passes the
// terminal's foreground on when told to and reports how the program stopped,
// went on and ended. The output is read as it comes, with the time each
// piece arrived.
//
// Nothing here reports to a test framework: what went wrong in starting the
// process is in StartError(), so that the benchmarks can use it too.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// How the program stands to its terminal's job control.
enum class Job {
    // The program leads a session of its own: it is the terminal's
    // foreground, and its process group is orphaned (the terminal's stop
    // signals do not stop it).
    Alone,
    // A "shell" leads the session and runs the program as a job, in a
    // process group of its own: in the foreground, or in the background as
    // after "oggstream &".
    Foreground,
    Background,
};

// Where a standard stream of the program goes.
enum class Stream { Terminal, Pipe, Null };

struct Launch {
    std::vector<std::string> command;  // the program (looked up in PATH) and its arguments
    std::string workDir = {};          // empty: the caller's
    // The whole environment (NAME=value); none: the caller's, as it is.
    std::optional<std::vector<std::string>> environment = std::nullopt;
    // With false, no pseudo-terminal is made and the program stays in the
    // caller's session; then no stream may be Stream::Terminal.
    bool terminal = true;
    // The terminal passes output bytes on as written (no CR before LF).
    bool rawTerminalOutput = true;
    Stream input = Stream::Terminal;
    Stream output = Stream::Terminal;
    std::string inputFile = {};     // when set, standard input is opened from this path
    std::string outputFile = {};    // when set, standard output is opened from this path
    std::string errorFile = {};     // standard error into this file; empty: /dev/null
    bool errorToTerminal = false;   // standard error on the terminal (errorFile unused)
    unsigned short columns = 0;     // the terminal's width; 0: as openpty makes it
    bool ignorePipeSignal = false;  // SIGPIPE ignored, as a parent may leave it
    Job job = Job::Alone;
};

class Process {
public:
    using Clock = std::chrono::steady_clock;

    explicit Process(const Launch& launch);
    ~Process();  // kills the program if it still runs, and reaps it
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Empty when the program was started.
    const std::string& StartError() const { return startError; }

    // Writes to the program's input (the terminal or the pipe); false when
    // not all of it went.
    bool Write(const std::string& bytes);
    // Closes the test's end of an input or output pipe (false for the
    // terminal), as "| head -n 1" does once it has its line.
    bool CloseInput();
    bool CloseOutput();

    void Signal(int signalNumber);
    // Gives the terminal `columns` columns, as a resized window does (its
    // foreground gets SIGWINCH); false without a terminal.
    bool Resize(unsigned short columns);

    // With a shell: it gives the terminal's foreground to its own process
    // group (as when a job stops, or is started or continued with &/bg), or
    // to the program's (fg). True when the foreground moved.
    bool ShellTakesTheTerminal() { return GiveForeground(0); }
    bool ProgramTakesTheTerminal() { return GiveForeground(pid); }

    // Each reads output until what it waits for came, the program ended or
    // `timeoutMs` passed, and says whether it came: the output holds `size`
    // bytes, the program ended, it stopped, or the terminal is in its
    // reading mode (canonical input off).
    bool WaitForOutput(std::size_t size, int timeoutMs = 10000);
    bool WaitForExit(int timeoutMs = 10000);
    bool WaitForStop(int timeoutMs = 10000);
    bool WaitForKeyboardMode(int timeoutMs = 10000);
    // Reads output for `milliseconds`, to see that nothing more comes.
    void Idle(int milliseconds);

    // Without reading output: true once the program has ended.
    bool Reap();

    // The program's process id (with a shell too); -1 when not started.
    pid_t Pid() const { return pid; }

    // The pseudo-terminal's side of the caller; -1 without one.
    int TerminalFd() const { return master; }
    struct termios Settings() const;
    const struct termios& SettingsBefore() const { return before; }

    const std::string& Output() const { return output; }
    // When output byte `index` arrived; none when it has not.
    std::optional<Clock::time_point> ArrivalOf(std::size_t index) const;

    bool Running() const { return !exited; }
    bool Stopped() const { return stopped && !exited; }
    int WaitStatus() const { return status; }
    bool ExitedWith(int code) const;
    bool EndedBySignal(int signalNumber) const;
    // What the program spent, as wait4 gives it once it has ended (alone:
    // a program under a shell is the shell's child, and this stays zero).
    const struct rusage& Usage() const { return usage; }
    // What the program wrote to standard error, where that is a file.
    std::string ErrorOutput() const;
    // The wait status and the standard error, for failure messages.
    std::string Ending() const;

private:
    // Reads output until done() holds, the program ended or `timeoutMs`
    // passed; then done().
    template <class Done>
    bool PumpUntil(Done done, int timeoutMs);
    void Note(int waitStatus);
    void LookAtProgram();
    bool GiveForeground(pid_t group);
    bool ReadSome(int timeoutMs);
    void Pump(int timeoutMs);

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
    struct rusage usage {};
    std::string output;
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;  // (end of a read, its time)
    std::string errorFile;
    std::string startError;
    struct termios before {};
};

}  // namespace test_support
