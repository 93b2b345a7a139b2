// What a player prints on its terminal, a line at a time, with the time at
// which each line was complete: the engines' programs in bench/ say each
// call they made that way, right after making it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace probe {

class OutputLines {
public:
    struct Line {
        std::string text;  // without its line end
        double time;
    };

    explicit OutputLines(int terminal) : terminal_(terminal) {}

    // Takes what has arrived (the terminal is read without blocking).
    void Poll();
    std::optional<double> FirstOutput() const { return firstOutput_; }
    const std::vector<Line>& Lines() const { return lines_; }
    // The times of the lines that read `text`, in order.
    std::vector<double> TimesOf(const std::string& text) const;

private:
    int terminal_;
    std::string partial_;
    std::vector<Line> lines_;
    std::optional<double> firstOutput_;
};

}  // namespace probe
