/*
 * Plays out a pause schedule as a small state machine whose state is the lengths of pauses_ and
 * resumes_, plus ended_. Due works out the next moment from them, Poll picks the command by the
 * same comparisons, and Wait says how long the caller may sleep. A command counts only once the
 * sender returns true, so one that fails is tried again at the next Poll. IpcSocket can serve as
 * such a sender and connects on first use.
 */
#include "bench/probe/pauses.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench/probe/process.h"

namespace probe {
namespace {

constexpr double kPlayAfterResume = 1.0;  // seconds from the last resume to the end

}  // namespace

PauseDriver::PauseDriver(const PauseSchedule& schedule, double start, Send send)
    : schedule_(schedule), start_(start), send_(std::move(send)), random_(schedule.seed) {
    delay_ = std::uniform_real_distribution<double>(0.0, schedule_.spread)(random_);
}

double PauseDriver::Due() const {
    // With the default schedule and a start of 100, the first pause is due at 101.5 plus its
    // random delay. Sent at 101.6, it makes the resume due at 102.0, and a resume sent then makes
    // the next pause due at 102.4 plus a new delay.
    if (resumes_.size() < pauses_.size()) return pauses_.back() + schedule_.hold;
    if (static_cast<int>(pauses_.size()) == schedule_.count) {
        return resumes_.empty() ? start_ : resumes_.back() + kPlayAfterResume;
    }
    return (resumes_.empty() ? start_ + schedule_.first : resumes_.back() + schedule_.gap) + delay_;
}

void PauseDriver::Poll() {
    if (ended_ || Now() < Due()) return;
    const double now = Now();
    if (resumes_.size() < pauses_.size()) {
        if (send_(Command::Resume)) resumes_.push_back(now);
    } else if (static_cast<int>(pauses_.size()) == schedule_.count) {
        if (send_(Command::End)) ended_ = now;
    } else if (send_(Command::Pause)) {
        pauses_.push_back(now);
        delay_ = std::uniform_real_distribution<double>(0.0, schedule_.spread)(random_);
    }
}

double PauseDriver::Wait(double most) const {
    if (ended_) return most;
    return std::clamp(Due() - Now(), 0.0, most);
}

IpcSocket::~IpcSocket() {
    if (fd_ >= 0) close(fd_);
}

bool IpcSocket::Connect() {
    if (fd_ >= 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) Fail("socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket failed");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;  // not made yet
    }
    // Set only after connecting, so that the connect itself may wait while the read loop in Send
    // stops as soon as no reply is left.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    return true;
}

bool IpcSocket::Send(PauseDriver::Command command) {
    if (!Connect()) return false;
    char replies[4096];  // read and dropped, so that they never fill the socket
    while (read(fd_, replies, sizeof replies) > 0) {
    }
    // One command a line, as the protocol wants.
    const char* line = command == PauseDriver::Command::Pause
                           ? "{\"command\":[\"set_property\",\"pause\",true]}\n"
                       : command == PauseDriver::Command::Resume
                           ? "{\"command\":[\"set_property\",\"pause\",false]}\n"
                           : "{\"command\":[\"quit\"]}\n";
    const auto length = static_cast<ssize_t>(std::strlen(line));
    return write(fd_, line, static_cast<std::size_t>(length)) == length;
}

}  // namespace probe
