#include "platform/terminal_mode.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "platform/diagnostic.h"

namespace console {
namespace {

// Terminal mode, saved and restored on every way out.
//
// The mode is set and given back only from the terminal's foreground process
// group. From the background the settings are the shell's, and tcsetattr
// would stop the process with SIGTTOU (a job could then not even be killed).
//
// The signal handlers share `keyboardOn`, `modeSet` and `savedSettings` with
// the thread of the ReadingMode object, which changes them only with the
// handled signals blocked; the handlers call nothing but async-signal-safe
// functions. `keyboardFd` is set before the handlers are installed.

struct termios savedSettings;           // the settings the reading mode replaced
volatile sig_atomic_t keyboardOn = 0;   // the reading mode is wanted
volatile sig_atomic_t modeSet = 0;      // this process set the mode: savedSettings go back
volatile sig_atomic_t keyboardFd = -1;  // where keys come from; -1: nowhere

// A signal may be handled on any of the process's threads, so two handlers
// (the end of a Ctrl-Z stop and the SIGCONT that ended it, say) can run at
// once: each change of the mode is made under this lock-free spin lock. A
// handler blocks every handled signal while it runs, and the main thread
// blocks them while it changes the mode, so no thread waits for itself.
std::atomic_flag terminalBusy = ATOMIC_FLAG_INIT;

class TerminalTurn {
public:
    TerminalTurn() {
        while (terminalBusy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TerminalTurn() { terminalBusy.clear(std::memory_order_release); }
    TerminalTurn(const TerminalTurn&) = delete;
    TerminalTurn& operator=(const TerminalTurn&) = delete;
};

// True when this process may change the terminal's settings: it is in the
// terminal's foreground process group, or the terminal is not its
// controlling terminal (no job control applies to it then).
bool InForeground() {
    const pid_t foreground = tcgetpgrp(keyboardFd);
    if (foreground == -1) return errno == ENOTTY;
    return foreground == getpgrp();
}

bool InReadingMode(const struct termios& settings) {
    return (settings.c_lflag & (ICANON | ECHO)) == 0 && settings.c_cc[VMIN] == 1 &&
           settings.c_cc[VTIME] == 0;
}

// Sets the reading mode (non-canonical, no echo, reads return from the
// first byte) where it is wanted, the terminal is ours and its settings are
// not in that mode already, and saves the settings it replaces. The
// terminal's settings decide, not `modeSet`: a shell gives a stopped job's
// terminal its own settings, also after a SIGSTOP that no handler saw.
void SetReadingMode() {
    const TerminalTurn turn;
    if (!keyboardOn || !InForeground()) return;
    struct termios current;
    if (tcgetattr(keyboardFd, &current) != 0 || InReadingMode(current)) return;
    struct termios reading = current;
    reading.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    reading.c_cc[VMIN] = 1;
    reading.c_cc[VTIME] = 0;
    savedSettings = current;
    if (tcsetattr(keyboardFd, TCSANOW, &reading) == 0) modeSet = 1;
}

// Gives the terminal its saved settings back. A process that is no longer in
// the foreground leaves them to the shell, which has the terminal now.
void RestoreSavedSettings() {
    const TerminalTurn turn;
    if (!modeSet) return;
    if (InForeground()) tcsetattr(keyboardFd, TCSANOW, &savedSettings);
    modeSet = 0;
}

// Every signal whose default action ends the process: give the terminal
// back and take the status line off it, then end as that default action does.
extern "C" void RestoreTerminalAndResignal(int signalNumber) {
    const int savedErrno = errno;
    RestoreSavedSettings();
    EraseStatusLineAtSignal();
    // Installed with SA_RESETHAND, so the default action is back: the
    // signal, blocked while this runs, ends the process on return.
    raise(signalNumber);
    errno = savedErrno;
}

// SIGTSTP (Ctrl-Z), SIGTTIN and SIGTTOU: give the terminal back to the
// shell and take the status line off, then stop as the signal's default
// action does.
extern "C" void RestoreTerminalAndStop(int signalNumber) {
    const int savedErrno = errno;
    RestoreSavedSettings();
    EraseStatusLineAtSignal();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction ours {};
    sigaction(signalNumber, &byDefault, &ours);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, signalNumber);
    sigset_t previousMask;
    sigprocmask(SIG_UNBLOCK, &stop, &previousMask);
    raise(signalNumber);  // the process stops here, and goes on at SIGCONT
    LetWritesGoAtSignal();
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(signalNumber, &ours, nullptr);
    // In an orphaned process group (no shell to stop for) the stop does not
    // happen, and no SIGCONT comes: the mode goes back on here.
    SetReadingMode();
    errno = savedErrno;
}

// SIGCONT: take the reading mode back, with the settings the terminal has
// now, once the terminal is ours again (fg); a job continued in the
// background (bg) leaves it alone. The status line is drawn anew: after a
// SIGSTOP, which no handler sees, the screen has moved on under it.
extern "C" void ReapplyReadingMode(int /*signalNumber*/) {
    const int savedErrno = errno;
    SetReadingMode();
    DrawStatusLineAnewAtSignal();
    errno = savedErrno;
}

// The catchable signals whose default action ends the process (with a core
// dump or without), besides the real-time signals, which all do.
constexpr int kEndingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

// Calls handle(signal, handler, sa_flags) for every handled signal.
template <class Handle>
void ForEachHandledSignal(Handle handle) {
    for (int signalNumber : kEndingSignals) {
        handle(signalNumber, RestoreTerminalAndResignal, SA_RESETHAND);
    }
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
        handle(signalNumber, RestoreTerminalAndResignal, SA_RESETHAND);
    }
    for (int signalNumber : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        handle(signalNumber, RestoreTerminalAndStop, SA_RESTART);
    }
    handle(SIGCONT, ReapplyReadingMode, SA_RESTART);
}

sigset_t HandledSignals() {
    sigset_t handled;
    sigemptyset(&handled);
    ForEachHandledSignal(
        [&](int signalNumber, void (*)(int), int) { sigaddset(&handled, signalNumber); });
    return handled;
}

// Blocks the handled signals in the calling thread for its lifetime, so that
// no handler runs halfway through a change of the shared state.
class HandledSignalsBlocked {
public:
    HandledSignalsBlocked() {
        const sigset_t handled = HandledSignals();
        pthread_sigmask(SIG_BLOCK, &handled, &previousMask);
    }
    ~HandledSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previousMask, nullptr); }
    HandledSignalsBlocked(const HandledSignalsBlocked&) = delete;
    HandledSignalsBlocked& operator=(const HandledSignalsBlocked&) = delete;

private:
    sigset_t previousMask;
};

}  // namespace

