/*
 * Turns the terminal's bytes into timed lines: Poll drains what has arrived, carries an unfinished
 * line over to the next call in partial_, and TimesOf later searches the finished lines for an
 * exact text.
 */
#include "bench/probe/output_lines.h"

#include <unistd.h>

#include "bench/probe/process.h"

namespace probe {

void OutputLines::Poll() {
    char bytes[4096];
    for (;;) {
        const ssize_t got = read(terminal_, bytes, sizeof bytes);
        if (got <= 0) return;
        const double now = Now();
        if (!firstOutput_) firstOutput_ = now;
        for (ssize_t b = 0; b < got; ++b) {
            if (bytes[b] == '\n') {
                // Lines that end in the same read share its time.
                lines_.push_back({partial_, now});
                partial_.clear();
            } else if (bytes[b] != '\r') {  // the terminal's line end is CR LF
                partial_ += bytes[b];
            }
        }
    }
}

std::vector<double> OutputLines::TimesOf(const std::string& text) const {
    std::vector<double> times;
    for (const Line& line : lines_) {
        if (line.text == text) times.push_back(line.time);
    }
    return times;
}

}  // namespace probe
