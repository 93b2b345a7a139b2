// Notices: what the libraries have to tell the user while the program runs
// (a sound server that went away or came back, part of a file left out, a
// file that can no longer be read as it plays). The libraries print
// nothing: they hand each notice to the one callback that the program
// installs, and the program words it.
//
// Threads: SetNoticeCallback is called once, by the program, before any
// other thread starts (a later call may only replace the callback while no
// library runs, as tests do). Tell may then be called from any thread and
// under any lock; the callback runs on that thread, with that lock held, so
// it must take no lock a library holds while it tells.
#pragma once

#include <string>

namespace notice {

enum class Kind {
    ServerLost,         // the sound server went away; the device reconnects
    ServerBack,         // a server took the sound back, paused or stopped
    ServerBackPlaying,  // a server took the sound back, and it plays
    PartLeftOut,        // a part of `subject` at another rate is left out (no rate converter)
    FileTruncated,      // `subject` is shorter than when it was opened; silence follows
    FileOverwritten,    // `subject` was written to since it was opened; silence follows
    FileUnreadable,     // `subject` could no longer be read; silence follows
};

struct Notice {
    Kind kind;
    std::string subject;  // the path of the file it is about; empty for the sound server's
};

using Callback = void (*)(void* context, const Notice& notice);

// Null `callback`: notices are dropped (the state before any call).
void SetNoticeCallback(Callback callback, void* context);

// Hands `notice` to the program's callback, if one is installed.
void Tell(const Notice& notice);

}  // namespace notice
