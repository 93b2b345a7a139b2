// The terminal that keys come from, in the reading mode (non-canonical, no
// echo, reads return from the first byte) while a ReadingMode object lives,
// and given back on every way out: the process's end through a catchable
// signal whose default action ends it (the process then ends as that
// signal), and a stop by SIGTSTP (Ctrl-Z), SIGTTIN or SIGTTOU. At SIGCONT
// the mode is taken again wherever the terminal's settings are not in it
// (a shell gives a job that it brings back its own settings, also after a
// SIGSTOP, which no handler sees), with the settings the terminal has then.
// The same signal handlers take the status line (diagnostic.h) off the
// screen, and have it drawn anew at SIGCONT. A signal that the process was
// started with ignored, or that already has a handler, is left as it is.
//
// Only a process in the terminal's foreground process group sets or restores
// the mode: a background job leaves the terminal's settings to the shell,
// and takes the mode when it is brought to the foreground.
//
// Threads: one ReadingMode at a time, made and destroyed on one thread.
// The signal handlers may run on any thread; they share the mode's state
// with that thread, which changes it only with the handled signals blocked,
// and each change of the mode is made under a lock-free spin lock.
#pragma once

#include <csignal>

namespace console {

class ReadingMode {
public:
    // `keyboardFd` is where keys come from (-1: nowhere). The handlers are
    // installed where keys come from a terminal, or where a status line can
    // show; the mode is set only on a terminal.
    explicit ReadingMode(int keyboardFd);
    ~ReadingMode();
    ReadingMode(const ReadingMode&) = delete;
    ReadingMode& operator=(const ReadingMode&) = delete;

private:
    void InstallSignalHandlers();
    void RestoreSignalHandlers();

    bool active = false;
    struct sigaction previousActions[NSIG] = {};  // by signal number
    bool installed[NSIG] = {};
};

}  // namespace console
