// Keeps a device playing across the loss of its sound server. The device's
// current Output lives here; when a stream says its server went away, one
// thread of this object tells it (a notice, platform/notice.h) and tries, every
// kRetryInterval, to open an output again (the device's opener: for the
// default output, the usual order less SDL's device, so the same server
// once it is back, or the other server once it answers). On
// the first that opens it gives each stream owner that lost its stream a new
// stream on it, in the owner's state of now, and tells that the sound is back.
//
// Threads: the reconnect thread runs from construction to destruction; it
// alone calls the opener and the owners' StreamLost and Reopen, with
// `ownersMutex` held (so an owner cannot go away meanwhile). Add and Remove
// may be called from any thread that holds none of an owner's locks (Remove
// waits for a Reopen under way). Wake may be called from any thread under
// any lock but `wakeMutex`, which is never held while anything else is
// taken: an output calls it from its own thread with its lock held.
// Lock order: ownersMutex, then an owner's locks (its control lock, the
// output's lock, its render's mutex); currentMutex and wakeMutex are leaves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device/output.h"
#include "platform/thread_check.h"

namespace audio {

// What plays through a stream of the device's output: a secondary buffer.
class StreamOwner {
public:
    // True when the owner's stream has lost its server.
    virtual bool StreamLost() const = 0;
    // Opens a stream on `output` in place of the lost one and goes on in the
    // owner's state (position, gains, playing or not); false when the output
    // would not take it. `playing` says whether the new stream plays.
    virtual bool Reopen(const std::shared_ptr<Output>& output, bool* playing) = 0;

protected:
    ~StreamOwner() = default;
};

class Reconnector {
public:
    using Opener = std::function<std::shared_ptr<Output>()>;

    // How long the thread waits after an attempt that found no output. Each
    // attempt is bounded by the outputs' own time-outs.
    static constexpr std::chrono::milliseconds kRetryInterval{250};

    // Starts the reconnect thread (std::system_error when it cannot).
    Reconnector(std::shared_ptr<Output> first, Opener open,
                std::chrono::milliseconds retryInterval = kRetryInterval);
    // Ends the thread, after the attempt under way. Every owner has been
    // removed by then.
    ~Reconnector();
    Reconnector(const Reconnector&) = delete;
    Reconnector& operator=(const Reconnector&) = delete;

    // The output that new streams open on: the first one, or the one the
    // last reconnection opened.
    std::shared_ptr<Output> Current() const EXCLUDES(currentMutex);

    void Add(StreamOwner* owner) EXCLUDES(ownersMutex);
    void Remove(StreamOwner* owner) EXCLUDES(ownersMutex);

    // A stream lost its server: the thread looks at the owners.
    void Wake();

private:
    void Run();
    bool AnyLost() EXCLUDES(ownersMutex);
    // Tries outputs until every owner has a stream again, or the object goes.
    void Reconnect();
    struct Reopened {
        bool any = false;      // some owner has a stream on the output now
        bool allDone = true;   // no owner that was lost is lost still
        bool playing = false;  // a reopened stream plays
    };
    // Reopens each lost owner's stream on `output`.
    Reopened ReopenLost(const std::shared_ptr<Output>& output) EXCLUDES(ownersMutex);
    // Waits for the retry interval; false when the object is going.
    bool Pause();

    const Opener open;
    const std::chrono::milliseconds retryInterval;

    threads::CheckedMutex ownersMutex;
    std::vector<StreamOwner*> owners GUARDED_BY(ownersMutex);

    mutable threads::CheckedMutex currentMutex;
    std::shared_ptr<Output> current GUARDED_BY(currentMutex);

    // Guards `woken` and `stopping`; a std::mutex, for the condition variable.
    std::mutex wakeMutex;
    std::condition_variable wakeSignal;
    bool woken = false;
    bool stopping = false;

    std::thread thread;  // last: it starts once everything above is made
};

}  // namespace audio
