// What a decoder keeps of the file it opened, so that it can tell later
// whether the file is still what it read: shorter now (truncated), or
// written since (overwritten, also in place). A file removed or renamed
// while it is open is unchanged: its descriptor still reads it.
#pragma once

#include <time.h>

#include "decoder/pcm_decoder.h"

namespace Tul {

class FileWatch {
public:
    // Takes the size and the time of the last write of the file open on
    // `fd`, as they are now.
    void Remember(int fd);
    // What became of that file since Remember, as `fd` sees it; None where
    // Remember could not see it.
    SourceFault Check(int fd) const;

private:
    bool remembered = false;
    long long size = 0;
    struct timespec modified = {};
};

}  // namespace Tul
