#include "bench/probe/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "bench/probe/process.h"

namespace probe {
namespace {

// Below this a sample counts as silence: a little above the noise floor of
// any conversion, far below the passage's level.
constexpr int kAudible = 16;

}  // namespace

std::vector<std::string> MonitorRecorder(const std::string& server, const std::string& sink) {
    if (server == "pipewire") {
        return {"pw-record", "--target", sink,         "--format", "s16",
                "--rate",    "48000",    "--channels", "2",        "-"};
    }
    // Every server name but "pipewire" ends up here. PulseAudio names a sink's monitor source
    // after the sink, with ".monitor" added.
    return {"parec",        "--raw",        "--format=s16le",
            "--rate=48000", "--channels=2", "--device=" + sink + ".monitor"};
}

Capture::Capture(const std::vector<std::string>& recorder) {
    int fds[2];
    // Close-on-exec closes both original pipe ends in the recorder; the copy that dup2 puts on
    // descriptor 1 does not inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe failed");
    std::vector<char*> argv;
    for (const auto& arg : recorder) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) Fail("fork failed");
    if (pid_ == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(devnull, 2);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the parent sees the end of the pipe.
        _exit(127);
    }
    // While the parent held this write end, read could never return 0, and the recorder's death
    // would go unnoticed.
    close(fds[1]);
    fd_ = fds[0];
    // Read loops until nothing is left, so the descriptor must not block.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);

    const double deadline = Now() + 5.0;
    while (Frames() < kRate / 2 && Now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 100);
        if (!Read()) Fail(recorder[0] + " ended early");
    }
    if (Frames() < kRate / 2) Fail(recorder[0] + " delivered nothing");
}

Capture::~Capture() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

bool Capture::Read() {
    std::uint8_t chunk[65536];
    for (bool fresh = true;; fresh = false) {
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        // This read's first frame reached the sink no later than now. Only
        // the first read after the pipe ran dry times the sink: a later one
        // of the same call starts wherever the one before it filled its
        // buffer, often inside a period the sink handed out whole, and
        // would time that period's later frames from its start.
        arrivals_.push_back({Frames(), Now(), fresh});
        pending_.insert(pending_.end(), chunk, chunk + got);
        const std::size_t whole = pending_.size() / (2 * kChannels) * (2 * kChannels);
        for (std::size_t i = 0; i < whole; i += 2) {
            samples_.push_back(static_cast<std::int16_t>(pending_[i] | (pending_[i + 1] << 8)));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    }
}

void Capture::Finish(double seconds) {
    const double until = Now() + seconds;
    bool open = true;
    while (open && Now() < until) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 50);
        open = Read();
    }
    // The child is already reaped, so a second Finish must not signal or wait for it again.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Draining goes on until the pipe ends or stays silent for a second, so that a recorder
    // flushing its last samples is not stuck on a full pipe.
    while (open) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        open = Read();
    }
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    TimeArrivals();
}

void Capture::TimeArrivals() {
    const auto zeroOf = [](const Arrival& a) {
        return a.time - static_cast<double>(a.frame) / kRate;
    };
    // The reads after the last fresh one are timed from it.
    double zero = 1e300;
    for (auto a = arrivals_.rbegin(); a != arrivals_.rend() && zero == 1e300; ++a) {
        if (a->fresh) zero = zeroOf(*a);
    }
    for (auto a = arrivals_.rbegin(); a != arrivals_.rend(); ++a) {
        if (a->fresh) zero = std::min(zero, zeroOf(*a));
        a->frameZero = zero;
    }
}

std::size_t Capture::ArrivalOf(std::size_t frame) const {
    // The last read that starts at or before the frame (a read may bring no
    // whole frame, so several can start at one).
    const auto after =
        std::upper_bound(arrivals_.begin(), arrivals_.end(), frame,
                         [](std::size_t f, const Arrival& a) { return f < a.frame; });
    // With reads starting at 0, 480, 480 and 960, frame 500 gives index 2, the later of the two
    // equal ones.
    return after == arrivals_.begin() ? 0 : static_cast<std::size_t>(after - arrivals_.begin()) - 1;
}

double Capture::FrameTime(std::size_t frame) const {
    if (arrivals_.empty()) return 1e300;
    return arrivals_[ArrivalOf(frame)].frameZero + static_cast<double>(frame) / kRate;
}

std::size_t Capture::FrameAt(double time) const {
    // Reads in order: the first frame timed at or after `time`.
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
        const std::size_t begin = arrivals_[i].frame;
        const std::size_t end = i + 1 < arrivals_.size() ? arrivals_[i + 1].frame : Frames();
        if (begin == end) continue;
        // With frameZero 10.0, time 10.25 gives frame 12000. If this read starts at 14400, the
        // time fell in a jump between two reads' offsets, and the read's first frame is the
        // answer.
        const double frames = std::ceil((time - arrivals_[i].frameZero) * kRate);
        if (frames < static_cast<double>(end)) {
            return frames <= static_cast<double>(begin) ? begin : static_cast<std::size_t>(frames);
        }
    }
    return Frames();
}

// One loud channel is enough. The frame must be below Frames(), as nothing is checked here.
bool Capture::Audible(std::size_t frame) const {
    const std::int16_t* s = samples_.data() + frame * kChannels;
    return std::abs(static_cast<int>(s[0])) >= kAudible ||
           std::abs(static_cast<int>(s[1])) >= kAudible;
}

void Capture::Save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples_.data()),
              static_cast<std::streamsize>(samples_.size() * sizeof samples_[0]));
}

}  // namespace probe