ReadingMode::ReadingMode(int fd) {
    const bool keysFromTerminal = fd >= 0 && isatty(fd);
    if (!keysFromTerminal && !StatusLineCanShow()) return;
    active = true;
    const HandledSignalsBlocked blocked;
    keyboardFd = fd;
    keyboardOn = keysFromTerminal ? 1 : 0;
    InstallSignalHandlers();
    // In the background this waits for SIGCONT in the foreground (fg).
    SetReadingMode();
}

ReadingMode::~ReadingMode() {
    if (!active) return;
    const HandledSignalsBlocked blocked;
    keyboardOn = 0;
    RestoreSavedSettings();
    RestoreSignalHandlers();
}

void ReadingMode::InstallSignalHandlers() {
    const sigset_t handled = HandledSignals();
    ForEachHandledSignal([&](int signalNumber, void (*handler)(int), int flags) {
        struct sigaction& previous = previousActions[signalNumber];
        if (sigaction(signalNumber, nullptr, &previous) != 0) return;
        // Only a signal that would take its default action: one the
        // caller chose to ignore (nohup, a background job, a parent that
        // ignores SIGPIPE) stays ignored, and one that already has a
        // handler (a sanitizer's) keeps it.
        if ((previous.sa_flags & SA_SIGINFO) || previous.sa_handler != SIG_DFL) return;
        struct sigaction action {};
        action.sa_handler = handler;
        // No handler interrupts another on the same thread (see
        // TerminalTurn).
        action.sa_mask = handled;
        action.sa_flags = flags;
        installed[signalNumber] = sigaction(signalNumber, &action, nullptr) == 0;
    });
}

void ReadingMode::RestoreSignalHandlers() {
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (installed[signalNumber]) {
            sigaction(signalNumber, &previousActions[signalNumber], nullptr);
        }
        installed[signalNumber] = false;
    }
}

}  // namespace console
