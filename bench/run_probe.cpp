// run_probe: runs one player once and reports what that run cost and how it
// sounded, as one line of key=value pairs for bench/measure.sh.
//
//   run_probe [options] -- COMMAND [ARGS...]
//
//   --server-pid PID   report the CPU time that process spent during the run
//   --steps SECONDS    run COMMAND in a pseudo-terminal and drive the console
//                      program's eleven steps: Escape SECONDS after its first
//                      message, then one Escape as soon as each further
//                      message has arrived
//   --capture MONITOR  record MONITOR with parec from before the start until
//                      the end, and report when the first sound arrived
//   --reference RAW    with --capture: the file's PCM (s16le, 48 kHz stereo);
//                      report the wall time that 20 s of it took at the sink
//   --save-capture RAW with --capture: keep the recording (s16le, 48 kHz stereo)
//   --dir DIR          working directory of COMMAND
//
// Reported: wall, user, sys and cpu seconds of COMMAND, its peak resident
// memory (maxrss_kib), server_cpu, first_output (seconds from the start to
// the first byte on its standard output), wakeups and server_wakeups
// (voluntary context switches of all threads of each), played (seconds in
// the Playing state, from the message times), sound (seconds from the start
// to the first non-silent sample at the sink), pacing20 (wall seconds for
// 20 s of the reference) and pause_latency (seconds from Pause to silence at
// the sink). Values that were not measured are left out.
//
// Exit status 0 when COMMAND ran to its end on its own and returned 0 (with
// --steps: after all eleven messages), 1 otherwise. Every run ends within
// five minutes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kSteps = 11;
constexpr double kLongestRun = 300.0;  // seconds

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "run_probe: %s\n", what.c_str());
    std::exit(2);
}

// utime + stime of a process from /proc/PID/stat, in seconds.
std::optional<double> ProcessCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    // The command name may hold spaces; the fields after it start past ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < line.size()) {
        const auto space = line.find(' ', at);
        fields.push_back(line.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    // fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    if (fields.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// Voluntary context switches of every thread of a process, from
// /proc/PID/task/*/status: how often it went to sleep, so how often it woke.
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
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
        }
    }
    closedir(dir);
    return total;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child process with an optional pipe or terminal on its standard output.
struct Child {
    pid_t pid = -1;
    int outFd = -1;  // read end of its output, -1 when it is discarded
};

// Starts argv with stdin and stdout on a new pseudo-terminal (its controlling
// terminal) when `terminal`, otherwise with both on /dev/null. stderr goes to
// /dev/null either way, so error chatter does not mix into the report.
Child Spawn(const std::vector<std::string>& args, bool terminal, const std::string& dir) {
    int master = -1;
    std::string slaveName;
    if (terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) Fail("no pseudo-terminal");
        slaveName = ptsname(master);
    }
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) Fail("fork failed");
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        if (terminal) {
            setsid();
            const int slave = open(slaveName.c_str(), O_RDWR);
            if (slave < 0) _exit(127);
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
            dup2(slave, 1);
            close(slave);
            close(master);
        } else {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        dup2(devnull, 2);
        close(devnull);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Child child;
    child.pid = pid;
    if (terminal) {
        SetNonBlocking(master);
        child.outFd = master;
    }
    return child;
}

// parec on the sink's monitor, its raw samples read through a pipe.
struct Capture {
    pid_t pid = -1;
    int fd = -1;
    std::vector<std::int16_t> samples;
    std::vector<std::uint8_t> pending;  // bytes short of a whole frame
    // The lower envelope of (arrival time - captured frames / rate): the
    // capture time of frame 0, late by no more than the smallest delivery
    // delay seen.
    double frameZero = 1e300;

    std::size_t Frames() const { return samples.size() / kChannels; }

