// What a terminal shows once it has received a program's output: its lines
// and cursor after the printable bytes and the controls a line-oriented
// program writes (CR, LF, erase to the end of the line), as a terminal
// emulator would show them. One byte is one column: feed it ASCII, or
// Shift_JIS, whose two-byte characters are two columns wide.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

class Screen {
public:
    explicit Screen(std::size_t columns) : columns(columns), lines(1) {}

    void Feed(const std::string& bytes);

    // Every line down to the cursor's, trailing blanks cut.
    std::vector<std::string> Lines() const;
    std::size_t CursorRow() const { return row; }
    std::size_t CursorColumn() const { return column; }
    // A line ran past the width and went on at the start of the next.
    bool Wrapped() const { return wrapped; }
    // Control bytes and escape sequences other than those above, as received.
    const std::vector<std::string>& Unknown() const { return unknown; }

private:
    void Put(char byte);

    std::size_t columns;
    std::vector<std::string> lines;
    std::size_t row = 0;
    std::size_t column = 0;
    bool wrapped = false;
    std::vector<std::string> unknown;
    std::string sequence;  // an escape sequence so far
};

// Each drawing of a status line in a terminal's output, as its text: "\r",
// the text, an erase to the end of the line.
std::vector<std::string> StatusDraws(const std::string& output);

}  // namespace test_support
