#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/diagnostic.h"
#include "platform/thread_check.h"

namespace console {
namespace {

// ---------------------------------------------------------------------------
// The terminal that stands for the console window.

// The first of standard input, output and error that is a terminal, or -1.
int TerminalDescriptor() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (isatty(fd)) return fd;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// Terminal mode, saved and restored on every way out.
//
// The mode is set and given back only from the terminal's foreground process
// group. From the background the settings are the shell's, and tcsetattr
// would stop the process with SIGTTOU (a job could then not even be killed).
//
// The signal handlers share `keyboardOn`, `modeSet` and `savedSettings` with
// the main thread, which changes them only with the handled signals blocked;
// the handlers call nothing but async-signal-safe functions. `keyboardFd` is
// set once, before any handler is installed.

struct termios savedSettings;                     // the settings the reading mode replaced
volatile sig_atomic_t keyboardOn = 0;             // the reading mode is wanted
volatile sig_atomic_t modeSet = 0;                // the reading mode is in effect
volatile sig_atomic_t keyboardFd = STDIN_FILENO;  // where keys come from; -1: nowhere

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

// Saves the terminal's settings and sets the reading mode: non-canonical, no
// echo, reads return from the first byte. Only when the mode is wanted, not
// already in effect, and the terminal is ours.
void SetReadingMode() {
    const TerminalTurn turn;
    if (!keyboardOn || modeSet || !InForeground()) return;
    struct termios current;
    if (tcgetattr(keyboardFd, &current) != 0) return;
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

// SIGTSTP (Ctrl-Z): give the terminal back to the shell, then stop.
extern "C" void RestoreTerminalAndStop(int /*signalNumber*/) {
    const int savedErrno = errno;
    RestoreSavedSettings();
    EraseStatusLineAtSignal();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction ours {};
    sigaction(SIGTSTP, &byDefault, &ours);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigset_t previousMask;
    sigprocmask(SIG_UNBLOCK, &stop, &previousMask);
    raise(SIGTSTP);  // the process stops here, and goes on at SIGCONT
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
    // In an orphaned process group (no shell to stop for) the stop does not
    // happen, and no SIGCONT comes: the mode goes back on here.
    SetReadingMode();
    errno = savedErrno;
}

// SIGCONT: take the reading mode back, with the settings the terminal has
// now, once the terminal is ours again (fg); a job continued in the
// background (bg) leaves it alone.
extern "C" void ReapplyReadingMode(int /*signalNumber*/) {
    const int savedErrno = errno;
    SetReadingMode();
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
    handle(SIGTSTP, RestoreTerminalAndStop, SA_RESTART);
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

// Puts a terminal that keys come from into the reading mode for the lifetime
// of the object, handing it back meanwhile whenever the process ends or
// stops on a signal; and takes a status line off the screen then.
class ReadingMode {
public:
    ReadingMode() {
        const bool keysFromTerminal = keyboardFd >= 0 && isatty(keyboardFd);
        if (!keysFromTerminal && !StatusLineCanShow()) return;
        const HandledSignalsBlocked blocked;
        keyboardOn = keysFromTerminal ? 1 : 0;
        InstallSignalHandlers();
        // In the background this waits for SIGCONT in the foreground (fg).
        SetReadingMode();
    }

    ~ReadingMode() {
        const HandledSignalsBlocked blocked;
        keyboardOn = 0;
        RestoreSavedSettings();
        RestoreSignalHandlers();
    }

    ReadingMode(const ReadingMode&) = delete;
    ReadingMode& operator=(const ReadingMode&) = delete;

private:
    void InstallSignalHandlers() {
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

    void RestoreSignalHandlers() {
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
            if (installed[signalNumber]) {
                sigaction(signalNumber, &previousActions[signalNumber], nullptr);
            }
            installed[signalNumber] = false;
        }
    }

    struct sigaction previousActions[NSIG] = {};  // by signal number
    bool installed[NSIG] = {};
};

// ---------------------------------------------------------------------------
// The keyboard: standard input read without blocking, with the bytes parsed
// into lone Escapes and escape sequences.

bool keyboardStarted = false;  // the key source is chosen for good

constexpr unsigned char kEscape = 0x1B;
// An Escape followed by more bytes within this time starts a sequence (the
// bytes of one key arrive together; a person types slower than this).
constexpr int kSequenceGapMs = 50;
// Bounds one query's reading when input never runs dry (a fast pipe).
constexpr std::size_t kMaxBytesPerQuery = 64 * 1024;

class Keyboard {
public:
    static Keyboard& Instance() {
        static Keyboard keyboard;
        return keyboard;
    }

    bool EscapePressedSinceLastQuery() {
        pressed = false;
        std::size_t budget = kMaxBytesPerQuery;
        ReadAvailable(0, budget);
        // An Escape that ends the input read so far is a lone press unless
        // the rest of a sequence follows at once. One wait is enough: should
        // the input end in an Escape again after it, the next query decides.
        if (state == State::AfterEscape && !pressed && !endOfInput) {
            if (!ReadAvailable(kSequenceGapMs, budget)) ResolveEscapeAsPress();
        }
        // After a press already counted, or at the end of the input, a
        // trailing Escape can only add a press.
        if (state == State::AfterEscape && (pressed || endOfInput)) ResolveEscapeAsPress();
        return pressed;
    }

private:
    enum class State { Ground, AfterEscape, ControlSequence, SingleShift };

    Keyboard() { keyboardStarted = true; }

    void ResolveEscapeAsPress() {
        state = State::Ground;
        pressed = true;
    }

    // Reads what standard input holds, waiting up to `timeoutMs` for the
    // first byte, and feeds it to the parser. True when any byte came.
    bool ReadAvailable(int timeoutMs, std::size_t& budget) {
        bool anyBytes = false;
        int timeout = timeoutMs;
        if (keyboardFd < 0) endOfInput = true;
        while (!endOfInput && budget > 0) {
            struct pollfd input = {keyboardFd, POLLIN, 0};
            const int ready = poll(&input, 1, timeout);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return anyBytes;
            if (ready < 0 || (input.revents & POLLNVAL)) {
                endOfInput = true;
                return anyBytes;
            }
            unsigned char bytes[4096];
            const std::size_t request = budget < sizeof bytes ? budget : sizeof bytes;
            const ssize_t count = read(keyboardFd, bytes, request);
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) return anyBytes;
            if (count <= 0) {
                // End of file, or a terminal that hung up (EIO).
                endOfInput = true;
                return anyBytes;
            }
            budget -= static_cast<std::size_t>(count);
            anyBytes = true;
            for (ssize_t i = 0; i < count; ++i) Feed(bytes[i]);
            timeout = 0;
        }
        return anyBytes;
    }

    // Escape sequences: ESC [ params/intermediates final (CSI), ESC O x (SS3),
    // ESC x (Alt+x). ESC ESC is a lone Escape followed by a new start.
    void Feed(unsigned char byte) {
        switch (state) {
            case State::Ground:
                if (byte == kEscape) state = State::AfterEscape;
                break;
            case State::AfterEscape:
                if (byte == kEscape) {
                    pressed = true;
                } else if (byte == '[') {
                    state = State::ControlSequence;
                } else if (byte == 'O') {
                    state = State::SingleShift;
                } else {
                    state = State::Ground;
                }
                break;
            case State::ControlSequence:
                if (byte == kEscape) {
                    state = State::AfterEscape;
                } else if (byte >= 0x40 && byte <= 0x7E) {
                    state = State::Ground;
                }
                break;
            case State::SingleShift:
                state = byte == kEscape ? State::AfterEscape : State::Ground;
                break;
        }
    }

    ReadingMode readingMode;
    State state = State::Ground;
    bool pressed = false;
    bool endOfInput = false;
};

// ---------------------------------------------------------------------------
// Console text: Shift_JIS bytes, converted to the locale's character set.

bool SameCharset(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (strcasecmp(name.c_str(), candidate) == 0) return true;
    }
    return false;
}

// The character set that a locale name states: what follows the dot, up to
// any "@modifier" ("en_US.UTF-8@euro" gives "UTF-8"). Empty when it states
// none ("C", "POSIX", "ja_JP").
std::string CharsetOfLocaleName(const char* name) {
    const char* dot = std::strchr(name, '.');
    if (dot == nullptr) return {};
    const std::string rest = dot + 1;
    return rest.substr(0, rest.find('@'));
}

class ConsoleEncoder {
public:
    static ConsoleEncoder& Instance() {
        static ConsoleEncoder encoder;
        return encoder;
    }

