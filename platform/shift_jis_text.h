// Shift_JIS (code page 932) text on standard output, in the character set of
// the user's locale (see console::WriteText in console.h).
//
// Threads: one thread at a time (the console's).
#pragma once

namespace console {

// Writes `text` (NUL-terminated) to standard output and flushes it: the bytes
// unchanged where the locale's character set is Shift_JIS, plain ASCII or
// not known, otherwise converted to it. True when every byte reached
// standard output; false with errno set.
bool WriteShiftJisText(const char* text);

}  // namespace console
