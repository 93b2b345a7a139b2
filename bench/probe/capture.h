// A timestamped recording of the sink's monitor: a recorder's raw samples,
// read through a pipe, and the time at which each frame reached the monitor.
//
// The recorder asks for no latency of its own, so that recording changes
// neither the sink's latency nor the graph's cycle: parec without
// --latency-msec on PulseAudio (a record stream without ADJUST_LATENCY
// leaves the sink's latency to its playback streams), pw-record on
// PipeWire (its stream sets no node.latency; parec through pipewire-pulse
// would ask for two seconds, which raises the cycle to the largest quantum
// where a player asks for none).
//
// A sink hands its monitor a period at a time (PipeWire's quantum; the
// null sink's block on PulseAudio), and a period plays no earlier than it
// is handed out. So the frames of a read are timed from its arrival, one
// rate step apart, with the read's first frame at the lower envelope of
// (arrival - frames before the read / rate) over it and every later read,
// which takes out the delivery delay but for the smallest one seen from
// there on. Only a read that finds new data after the pipe ran dry counts:
// one that follows another at once starts wherever the one before filled
// its buffer, often inside a period, and would time that period's later
// frames from its start (early by up to a period, as a loaded machine
// showed: first sound before the player had started). Only later reads
// count, because the sink's
// clock can skip ahead of the frames (PipeWire's graph does when a stream
// changes its quantum): a frame is never timed from frames that came before
// such a skip. Times err late, never early: by that smallest delay, and by
// one period more where a sink hands out the period just rendered rather
// than the one to come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace probe {

constexpr int kRate = 48000;  // the sinks' rate: nothing is resampled
constexpr int kChannels = 2;

// The command that records SINK's monitor on SERVER ("pulseaudio" or
// "pipewire") as raw s16le, 48 kHz stereo, on its standard output.
std::vector<std::string> MonitorRecorder(const std::string& server, const std::string& sink);

class Capture {
public:
    // Starts RECORDER and waits until half a second has arrived, so that the
    // player starts against a capture that runs steadily.
    explicit Capture(const std::vector<std::string>& recorder);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int Fd() const { return fd_; }
    // Takes what has arrived; false at the end of the pipe.
    bool Read();
    // Listens for `seconds` more, so that what was played has surely arrived,
    // then stops the recorder and takes what it still delivers.
    void Finish(double seconds);

    const std::vector<std::int16_t>& Samples() const { return samples_; }
    std::size_t Frames() const { return samples_.size() / kChannels; }
    // Once Finish has run: when a frame reached the sink, and the first
    // frame that reached it at or after `time`.
    double FrameTime(std::size_t frame) const;
    std::size_t FrameAt(double time) const;
    bool Audible(std::size_t frame) const;
    void Save(const std::string& path) const;

private:
    int pid_ = -1;
    int fd_ = -1;
    std::vector<std::int16_t> samples_;
    struct Arrival {
        std::size_t frame;  // the read's first frame
        double time;
        bool fresh;            // the first read after the pipe ran dry
        double frameZero = 0;  // from the envelope, once Finish has run
    };
    std::size_t ArrivalOf(std::size_t frame) const;
    void TimeArrivals();

    std::vector<std::uint8_t> pending_;  // bytes short of a whole frame
    std::vector<Arrival> arrivals_;
};

}  // namespace probe
