// What the program says on standard error beside its messages: one line,
// "oggstream: TEXT", from any thread (a failure's cause, a sound server that
// went away and came back), and the status line that a terminal on standard
// error shows while the program plays.
//
// The status line is one line of plain ASCII text at the cursor, made of
// parts (fields), drawn as "\r", as many of its leading parts as fit whole in
// one less than the terminal's width (so that it never wraps; the width is
// read again at each drawing, so a resized terminal is followed) and an erase
// to the end of the line. A first part that does not fit alone is cut to the
// width. It is taken off the screen
// before anything else is written there (a diagnostic line, a message on
// standard output when that is a terminal too) and drawn again after it, so
// that what is written reads as it would without it. It is gone when the
// program ends, also by a signal (terminal_mode.cpp erases it in its handlers),
// and while the program is stopped by SIGTSTP (Ctrl-Z), SIGTTIN or SIGTTOU;
// after any stop, SIGSTOP too, it is drawn anew. It is only drawn where
// standard error is a terminal and the process is in its foreground: never
// into a pipe or a file, and a background job leaves the shell's screen
// alone. Nothing else on the terminal is changed.
//
// Threads: any thread may call any of these. One mutex keeps each line
// whole and orders the status line's drawing with the lines and messages;
// `drawn` (whether the line is on the screen) is also read by the signal
// handlers, which take no lock; the SIGCONT handler sets `drawAnew`.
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
// (" | "), so that a part left out takes its separator with it. The same
// line at the same width is not written again.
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
// async-signal-safe calls only. The next SetStatusLine draws it again.
void EraseStatusLineAtSignal();

// For the SIGCONT handler (terminal_mode.cpp), async-signal-safe: the next
// drawing is written even where the text is unchanged, since the screen may
// have moved on under the line while the process was stopped.
void DrawStatusLineAnewAtSignal();

}  // namespace console
