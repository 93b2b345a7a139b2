// Drives the console program's eleven steps through its terminal and keeps
// the time of each message and of each Escape. The program prints a step's
// message right after its control, so a message's time marks the call; the
// Escape before it marks what the user did.
//
// Escape goes `firstStretch` seconds after the first message (the first
// stretch of play), `hold` seconds after the messages of Pause, the Play
// after it and Stop (so that a recording shows each fall silent and start
// again), and at once after every other message. The two presses whose
// silence is timed, Pause's and Stop's, each come a random part of `spread`
// seconds later still (drawn from `seed`), so that over runs they fall at
// every moment of the sink's period rather than at one.
#pragma once

#include <optional>
#include <random>
#include <vector>

namespace probe {

class StepDriver {
public:
    static constexpr int kSteps = 11;
    // Indices into Messages() of the controls whose silence is timed.
    static constexpr int kPause = 1;
    static constexpr int kStop = 3;
    static constexpr int kFinalStop = 10;

    StepDriver(int terminal, double start, double firstStretch, double hold, double spread,
               unsigned seed);

    // Reads what the program printed and presses Escape when it is due.
    void Poll();
    // Seconds until the next Escape is due (capped at `most`).
    double Wait(double most) const;
    // No message for 15 s after an Escape: the program stopped answering.
    bool Stuck() const;

    const std::vector<double>& Messages() const { return messages_; }
    // Escapes()[k] is the press that asked for message k + 1.
    const std::vector<double>& Escapes() const { return escapes_; }
    bool AllSteps() const { return messages_.size() == kSteps; }
    std::optional<double> FirstOutput() const { return firstOutput_; }
    // Seconds in the Playing state, once all steps have run.
    std::optional<double> Played() const;

private:
    void OnMessage(double now);

    int terminal_;
    double start_, firstStretch_, hold_;
    std::mt19937 random_;
    std::uniform_real_distribution<double> spread_;
    std::vector<double> messages_, escapes_;
    std::optional<double> firstOutput_;
    std::optional<double> nextEscape_;
    int lineFeeds_ = 0;
    double lastProgress_;
};

}  // namespace probe
