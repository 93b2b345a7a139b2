/*
 * Sends three timed commands over a Unix socket, one at most per Poll. The length of sent_ is the
 * whole state: it indexes both the next command and its due time, so kCommands and due_ must keep
 * the same order and length. Wait tells the caller how long it may sleep before the next Poll.
 */
#include "bench/probe/ipc_pause.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bench/probe/process.h"

namespace probe {
namespace {

// In the order they are sent; one a line, as the protocol wants.
const char* const kCommands[] = {
    "{\"command\":[\"set_property\",\"pause\",true]}\n",
    "{\"command\":[\"set_property\",\"pause\",false]}\n",
    "{\"command\":[\"quit\"]}\n",
};
constexpr double kPlayAfterResume = 1.0;  // seconds

}  // namespace

// A start of 100 with pauseAt 5 and hold 2 gives due times of 105, 107 and 108.
IpcPause::IpcPause(std::string socketPath, double start, double pauseAt, double hold)
    : path_(std::move(socketPath)),
      due_{start + pauseAt, start + pauseAt + hold, start + pauseAt + hold + kPlayAfterResume} {}

IpcPause::~IpcPause() {
    if (fd_ >= 0) close(fd_);
}

bool IpcPause::Connect() {
    if (fd_ >= 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that just fills sun_path is refused too, because the copy below includes the
    // terminating zero.
    if (path_.size() >= sizeof address.sun_path) Fail("socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket failed");
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return false;  // not made yet
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    return true;
}

void IpcPause::Poll() {
    if (fd_ >= 0) {
        char replies[4096];  // read and dropped, so that they never fill the socket
        while (read(fd_, replies, sizeof replies) > 0) {
        }
    }
    // The size test comes first because it guards the index into due_. Connecting is tried only
    // once a command is due.
    if (sent_.size() == due_.size() || Now() < due_[sent_.size()] || !Connect()) return;
    const char* command = kCommands[sent_.size()];
    const double now = Now();
    const auto length = static_cast<ssize_t>(std::strlen(command));
    // Only a complete write moves on to the next command; otherwise this one stays due.
    if (write(fd_, command, static_cast<std::size_t>(length)) == length) sent_.push_back(now);
}

double IpcPause::Wait(double most) const {
    if (sent_.size() == due_.size()) return most;
    // An overdue command gives 0, not a negative wait.
    return std::clamp(due_[sent_.size()] - Now(), 0.0, most);
}

std::optional<double> IpcPause::SentAt(std::size_t i) const {
    if (i >= sent_.size()) return std::nullopt;
    return sent_[i];
}

}  // namespace probe
