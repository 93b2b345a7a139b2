#include "bench/probe/steps.h"

#include <unistd.h>

#include <algorithm>

#include "bench/probe/process.h"

namespace probe {

StepDriver::StepDriver(int terminal, double start, double firstStretch, double hold, double spread,
                       unsigned seed)
    : terminal_(terminal),
      start_(start),
      firstStretch_(firstStretch),
      hold_(hold),
      random_(seed),
      spread_(0.0, spread),
      lastProgress_(start) {}

void StepDriver::OnMessage(double now) {
    messages_.push_back(now);
    lastProgress_ = now;
    // The next Escape asks for message `next`, after message `next - 1`.
    const auto next = static_cast<int>(messages_.size());
    if (next == kPause) {
        nextEscape_ = now + firstStretch_ + spread_(random_);
    } else if (next == kStop) {  // after the Play that follows Pause
        nextEscape_ = now + hold_ + spread_(random_);
    } else if (next - 1 == kPause || next - 1 == kStop) {
        nextEscape_ = now + hold_;
    } else if (next < kSteps) {
        nextEscape_ = now;
    } else {
        nextEscape_.reset();
    }
}

void StepDriver::Poll() {
    char bytes[4096];
    for (;;) {
        const ssize_t got = read(terminal_, bytes, sizeof bytes);
        if (got <= 0) break;
        const double now = Now();
        if (!firstOutput_) firstOutput_ = now - start_;
        // Message k (1-based) is complete with the (2k-1)-th line feed: the
        // first ends with one, every later one starts and ends with one.
        for (ssize_t b = 0; b < got; ++b) {
            if (bytes[b] == '\n' && ++lineFeeds_ % 2 == 1) OnMessage(now);
        }
    }
    if (nextEscape_ && Now() >= *nextEscape_) {
        const char escape = 0x1B;
        const double now = Now();
        if (write(terminal_, &escape, 1) == 1) {
            escapes_.push_back(now);
            nextEscape_.reset();
            lastProgress_ = now;
        }
    }
}

double StepDriver::Wait(double most) const {
    if (!nextEscape_) return most;
    return std::clamp(*nextEscape_ - Now(), 0.0, most);
}

bool StepDriver::Stuck() const { return !nextEscape_ && Now() - lastProgress_ > 15.0; }

std::optional<double> StepDriver::Played() const {
    if (!AllSteps()) return std::nullopt;
    // Playing from Play (1) to Pause (2), Play (3) to Stop (4) and Play (5)
    // to the final Stop (11).
    const auto& t = messages_;
    return (t[1] - t[0]) + (t[3] - t[2]) + (t[10] - t[4]);
}

}  // namespace probe
