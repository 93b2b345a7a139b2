// The PipeWire output: each OutputStream is a pw_stream of its own, in the
// buffer's rate and layout, and the daemon mixes them.
//
// Threads:
// - The Output owns a pw_thread_loop (libpipewire's main loop here): state
//   and error events run on it with its lock held (a pause may come on the
//   data thread instead; it touches atomics only). OpenStream, Discard and
//   the destructors take that lock (LoopLock) before they touch a pw object,
//   as libpipewire asks of other threads.
// - Each stream renders on libpipewire's data thread (RT_PROCESS), one
//   quantum per graph cycle and just in time: it calls the source's
//   MixFilled and MixInto there and only there, with no lock of ours held.
//   Discard and the close run their part on that same thread through a
//   blocking pw_loop_invoke, so the count of dropped frames, the flush and
//   the source's Requeue fall between two cycles. Lock order: the thread
//   loop's lock, then the data thread's turn, then the render's mutex.
// - Start and Pause only set `playing`, which the data thread reads once
//   per cycle; Filled only sets `writerRefills`. The render state (`closed`,
//   the accumulator, the count of what was queued) is the data thread's
//   alone, which debug builds check.
#include <pipewire/pipewire.h>
#include <pwd.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "device/output.h"
#include "pcm/channel_layout.h"
#include "pcm/sample.h"
#include "platform/shared_library.h"
#include "platform/thread_check.h"

