/*
 * Supplies the probe's clock, its fatal exit and both sides of a run's cost. ServerCost samples
 * /proc for its processes at Begin and at End and reports the difference, while Player starts the
 * program and takes its cost from the resource usage of the ended process. Both give a Usage, so
 * the two can be added or compared.
 */
#include "bench/probe/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace probe {
namespace {

// CPU seconds of every live thread of a process: the first field of each
// /proc/PID/task/TID/schedstat, the nanoseconds the thread has run.
std::optional<double> ProcessCpu(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (!dir) return std::nullopt;
    unsigned long long nanoseconds = 0;
    bool any = false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(taskDir + "/" + entry->d_name + "/schedstat");
        unsigned long long ran = 0;
        // A thread can end between readdir and the open; its file then yields nothing and the
        // thread is passed over.
        if (in >> ran) {
            nanoseconds += ran;
            any = true;
        }
    }
    closedir(dir);
    // Without a single thread read there is no figure, which must not pass for a cost of zero.
    if (!any) return std::nullopt;
    return static_cast<double>(nanoseconds) * 1e-9;
}

// Voluntary context switches of every thread, from /proc/PID/task/*/status.
std::optional<long> ProcessSleeps(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (!dir) return std::nullopt;
    long total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(taskDir + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(in, line)) {
            // Matching from the start of the line leaves out nonvoluntary_ctxt_switches. The
            // prefix is 24 characters long, and stol skips the blank space after it.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    closedir(dir);
    return total;
}

double Seconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

}  // namespace

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "run_probe: %s\n", what.c_str());
    // std::exit does not unwind the stack, so the destructors of the callers' local objects do not
    // run.
    std::exit(2);
}

ServerCost::ServerCost(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (const pid_t pid : pids_) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        // names_ runs index for index with pids_, so a process without a readable name still gets
        // an entry, its number.
        names_.push_back(name.empty() ? std::to_string(pid) : name);
    }
}

std::optional<std::vector<Usage>> ServerCost::Read() const {
    if (pids_.empty()) return std::nullopt;
    std::vector<Usage> each;
    for (const pid_t pid : pids_) {
        const auto cpu = ProcessCpu(pid);
        const auto sleeps = ProcessSleeps(pid);
        // One unreadable server voids the whole reading: a partial sum would look like a lower
        // cost, and SpentByProcess counts on one entry for each pid.
        if (!cpu || !sleeps) return std::nullopt;
        each.push_back({*cpu, *sleeps});
    }
    return each;
}

std::vector<std::pair<std::string, Usage>> ServerCost::SpentByProcess() const {
    std::vector<std::pair<std::string, Usage>> each;
    if (!before_ || !after_) return each;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        const Usage& b = (*before_)[i];
        const Usage& a = (*after_)[i];
        each.emplace_back(names_[i], Usage{a.cpu - b.cpu, a.wakeups - b.wakeups});
    }
    return each;
}

std::optional<Usage> ServerCost::Spent() const {
    if (!before_ || !after_) return std::nullopt;
    Usage total;
    for (const auto& part : SpentByProcess()) {
        total.cpu += part.second.cpu;
        total.wakeups += part.second.wakeups;
    }
    return total;
}

namespace {

test_support::Launch PlayerLaunch(const std::vector<std::string>& command, bool terminal,
                                  const std::string& dir) {
    test_support::Launch launch;
    launch.command = command;
    launch.workDir = dir;
    launch.terminal = terminal;
    launch.rawTerminalOutput = false;  // the terminal as a login leaves it
    const auto stream = terminal ? test_support::Stream::Terminal : test_support::Stream::Null;
    launch.input = stream;
    launch.output = stream;
    launch.ignorePipeSignal = true;  // as run_probe itself has it
    return launch;
}

}  // namespace

Player::Player(const std::vector<std::string>& command, bool terminal, const std::string& dir)
    : process_(PlayerLaunch(command, terminal, dir)) {
    // A failed start ends the program here, so no caller meets a Player without a process.
    if (!process_.StartError().empty()) Fail(process_.StartError());
    const int fd = process_.TerminalFd();
    // A reader that loops until read fails, as OutputLines::Poll does, would otherwise hang on an
    // empty terminal.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void Player::Signal(int number) { process_.Signal(number); }

Usage Player::Spent() const {
    const rusage& usage = process_.Usage();
    // ru_nvcsw counts voluntary switches, the same measure that ProcessSleeps sums for the
    // servers.
    return Usage{Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_nvcsw};
}

}  // namespace probe