    // True when every byte reached standard output; false with errno set.
    bool Write(const char* text) {
        const std::size_t length = std::strlen(text);
        const std::string bytes = converting ? Convert(text, length) : std::string(text, length);
        std::clearerr(stdout);
        errno = 0;
        int error = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) error = errno;
        if (std::fflush(stdout) != 0 && error == 0) error = errno;
        if (error == 0 && std::ferror(stdout)) error = EIO;
        errno = error;
        return error == 0;
    }

    ConsoleEncoder(const ConsoleEncoder&) = delete;
    ConsoleEncoder& operator=(const ConsoleEncoder&) = delete;

private:
    ConsoleEncoder() {
        const std::string charset = LocaleCharset();
        if (charset.empty() ||
            SameCharset(charset, {"SHIFT_JIS", "SHIFT-JIS", "SJIS", "CP932", "WINDOWS-31J",
                                  "ANSI_X3.4-1968", "ASCII", "US-ASCII"})) {
            return;
        }
        // Characters the target cannot show come out as look-alikes or '?'.
        // A character set iconv does not know leaves the bytes unchanged.
        const std::string target = charset + "//TRANSLIT";
        for (const char* source : {"CP932", "SHIFT_JIS"}) {
            converter = iconv_open(target.c_str(), source);
            converting = converter != reinterpret_cast<iconv_t>(-1);
            if (converting) return;
        }
    }

