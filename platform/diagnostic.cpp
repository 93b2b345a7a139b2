#include "platform/diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace console {
namespace {

std::mutex& LineLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void WriteDiagnostic(const std::string& text) {
    const std::string line = "oggstream: " + text + "\n";
    std::lock_guard<std::mutex> hold(LineLock());
    const char* next = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, next, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to say it
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace console
