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
    // `fd`, as they are now. The descriptor stays the decoder's.
    void Watch(int fd);
    // What became of that file since Watch, as its descriptor sees it; None
    // where Watch could not see it.
    SourceFault Check() const;

private:
    int fd = -1;
    long long size = 0;
    struct timespec modified = {};
};

}  // namespace Tul
