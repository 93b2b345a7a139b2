// The processes of one measured run: the player, started on a pseudo-terminal
// or with nothing on its input, and the servers whose cost the run reports.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace probe {

// Monotonic seconds: every time of a run is on this clock.
double Now();

[[noreturn]] void Fail(const std::string& what);

// What processes spent: CPU seconds (the kernel's runtime of their threads,
// kept in nanoseconds) and voluntary context switches (how often they went
// to sleep, so how often they woke).
struct Usage {
    double cpu = 0;
    long wakeups = 0;
};

// The server side of a run: what the server processes (all their threads)
// spent between Begin and End, read from /proc/PID/task/*/schedstat and
// status. A thread that ends between the two readings takes its part with
// it; the servers measured keep theirs for as long as they run.
class ServerCost {
public:
    explicit ServerCost(std::vector<pid_t> pids);
    void Begin() { before_ = Read(); }
    void End() { after_ = Read(); }
    // Empty when there are no servers or one of them went away.
    std::optional<Usage> Spent() const;
    // Each process's part, by its name, once Spent has a value.
    std::vector<std::pair<std::string, Usage>> SpentByProcess() const;

private:
    std::optional<std::vector<Usage>> Read() const;

    std::vector<pid_t> pids_;
    std::vector<std::string> names_;
    std::optional<std::vector<Usage>> before_, after_;
};

// The player: stdin and stdout on a new pseudo-terminal (its controlling
// terminal, read without blocking) when `terminal`, otherwise on /dev/null;
// stderr on /dev/null, so that error chatter stays out of the report. It
// inherits this program's environment as it is, and SIGPIPE ignored.
class Player {
public:
    Player(const std::vector<std::string>& command, bool terminal, const std::string& dir);

    int Terminal() const { return process_.TerminalFd(); }  // -1 without one
    void Terminate() { Signal(SIGTERM); }
    void Signal(int number);
    // True once it has ended; then Status and Usage hold its end.
    bool Reap() { return process_.Reap(); }
    int Status() const { return process_.WaitStatus(); }
    // Once it has ended: what it spent, all its threads together, as wait4
    // reports it (the kernel's runtime, to the microsecond).
    Usage Spent() const;
    long PeakRssKib() const { return process_.Usage().ru_maxrss; }

private:
    test_support::Process process_;
};

}  // namespace probe
