#include "platform/diagnostic.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace console {
namespace {

constexpr char kEraseLine[] = "\r\x1b[K";  // to the line's start, erase to its end
constexpr unsigned kDefaultColumns = 80;   // a terminal that gives no size

// The status line's state. Never destroyed: a thread may still write a line
// while the process exits.
struct StatusState {
    std::mutex lock;
    std::vector<std::string> parts;  // the line to show; guarded by `lock`
    bool shown = false;     // SetStatusLine since the last EndStatusLine; guarded by `lock`
    std::string drawnText;  // what the screen shows; guarded by `lock`
    unsigned drawnColumns = 0;
};

StatusState& Status() {
    static StatusState& state = *new StatusState;
    return state;
}

// On the screen now. Set before the line is written and cleared after it is
// erased, so that a handler that comes between erases once too often rather
// than not at all. Lock-free, so the handlers on any thread may read it.
std::atomic<bool> drawn{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in signal handlers");

// The screen may no longer show a drawn line (set at SIGCONT): the next
// drawing is written whatever the screen is taken to show.
std::atomic<bool> drawAnew{false};

bool IsTerminal(int fd) {
    static const bool errorIsTerminal = isatty(STDERR_FILENO) == 1;
    static const bool outputIsTerminal = isatty(STDOUT_FILENO) == 1;
    return fd == STDERR_FILENO ? errorIsTerminal : outputIsTerminal;
}

// Every byte to `fd`, or as many as it takes; async-signal-safe.
void WriteAll(int fd, const char* next, std::size_t left) {
    while (left > 0) {
        const ssize_t written = write(fd, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to say it
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The writers of the status line and of diagnostics (any thread, one at a
// time under the state's lock) and the handlers that end or stop the process
// (any thread, at any moment) meet here. A handler holds writes, waits for a
// write under way on another thread, then erases the line: nothing is drawn
// again after the erase, however the threads fall. Lock-free, as the
// handlers read them.
std::atomic<bool> writesHeld{false};
std::atomic<pid_t> writingThread{0};  // the thread in a write; 0: none
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in signal handlers");

// Writes `bytes` to standard error, once no handler holds writes: at a stop
// they are let go at SIGCONT, at the end never (the process ends first).
void WriteToTerminal(const std::string& bytes) {
    if (bytes.empty()) return;
    const pid_t self = gettid();
    for (;;) {
        while (writesHeld.load()) sched_yield();
        writingThread.store(self);
        if (!writesHeld.load()) break;
        writingThread.store(0);
    }
    WriteAll(STDERR_FILENO, bytes.data(), bytes.size());
    writingThread.store(0);
}

// In a handler: holds writes and waits for the one under way on another
// thread, for 100 ms at most (a terminal held by Ctrl-S may not take it).
// A write that the handler interrupted on its own thread is not waited for.
void HoldWrites() {
    writesHeld.store(true);
    const pid_t self = gettid();
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const pid_t writer = writingThread.load();
        if (writer == 0 || writer == self) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waitedNs =
            (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
        if (waitedNs > 100000000L) return;
        const timespec pause{0, 100000};
        nanosleep(&pause, nullptr);
    }
}

// A process in the background of its terminal leaves the screen alone.
bool InForeground() {
    const pid_t foreground = tcgetpgrp(STDERR_FILENO);
    if (foreground == -1) return errno == ENOTTY;  // not our controlling terminal
    return foreground == getpgrp();
}

unsigned Columns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

// The leading parts that fit whole in `width` columns; the first part cut
// to the width where it does not fit alone.
std::string Fitted(const std::vector<std::string>& parts, std::size_t width) {
    std::string text;
    for (const std::string& part : parts) {
        if (text.size() + part.size() > width) break;
        text += part;
    }
    if (text.empty() && !parts.empty()) text = parts.front().substr(0, width);
    return text;
}

// The bytes that draw `state.parts` over the current line, or nothing when
// the screen shows them already (unless `again`: it is erased in the same
// write); with `state.lock` held.
std::string DrawingOf(StatusState& state, bool again = false) {
    if (!state.shown) return {};
    if (!InForeground()) {
        drawn = false;  // the shell has the screen; back in the foreground, draw anew
        return {};
    }
    const unsigned columns = Columns();
    std::string text = Fitted(state.parts, columns - 1);
    if (drawAnew.exchange(false)) again = true;
    if (!again && drawn && state.drawnText == text && state.drawnColumns == columns) return {};
    state.drawnText = text;
    state.drawnColumns = columns;
    drawn = true;
    return "\r" + text + "\x1b[K";
}

// The bytes that take a drawn line off the screen; with `state.lock` held.
// The caller clears `drawn` once they are written.
std::string ErasingOf(StatusState& state) {
    if (!drawn) return {};
    state.drawnText.clear();
    return kEraseLine;
}

void EndAtExit() { EndStatusLine(); }

}  // namespace

void WriteDiagnostic(const std::string& text) {
    StatusState& state = Status();
    std::lock_guard<std::mutex> hold(state.lock);
    // The line on the screen stays `drawn` throughout: taken off and drawn
    // again in the one write.
    const bool wasDrawn = drawn;
    std::string bytes = ErasingOf(state) + "oggstream: " + text + "\n";
    if (wasDrawn) bytes += DrawingOf(state, true);
    WriteToTerminal(bytes);
}

bool StatusLineCanShow() { return IsTerminal(STDERR_FILENO); }

void SetStatusLine(std::vector<std::string> parts) {
    if (!StatusLineCanShow()) return;
    StatusState& state = Status();
    std::lock_guard<std::mutex> hold(state.lock);
    static const bool registered = std::atexit(EndAtExit) == 0;
    (void)registered;
    state.parts = std::move(parts);
    state.shown = true;
    const std::string bytes = DrawingOf(state);
    WriteToTerminal(bytes);
}

void EndStatusLine() {
    if (!StatusLineCanShow()) return;
    StatusState& state = Status();
    std::lock_guard<std::mutex> hold(state.lock);
    state.shown = false;
    state.parts.clear();
    const std::string bytes = ErasingOf(state);
    WriteToTerminal(bytes);
    drawn = false;
}

StatusLineAside::StatusLineAside() : hold(Status().lock) {
    if (!IsTerminal(STDOUT_FILENO) || !StatusLineCanShow()) return;
    const std::string bytes = ErasingOf(Status());
    WriteToTerminal(bytes);
    drawn = false;
    erased = !bytes.empty();
}

StatusLineAside::~StatusLineAside() {
    if (!erased) return;
    const std::string bytes = DrawingOf(Status());
    WriteToTerminal(bytes);
}

void EraseStatusLineAtSignal() {
    HoldWrites();
    if (!drawn) return;
    // A terminal whose output is held (Ctrl-S) must not hold up the end:
    // the write does not wait for it.
    const int flags = fcntl(STDERR_FILENO, F_GETFL);
    if (flags != -1) fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
    WriteAll(STDERR_FILENO, kEraseLine, sizeof kEraseLine - 1);
    if (flags != -1) fcntl(STDERR_FILENO, F_SETFL, flags);
    drawn = false;
}

void LetWritesGoAtSignal() { writesHeld.store(false); }

void DrawStatusLineAnewAtSignal() { drawAnew = true; }

}  // namespace console