    ~ConsoleEncoder() {
        if (converting) iconv_close(converter);
    }

    // The character set of the user's locale (LC_ALL, LC_CTYPE, LANG), read
    // without changing the process's own locale. A locale that is not
    // installed (common in containers) is known by its name alone.
    static std::string LocaleCharset() {
        const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (locale != static_cast<locale_t>(0)) {
            std::string charset = nl_langinfo_l(CODESET, locale);
            freelocale(locale);
            return charset;
        }
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* name = std::getenv(variable);
            if (name != nullptr && name[0] != '\0') return CharsetOfLocaleName(name);
        }
        return {};
    }

    std::string Convert(const char* text, std::size_t length) {
        std::string converted;
        char* in = const_cast<char*>(text);
        std::size_t inLeft = length;
        char buffer[256];
        while (inLeft > 0) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const bool failed =
                iconv(converter, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1);
            const int error = failed ? errno : 0;
            converted.append(buffer, sizeof buffer - outLeft);
            if (error == EILSEQ || error == EINVAL) {
                // Bytes that are not Shift_JIS: one '?' for the character.
                converted += '?';
                const auto lead = static_cast<unsigned char>(*in);
                const std::size_t skip =
                    ((lead >= 0x81 && lead <= 0x9F) || lead >= 0xE0) && inLeft >= 2 ? 2 : 1;
                in += skip;
                inLeft -= skip;
            } else if (error != 0 && error != E2BIG) {
                break;
            }
        }
        // Return a stateful character set (ISO-2022-JP) to its initial state.
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        iconv(converter, nullptr, nullptr, &out, &outLeft);
        converted.append(buffer, sizeof buffer - outLeft);
        return converted;
    }

    iconv_t converter = reinterpret_cast<iconv_t>(-1);
    bool converting = false;
};

// Keys come from standard input unless that is the file `notFrom` (the same
// device and inode): then from the controlling terminal, and from nowhere
// when there is none. Before the keyboard starts.
void ChooseKeySource(const char* notFrom) {
    struct stat input;
    struct stat file;
    if (notFrom == nullptr || fstat(STDIN_FILENO, &input) != 0 || stat(notFrom, &file) != 0 ||
        input.st_dev != file.st_dev || input.st_ino != file.st_ino) {
        return;
    }
    // Kept open for the life of the process, as standard input would be.
    keyboardFd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

// The console's calls all come from one thread: the first to make one.
void CheckConsoleThread() {
    static const threads::ThreadCheck firstCaller;
    firstCaller.Check("the console's calls all come from one thread");
}

}  // namespace

void StartKeyboard(const char* notFrom) {
    CheckConsoleThread();
    if (!keyboardStarted) ChooseKeySource(notFrom);
    Keyboard::Instance();
}

bool WriteText(const char* shiftJisText) {
    CheckConsoleThread();
    if (shiftJisText == nullptr) return true;
    const StatusLineAside aside;
    return ConsoleEncoder::Instance().Write(shiftJisText);
}

}  // namespace console

namespace win32 {

DWORD GetConsoleTitleA(LPSTR title, DWORD size) {
    console::CheckConsoleThread();
    if (title == nullptr || size == 0) return 0;
    const int fd = console::TerminalDescriptor();
    char name[PATH_MAX];
    if (fd < 0 || ttyname_r(fd, name, sizeof name) != 0) return 0;
    std::size_t length = strnlen(name, sizeof name - 1);
    if (length > size - 1) length = size - 1;
    std::memcpy(title, name, length);
    title[length] = '\0';
    return static_cast<DWORD>(length);
}

HWND FindWindowA(LPCSTR /*className*/, LPCSTR windowName) {
    console::CheckConsoleThread();
    if (windowName == nullptr || windowName[0] == '\0') return nullptr;
    const int fd = console::TerminalDescriptor();
    struct stat ours;
    struct stat named;
    if (fd < 0 || fstat(fd, &ours) != 0 || stat(windowName, &named) != 0) return nullptr;
    if (!S_ISCHR(named.st_mode) || named.st_rdev != ours.st_rdev || ours.st_rdev == 0) {
        return nullptr;
    }
    // The handle is the terminal's device number: the same terminal always
    // gives the same handle, and no two terminals share one.
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(ours.st_rdev));
}

SHORT GetAsyncKeyState(int virtualKey) {
    console::CheckConsoleThread();
    if (virtualKey != VK_ESCAPE) return 0;
    // Bit 0: pressed since the previous query.
    return console::Keyboard::Instance().EscapePressedSinceLastQuery() ? 1 : 0;
}

}  // namespace win32
