/*
 * Compares a file's size and write time, read through its open descriptor, with those recorded
 * earlier.
 */
#include "decoder/file_watch.h"

#include <sys/stat.h>

namespace Tul {

void FileWatch::Watch(int descriptor) {
    struct stat status;
    fd = fstat(descriptor, &status) == 0 ? descriptor : -1;
    if (fd < 0) return;
    size = status.st_size;
    modified = status.st_mtim;
}

SourceFault FileWatch::Check() const {
    if (fd < 0) return SourceFault::None;
    struct stat status;
    if (fstat(fd, &status) != 0) return SourceFault::Unreadable;
    // Tested before the write time, so a shortened file counts as truncated; one that grew counts
    // as overwritten.
    if (status.st_size < size) return SourceFault::Truncated;
    if (status.st_size != size || status.st_mtim.tv_sec != modified.tv_sec ||
        status.st_mtim.tv_nsec != modified.tv_nsec) {
        return SourceFault::Overwritten;
    }
    return SourceFault::None;
}

}  // namespace Tul
