// The console as a Win32 console program sees it, on a Linux terminal.
//
// The "console window" is the terminal on standard input (or, failing that,
// on standard output or standard error): its title is the terminal's device
// name, and FindWindowA gives a handle that stands for that terminal.
//
// The keyboard is standard input. The first GetAsyncKeyState call puts a
// terminal there into non-canonical, no-echo mode; the mode is restored when
// the process ends normally or through SIGINT, SIGTERM, SIGHUP or SIGQUIT,
// and while it is stopped by Ctrl-Z (taken back at SIGCONT). Standard input
// that is not a terminal is read the same way, with no mode changed.
//
// Threads: call all of these from one thread (the program's main thread).
#pragma once

#include "platform/win32_types.h"

namespace win32 {

constexpr int VK_ESCAPE = 0x1B;

// Copies the terminal's name, truncated to size - 1 characters and always
// NUL-terminated, into `title`. Returns the number of characters copied, or 0
// (leaving `title` as it was) when there is no terminal.
DWORD GetConsoleTitleA(LPSTR title, DWORD size);

// The handle of the terminal whose name is `windowName`, when that is this
// process's terminal; null otherwise. Terminals have no window class, so
// `className` is not consulted.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);

// Non-zero when Escape was pressed since the previous call: a lone Escape
// byte counts, the escape sequences of arrow keys, function keys and Alt+key
// do not, and any number of presses between two calls count as one. Only
// VK_ESCAPE is known; other keys always give 0. Never blocks for longer than
// it takes to tell a lone Escape from the start of a sequence.
SHORT GetAsyncKeyState(int virtualKey);

// Writes a Shift_JIS (code page 932) text to standard output and flushes it.
// The bytes go out unchanged when the locale's character set is Shift_JIS or
// plain ASCII; otherwise they are converted to the locale's character set.
void WriteConsoleText(const char* shiftJisText);

}  // namespace win32
