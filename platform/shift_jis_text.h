// Shift_JIS (code page 932) text on standard output, in the character set of
// the user's locale (see console::WriteText in console.h).
//
// Threads: one thread at a time (the console's).
#pragma once

namespace console {

// Writes `text` (NUL-terminated) to standard output and flushes it: the bytes
// unchanged where the locale's character set is Shift_JIS, converted to it
// otherwise; where it is plain ASCII or not known (the C and POSIX locales),
// converted to UTF-8 on a terminal and unchanged into a pipe or a file. True
// when every byte reached standard output; false with errno set.
bool WriteShiftJisText(const char* text);

}  // namespace console
