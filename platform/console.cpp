#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/diagnostic.h"
#include "platform/key_parser.h"
#include "platform/shift_jis_text.h"
#include "platform/terminal_mode.h"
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
// The keyboard: where keys come from, read without blocking, with the bytes
// parsed into Escape presses (key_parser.h).

// Where keys come from (-1: nowhere); chosen for good when the keyboard
// starts.
int keySource = STDIN_FILENO;
bool keyboardStarted = false;

// Bounds one query's reading when input never runs dry (a fast pipe).
constexpr std::size_t kMaxBytesPerQuery = 64 * 1024;

class Keyboard {
public:
    static Keyboard& Instance() {
        static Keyboard keyboard;
        return keyboard;
    }

    bool EscapePressedSinceLastQuery() {
        // The keys typed on the terminal of a background job are the
        // shell's, and reading them would stop the job (SIGTTIN).
        if (fd >= 0 && !endOfInput && !InForeground()) return parser.TakePress();
        std::size_t budget = kMaxBytesPerQuery;
        ReadAvailable(0, budget);
        // An Escape that ends the input read so far is a lone press unless
        // the rest of a sequence follows at once. One wait is enough: should
        // the input end in an Escape again after it, the next query decides.
        if (parser.EscapeOpen() && !parser.Pressed() && !endOfInput) {
            if (!ReadAvailable(kSequenceGapMs, budget)) parser.NothingFollowed();
        }
        // After a press already counted, or at the end of the input, a
        // trailing Escape can only add a press.
        if (parser.Pressed() || endOfInput) parser.NothingFollowed();
        return parser.TakePress();
    }

    // Waits until a byte may have come, or `timeoutMs` (-1: no limit) has
    // passed, or a signal came. An Escape still open is told at the next
    // query, so the wait ends by then. Where no key can come any more, or
    // the terminal belongs to another job meanwhile (reading it would stop
    // this one), it only waits.
    void Wait(int timeoutMs) {
        if (parser.EscapeOpen() && !endOfInput) {
            timeoutMs = timeoutMs < 0 ? kSequenceGapMs : std::min(timeoutMs, kSequenceGapMs);
        }
        if (fd < 0 || endOfInput) {
            poll(nullptr, 0, timeoutMs);
            return;
        }
        if (!InForeground()) {
            // Brought to the foreground (fg), the job gets SIGCONT from the
            // shell, which ends the wait; where a shell sends none, the
            // foreground is noticed within this time.
            constexpr int kBackgroundCheckMs = 1000;
            poll(nullptr, 0,
                 timeoutMs < 0 ? kBackgroundCheckMs : std::min(timeoutMs, kBackgroundCheckMs));
            return;
        }
        struct pollfd input = {fd, POLLIN, 0};
        poll(&input, 1, timeoutMs);
    }

private:
    Keyboard() : fd(keySource), readingMode(keySource) { keyboardStarted = true; }

    // Reads what the key source holds, waiting up to `timeoutMs` for the
    // first byte, and feeds it to the parser. True when any byte came.
    bool ReadAvailable(int timeoutMs, std::size_t& budget) {
        bool anyBytes = false;
        int timeout = timeoutMs;
        if (fd < 0) endOfInput = true;
        while (!endOfInput && budget > 0) {
            struct pollfd input = {fd, POLLIN, 0};
            const int ready = poll(&input, 1, timeout);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return anyBytes;
            if (ready < 0 || (input.revents & POLLNVAL)) {
                endOfInput = true;
                return anyBytes;
            }
            unsigned char bytes[4096];
            const std::size_t request = budget < sizeof bytes ? budget : sizeof bytes;
            const ssize_t count = read(fd, bytes, request);
            if (count < 0 && (errno == EINTR || errno == EAGAIN)) return anyBytes;
            if (count <= 0) {
                // End of file, or a terminal that hung up (EIO).
                endOfInput = true;
                return anyBytes;
            }
            budget -= static_cast<std::size_t>(count);
            anyBytes = true;
            parser.Feed(bytes, static_cast<std::size_t>(count));
            timeout = 0;
        }
        return anyBytes;
    }

    // True unless the key source is a terminal whose foreground is another
    // process group.
    bool InForeground() const {
        const pid_t foreground = tcgetpgrp(fd);
        if (foreground == -1) return errno == ENOTTY;
        return foreground == getpgrp();
    }

    const int fd;
    const ReadingMode readingMode;
    EscapeKeyParser parser;
    bool endOfInput = false;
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
    keySource = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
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

void WaitForKeyboard(int timeoutMs) {
    CheckConsoleThread();
    Keyboard::Instance().Wait(timeoutMs);
}

bool WriteText(const char* shiftJisText) {
    CheckConsoleThread();
    if (shiftJisText == nullptr) return true;
    const StatusLineAside aside;
    return WriteShiftJisText(shiftJisText);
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
