// One line on standard error, "oggstream: TEXT", from any thread: what the
// program has to say beside its messages (a failure's cause, a sound server
// that went away and came back). Lines never interleave.
//
// Threads: any thread may call WriteDiagnostic; a mutex keeps each line whole.
#pragma once

#include <string>

namespace console {

// Writes "oggstream: " + text + "\n" to standard error in one write.
void WriteDiagnostic(const std::string& text);

}  // namespace console