    void Start(const std::string& monitor) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe failed");
        pid = fork();
        if (pid < 0) Fail("fork failed");
        if (pid == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(fds[1], 1);
            dup2(devnull, 2);
            close(fds[0]);
            close(fds[1]);
            const std::string device = "--device=" + monitor;
            execlp("parec", "parec", "--raw", "--format=s16le", "--rate=48000", "--channels=2",
                   "--latency-msec=2", device.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        fd = fds[0];
        SetNonBlocking(fd);
    }

    // Reads what has arrived; false at the end of the pipe.
    bool Read() {
        std::uint8_t chunk[65536];
        for (;;) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got == 0) return false;
            if (got < 0) return errno == EAGAIN || errno == EINTR;
            pending.insert(pending.end(), chunk, chunk + got);
            const std::size_t whole = pending.size() / (2 * kChannels) * (2 * kChannels);
            for (std::size_t i = 0; i < whole; i += 2) {
                samples.push_back(static_cast<std::int16_t>(pending[i] | (pending[i + 1] << 8)));
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole));
            frameZero = std::min(frameZero, Now() - static_cast<double>(Frames()) / kRate);
        }
    }

    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        while (Read()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
        }
        waitpid(pid, nullptr, 0);
        close(fd);
        pid = -1;
    }
};

std::vector<std::int16_t> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The capture frame at which `reference` frame `refFrame` starts, searched
// within [from, to): the offset where a window of the reference matches the
// capture with the least mean absolute difference, if that is close enough
// to be the same sound (a different passage differs by thousands).
std::optional<std::size_t> FindInCapture(const std::vector<std::int16_t>& capture,
                                         const std::vector<std::int16_t>& reference,
                                         std::size_t refFrame, std::size_t from, std::size_t to) {
    constexpr std::size_t kWindow = 2048;
    constexpr double kMaxMeanDifference = 32.0;
    const std::size_t captureFrames = capture.size() / kChannels;
    if ((refFrame + kWindow) * kChannels > reference.size()) return std::nullopt;
    to = std::min(to, captureFrames >= kWindow ? captureFrames - kWindow + 1 : 0);
    const std::int16_t* ref = reference.data() + refFrame * kChannels;
    const auto limit = static_cast<std::int64_t>(kMaxMeanDifference * kWindow * kChannels);
    std::optional<std::size_t> best;
    std::int64_t bestSum = limit;
    for (std::size_t at = from; at < to; ++at) {
        const std::int16_t* cap = capture.data() + at * kChannels;
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < kWindow * kChannels && sum < bestSum; ++i) {
            sum += std::abs(static_cast<int>(cap[i]) - static_cast<int>(ref[i]));
        }
        if (sum < bestSum) {
            bestSum = sum;
            best = at;
        }
    }
    return best;
}

struct Options {
    std::optional<pid_t> serverPid;
    std::optional<double> steps;
    std::string monitor;
    std::string reference;
    std::string saveCapture;
    std::string dir;
    std::vector<std::string> command;
};

Options Parse(int argc, char** argv) {
    Options options;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc) Fail(std::string("missing value for ") + name);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--server-pid") {
            options.serverPid = static_cast<pid_t>(std::stol(value("--server-pid")));
        } else if (arg == "--steps") {
            options.steps = std::stod(value("--steps"));
        } else if (arg == "--capture") {
            options.monitor = value("--capture");
        } else if (arg == "--reference") {
            options.reference = value("--reference");
        } else if (arg == "--save-capture") {
            options.saveCapture = value("--save-capture");
        } else if (arg == "--dir") {
            options.dir = value("--dir");
        } else {
            Fail("unknown option " + arg);
        }
    }
    for (; i < argc; ++i) options.command.push_back(argv[i]);
    if (options.command.empty()) Fail("no command");
    return options;
}

}  // namespace

// Written to by the SIGCHLD handler, so that the wait below wakes the moment
// the child ends rather than at its next time-out.
int childEnded[2] = {-1, -1};

