// The console layer: terminal title and handle, how standard input's bytes
// become Escape presses, what a failed write of console text reports, and
// how the status line and the lines on standard error share a terminal.
// Terminal modes, signals and the message encoding are checked end to end on
// the real program (tests/demo/); here only the race of a signal's handler
// with a thread that draws the status line, which the real program draws too
// seldom to meet often.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/console.h"
#include "platform/diagnostic.h"
#include "platform/key_parser.h"
#include "platform/terminal_mode.h"
#include "tests/support/screen.h"

namespace {

using console::WriteText;
using win32::FindWindowA;
using win32::GetAsyncKeyState;
using win32::GetConsoleTitleA;
using win32::VK_ESCAPE;

// Puts `fd` in place of one of the standard descriptors until destroyed.
class RedirectedDescriptor {
public:
    RedirectedDescriptor(int target, int fd) : target(target), saved(dup(target)) {
        dup2(fd, target);
    }
    ~RedirectedDescriptor() {
        dup2(saved, target);
        close(saved);
    }

private:
    int target;
    int saved;
};

struct Pty {
    Pty() { EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0); }
    ~Pty() {
        close(master);
        close(slave);
    }
    int master = -1;
    int slave = -1;
    char name[256] = {};
};

TEST(ConsoleTitle, IsTheTerminalNameTruncatedToTheBuffer) {
    Pty pty;
    RedirectedDescriptor input(STDIN_FILENO, pty.slave);
    const std::string name = pty.name;
    ASSERT_FALSE(name.empty());

    struct Case {
        unsigned size;
        std::string expected;
    };
    const Case cases[] = {
        {1024, name},
        {static_cast<unsigned>(name.size() + 1), name},
        {static_cast<unsigned>(name.size()), name.substr(0, name.size() - 1)},
        {5, name.substr(0, 4)},
        {1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        char title[1100];
        std::memset(title, '#', sizeof title);
        EXPECT_EQ(GetConsoleTitleA(title, c.size), c.expected.size());
        EXPECT_EQ(std::string(title), c.expected);
        EXPECT_EQ(title[c.expected.size() + 1], '#') << "wrote past the terminator";
    }

    char untouched[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(GetConsoleTitleA(untouched, 0), 0u);
    EXPECT_EQ(untouched[0], '#');
    EXPECT_EQ(GetConsoleTitleA(nullptr, 10), 0u);
}

TEST(ConsoleTitle, IsEmptyWithoutATerminal) {
    const int devNull = open("/dev/null", O_RDWR);
    ASSERT_GE(devNull, 0);
    char title[64];
    std::memset(title, '#', sizeof title);
    win32::DWORD length;
    {
        // Standard output and error are restored before gtest writes again.
        RedirectedDescriptor input(STDIN_FILENO, devNull);
        RedirectedDescriptor output(STDOUT_FILENO, devNull);
        RedirectedDescriptor error(STDERR_FILENO, devNull);
        length = GetConsoleTitleA(title, sizeof title);
    }
    close(devNull);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(title[0], '#');
}

TEST(ConsoleWindow, IsFoundByTheTerminalNameOnly) {
    Pty ours;
    Pty other;
    RedirectedDescriptor input(STDIN_FILENO, ours.slave);
    char title[1024];
    ASSERT_GT(GetConsoleTitleA(title, sizeof title), 0u);

    const win32::HWND window = FindWindowA(nullptr, title);
    EXPECT_NE(window, nullptr);
    EXPECT_EQ(FindWindowA(nullptr, title), window) << "the same terminal gives the same handle";
    EXPECT_EQ(FindWindowA("ConsoleWindowClass", title), window);

    const std::string truncated(title, std::strlen(title) - 1);
    const char* const notOurs[] = {nullptr,       "",         "/dev/null",      "/dev/tty",
                                   "no terminal", other.name, truncated.c_str()};
    for (const char* name : notOurs) {
        EXPECT_EQ(FindWindowA(nullptr, name), nullptr) << (name ? name : "(null)");
    }
}

// The parser alone, one case from a fresh start each: the bytes of each read,
// and whether the sequence gap then passed with nothing more (the reader
// calls NothingFollowed) or the next read came at once.
TEST(EscapeKeyParser, TellsLoneEscapesFromSequencesReadByRead) {
    struct Read {
        std::string bytes;
        bool gapAfter;
    };
    constexpr bool kGap = true;
    constexpr bool kAtOnce = false;
    struct Case {
        const char* what;
        std::vector<Read> reads;
        bool pressed;
        bool open;  // an Escape still waits for its gap
    };
    const Case cases[] = {
        {"nothing", {}, false, false},
        {"a lone Escape", {{"\x1b", kGap}}, true, false},
        {"an Escape whose gap has not passed yet", {{"\x1b", kAtOnce}}, false, true},
        {"letters, Enter, Tab, Space", {{"ab\n\t ", kGap}}, false, false},
        {"arrow up", {{"\x1b[A", kGap}}, false, false},
        {"F1 in application mode", {{"\x1bOP", kGap}}, false, false},
        {"F5", {{"\x1b[15~", kGap}}, false, false},
        {"Ctrl+Right", {{"\x1b[1;5C", kGap}}, false, false},
        {"F1 on the Linux console", {{"\x1b[[A", kGap}}, false, false},
        {"Alt+x", {{"\x1bx", kGap}}, false, false},
        {"Alt+é typed as UTF-8", {{"\x1b\xc3\xa9", kGap}}, false, false},
        {"a burst of ten Escapes in one read", {{std::string(10, '\x1b'), kGap}}, true, false},
        {"a burst over three reads",
         {{"\x1b\x1b", kAtOnce}, {"\x1b", kAtOnce}, {"\x1b\x1b", kGap}},
         true,
         false},
        {"an arrow split after its Escape", {{"\x1b", kAtOnce}, {"[A", kGap}}, false, false},
        {"a sequence split in its parameters", {{"\x1b[1;", kAtOnce}, {"5D", kGap}}, false, false},
        {"... with a gap in its parameters", {{"\x1b[1;", kGap}, {"5D", kGap}}, false, false},
        {"F1 split after its O", {{"\x1bO", kGap}, {"P", kGap}}, false, false},
        {"an Escape, the gap, then letters", {{"\x1b", kGap}, {"[A", kGap}}, true, false},
        {"a letter, then Escape", {{"q\x1b", kGap}}, true, false},
        {"Escape, then an arrow", {{"\x1b\x1b[B", kGap}}, true, false},
        {"an arrow, then Escape", {{"\x1b[C\x1b", kGap}}, true, false},
        {"an arrow, then an Escape still open", {{"\x1b[C\x1b", kAtOnce}}, false, true},
        {"Escape between keys", {{"a\x1b\x1b[Db", kGap}}, true, false},
        {"an arrow, then an Escape in the next read",
         {{"\x1b[C", kAtOnce}, {"\x1b", kGap}},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        console::EscapeKeyParser parser;
        for (const Read& read : c.reads) {
            parser.Feed(reinterpret_cast<const unsigned char*>(read.bytes.data()),
                        read.bytes.size());
            if (read.gapAfter) parser.NothingFollowed();
        }
        EXPECT_EQ(parser.EscapeOpen(), c.open);
        EXPECT_EQ(parser.Pressed(), c.pressed);
        EXPECT_EQ(parser.TakePress(), c.pressed);
        EXPECT_FALSE(parser.TakePress()) << "a press is taken once";
    }
}

// Feeds standard input through a pipe and queries after each chunk. The
// keyboard keeps its parsing state across queries for the whole process, so
// this is one test that walks through the cases in order.
TEST(EscapeKey, CountsLoneEscapesOnlyAndOncePerQuery) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    RedirectedDescriptor input(STDIN_FILENO, pipeEnds[0]);
    close(pipeEnds[0]);

    struct Case {
        const char* what;
        std::string bytes;
        bool pressed;
    };
    const Case cases[] = {
        {"nothing typed", "", false},
        {"a lone Escape", "\x1b", true},
        {"the same press is not counted twice", "", false},
        {"letters, Enter, Tab, Space", "ab\n\t ", false},
        {"arrow up", "\x1b[A", false},
        {"F1 in application mode", "\x1bOP", false},
        {"F5", "\x1b[15~", false},
        {"Ctrl+Right", "\x1b[1;5C", false},
        {"F1 on the Linux console", "\x1b[[A", false},
        {"Alt+x", "\x1bx", false},
        {"Alt+é typed as UTF-8", "\x1b\xc3\xa9", false},
        {"a burst of ten Escapes is one press", std::string(10, '\x1b'), true},
        {"nothing left of the burst", "", false},
        {"a sequence split between queries, first half", "\x1b[1;", false},
        {"... and the rest", "5D", false},
        {"a letter, then Escape", "q\x1b", true},
        {"Escape, then an arrow", "\x1b\x1b[B", true},
        {"an arrow, then Escape", "\x1b[C\x1b", true},
        {"Escape between keys", "a\x1b\x1b[Db", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(write(pipeEnds[1], c.bytes.data(), c.bytes.size()),
                  static_cast<ssize_t>(c.bytes.size()));
        EXPECT_EQ(GetAsyncKeyState(VK_ESCAPE) != 0, c.pressed);
    }

    // Other keys are never reported, and asking for them consumes nothing.
    ASSERT_EQ(write(pipeEnds[1], "\x1b", 1), 1);
    EXPECT_EQ(GetAsyncKeyState('A'), 0);
    EXPECT_NE(GetAsyncKeyState(VK_ESCAPE), 0);

    // An Escape that is the last byte of the input is a press; after the end
    // no key is pressed again.
    ASSERT_EQ(write(pipeEnds[1], "x\x1b", 2), 2);
    close(pipeEnds[1]);
    EXPECT_NE(GetAsyncKeyState(VK_ESCAPE), 0);
    EXPECT_EQ(GetAsyncKeyState(VK_ESCAPE), 0);
    EXPECT_EQ(GetAsyncKeyState(VK_ESCAPE), 0);
}

// Each case in a child process of its own (a death test), with standard
// output replaced: the console's encoder and stdout's buffer stay out of this
// process. The child exits 0 when the write gave what the case expects.
TEST(ConsoleText, ReportsAWriteThatFailsWithItsError) {
    EXPECT_EXIT(
        {
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            _exit(WriteText("\x82\xbd\x0a") != 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "a write that worked";
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            int ends[2];
            if (pipe(ends) != 0) _exit(2);
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
            _exit(WriteText("\x82\xbd\x0a") == 0 && errno == EPIPE ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "a pipe without a reader, SIGPIPE ignored";
    EXPECT_EXIT(
        {
            const int full = open("/dev/full", O_WRONLY);
            dup2(full, STDOUT_FILENO);
            _exit(WriteText("\x82\xbd\x0a") == 0 && errno == ENOSPC ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "a full device";
}

// Reads what the terminal has been sent so far.
std::string Drain(int master) {
    std::string bytes;
    char chunk[4096];
    struct pollfd readable = {master, POLLIN, 0};
    while (poll(&readable, 1, 100) > 0) {
        const ssize_t count = read(master, chunk, sizeof chunk);
        if (count <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
    return bytes;
}

// Standard output and error on one terminal 30 columns wide (output bytes
// as written): a line from another thread and a text on standard output each
// take the status line off the screen and draw it again after them, so the
// screen shows them whole with the line below; the line is cut to the width,
// the same text is not written twice, and once ended nothing of it is left.
TEST(StatusLine, LinesAndTextStepAroundIt) {
    Pty pty;
    struct termios settings;
    ASSERT_EQ(tcgetattr(pty.slave, &settings), 0);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &settings), 0);
    struct winsize size {};
    size.ws_col = 30;
    size.ws_row = 10;
    ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &size), 0);
    test_support::Screen screen(30);
    std::vector<std::string> lines[4];
    std::string repeated;
    {
        RedirectedDescriptor error(STDERR_FILENO, pty.slave);
        RedirectedDescriptor output(STDOUT_FILENO, pty.slave);
        ASSERT_TRUE(console::StatusLineCanShow());
        console::SetStatusLine("status one, longer than thirty columns");
        screen.Feed(Drain(pty.master));
        lines[0] = screen.Lines();
        console::SetStatusLine("status one, longer than thirty columns");
        repeated = Drain(pty.master);
        std::thread([] { console::WriteDiagnostic("from a thread"); }).join();
        console::SetStatusLine("status two");
        screen.Feed(Drain(pty.master));
        lines[1] = screen.Lines();
        ASSERT_TRUE(WriteText("text\r\n"));
        screen.Feed(Drain(pty.master));
        lines[2] = screen.Lines();
        console::EndStatusLine();
        screen.Feed(Drain(pty.master));
        lines[3] = screen.Lines();
    }
    EXPECT_EQ(lines[0], std::vector<std::string>{"status one, longer than thirt"});
    EXPECT_EQ(repeated, "");
    EXPECT_EQ(lines[1], (std::vector<std::string>{"oggstream: from a thread", "status two"}));
    EXPECT_EQ(lines[2],
              (std::vector<std::string>{"oggstream: from a thread", "text", "status two"}));
    EXPECT_EQ(lines[3], (std::vector<std::string>{"oggstream: from a thread", "text", ""}));
    EXPECT_FALSE(screen.Wrapped());
    EXPECT_TRUE(screen.Unknown().empty());
}

// A signal that ends the process while another thread draws the status line
// without a pause: the handler, on whichever thread it runs, lets the drawing
// under way finish, takes the line off, and nothing is drawn after that. A
// handler that erased the line while the other thread went on drawing left
// it on the screen in most rounds.
TEST(StatusLine, IsOffTheScreenWhenASignalEndsTheProcessWhileAThreadDraws) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Pty pty;
        struct termios settings;
        ASSERT_EQ(tcgetattr(pty.slave, &settings), 0);
        settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &settings), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(pty.slave, STDERR_FILENO);
            const console::ReadingMode handlers(-1);  // the status line's handlers
            std::thread([] {
                for (unsigned n = 0;; ++n) console::SetStatusLine("drawing " + std::to_string(n));
            }).detach();
            usleep(20000);
            kill(getpid(), SIGTERM);
            usleep(5000000);
            _exit(2);  // the signal did not end it
        }
        const std::string bytes = Drain(pty.master);  // until the drawing stops
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        test_support::Screen screen(80);
        screen.Feed(bytes + Drain(pty.master));
        ASSERT_FALSE(screen.Lines().empty());
        EXPECT_EQ(screen.Lines().back(), "") << "the status line is left on the screen";
    }
}

// A line of parts: as many leading parts as fit whole in one less than the
// width, read again at each drawing, so that a resize between two drawings
// of the same parts draws them again to the new width; a first part wider
// than the terminal is cut.
TEST(StatusLine, LeavesOutWholePartsFromTheEndToFitTheWidth) {
    Pty pty;
    const auto resize = [&](unsigned short columns) {
        struct winsize size {};
        size.ws_col = columns;
        size.ws_row = 10;
        ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &size), 0);
    };
    const std::vector<std::string> parts = {"playing", " 0:12.3", " / 2:05", " | 3/11 resume",
                                            " | vol 0.0 dB"};
    struct Drawing {
        unsigned short columns;
        std::string shown;
    };
    const Drawing drawings[] = {
        {80, "playing 0:12.3 / 2:05 | 3/11 resume | vol 0.0 dB"},
        {49, "playing 0:12.3 / 2:05 | 3/11 resume | vol 0.0 dB"},
        {48, "playing 0:12.3 / 2:05 | 3/11 resume"},
        {36, "playing 0:12.3 / 2:05 | 3/11 resume"},
        {35, "playing 0:12.3 / 2:05"},
        {15, "playing 0:12.3"},
        {14, "playing"},
        {5, "play"},
    };
    std::vector<std::string> draws;
    {
        RedirectedDescriptor error(STDERR_FILENO, pty.slave);
        for (const Drawing& drawing : drawings) {
            resize(drawing.columns);
            console::SetStatusLine(parts);
            draws.push_back(Drain(pty.master));
        }
        console::EndStatusLine();
        Drain(pty.master);
    }
    for (std::size_t i = 0; i < std::size(drawings); ++i) {
        SCOPED_TRACE(drawings[i].columns);
        EXPECT_EQ(draws[i], "\r" + drawings[i].shown + "\x1b[K");
    }
}

// Where standard error is no terminal, nothing of the line is written.
TEST(StatusLine, IsNeverWrittenWhereStandardErrorIsNoTerminal) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    {
        RedirectedDescriptor error(STDERR_FILENO, ends[1]);
        EXPECT_FALSE(console::StatusLineCanShow());
        console::SetStatusLine("status");
        console::WriteDiagnostic("a line");
        console::EndStatusLine();
    }
    close(ends[1]);
    char bytes[256];
    const ssize_t count = read(ends[0], bytes, sizeof bytes);
    close(ends[0]);
    EXPECT_EQ(std::string(bytes, count > 0 ? static_cast<std::size_t>(count) : 0),
              "oggstream: a line\n");
}

// In builds that check it, a console call from another thread than the one
// that made the first aborts.
TEST(ConsoleThreadRule, ACallFromAnotherThreadAborts) {
#if !OGGSTREAM_THREAD_CHECKS
    GTEST_SKIP() << "built without thread checks";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(WriteText(nullptr));  // this thread's call comes first, and is allowed
    EXPECT_DEATH(std::thread([] { GetAsyncKeyState(VK_ESCAPE); }).join(),
                 "single-thread rule broken");
    EXPECT_DEATH(std::thread([] { WriteText(nullptr); }).join(), "single-thread rule broken");
}

}  // namespace
