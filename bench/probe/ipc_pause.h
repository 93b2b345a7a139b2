// Pauses a player that takes JSON commands on a socket (as mpv's
// --input-ipc-server does) at a set time, resumes it after a hold, and asks
// it to quit a second later, keeping the time each command was written: the
// pause's call is the moment its command went out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace probe {

class IpcPause {
public:
    // `pauseAt` seconds after `start`, the player pauses for `hold` seconds.
    IpcPause(std::string socketPath, double start, double pauseAt, double hold);
    ~IpcPause();
    IpcPause(const IpcPause&) = delete;
    IpcPause& operator=(const IpcPause&) = delete;

    // Sends the command that is due, connecting first where needed (the
    // player makes its socket as it starts).
    void Poll();
    // Seconds until the next command is due (capped at `most`).
    double Wait(double most) const;

    std::optional<double> Paused() const { return SentAt(0); }
    std::optional<double> Resumed() const { return SentAt(1); }

private:
    std::optional<double> SentAt(std::size_t i) const;
    bool Connect();

    std::string path_;
    std::vector<double> due_;
    std::vector<double> sent_;
    int fd_ = -1;
};

}  // namespace probe