namespace audio {
namespace {

// The part of libpipewire we call, bound at run time. The SPA pod builders,
// the core and loop methods are inline and need no symbol.
#define OGGSTREAM_PIPEWIRE_FUNCTIONS(X) \
    X(pw_init)                          \
    X(pw_properties_new)                \
    X(pw_properties_setf)               \
    X(pw_thread_loop_new)               \
    X(pw_thread_loop_destroy)           \
    X(pw_thread_loop_start)             \
    X(pw_thread_loop_stop)              \
    X(pw_thread_loop_lock)              \
    X(pw_thread_loop_unlock)            \
    X(pw_thread_loop_signal)            \
    X(pw_thread_loop_get_loop)          \
    X(pw_thread_loop_get_time)          \
    X(pw_thread_loop_timed_wait_full)   \
    X(pw_context_new)                   \
    X(pw_context_destroy)               \
    X(pw_context_connect)               \
    X(pw_context_get_data_loop)         \
    X(pw_data_loop_get_loop)            \
    X(pw_core_disconnect)               \
    X(pw_stream_new)                    \
    X(pw_stream_destroy)                \
    X(pw_stream_add_listener)           \
    X(pw_stream_connect)                \
    X(pw_stream_flush)                  \
    X(pw_stream_get_time_n)             \
    X(pw_stream_dequeue_buffer)         \
    X(pw_stream_queue_buffer)

struct PipeWireApi {
    OGGSTREAM_LIBRARY_FUNCTIONS(OGGSTREAM_PIPEWIRE_FUNCTIONS)
};

// How long a caller waits for the daemon to answer: connecting to a socket
// fails at once when there is none, so this only bounds a daemon that hangs.
// The first answer is short, so that the whole start-up (this, PulseAudio's
// and SDL's) gives up on stopped servers within two seconds; a stream's link
// to a sink, made by the session manager, is given longer.
constexpr std::int64_t kFirstAnswerTimeoutNs = 500'000'000;
constexpr std::int64_t kAnswerTimeoutNs = 2'000'000'000;

// Where libpipewire looks for the daemon: PIPEWIRE_REMOTE's socket (a name
// in the runtime directory, or a path), pipewire-0 by default.
std::string DaemonAddress() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote && *remote ? remote : "pipewire-0";
    if (name[0] == '/') return name;
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
    return dir && *dir ? std::string(dir) + "/" + name : name;
}

// The daemon's name for each of our speakers.
std::uint32_t PositionOf(Speaker speaker) {
    switch (speaker) {
        case Speaker::Mono:
            return SPA_AUDIO_CHANNEL_MONO;
        case Speaker::FrontLeft:
            return SPA_AUDIO_CHANNEL_FL;
        case Speaker::FrontRight:
            return SPA_AUDIO_CHANNEL_FR;
        case Speaker::FrontCentre:
            return SPA_AUDIO_CHANNEL_FC;
        case Speaker::Lfe:
            return SPA_AUDIO_CHANNEL_LFE;
        case Speaker::BackLeft:
            return SPA_AUDIO_CHANNEL_RL;
        case Speaker::BackRight:
            return SPA_AUDIO_CHANNEL_RR;
        case Speaker::BackCentre:
            return SPA_AUDIO_CHANNEL_RC;
        case Speaker::SideLeft:
            return SPA_AUDIO_CHANNEL_SL;
        case Speaker::SideRight:
            return SPA_AUDIO_CHANNEL_SR;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// The stream's channel positions, as the mixer lays its frames out.
bool ChannelPositions(unsigned channels, std::uint32_t* position) {
    if (channels < 2 || channels > kMaxChannels) return false;
    const Layout& layout = LayoutOf(channels);
    for (unsigned ch = 0; ch < channels; ++ch) position[ch] = PositionOf(layout.speakers[ch]);
    return true;
}

// The quantum we ask the graph for: the smallest power of two of at least
// 40 ms (2048 frames at 44.1 or 48 kHz, PipeWire's stock largest quantum,
// which is also what pw-play's 100 ms come to). The graph wakes the daemon
// and us once per quantum, and that wake-up, not our render, is most of
// what a cycle costs, so longer is cheaper; a control is heard only after
// the cycle under way and the quantum in flight (see Start and Pause). The
// graph rounds other asks down to a power of two (1536 runs as 1024). The
// measured trade-off is in docs/performance.md.
std::uint32_t LatencyFrames(std::uint32_t rate) {
    std::uint32_t frames = 256;
    while (frames * 25 < rate) frames *= 2;
    return frames;
}

// How long a stream that reads only filled frames waits for its writer
// before it plays the ring as it stands: past the refill thread's pass and
// its decode of a half, with room for a busy machine. A writer that keeps up
// never makes it wait; one that has stopped refilling costs this much
// silence once, and then the ring loops on as written.
constexpr std::chrono::milliseconds kWriterGrace{300};

// What a stream renders with, and its count of what it queued, are touched
// on the data thread only.
constexpr const char* kDataThreadOnly = "a stream's render state is the data thread's alone";

// The thread loop, context and core of one Output; streams share it.
class Connection {
public:
    // The connection, or null and why not in `why` (with `silent` set when
    // the daemon took the connection but never answered).
    static std::shared_ptr<Connection> Open(const PipeWireApi* api, std::string* why, bool* silent);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const PipeWireApi& Api() const { return *api; }
    pw_thread_loop* Loop() const { return loop; }
    pw_core* Core() const { return core; }
    pw_loop* DataLoop() const { return dataLoop; }
    bool Failed() const { return failed.load(); }

    // Waits on the thread loop (its lock held) until `done` or the deadline;
    // false on timeout.
    template <typename Done>
    bool WaitFor(Done done, std::int64_t timeoutNs = kAnswerTimeoutNs) REQUIRES(loopLock) {
        CheckLocked("WaitFor is called with the loop's lock held");
        timespec deadline{};
        api->pw_thread_loop_get_time(loop, &deadline, timeoutNs);
        while (!done()) {
            if (api->pw_thread_loop_timed_wait_full(loop, &deadline) == -ETIMEDOUT) return done();
        }
        return true;
    }

    explicit Connection(const PipeWireApi* api) : api(api) {}
    // "PipeWire 0.3.65", as the daemon named itself, with the loop's lock held.
    std::string Version() const REQUIRES(loopLock) {
        CheckLocked("Version is called with the loop's lock held");
        return version;
    }

    // The thread loop's lock, counted in debug builds as held by this thread.
    void Lock() const ACQUIRE(loopLock) {
        api->pw_thread_loop_lock(loop);
        threads::HeldLocks::Locked(loop);
        loopLock.Acquired();
    }
    void Unlock() const RELEASE(loopLock) {
        loopLock.Releasing();
        threads::HeldLocks::Unlocking(loop);
        api->pw_thread_loop_unlock(loop);
    }
    // Aborts in debug builds unless the loop's lock is held here.
    void CheckLocked(const char* rule) const ASSERT_CAPABILITY(loopLock) {
        threads::CheckLockHeld(loop, loopThread, rule);
    }
    // The thread loop's lock, as clang's analysis knows it.
    threads::LibraryLock loopLock;

    // libpipewire's data thread, recorded by the first render or invoke on it.
    threads::CallbackThread dataThread;

private:
    static void OnCoreInfo(void* self, const pw_core_info* info);
    static void OnCoreDone(void* self, std::uint32_t id, int seq);
    static void OnCoreError(void* self, std::uint32_t id, int seq, int res, const char* message);

    const PipeWireApi* api;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_loop* dataLoop = nullptr;
    spa_hook coreListener{};
    pw_core_events coreEvents{};
    int syncSeq GUARDED_BY(loopLock) = -1;
    bool synced GUARDED_BY(loopLock) = false;
    std::string version GUARDED_BY(loopLock);
    std::atomic<bool> failed{false};  // the daemon went away or refused us
    // The thread loop's thread, recorded by the first core event.
    threads::CallbackThread loopThread;
};

std::shared_ptr<Connection> Connection::Open(const PipeWireApi* api, std::string* why,
                                             bool* silent) {
    *silent = false;
    std::shared_ptr<Connection> c(new Connection(api));
    c->loop = api->pw_thread_loop_new("oggstream-pw", nullptr);
    if (!c->loop) {
        *why = "PipeWire: no thread loop could be made";
        return nullptr;
    }
    c->context = api->pw_context_new(api->pw_thread_loop_get_loop(c->loop), nullptr, 0);
    if (!c->context) {
        *why = "PipeWire: no context could be made";
        return nullptr;
    }
    if (api->pw_thread_loop_start(c->loop) < 0) {
        *why = "PipeWire: the thread loop did not start";
        return nullptr;
    }

    c->Lock();
    // Null at once when no daemon listens on the socket (PIPEWIRE_REMOTE or
    // pipewire-0 in XDG_RUNTIME_DIR); libpipewire starts nothing here.
    errno = 0;
    c->core = api->pw_context_connect(c->context, nullptr, 0);
    const int connectError = errno;
    bool answered = false;
    if (!c->core) {
        // libpipewire says EHOSTDOWN when no socket is there at all.
        *why = connectError == ENOENT || connectError == ECONNREFUSED ||
                       connectError == EHOSTDOWN || connectError == 0
                   ? "no PipeWire daemon at " + DaemonAddress()
                   : "PipeWire: " + DaemonAddress() + ": " + std::strerror(connectError);
    } else {
        c->coreEvents.version = PW_VERSION_CORE_EVENTS;
        c->coreEvents.info = &Connection::OnCoreInfo;
        c->coreEvents.done = &Connection::OnCoreDone;
        c->coreEvents.error = &Connection::OnCoreError;
        pw_core_add_listener(c->core, &c->coreListener, &c->coreEvents, c.get());
        // A socket that accepts is not yet a daemon that answers: one round trip.
        c->syncSeq = pw_core_sync(c->core, PW_ID_CORE, 0);
        Connection* raw = c.get();
        const bool settled = c->WaitFor(
            [raw] {
                raw->loopLock.AssertHeld();  // WaitFor asks with the lock held
                return raw->synced || raw->failed.load();
            },
            kFirstAnswerTimeoutNs);
        answered = settled && c->synced;
        c->dataLoop = api->pw_data_loop_get_loop(api->pw_context_get_data_loop(c->context));
        if (!settled) {
            *silent = true;
            *why = "PipeWire: no answer within " + std::to_string(kFirstAnswerTimeoutNs / 1000000) +
                   " ms from the daemon at " + DaemonAddress();
        } else if (!answered) {
            *why = "PipeWire: the daemon at " + DaemonAddress() + " refused the connection";
        } else if (!c->dataLoop) {
            *why = "PipeWire: no data loop";
        }
    }
    c->Unlock();
    if (!answered || !c->dataLoop) return nullptr;
    return c;
}

Connection::~Connection() {
    // Stop the loop first, so no event runs while the objects go.
    if (loop) api->pw_thread_loop_stop(loop);
    if (core) {
        spa_hook_remove(&coreListener);
        api->pw_core_disconnect(core);
    }
    if (context) api->pw_context_destroy(context);
    if (loop) api->pw_thread_loop_destroy(loop);
}

void Connection::OnCoreInfo(void* self, const pw_core_info* info) {
    auto* c = static_cast<Connection*>(self);
    c->loopThread.Enter("libpipewire runs core events on the thread loop");
    c->loopLock.AssertHeld();
    if (info && info->version) c->version = std::string("PipeWire ") + info->version;
}

void Connection::OnCoreDone(void* self, std::uint32_t id, int seq) {
    auto* c = static_cast<Connection*>(self);
    c->loopThread.Enter("libpipewire runs core events on the thread loop");
    c->loopLock.AssertHeld();
    if (id == PW_ID_CORE && seq == c->syncSeq) {
        c->synced = true;
        c->api->pw_thread_loop_signal(c->loop, false);
    }
}

void Connection::OnCoreError(void* self, std::uint32_t id, int, int res, const char*) {
    auto* c = static_cast<Connection*>(self);
    // An error on the core itself (or a broken pipe) ends every stream.
    if (id == PW_ID_CORE || res == -EPIPE) {
        c->failed.store(true);
        c->api->pw_thread_loop_signal(c->loop, false);
    }
}

// Holds the thread loop's lock for a scope.
class SCOPED_CAPABILITY LoopLock {
public:
    explicit LoopLock(const Connection& c) ACQUIRE(c.loopLock) : c(c) { c.Lock(); }
    ~LoopLock() RELEASE() { c.Unlock(); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    const Connection& c;
};

class PipeWireStream final : public OutputStream {
public:
    // Opens a paused stream of `channels` channels; null when the daemon
    // refuses it, and then why in `why`. Called with the loop unlocked.
    static std::unique_ptr<PipeWireStream> Open(std::shared_ptr<Connection> connection,
                                                DeviceFormat format, MixSource* source,
                                                std::string* why);
    ~PipeWireStream() override;

    DeviceFormat Format() const override;
    void Start() override;
    void Pause() override;
    void Discard() override;
    void Filled() override { writerRefills.store(true); }
    std::size_t QueuedFrames() const override { return queuedFrames.load(); }
    std::string Buffering() const override {
        return "a quantum of " + std::to_string(LatencyFrames(format.rate)) + " frames asked for";
    }
    bool Lost() const override { return failed.load() || connection->Failed(); }

private:
    PipeWireStream(std::shared_ptr<Connection> connection, DeviceFormat format, MixSource* source);
    // Empty when the daemon took the stream, else why not.
    std::string Connect();
    void Process();
    // Renders up to `frames` frames of a playing source into the
    // accumulator: only what its writer has filled, once it has a writer.
    std::size_t Render(std::size_t frames);
    // The frames that the stream holds and the graph has not taken.
    std::uint64_t UntakenFrames(const pw_time& time) const;
    void PublishQueued(const pw_time& time);

    static void OnProcess(void* self) { static_cast<PipeWireStream*>(self)->Process(); }
    static void OnStateChanged(void* self, pw_stream_state old, pw_stream_state state,
                               const char* error);
    static int DoDiscard(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* self);
    static int DoClose(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* self);

    const std::shared_ptr<Connection> connection;
    const PipeWireApi& api;
    const DeviceFormat format;
    MixSource* const source;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_events events{};
    // The daemon's word on a refused stream.
    std::string error GUARDED_BY(connection->loopLock);

    // Data thread only.
    std::vector<std::int32_t> accumulator;
    bool closed = false;
    static constexpr std::size_t kRecent = 16;        // more than a stream has buffers
    std::array<std::size_t, kRecent> recentPlayed{};  // source frames of the last buffers queued
    std::size_t queuedCount = 0;
    bool rendering = false;  // the last cycle rendered the source
    // Since when the render has found nothing filled, while the source plays.
    std::optional<std::chrono::steady_clock::time_point> starvedSince;

    // Written on the loop or data thread, read anywhere.
    std::atomic<std::size_t> queuedFrames{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> streaming{false};  // linked to a sink and running
    std::atomic<bool> playing{false};    // Start..Pause: the source renders
    // The source's writer fills the ring while it plays (Filled has come).
    std::atomic<bool> writerRefills{false};
    // Connected, and not yet dropped by the daemon.
    bool open GUARDED_BY(connection->loopLock) = false;
};

std::unique_ptr<PipeWireStream> PipeWireStream::Open(std::shared_ptr<Connection> connection,
                                                     DeviceFormat format, MixSource* source,
                                                     std::string* why) {
    std::unique_ptr<PipeWireStream> s(new PipeWireStream(std::move(connection), format, source));
    *why = s->Connect();
    if (!why->empty()) return nullptr;
    return s;
}

PipeWireStream::PipeWireStream(std::shared_ptr<Connection> c, DeviceFormat format,
                               MixSource* source)
    : connection(std::move(c)), api(connection->Api()), format(format), source(source) {
    // The longest quantum the graph hands out by default; a longer request
    // is served in parts.
    accumulator.resize(std::size_t{8192} * format.channels);
}

std::string PipeWireStream::Connect() {
    LoopLock lock(*connection);
    if (connection->Failed()) return "PipeWire: the daemon went away";
    const std::uint32_t latency = LatencyFrames(format.rate);
    pw_properties* props = api.pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
        PW_KEY_APP_NAME, "oggstream", PW_KEY_NODE_NAME, "oggstream", nullptr);
    if (!props) return "PipeWire: no stream properties could be made";
    api.pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", latency, unsigned{format.rate});
    stream = api.pw_stream_new(connection->Core(), "oggstream", props);  // takes props
    if (!stream) return "PipeWire: no stream could be made";
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = &PipeWireStream::OnStateChanged;
    events.process = &PipeWireStream::OnProcess;
    api.pw_stream_add_listener(stream, &listener, &events, this);

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16_LE;
    info.rate = format.rate;
    info.channels = format.channels;
    if (!ChannelPositions(format.channels, info.position))
        return "PipeWire: no layout of " + std::to_string(format.channels) + " channels";
    std::uint8_t podBuffer[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (const int res =
            api.pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        res < 0)
        return std::string("PipeWire: the stream could not connect: ") + std::strerror(-res);
    // Streaming once the session manager has linked us to a sink and the
    // format is settled; a refusal comes as an error. With no sink to link
    // to, the stream stays and plays once one appears.
    connection->WaitFor([this] { return streaming.load() || failed.load(); });
    open = !failed.load();
    if (open) return {};
    return "PipeWire: " + std::to_string(format.channels) + " channels at " +
           std::to_string(format.rate) + " Hz were refused" + (error.empty() ? "" : ": " + error);
}

PipeWireStream::~PipeWireStream() {
    if (!stream) return;
    LoopLock lock(*connection);
    // On the data thread, between cycles: after this no render calls the
    // source, whatever libpipewire does while the stream goes.
    pw_loop_invoke(connection->DataLoop(), &PipeWireStream::DoClose, 0, nullptr, 0, true, this);
    spa_hook_remove(&listener);
    api.pw_stream_destroy(stream);
}

DeviceFormat PipeWireStream::Format() const {
    // The stream plays in the format it offered, and only that one: the
    // daemon's converter takes it to the sink's.
    return format;
}

// The stream stays active, and a paused one hands the graph silence: taking
// a node out of the graph and back (pw_stream_set_active) loses the quanta
// it renders while its link to the sink is being torn down or set up again,
// which the counter test hears as a gap of one or two quanta under load. The
// flag is read once per cycle, so a Pause is silent from the next cycle's
// render, and a Start plays from it. What a cycle renders is on its way to
// the sink: the sink mixes, at each cycle, what its client streams rendered
// in the one before, so a Pause, or a volume or pan that Discard has the
// next render apply, is heard one quantum after the next cycle. The stream
// itself holds nothing between cycles (it renders each quantum in the cycle
// that takes it), so a flush takes back nothing; only a node taken out of
// the graph has its quantum in flight dropped.
void PipeWireStream::Start() { playing.store(true); }

void PipeWireStream::Pause() { playing.store(false); }

void PipeWireStream::Discard() {
    LoopLock lock(*connection);
    if (failed.load() || connection->Failed()) return;
    pw_loop_invoke(connection->DataLoop(), &PipeWireStream::DoDiscard, 0, nullptr, 0, true, this);
}

std::uint64_t PipeWireStream::UntakenFrames(const pw_time& time) const {
    connection->dataThread.Check(kDataThreadOnly);
    // The buffers still queued are the last ones we queued. Their count
    // comes from the queue itself; `time.queued` is only brought up to date
    // once a cycle, and runs wrong between a flush and the next cycle.
    // `buffered` is what the converter holds of the stream's frames.
    const std::size_t queuedBuffers = std::min<std::size_t>(time.queued_buffers, kRecent);
    std::uint64_t frames = time.buffered;
    for (std::size_t i = 1; i <= queuedBuffers && i <= queuedCount; ++i)
        frames += recentPlayed[(queuedCount - i) % kRecent];
    return frames;
}

void PipeWireStream::PublishQueued(const pw_time& time) {
    std::uint64_t delay = 0;
    if (time.delay > 0 && time.rate.denom > 0) {
        delay =
            static_cast<std::uint64_t>(time.delay) * time.rate.num * format.rate / time.rate.denom;
    }
    queuedFrames.store(static_cast<std::size_t>(UntakenFrames(time) + delay));
}

int PipeWireStream::DoDiscard(spa_loop*, bool, std::uint32_t, const void*, std::size_t,
                              void* self) {
    // Data thread, between two cycles: what we count is what the flush drops.
    auto* s = static_cast<PipeWireStream*>(self);
    s->connection->dataThread.Enter(kDataThreadOnly);
    if (s->closed) return 0;
    pw_time time{};
    std::uint64_t dropped = 0;
    if (s->api.pw_stream_get_time_n(s->stream, &time, sizeof time) == 0)
        dropped = s->UntakenFrames(time);
    s->api.pw_stream_flush(s->stream, false);
    if (dropped > 0) s->source->Requeue(static_cast<std::size_t>(dropped));
    if (s->api.pw_stream_get_time_n(s->stream, &time, sizeof time) == 0) s->PublishQueued(time);
    return 0;
}

int PipeWireStream::DoClose(spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* self) {
    auto* s = static_cast<PipeWireStream*>(self);
    s->connection->dataThread.Enter(kDataThreadOnly);
    s->closed = true;
    return 0;
}

void PipeWireStream::Process() {
    connection->dataThread.Enter(kDataThreadOnly);
    pw_buffer* b = api.pw_stream_dequeue_buffer(stream);
    if (!b) return;
    spa_data& data = b->buffer->datas[0];
    const std::uint32_t stride = 2u * format.channels;
    if (!data.data || !data.chunk) {
        b->size = 0;
        api.pw_stream_queue_buffer(stream, b);
        return;
    }
    std::size_t frames = data.maxsize / stride;
    if (b->requested) frames = std::min<std::size_t>(frames, b->requested);
    frames = std::min(frames, accumulator.size() / format.channels);
    const std::size_t samples = frames * format.channels;

    std::fill_n(accumulator.data(), samples, 0);
    const bool renders = !closed && playing.load();
    if (renders && !rendering) starvedSince.reset();  // a new stretch of play
    rendering = renders;
    const std::size_t played = renders ? Render(frames) : 0;
    // The rest of a short render (a one-shot play that ended, or a source
    // that does not play) is silence: the graph wants a whole quantum.
    Clip(accumulator.data(), static_cast<std::int16_t*>(data.data), samples);

    data.chunk->offset = 0;
    data.chunk->stride = static_cast<std::int32_t>(stride);
    data.chunk->size = static_cast<std::uint32_t>(samples * sizeof(std::int16_t));
    // Only the source's frames count as queued: they are what a Discard
    // gives back to the source.
    b->size = played;
    if (api.pw_stream_queue_buffer(stream, b) == 0) recentPlayed[queuedCount++ % kRecent] = played;

    pw_time time{};
    if (api.pw_stream_get_time_n(stream, &time, sizeof time) == 0) PublishQueued(time);
}

std::size_t PipeWireStream::Render(std::size_t frames) {
    // A ring that its writer refills plays only as far as it has filled
    // it: a graph that catches up in a burst (after the daemon stalled)
    // would otherwise run the cursor through halves still to be refilled
    // and play their old sound. The burst then hears silence until the
    // writer has caught up, and the sound goes on in order. A ring that
    // nobody refills, or whose writer has stopped for longer than the
    // grace, plays as it stands, looping as written.
    std::size_t played = source->MixFilled(accumulator.data(), frames, format);
    if (played == frames) {
        starvedSince.reset();
        return played;
    }
    const auto now = std::chrono::steady_clock::now();
    if (played > 0 || !starvedSince) starvedSince = now;
    if (!writerRefills.load() || now - *starvedSince >= kWriterGrace) {
        played +=
            source->MixInto(accumulator.data() + played * format.channels, frames - played, format);
    }
    return played;
}

void PipeWireStream::OnStateChanged(void* self, pw_stream_state, pw_stream_state state,
                                    const char* error) {
    auto* s = static_cast<PipeWireStream*>(self);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        // `error` and `open` are the loop lock's. (A pause may come on the
        // data thread, which touches atomics only.)
        s->connection->CheckLocked("a stream fails with the loop's lock held");
        if (state == PW_STREAM_STATE_ERROR && error) s->error = error;
        // The daemon refused or dropped the stream (or went away): it stays
        // silent from now on. One that was open has lost its server, and
        // what it held then was never heard: QueuedFrames keeps it, so that
        // the stream that replaces it plays those frames first.
        s->failed.store(true);
        if (s->open) {
            s->open = false;
            s->source->ServerGone();
        }
    } else {
        s->streaming.store(state == PW_STREAM_STATE_STREAMING);
    }
    s->api.pw_thread_loop_signal(s->connection->Loop(), false);
}

class PipeWireOutput final : public Output {
public:
    explicit PipeWireOutput(std::shared_ptr<Connection> connection)
        : connection(std::move(connection)) {}

    std::unique_ptr<OutputStream> OpenStream(DeviceFormat wanted, MixSource* source) override {
        if (!source || wanted.rate == 0) {
            Refuse("PipeWire: no source or no rate for a stream");
            return nullptr;
        }
        std::string why = "PipeWire: no layout to try";
        for (std::uint16_t channels : LayoutsToTry(wanted.channels)) {
            if (auto stream =
                    PipeWireStream::Open(connection, {wanted.rate, channels}, source, &why))
                return stream;
            if (connection->Failed()) break;
        }
        Refuse(why);
        return nullptr;
    }

    std::string Server() const override {
        LoopLock lock(*connection);
        const std::string version = connection->Version();
        return (version.empty() ? "PipeWire" : version) + " at " + DaemonAddress();
    }

private:
    std::shared_ptr<Connection> connection;
};

bool IsSocket(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The folders libpipewire looks in for a daemon's socket name: the first of
// PIPEWIRE_RUNTIME_DIR and XDG_RUNTIME_DIR that is set, else (as versions
// differ) HOME, USERPROFILE and the user's home folder; then the system
// daemon's /run/pipewire.
std::vector<std::string> SocketFolders() {
    std::vector<std::string> folders;
    const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (!runtime) runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime) {
        folders.emplace_back(runtime);
    } else {
        for (const char* name : {"HOME", "USERPROFILE"}) {
            if (const char* folder = std::getenv(name)) folders.emplace_back(folder);
        }
        if (const passwd* user = getpwuid(getuid())) folders.emplace_back(user->pw_dir);
    }
    folders.emplace_back("/run/pipewire");
    return folders;
}

}  // namespace

bool PipeWireSocketPresent() {
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const std::string name = remote && *remote ? remote : "pipewire-0";
    if (name[0] == '[') return true;  // a list of remotes: libpipewire reads it
    if (name[0] == '/') return IsSocket(name);
    for (const std::string& folder : SocketFolders()) {
        if (IsSocket(folder + "/" + name)) return true;
    }
    return false;
}

OutputOpening OpenPipeWireOutput() {
    // Where no daemon's socket is, loading libpipewire and its pw_init
    // would cost start-up milliseconds for a connection that must fail.
    if (!PipeWireSocketPresent())
        return OutputOpening::Failed("no PipeWire daemon at " + DaemonAddress());
    // pw_init sets up state (plugins, logging) that is never torn down.
    const LoadedLibrary<PipeWireApi>& pipewire = LoadForProcess<PipeWireApi>(
        "libpipewire-0.3.so.0", [](const PipeWireApi& pw) { pw.pw_init(nullptr, nullptr); });
    if (!pipewire.api) return OutputOpening::Failed("PipeWire: " + pipewire.why);
    std::string why;
    bool silent = false;
    std::shared_ptr<Connection> connection = Connection::Open(pipewire.api, &why, &silent);
    if (!connection) return OutputOpening::Failed(std::move(why), silent);
    return {std::make_shared<PipeWireOutput>(std::move(connection)), {}, false};
}

}  // namespace audio
