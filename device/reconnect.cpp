/*
 * Moves streams to a new output after their sound server is lost, using one background thread.
 * Wake sets a flag and signals; the thread then asks the owners whether a stream is lost and, if
 * so, alternates attempts and pauses until none is left lost or the object is being destroyed.
 */
#include "device/reconnect.h"

#include <algorithm>
#include <new>

#include "platform/notice.h"

namespace audio {

Reconnector::Reconnector(std::shared_ptr<Output> first, Opener open,
                         std::chrono::milliseconds retryInterval)
    : open(std::move(open)),
      retryInterval(retryInterval),
      current(std::move(first)),
      thread(&Reconnector::Run, this) {}

Reconnector::~Reconnector() {
    {
        // Set under the mutex, or the signal could fall between the thread's test and its sleep,
        // and join would hang.
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopping = true;
    }
    wakeSignal.notify_one();
    thread.join();
}

std::shared_ptr<Output> Reconnector::Current() const {
    threads::MutexLock lock(currentMutex);
    return current;
}

void Reconnector::Add(StreamOwner* owner) {
    {
        threads::MutexLock lock(ownersMutex);
        owners.push_back(owner);
    }
    // Its stream may have been lost before it was added.
    Wake();
}

void Reconnector::Remove(StreamOwner* owner) {
    threads::MutexLock lock(ownersMutex);
    owners.erase(std::remove(owners.begin(), owners.end(), owner), owners.end());
}

void Reconnector::Wake() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        woken = true;
    }
    wakeSignal.notify_one();
}

void Reconnector::Run() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    while (true) {
        wakeSignal.wait(lock, [this] { return woken || stopping; });
        if (stopping) return;
        // Cleared before the owners are checked, so a Wake during the check or a reconnection
        // causes another pass.
        woken = false;
        lock.unlock();
        if (AnyLost()) Reconnect();
        lock.lock();
    }
}

bool Reconnector::AnyLost() {
    threads::MutexLock lock(ownersMutex);
    return std::any_of(owners.begin(), owners.end(),
                       [](const StreamOwner* owner) { return owner->StreamLost(); });
}

void Reconnector::Reconnect() {
    notice::Tell({notice::Kind::ServerLost, {}});
    do {
        std::shared_ptr<Output> output;
        try {
            output = open();
        } catch (const std::bad_alloc&) {
        }
        // Here continue goes to the loop's condition, so a null output or failed allocation still
        // waits before the next attempt.
        if (!output) continue;
        const Reopened reopened = ReopenLost(output);
        // One taker is enough: if A moves and B refuses, current changes, but no notice is sent
        // and the next pass skips A unless it is lost again.
        if (reopened.any) {
            threads::MutexLock lock(currentMutex);
            current = std::move(output);
        }
        if (reopened.allDone) {
            // Nothing said when no owner was left to take a stream.
            if (reopened.any) {
                notice::Tell(
                    {reopened.playing ? notice::Kind::ServerBackPlaying : notice::Kind::ServerBack,
                     {}});
            }
            return;
        }
    } while (Pause() && AnyLost());
}

Reconnector::Reopened Reconnector::ReopenLost(const std::shared_ptr<Output>& output) {
    threads::MutexLock lock(ownersMutex);
    Reopened reopened;
    for (StreamOwner* owner : owners) {
        if (!owner->StreamLost()) continue;
        bool plays = false;
        if (owner->Reopen(output, &plays)) {
            reopened.any = true;
            reopened.playing = reopened.playing || plays;
        } else {
            reopened.allDone = false;
        }
    }
    return reopened;
}

bool Reconnector::Pause() {
    std::unique_lock<std::mutex> lock(wakeMutex);
    // A timeout gives true, stopping false; woken is not tested, so a Wake does not shorten the
    // pause.
    return !wakeSignal.wait_for(lock, retryInterval, [this] { return stopping; });
}

}  // namespace audio
