// Pauses a player that plays without steps again and again, resumes it each
// time, and asks it to end after the last resume, keeping the time each
// command went out: through its JSON IPC socket (mpv's --input-ipc-server),
// or with signals (the engines' programs in bench/: SIGUSR1 pauses or
// resumes, SIGTERM ends). The first pause comes `first` seconds after the
// start, each resume `hold` seconds after its pause, each later pause `gap`
// seconds after the resume before it, and every pause a random part of
// `spread` seconds later still (drawn from `seed`), so that the pauses fall
// at every moment of the sink's period.
#pragma once

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace probe {

struct PauseSchedule {
    int count = 10;
    double first = 1.5, hold = 0.4, gap = 0.4, spread = 0.2;
    unsigned seed = 1;
};

class PauseDriver {
public:
    enum class Command { Pause, Resume, End };
    // Sends one command; false when it could not go yet (try again later).
    using Send = std::function<bool(Command)>;

    PauseDriver(const PauseSchedule& schedule, double start, Send send);

    // Sends the command that is due.
    void Poll();
    // Seconds until the next command is due (capped at `most`).
    double Wait(double most) const;

    // When each pause and each resume went out, in order.
    const std::vector<double>& Pauses() const { return pauses_; }
    const std::vector<double>& Resumes() const { return resumes_; }
    // When the end was asked for, once it was.
    const std::optional<double>& Ended() const { return ended_; }

private:
    double Due() const;

    PauseSchedule schedule_;
    double start_;
    Send send_;
    std::mt19937 random_;
    double delay_;  // the random part of the next pause
    std::vector<double> pauses_, resumes_;
    std::optional<double> ended_;
};

// A sender through mpv's JSON IPC socket at `path` (connected once the
// player has made it; its replies are read and dropped).
class IpcSocket {
public:
    explicit IpcSocket(std::string path) : path_(std::move(path)) {}
    ~IpcSocket();
    IpcSocket(const IpcSocket&) = delete;
    IpcSocket& operator=(const IpcSocket&) = delete;

    bool Send(PauseDriver::Command command);

private:
    bool Connect();
    std::string path_;
    int fd_ = -1;
};

}  // namespace probe