void OnChildEnded(int) {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = write(childEnded[1], &byte, 1);
    errno = saved;
}

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(childEnded, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe failed");
    struct sigaction action {};
    action.sa_handler = OnChildEnded;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);

    Capture capture;
    if (!options.monitor.empty()) {
        capture.Start(options.monitor);
        // Start the player only once the capture runs steadily.
        const double deadline = Now() + 5.0;
        while (capture.Frames() < kRate / 2 && Now() < deadline) {
            pollfd p{capture.fd, POLLIN, 0};
            poll(&p, 1, 100);
            if (!capture.Read()) Fail("parec ended early");
        }
        if (capture.Frames() < kRate / 2) Fail("parec delivered nothing");
    }
    const std::size_t framesBeforeStart = capture.Frames();

    const std::optional<double> serverBefore =
        options.serverPid ? ProcessCpu(*options.serverPid) : std::nullopt;
    const std::optional<long> serverSleepsBefore =
        options.serverPid ? ProcessSleeps(*options.serverPid) : std::nullopt;
    const double start = Now();
    Child child = Spawn(options.command, options.steps.has_value(), options.dir);

    // Message k (1-based) is complete with the (2k-1)-th line feed: the first
    // ends with one, every later one starts and ends with one.
    std::vector<double> messageTimes;
    std::optional<double> firstOutput;
    constexpr double kNever = 1e300;
    double nextEscape = kNever;  // when the next Escape is due
    int lineFeeds = 0;
    double lastProgress = start;
    bool timedOut = false;
    int status = 0;
    rusage usage{};
    bool exited = false;

    while (!exited) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {childEnded[0], POLLIN, 0};
        if (child.outFd >= 0) fds[count++] = {child.outFd, POLLIN, 0};
        if (capture.fd >= 0) fds[count++] = {capture.fd, POLLIN, 0};
        const int waitMs = nextEscape == kNever
                               ? 20
                               : std::clamp(static_cast<int>((nextEscape - Now()) * 1000.0), 0, 20);
        poll(fds, count, waitMs);
        char drained[16];
        while (read(childEnded[0], drained, sizeof drained) > 0) {
        }

        if (capture.fd >= 0) capture.Read();
        if (child.outFd >= 0) {
            char bytes[4096];
            for (;;) {
                const ssize_t got = read(child.outFd, bytes, sizeof bytes);
                if (got <= 0) break;
                const double now = Now();
                if (!firstOutput) firstOutput = now - start;
                for (ssize_t b = 0; b < got; ++b) {
                    if (bytes[b] != '\n') continue;
                    ++lineFeeds;
                    if (lineFeeds % 2 == 1) {
                        messageTimes.push_back(now);
                        lastProgress = now;
                        const auto done = static_cast<int>(messageTimes.size());
                        if (done == 1)
                            nextEscape = now + *options.steps;
                        else if (done < kSteps)
                            nextEscape = now;
                        else
                            nextEscape = kNever;
                    }
                }
            }
        }
        if (nextEscape != kNever && Now() >= nextEscape) {
            const char escape = 0x1B;
            if (write(child.outFd, &escape, 1) == 1) {
                nextEscape = kNever;
                lastProgress = Now();
            }
        }
        // A console program that stops answering (no message for 15 s after
        // an Escape), or any player that never ends, would hold the run
        // forever.
        const bool stuck = options.steps && nextEscape == kNever && Now() - lastProgress > 15.0;
        if ((stuck || Now() - start > kLongestRun) && !timedOut) {
            kill(child.pid, SIGTERM);
            timedOut = true;
        }
        const pid_t done = wait4(child.pid, &status, WNOHANG, &usage);
        if (done == child.pid) exited = true;
    }
    const double end = Now();
    const std::optional<double> serverAfter =
        options.serverPid ? ProcessCpu(*options.serverPid) : std::nullopt;
    const std::optional<long> serverSleepsAfter =
        options.serverPid ? ProcessSleeps(*options.serverPid) : std::nullopt;
    if (child.outFd >= 0) close(child.outFd);

    const auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    std::printf("wall=%.4f user=%.4f sys=%.4f cpu=%.4f maxrss_kib=%ld", end - start,
                seconds(usage.ru_utime), seconds(usage.ru_stime),
                seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss);
    if (WIFEXITED(status))
        std::printf(" exit=%d", WEXITSTATUS(status));
    else
        std::printf(" signal=%d", WTERMSIG(status));
    std::printf(" wakeups=%ld", usage.ru_nvcsw);
    if (serverBefore && serverAfter) std::printf(" server_cpu=%.4f", *serverAfter - *serverBefore);
    if (serverSleepsBefore && serverSleepsAfter) {
        std::printf(" server_wakeups=%ld", *serverSleepsAfter - *serverSleepsBefore);
    }
    if (firstOutput) std::printf(" first_output=%.4f", *firstOutput);
    if (options.steps) {
        std::printf(" messages=%zu", messageTimes.size());
        if (messageTimes.size() == kSteps) {
            // Playing from Play (1) to Pause (2), Play (3) to Stop (4) and
            // Play (5) to the final Stop (11).
            const auto& t = messageTimes;
            std::printf(" played=%.4f", (t[1] - t[0]) + (t[3] - t[2]) + (t[10] - t[4]));
        }
    }

    if (!options.monitor.empty()) {
        // Keep listening until what was played has surely reached the capture.
        const double tail = Now() + 0.5;
        while (Now() < tail) {
            pollfd p{capture.fd, POLLIN, 0};
            poll(&p, 1, 50);
            if (!capture.Read()) break;
        }
        capture.Stop();
        const auto& s = capture.samples;
        if (!options.saveCapture.empty()) {
            std::ofstream out(options.saveCapture, std::ios::binary);
            out.write(reinterpret_cast<const char*>(s.data()),
                      static_cast<std::streamsize>(s.size() * sizeof s[0]));
            std::printf(" capture_start_frame=%zu frame_zero_to_start=%.4f", framesBeforeStart,
                        start - capture.frameZero);
        }
        std::optional<std::size_t> firstSound;
        for (std::size_t i = framesBeforeStart * kChannels; i < s.size(); ++i) {
            if (std::abs(static_cast<int>(s[i])) >= 16) {
                firstSound = i / kChannels;
                break;
            }
        }
        if (firstSound) {
            const double at = capture.frameZero + static_cast<double>(*firstSound) / kRate;
            std::printf(" sound=%.4f", at - start);
        }
        if (firstSound && !options.reference.empty()) {
            const auto reference = ReadRaw(options.reference);
            // Match 0.1 s and 19.9 s into the file, away from its fade-in and
            // from wherever a 20 s copy of it ends.
            const std::size_t early = kRate / 10;
            const std::size_t late = kRate * 199 / 10;
            const auto a = FindInCapture(s, reference, early, *firstSound, *firstSound + 2 * kRate);
            std::optional<std::size_t> b;
            if (a) {
                const std::size_t expected = *a + (late - early);
                b = FindInCapture(s, reference, late, expected - kRate, expected + 2 * kRate);
            }
            if (a && b) {
                const double span = static_cast<double>(*b - *a) / kRate;
                std::printf(" pacing20=%.4f",
                            span * 20.0 / (static_cast<double>(late - early) / kRate));
            } else {
                std::printf(" pacing20=unmatched");
            }
        }
        if (messageTimes.size() >= 2) {
            // How long the sound went on after Pause (its message comes right
            // after the call): up to the start of the first tenth of a second
            // of digital silence, which the passage itself never has.
            const double pausedAt = messageTimes[1];
            const auto frameAt = [&](double t) {
                return static_cast<std::size_t>(std::max(0.0, (t - capture.frameZero) * kRate));
            };
            std::size_t run = 0;
            for (std::size_t f = frameAt(pausedAt - 0.1); f < capture.Frames(); ++f) {
                const bool silent = s[f * kChannels] == 0 && s[f * kChannels + 1] == 0;
                run = silent ? run + 1 : 0;
                if (run == kRate / 10) {
                    const double silentFrom =
                        capture.frameZero + static_cast<double>(f + 1 - run) / kRate;
                    std::printf(" pause_latency=%.4f", silentFrom - pausedAt);
                    break;
                }
            }
        }
    }
    std::printf("\n");
    // A console program that printed fewer than its eleven messages failed
    // (no file, no device) however it ended, and its figures mean nothing.
    const bool allSteps = !options.steps || messageTimes.size() == kSteps;
    const bool ranToEnd = !timedOut && allSteps && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ranToEnd ? 0 : 1;
}
