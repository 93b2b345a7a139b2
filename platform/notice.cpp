#include "platform/notice.h"

#include <mutex>

namespace notice {
namespace {

// The callback and its context, read together; `lock` is a leaf lock, held
// only to read or replace them, never while the callback runs.
struct Installed {
    std::mutex lock;
    Callback callback = nullptr;
    void* context = nullptr;
};

Installed& Current() {
    // Never destroyed: a thread may still tell while the process exits.
    static Installed& installed = *new Installed;
    return installed;
}

}  // namespace

void SetNoticeCallback(Callback callback, void* context) {
    Installed& installed = Current();
    std::lock_guard<std::mutex> hold(installed.lock);
    installed.callback = callback;
    installed.context = context;
}

void Tell(const Notice& notice) {
    Installed& installed = Current();
    Callback callback;
    void* context;
    {
        std::lock_guard<std::mutex> hold(installed.lock);
        callback = installed.callback;
        context = installed.context;
    }
    if (callback != nullptr) callback(context, notice);
}

}  // namespace notice
