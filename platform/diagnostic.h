// What the program says on standard error beside its messages: one line,
// "oggstream: TEXT", from any thread, and the status line that a terminal on
// standard error shows while the program plays.
//
// The status line is one line of plain ASCII at the cursor, drawn as "\r",
// as many of its leading parts as fit whole in one less than the terminal's
// width (read again at each drawing), and an erase to the end of the line;
// it never wraps. It is taken off the screen before anything else is
// written there (a diagnostic line; a message, where standard output is the
// terminal too) and drawn again after it, so that what is written reads as
// it would without it. It is gone when the program ends, also by a signal,
// and while it is stopped (terminal_mode.cpp erases it in its handlers),
// and drawn anew after any stop. It is only drawn where standard error is a
// terminal and the process is in its foreground: never into a pipe or a
// file, and a background job leaves the shell's screen alone.
//
// Threads: any thread may call any of these. One mutex keeps each line
// whole and orders the status line's drawing with the lines and messages;
// the signal handlers take no lock (see the .cpp for what they share).
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace console {

// Writes "oggstream: " + text + "\n" to standard error in one write, with the
// status line taken off the screen before it and drawn again after it.
void WriteDiagnostic(const std::string& text);

// True when standard error is a terminal, where a status line can show.
bool StatusLineCanShow();

// Sets the status line's parts and draws it now (where it can show). Each
// part after the first begins with what separates it from the one before
// (" | "), so that a part left out takes its separator with it; a first
// part too wide alone is cut to the width. The same line at the same width
// is not written again.
void SetStatusLine(std::vector<std::string> parts);
// A line of one part.
inline void SetStatusLine(const std::string& text) {
    SetStatusLine(std::vector<std::string>{text});
}

// Takes the status line off the screen until the next SetStatusLine. It is
// also taken off when the process exits.
void EndStatusLine();

// For the console's own use (console.cpp). For the lifetime of the object,
// the status line is off the screen where standard output is a terminal
// too, and no other line is written; it is drawn again after.
class StatusLineAside {
public:
    StatusLineAside();
    ~StatusLineAside();
    StatusLineAside(const StatusLineAside&) = delete;
    StatusLineAside& operator=(const StatusLineAside&) = delete;

private:
    std::unique_lock<std::mutex> hold;
    bool erased = false;
};

// For the signal handlers (terminal_mode.cpp): erases a drawn status line with
// async-signal-safe calls only, once a write under way on another thread is
// done, and holds every later write of a line or diagnostic until
// LetWritesGoAtSignal (a stop, once the process goes on); a handler that ends
// the process never lets them go. The next SetStatusLine draws the line again.
void EraseStatusLineAtSignal();
void LetWritesGoAtSignal();

// For the SIGCONT handler (terminal_mode.cpp), async-signal-safe: the next
// drawing is written even where the text is unchanged, since the screen may
// have moved on under the line while the process was stopped.
void DrawStatusLineAnewAtSignal();

}  // namespace console
