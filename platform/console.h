// The console as a Win32 console program sees it, on a Linux terminal: the
// Win32 calls in the win32 namespace, and what a terminal needs besides them
// (the keyboard's start and the text output) in the console namespace.
//
// The "console window" is the terminal on standard input (or, failing that,
// on standard output or standard error): its title is the terminal's device
// name, and FindWindowA gives a handle that stands for that terminal.
//
// The keyboard is standard input, unless that is the file being played (see
// console::StartKeyboard). A terminal there is put into its reading mode
// (no echo, no line editing) by console::StartKeyboard, or else by the first
// GetAsyncKeyState, and given back on every way out, a signal too; only a
// process in the terminal's foreground does either (terminal_mode.h).
// Standard input that is not a terminal is read the same way, with no mode
// changed. Keys are parsed in key_parser.h, the text converted in
// shift_jis_text.h.
//
// Threads: call all of these from one thread (the program's main thread);
// call console::StartKeyboard before starting any other thread. Builds with
// thread checks abort at a call from another thread than the first caller's.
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

// Non-zero when Escape was pressed since the previous call (for the first
// call: since the keyboard started): a lone Escape byte counts, the escape
// sequences of arrow keys, function keys and Alt+key do not, and any number
// of presses between two calls count as one. Only VK_ESCAPE is known; other
// keys always give 0. Never blocks for longer than it takes to tell a lone
// Escape from the start of a sequence (a few milliseconds, see
// key_parser.h).
SHORT GetAsyncKeyState(int virtualKey);

}  // namespace win32

namespace console {

// Starts the keyboard now rather than at the first GetAsyncKeyState call (a
// Windows console echoes no key that a program does not read, a terminal
// does). Keys typed from then on are not echoed and count for the first
// GetAsyncKeyState. Keys are never read from the file `notFrom` (the file
// being played): where standard input is that file (the same device and
// inode, as with "oggstream /dev/stdin < f.ogg"), they come from the
// controlling terminal (/dev/tty), or from nowhere when there is none, and
// then no key is ever pressed. Once the keyboard has started, calling it
// again does nothing.
void StartKeyboard(const char* notFrom = nullptr);

// Blocks until a key may have been pressed (bytes came from the keyboard,
// or a signal was handled), or `timeoutMs` milliseconds have passed (-1: no
// limit); GetAsyncKeyState then tells. Returns at once at most a few
// milliseconds after an Escape that may still start a sequence. Where no
// key can come any more (the keyboard's input ended, or there is none) it
// sleeps out the timeout; a background job does not watch the terminal,
// which belongs to the shell then, but looks again at least once a second.
// Starts the keyboard where it has not started.
void WaitForKeyboard(int timeoutMs);

// Writes a Shift_JIS (code page 932) text to standard output and flushes it,
// with the status line (diagnostic.h) off the screen meanwhile where both
// are on a terminal.
// The bytes go out unchanged when the locale's character set is Shift_JIS;
// where it holds no Japanese (plain ASCII, or not known: no locale variable
// set, the C or POSIX locale), a terminal gets them in UTF-8 and a pipe or a
// file unchanged; otherwise they are converted to the locale's character
// set. A locale that is named but not installed still gives its character
// set, the part of the name after the dot ("UTF-8" in "en_US.UTF-8@euro").
// Returns true when every byte was written; false, with errno set (EPIPE for
// a closed pipe when SIGPIPE is ignored), when the write failed.
bool WriteText(const char* shiftJisText);

}  // namespace console
