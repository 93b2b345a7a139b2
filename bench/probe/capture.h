// A timestamped recording of the sink's monitor: parec's raw samples, read
// through a pipe, and the time at which each frame reached the monitor.
//
// The time of frame 0 is the lower envelope of (arrival time - frames
// captured / rate) over every read, which takes out the delivery delay: each
// read's last frame is timed when it reached us, less the smallest delay
// seen, and the frames before it evenly before that. A server that hands out
// a period at a time (PipeWire's quantum, 256 frames here) thus times a
// frame up to one period before the sink took it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace probe {

constexpr int kRate = 48000;  // the sinks' rate: nothing is resampled
constexpr int kChannels = 2;

class Capture {
public:
    // Starts recording MONITOR and waits until half a second has arrived, so
    // that the player starts against a capture that runs steadily.
    explicit Capture(const std::string& monitor);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int Fd() const { return fd_; }
    // Takes what has arrived; false at the end of the pipe.
    bool Read();
    // Listens for `seconds` more, so that what was played has surely arrived,
    // then stops parec and takes what it still delivers.
    void Finish(double seconds);

    const std::vector<std::int16_t>& Samples() const { return samples_; }
    std::size_t Frames() const { return samples_.size() / kChannels; }
    double FrameTime(std::size_t frame) const;
    std::size_t FrameAt(double time) const;  // the first frame at or after `time`
    bool Audible(std::size_t frame) const;
    void Save(const std::string& path) const;

private:
    int pid_ = -1;
    int fd_ = -1;
    std::vector<std::int16_t> samples_;
    std::vector<std::uint8_t> pending_;  // bytes short of a whole frame
    double frameZero_ = 1e300;
};

}  // namespace probe
