/*
 * Replays output byte by byte onto a grid of text lines. Feed acts on controls and escape
 * sequences and hands other bytes to Put, which overwrites or wraps; both add a line whenever the
 * cursor row would pass the last. StatusDraws instead searches the raw output.
 */
#include "tests/support/screen.h"

namespace test_support {

void Screen::Feed(const std::string& bytes) {
    for (const char byte : bytes) {
        if (!sequence.empty()) {
            sequence += byte;
            // ESC [ parameters final: the final byte is 0x40..0x7E.
            const bool ended =
                sequence.size() == 2 ? sequence[1] != '[' : byte >= 0x40 && byte <= 0x7E;
            // An unfinished sequence stays in `sequence`, so it may continue in the next Feed
            // call.
            if (!ended) continue;
            if (sequence == "\x1b[K" || sequence == "\x1b[0K") {
                std::string& line = lines[row];
                if (line.size() > column) line.resize(column);
            } else {
                unknown.push_back(sequence);
            }
            sequence.clear();
        } else if (byte == '\x1b') {
            sequence = byte;
        } else if (byte == '\r') {
            column = 0;
        } else if (byte == '\n') {
            // The column stays: after "ab\n" the next byte lands in column 2, behind two blanks
            // from Put.
            if (++row == lines.size()) lines.emplace_back();
        } else if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F) {
            unknown.emplace_back(1, byte);
        } else {
            Put(byte);
        }
    }
}

void Screen::Put(char byte) {
    if (column == columns) {
        // Wrapping waits for the next byte: a line exactly `columns` long followed by CR stays on
        // its row.
        wrapped = true;
        column = 0;
        if (++row == lines.size()) lines.emplace_back();
    }
    std::string& line = lines[row];
    if (line.size() < column) line.resize(column, ' ');
    if (line.size() == column) {
        line += byte;
    } else {
        line[column] = byte;
    }
    ++column;
}

std::vector<std::string> Screen::Lines() const {
    std::vector<std::string> shown(lines.begin(), lines.begin() + row + 1);
    // For an all-blank line npos + 1 is 0, which empties it.
    for (std::string& line : shown) line.erase(line.find_last_not_of(' ') + 1);
    return shown;
}

std::vector<std::string> StatusDraws(const std::string& output) {
    std::vector<std::string> draws;
    for (std::size_t at = output.find('\r'); at != std::string::npos;
         at = output.find('\r', at + 1)) {
        const std::size_t end = output.find("\x1b[K", at);
        if (end == std::string::npos) break;
        const std::string text = output.substr(at + 1, end - at - 1);
        // "\rab\rcd\x1b[K" yields only "cd": the first CR's text holds another CR.
        if (!text.empty() && text.find_first_of("\r\n") == std::string::npos) {
            draws.push_back(text);
        }
    }
    return draws;
}

}  // namespace test_support
