// The PulseAudio output: one pa_stream per buffer on libpulse's threaded
// main loop, written from the stream's write callback with what the server
// asks for, corked on pause, and flushed (corked) or rewritten (playing)
// when what it holds is out of date. libpulse is loaded at run time.
//
// Buffering: the server holds a target of kTargetMs and asks for kRequestMs
// at a time (why these: docs/performance.md, "PulseAudio's buffering"). The
// stream renders only what the buffer's writer has filled (MixFilled) and
// writes on when an Unlock fills more (Filled), so the target may be the
// whole ring and the render still never passes a half yet to be refilled;
// only where the server would run dry first (below kLowWaterMs) is the ring
// played as it stands. The prebuffering is one request, so a start, a flush
// or an underrun never waits for a target the writer may not have filled.
//
// The one thing a reader would get wrong: what the server holds unheard
// (QueuedFrames, and so where the sound goes on after a loss) is not the
// server's count but what was written less a play clock, the server's read
// index less the sink's latency run on by the local clock, asked again at
// each change and every kClockRefreshUs. It runs a little behind the sink,
// never ahead: after a loss the sound goes on at most one sink block early.
//
// Threads: libpulse's loop thread runs every callback with the loop's lock
// held (the write callback renders the source there); every other call
// takes that lock (LoopLock) and waits with pa_threaded_mainloop_wait, so
// the source is never called from two threads at once, and a server silent
// past a bound is taken for gone. `written` and `lost` are atomics, the play
// clock a leaf lock's, for QueuedFrames and Lost on any thread.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>

#include "device/output.h"
#include "pcm/channel_layout.h"
#include "platform/shared_library.h"
#include "platform/thread_check.h"

namespace audio {

namespace {

// The server's name for each of our speakers.
pa_channel_position_t PositionOf(Speaker speaker) {
    switch (speaker) {
        case Speaker::Mono:
            return PA_CHANNEL_POSITION_MONO;
        case Speaker::FrontLeft:
            return PA_CHANNEL_POSITION_FRONT_LEFT;
        case Speaker::FrontRight:
            return PA_CHANNEL_POSITION_FRONT_RIGHT;
        case Speaker::FrontCentre:
            return PA_CHANNEL_POSITION_FRONT_CENTER;
        case Speaker::Lfe:
            return PA_CHANNEL_POSITION_LFE;
        case Speaker::BackLeft:
            return PA_CHANNEL_POSITION_REAR_LEFT;
        case Speaker::BackRight:
            return PA_CHANNEL_POSITION_REAR_RIGHT;
        case Speaker::BackCentre:
            return PA_CHANNEL_POSITION_REAR_CENTER;
        case Speaker::SideLeft:
            return PA_CHANNEL_POSITION_SIDE_LEFT;
        case Speaker::SideRight:
            return PA_CHANNEL_POSITION_SIDE_RIGHT;
    }
    return PA_CHANNEL_POSITION_INVALID;
}

constexpr std::uint32_t kTargetMs = 1000;
constexpr std::uint32_t kRequestMs = 250;
// The sink's latency that the server asks for, without
// PA_STREAM_ADJUST_LATENCY: what a sink that rewinds takes ahead.
constexpr std::uint32_t kSinkMs = kTargetMs - 2 * kRequestMs;
// Below this, counted with what the sink has taken (QueuedFrames), the
// server would run dry before it asks again (once a request has played):
// then frames the writer has not filled are rendered all the same, up to
// it, as a ring that nobody refills is played. It stays below the half that
// the writer has filled before the first start.
constexpr std::uint32_t kLowWaterMs = kRequestMs + 50;
// A rewrite of what the server holds starts this far past what the sink
// has played, so that it lands before the sink gets there.
constexpr std::uint32_t kRewriteMarginMs = 20;
// How long the play clock runs on the local clock alone before the server
// is asked where it plays again (on a write callback, so that it wakes
// neither side for it); it bounds the drift of a sound card's clock.
constexpr pa_usec_t kClockRefreshUs = 5 * 1000 * 1000;
// How long libpulse may take to notice that the server is gone, kept off
// what the play clock says was heard when it does.
constexpr std::uint32_t kLossNoticeMs = 2;
// How long the server has to answer (a connection, a new stream) before
// the output gives up.
constexpr pa_usec_t kAnswerTimeoutUs = 500 * 1000;
// How long a control's operation may stay unanswered on a stream that plays
// before the server is taken for gone (stopped or wedged): longer than the
// opening's bound, so that a server slowed by a busy machine is waited for.
constexpr pa_usec_t kOperationTimeoutUs = 1000 * 1000;

#define OGGSTREAM_PULSE_FUNCTIONS(X)    \
    X(pa_stream_flush)                  \
    X(pa_threaded_mainloop_new)         \
    X(pa_threaded_mainloop_free)        \
    X(pa_threaded_mainloop_start)       \
    X(pa_threaded_mainloop_stop)        \
    X(pa_threaded_mainloop_lock)        \
    X(pa_threaded_mainloop_unlock)      \
    X(pa_threaded_mainloop_wait)        \
    X(pa_threaded_mainloop_signal)      \
    X(pa_threaded_mainloop_get_api)     \
    X(pa_context_new)                   \
    X(pa_context_unref)                 \
    X(pa_context_connect)               \
    X(pa_context_disconnect)            \
    X(pa_context_get_state)             \
    X(pa_context_errno)                 \
    X(pa_context_get_server)            \
    X(pa_context_get_server_info)       \
    X(pa_strerror)                      \
    X(pa_stream_get_buffer_attr)        \
    X(pa_stream_get_device_name)        \
    X(pa_context_set_state_callback)    \
    X(pa_context_rttime_new)            \
    X(pa_rtclock_now)                   \
    X(pa_stream_new)                    \
    X(pa_stream_unref)                  \
    X(pa_stream_connect_playback)       \
    X(pa_stream_disconnect)             \
    X(pa_stream_get_state)              \
    X(pa_stream_set_state_callback)     \
    X(pa_stream_set_write_callback)     \
    X(pa_stream_set_underflow_callback) \
    X(pa_stream_set_started_callback)   \
    X(pa_stream_set_moved_callback)     \
    X(pa_stream_writable_size)          \
    X(pa_stream_begin_write)            \
    X(pa_stream_cancel_write)           \
    X(pa_stream_write)                  \
    X(pa_stream_cork)                   \
    X(pa_stream_trigger)                \
    X(pa_stream_update_timing_info)     \
    X(pa_stream_get_timing_info)        \
    X(pa_operation_get_state)           \
    X(pa_operation_cancel)              \
    X(pa_operation_unref)

// The part of libpulse that the output calls, bound at run time.
struct PulseApi {
    OGGSTREAM_LIBRARY_FUNCTIONS(OGGSTREAM_PULSE_FUNCTIONS)
};

class PulseOutput final : public Output, public std::enable_shared_from_this<PulseOutput> {
public:
    explicit PulseOutput(const PulseApi& pa) : pa(pa) {}
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    // Connects to the server (PULSE_SERVER and the client configuration
    // choose it, as for every client); empty when it answered, else why not,
    // with `silent` set when it took the connection but never answered.
    std::string Connect(bool* silent);

    std::unique_ptr<OutputStream> OpenStream(DeviceFormat wanted, MixSource* source) override;
    std::string Server() const override;

    // The context's last error, as "PulseAudio: connection refused".
    std::string Error(const char* what = nullptr) const;

    const PulseApi& pa;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    // libpulse's loop thread, recorded by the first callback that only it runs.
    threads::CallbackThread loopThread;
    // The main loop's lock, as clang's analysis knows it (LoopLock takes it).
    threads::LibraryLock loopLock;

    // Aborts in debug builds unless the loop's lock is held here.
    void CheckLocked(const char* rule) const ASSERT_CAPABILITY(loopLock) {
        threads::CheckLockHeld(loop, loopThread, rule);
    }

    // With the loop's lock held: waits for `operation` to end (done, or
    // cancelled because the stream or the server went), then drops it. A
    // server that leaves it unanswered for kOperationTimeoutUs (stopped or
    // wedged) is taken for gone, so that no control waits on it: the
    // connection is dropped, which cancels the operation and loses the
    // streams, and the reconnection plays on once a server answers.
    void Await(pa_operation* operation) const REQUIRES(loopLock) {
        CheckLocked("Await is called with the loop's lock held");
        if (!operation) return;
        const bool answered =
            WaitFor([&] { return pa.pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                    kOperationTimeoutUs);
        if (!answered) pa.pa_context_disconnect(context);
        pa.pa_operation_unref(operation);
    }

    // With the loop's lock held: waits until `done` or `timeout` have
    // passed; false on the time-out.
    template <typename Done>
    bool WaitFor(Done done, pa_usec_t timeout = kAnswerTimeoutUs) const REQUIRES(loopLock) {
        CheckLocked("WaitFor is called with the loop's lock held");
        timedOut = false;
        pa_time_event* timer = pa.pa_context_rttime_new(context, pa.pa_rtclock_now() + timeout,
                                                        &OnTimeout, const_cast<PulseOutput*>(this));
        while (!done() && !timedOut) pa.pa_threaded_mainloop_wait(loop);
        if (timer) pa.pa_threaded_mainloop_get_api(loop)->time_free(timer);
        return done();
    }

    // A callback that only wakes whoever waits on the loop.
    static void Wake(void* self) {
        auto* output = static_cast<PulseOutput*>(self);
        output->pa.pa_threaded_mainloop_signal(output->loop, 0);
    }

private:
    static void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* output = static_cast<PulseOutput*>(self);
        output->loopThread.Enter("libpulse runs its timers on its loop thread");
        output->loopLock.AssertHeld();
        output->timedOut = true;
        Wake(self);
    }

    mutable bool timedOut GUARDED_BY(loopLock) = false;
};

// Holds the main loop's lock for a scope; debug builds count it as held by
// this thread.
class SCOPED_CAPABILITY LoopLock {
public:
    explicit LoopLock(const PulseOutput& output) ACQUIRE(output.loopLock) : output(output) {
        output.pa.pa_threaded_mainloop_lock(output.loop);
        threads::HeldLocks::Locked(output.loop);
        output.loopLock.Acquired();
    }
    ~LoopLock() RELEASE() {
        output.loopLock.Releasing();
        threads::HeldLocks::Unlocking(output.loop);
        output.pa.pa_threaded_mainloop_unlock(output.loop);
    }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    const PulseOutput& output;
};

// "Connection refused" as "connection refused", to follow a colon.
std::string Lowered(const char* text) {
    std::string line = text ? text : "unknown error";
    if (line.size() > 1 && line[0] >= 'A' && line[0] <= 'Z' && !(line[1] >= 'A' && line[1] <= 'Z'))
        line[0] = static_cast<char>(line[0] - 'A' + 'a');
    return line;
}

class PulseStream final : public OutputStream {
public:
    PulseStream(std::shared_ptr<PulseOutput> output, MixSource* source)
        : output(std::move(output)), pa(this->output->pa), source(source) {}
    ~PulseStream() override;

    // With the loop's lock held: a corked stream in `format`; empty when
    // the server took it, else why not.
    std::string Connect(DeviceFormat format, bool* silent);

    DeviceFormat Format() const override { return format; }
    void Start() override;
    void Pause() override;
    void Discard() override;
    // Written less what the play clock says was heard by now: within one of
    // the sink's blocks at any moment, never less than the stream holds.
    std::size_t QueuedFrames() const override;
    // The target, the sink's latency (a rewrite reaches back into it where
    // the sink rewinds), and what the server may take beyond them while a
    // rewrite lands.
    std::size_t MaxQueuedFrames() const override {
        return target / frameBytes + std::size_t{format.rate} * (kSinkMs + 100) / 1000;
    }
    std::string Buffering() const override { return buffering; }
    bool Lost() const override { return lost.load(); }

private:
    bool Usable() const {
        return stream && PA_STREAM_IS_GOOD(pa.pa_stream_get_state(stream)) &&
               PA_CONTEXT_IS_GOOD(pa.pa_context_get_state(output->context));
    }
    std::size_t Writable() const {
        const std::size_t bytes = pa.pa_stream_writable_size(stream);
        return bytes == static_cast<std::size_t>(-1) ? 0 : bytes;
    }
    // Renders up to `bytes` bytes into the stream: never more than it asked
    // for, and only what the source played.
    void Fill(std::size_t bytes) REQUIRES(output->loopLock);
    void Filled() override;
    void DiscardCorked() REQUIRES(output->loopLock);
    void Rewrite() REQUIRES(output->loopLock);
    // Renders up to `bytes` bytes of what the source's writer has filled
    // (all it has with `anything`), the first at the stream's byte index
    // `at` when it is not negative, else after what was written last.
    void Write(std::size_t bytes, std::int64_t at, bool anything = false)
        REQUIRES(output->loopLock);
    // Where the listener is in what was written: the frame heard at
    // `heardAt` (pa_rtclock_now's time; before the first, while the first
    // frames are on their way) and whether the sink plays on from it at the
    // stream's rate.
    struct PlayClock {
        std::int64_t heard = 0;
        pa_usec_t heardAt = 0;
        bool running = false;
    };
    // The frame the listener hears at `now`: never past what was written.
    std::int64_t HeardAt(pa_usec_t now) const;
    // Sets the play clock, with `clockMutex` held for it.
    void SetClock(PlayClock to) EXCLUDES(clockMutex);
    // Stops the play clock where it stands (a cork under way, an underrun,
    // the server's loss), `backMs` earlier where it ran.
    void FreezeClock(std::uint32_t backMs = 0) REQUIRES(output->loopLock);
    // Sets the play clock from the server's report: a playing stream is
    // heard the sink's latency after the server's read index, a corked or
    // starved one up to it (a sink that rewinds has taken back what a cork
    // left unheard).
    void ClockFromTiming(const pa_timing_info& timing) REQUIRES(output->loopLock);
    // Asks the server where it plays, without waiting: the answer sets the
    // play clock (OnTiming). With the loop's lock held.
    void RequestTiming() REQUIRES(output->loopLock);
    static void OnTiming(pa_stream*, int success, void* self);

    static void OnWrite(pa_stream*, std::size_t bytes, void* self) {
        auto* stream = static_cast<PulseStream*>(self);
        stream->output->loopThread.Enter("libpulse runs the write callback on its loop thread");
        stream->output->loopLock.AssertHeld();
        stream->Fill(bytes);
        if (stream->pa.pa_rtclock_now() - stream->Clock().heardAt > kClockRefreshUs)
            stream->RequestTiming();
    }
    // The server ran out of what the stream wrote: nothing is heard until
    // it starts again.
    static void OnUnderflow(pa_stream*, void* self) {
        auto* stream = static_cast<PulseStream*>(self);
        stream->output->loopThread.Enter("libpulse runs the underflow callback on its loop thread");
        stream->output->loopLock.AssertHeld();
        stream->FreezeClock();
    }
    // Play began (again, after prebuffering) or the stream moved to another
    // sink: the server says where it plays now.
    static void OnRestart(pa_stream*, void* self) {
        auto* stream = static_cast<PulseStream*>(self);
        stream->output->loopThread.Enter(
            "libpulse runs the started and moved callbacks on its loop thread");
        stream->output->loopLock.AssertHeld();
        stream->RequestTiming();
    }
    static void OnState(pa_stream* stream, void* self) {
        auto* s = static_cast<PulseStream*>(self);
        s->output->loopLock.AssertHeld();  // libpulse runs it on its loop thread
        // The server dropped an open stream: with the connection, when the
        // server went away. The play clock stops where the sound did, so
        // that what it held unheard is known once the stream is gone.
        if (s->open && !PA_STREAM_IS_GOOD(s->pa.pa_stream_get_state(stream))) {
            s->open = false;
            s->FreezeClock(kLossNoticeMs);
            s->lost = true;
            s->source->ServerGone();
        }
        PulseOutput::Wake(s->output.get());
    }
    static void OnDone(pa_stream*, int, void* self) {
        auto* s = static_cast<PulseStream*>(self);
        PulseOutput::Wake(s->output.get());
    }

    const std::shared_ptr<PulseOutput> output;
    const PulseApi& pa;
    MixSource* const source;
    pa_stream* stream = nullptr;
    DeviceFormat format{0, 0};
    std::size_t frameBytes = 4;
    std::size_t target = 0;    // the server's target, in bytes
    std::size_t lowWater = 0;  // kLowWaterMs, in bytes
    std::string buffering;     // set once the stream is ready

    // What the loop's lock guards.
    bool corked GUARDED_BY(output->loopLock) = true;
    bool open GUARDED_BY(output->loopLock) = false;  // connected, not yet dropped by the server
    // RequestTiming's, until answered.
    pa_operation* timingRequest GUARDED_BY(output->loopLock) = nullptr;
    // Counts the play clock's changes but the server's answers: an answer
    // to a request older than the last change is out of date.
    std::uint32_t clockChanges GUARDED_BY(output->loopLock) = 0;
    std::uint32_t requestedAtChange GUARDED_BY(output->loopLock) = 0;
    // The read index of the last answer (-1: none since a rewrite or a
    // flush), the greatest step common to its moves, and whether the server
    // has ever said how far the sink runs behind it.
    std::int64_t lastRead GUARDED_BY(output->loopLock) = -1;
    std::int64_t readStep GUARDED_BY(output->loopLock) = 0;
    bool sinkLatencyReported GUARDED_BY(output->loopLock) = false;
    // Frames written since the stream opened: changed with the loop's lock
    // held, read anywhere.
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> lost{false};
    PlayClock Clock() const EXCLUDES(clockMutex) {
        threads::MutexLock lock(clockMutex);
        return clock;
    }
    mutable threads::CheckedMutex clockMutex;  // a leaf lock
    PlayClock clock GUARDED_BY(clockMutex);
};

PulseOutput::~PulseOutput() {
    if (!loop) return;
    if (context) {
        LoopLock lock(*this);
        pa.pa_context_set_state_callback(context, nullptr, nullptr);
        pa.pa_context_disconnect(context);
    }
    pa.pa_threaded_mainloop_stop(loop);
    if (context) pa.pa_context_unref(context);
    pa.pa_threaded_mainloop_free(loop);
}

std::string PulseOutput::Error(const char* what) const {
    std::string line = "PulseAudio: ";
    if (what) line += std::string(what) + ": ";
    return line + Lowered(pa.pa_strerror(pa.pa_context_errno(context)));
}

std::string PulseOutput::Connect(bool* silent) {
    *silent = false;
    loop = pa.pa_threaded_mainloop_new();
    if (!loop) return "PulseAudio: no main loop could be made";
    context = pa.pa_context_new(pa.pa_threaded_mainloop_get_api(loop), "oggstream");
    if (!context) return "PulseAudio: no context could be made";
    pa.pa_context_set_state_callback(
        context, [](pa_context*, void* self) { Wake(self); }, this);
    // Never start a server of our own: no answer means another output.
    if (pa.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return Error();
    if (pa.pa_threaded_mainloop_start(loop) < 0) return "PulseAudio: the main loop did not start";

    LoopLock lock(*this);
    const auto settled = [this] {
        const pa_context_state_t state = pa.pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!WaitFor(settled)) {
        *silent = true;
        return "PulseAudio: no answer within " + std::to_string(kAnswerTimeoutUs / 1000) + " ms";
    }
    if (pa.pa_context_get_state(context) != PA_CONTEXT_READY) return Error();
    return {};
}

std::string PulseOutput::Server() const {
    struct Info {
        const PulseOutput* output;
        std::string text;
        bool done = false;
    } info{this, {}, false};
    LoopLock lock(*this);
    if (!PA_CONTEXT_IS_GOOD(pa.pa_context_get_state(context))) return "PulseAudio, disconnected";
    const auto onInfo = [](pa_context*, const pa_server_info* server, void* self) {
        auto* info = static_cast<Info*>(self);
        if (server) {
            info->text = std::string(server->server_name ? server->server_name : "PulseAudio") +
                         " " + (server->server_version ? server->server_version : "") +
                         ", default sink " +
                         (server->default_sink_name ? server->default_sink_name : "none");
        }
        info->done = true;
        Wake(const_cast<PulseOutput*>(info->output));
    };
    pa_operation* operation = pa.pa_context_get_server_info(context, onInfo, &info);
    if (operation) {
        // A server that stopped answering: no callback may reach `info` later.
        if (!WaitFor([&info] { return info.done; })) pa.pa_operation_cancel(operation);
        pa.pa_operation_unref(operation);
    }
    const char* address = pa.pa_context_get_server(context);
    return (info.text.empty() ? "PulseAudio" : info.text) + " at " + (address ? address : "?");
}

std::unique_ptr<OutputStream> PulseOutput::OpenStream(DeviceFormat wanted, MixSource* source) {
    // The buffer's layout, else the nearest one that holds all its channels,
    // else stereo (never mono, so that a mono buffer is panned as on
    // DirectSound).
    LoopLock lock(*this);
    std::string why = "PulseAudio: no layout to try";
    bool silent = false;
    for (std::uint16_t channels : LayoutsToTry(wanted.channels)) {
        auto stream = std::make_unique<PulseStream>(shared_from_this(), source);
        why = stream->Connect(DeviceFormat{wanted.rate, channels}, &silent);
        if (why.empty()) return stream;
        // A server that does not answer will not answer the next layout.
        if (silent || !PA_CONTEXT_IS_GOOD(pa.pa_context_get_state(context))) break;
    }
    Refuse(why, silent);
    return nullptr;
}

std::string PulseStream::Connect(DeviceFormat wanted, bool* silent) {
    output->CheckLocked("a stream connects with the loop's lock held");
    format = wanted;
    frameBytes = 2u * wanted.channels;
    const pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, wanted.rate,
                                      static_cast<std::uint8_t>(wanted.channels)};
    // Every channel named as the mixer lays its frames out.
    pa_channel_map map{};
    map.channels = static_cast<std::uint8_t>(wanted.channels);
    const Layout& layout = LayoutOf(wanted.channels);
    for (unsigned ch = 0; ch < wanted.channels; ++ch) {
        map.map[ch] = PositionOf(layout.speakers[ch]);
    }
    stream = pa.pa_stream_new(output->context, "playback", &sampleFormat, &map);
    if (!stream) return output->Error("no stream could be made");
    pa.pa_stream_set_state_callback(stream, &PulseStream::OnState, this);
    pa.pa_stream_set_write_callback(stream, &PulseStream::OnWrite, this);
    pa.pa_stream_set_underflow_callback(stream, &PulseStream::OnUnderflow, this);
    pa.pa_stream_set_started_callback(stream, &PulseStream::OnRestart, this);
    pa.pa_stream_set_moved_callback(stream, &PulseStream::OnRestart, this);

    const auto bytesOf = [&](std::uint32_t ms) {
        return static_cast<std::uint32_t>(std::uint64_t{wanted.rate} * ms / 1000 * frameBytes);
    };
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytesOf(kTargetMs);
    // Play starts (and goes on after an underrun) once a request is queued,
    // not a whole target, which the writer may not have filled yet.
    attr.prebuf = bytesOf(kRequestMs);
    attr.minreq = bytesOf(kRequestMs);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    target = attr.tlength;
    lowWater = bytesOf(kLowWaterMs);
    // Corked until Play; the sink is the default or PULSE_SINK's.
    if (pa.pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_START_CORKED, nullptr,
                                      nullptr) < 0) {
        return output->Error("the stream was refused");
    }
    const auto settled = [this] { return pa.pa_stream_get_state(stream) != PA_STREAM_CREATING; };
    if (!output->WaitFor(settled)) {
        *silent = true;
        return "PulseAudio: no answer to a new stream within " +
               std::to_string(kAnswerTimeoutUs / 1000) + " ms";
    }
    if (pa.pa_stream_get_state(stream) != PA_STREAM_READY) {
        return output->Error((std::to_string(wanted.channels) + " channels at " +
                              std::to_string(wanted.rate) + " Hz were refused")
                                 .c_str());
    }
    open = true;
    const pa_buffer_attr* held = pa.pa_stream_get_buffer_attr(stream);
    // What the server holds is counted from the target it granted.
    if (held && held->tlength > 0) target = held->tlength;
    const auto msOf = [&](std::uint32_t bytes) {
        return std::to_string(std::uint64_t{bytes} * 1000 /
                              (std::uint64_t{wanted.rate} * frameBytes));
    };
    const char* sink = pa.pa_stream_get_device_name(stream);
    buffering = "sink " + std::string(sink ? sink : "?") + ", a " +
                msOf(held ? held->tlength : attr.tlength) + " ms target at the server, " +
                msOf(held ? held->minreq : attr.minreq) + " ms requests";
    return {};
}

PulseStream::~PulseStream() {
    if (!stream) return;
    // Callbacks run only with the lock held, so none runs or follows.
    LoopLock lock(*output);
    pa.pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa.pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa.pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa.pa_stream_set_started_callback(stream, nullptr, nullptr);
    pa.pa_stream_set_moved_callback(stream, nullptr, nullptr);
    if (timingRequest) {
        pa.pa_operation_cancel(timingRequest);
        pa.pa_operation_unref(timingRequest);
    }
    if (PA_STREAM_IS_GOOD(pa.pa_stream_get_state(stream))) pa.pa_stream_disconnect(stream);
    pa.pa_stream_unref(stream);
}

void PulseStream::Fill(std::size_t bytes) {
    Write(std::min(bytes, Writable()), -1);
    // Short of filled frames with the server about to run dry: the ring is
    // played as it stands, only as far as the low-water mark, so a late
    // writer is read as little as can be.
    const std::size_t held = QueuedFrames() * frameBytes;
    if (held < lowWater) Write(std::min(lowWater - held, Writable()), -1, true);
}

void PulseStream::Filled() {
    LoopLock lock(*output);
    if (!Usable() || corked) return;
    Write(Writable(), -1);
}

void PulseStream::Write(std::size_t bytes, std::int64_t at, bool anything) {
    output->CheckLocked("a stream renders with the loop's lock held");
    while (bytes >= frameBytes) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa.pa_stream_begin_write(stream, &data, &size) < 0 || !data) break;
        const std::size_t frames = std::min(size, bytes) / frameBytes;
        const std::size_t made =
            RenderSource(*source, static_cast<std::int16_t*>(data), frames, format, !anything);
        if (made == 0) {
            pa.pa_stream_cancel_write(stream);
            break;
        }
        const bool seek = at >= 0;
        if (pa.pa_stream_write(stream, data, made * frameBytes, nullptr, seek ? at : 0,
                               seek ? PA_SEEK_ABSOLUTE : PA_SEEK_RELATIVE) < 0) {
            break;
        }
        at = -1;
        written += made;
        bytes -= made * frameBytes;
        if (made < frames) break;  // a one-shot play ended
    }
}

std::size_t PulseStream::QueuedFrames() const {
    const std::int64_t heard = HeardAt(pa.pa_rtclock_now());
    return static_cast<std::size_t>(static_cast<std::int64_t>(written.load()) - heard);
}

std::int64_t PulseStream::HeardAt(pa_usec_t now) const {
    const PlayClock at = Clock();
    std::int64_t heard = at.heard;
    if (at.running && now > at.heardAt) {
        heard += static_cast<std::int64_t>((now - at.heardAt) * format.rate / PA_USEC_PER_SEC);
    }
    return std::clamp<std::int64_t>(heard, 0, static_cast<std::int64_t>(written.load()));
}

void PulseStream::SetClock(PlayClock to) {
    threads::MutexLock lock(clockMutex);
    clock = to;
}

void PulseStream::FreezeClock(std::uint32_t backMs) {
    ++clockChanges;
    const pa_usec_t now = pa.pa_rtclock_now();
    const std::int64_t back = Clock().running ? std::int64_t{format.rate} * backMs / 1000 : 0;
    SetClock({std::max<std::int64_t>(0, HeardAt(now) - back), now, false});
}

void PulseStream::ClockFromTiming(const pa_timing_info& timing) {
    if (timing.read_index_corrupt) return;
    const bool running = timing.playing && !corked;
    const std::int64_t read = timing.read_index / static_cast<std::int64_t>(frameBytes);
    const auto framesOf = [this](pa_usec_t usec) {
        return static_cast<std::int64_t>(usec * format.rate / PA_USEC_PER_SEC);
    };
    // What the server takes at once shows in the steps of its read index
    // (those shorter than the sink's latency: a longer one spans many).
    const std::int64_t configured = framesOf(timing.configured_sink_usec);
    if (lastRead >= 0 && read > lastRead && read - lastRead <= configured)
        readStep = std::gcd(readStep, read - lastRead);
    lastRead = read;
    std::int64_t heard = read;
    if (running) {
        sinkLatencyReported = sinkLatencyReported || timing.sink_usec > 0;
        if (sinkLatencyReported) {
            heard -= framesOf(timing.sink_usec);
        } else {
            // A server that says no latency (pipewire-pulse) has handed the
            // graph up to two of its steps that play after the read index;
            // the whole latency it configured while no step is known.
            heard -= readStep > 0 ? 2 * readStep : configured;
        }
    }
    // Taken as of the answer's arrival, later than the server read it: the
    // clock runs a little behind the sink, never ahead of it.
    SetClock({heard, pa.pa_rtclock_now(), running});
}

void PulseStream::RequestTiming() {
    output->CheckLocked("the server is asked where it plays with the loop's lock held");
    if (timingRequest || !Usable()) return;
    requestedAtChange = clockChanges;
    timingRequest = pa.pa_stream_update_timing_info(stream, &PulseStream::OnTiming, this);
}

void PulseStream::OnTiming(pa_stream* stream, int success, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    s->output->loopThread.Enter("libpulse answers on its loop thread");
    s->output->loopLock.AssertHeld();
    if (s->timingRequest) {
        s->pa.pa_operation_unref(s->timingRequest);
        s->timingRequest = nullptr;
    }
    if (s->requestedAtChange != s->clockChanges) {
        s->RequestTiming();  // asked before a cork, an underrun or a rewrite
        return;
    }
    const pa_timing_info* timing =
        success && s->Usable() ? s->pa.pa_stream_get_timing_info(stream) : nullptr;
    if (timing) s->ClockFromTiming(*timing);
}

void PulseStream::Start() {
    LoopLock lock(*output);
    if (!Usable()) return;
    // A full queue before the uncork: the first sound comes at once.
    Fill(Writable());
    if (corked) {
        output->Await(pa.pa_stream_cork(stream, 0, &PulseStream::OnDone, this));
        corked = false;
    }
    // A queue short of the prebuffering target (a short one-shot play, or
    // after an underrun) plays at once all the same.
    if (Writable() > 0) output->Await(pa.pa_stream_trigger(stream, &PulseStream::OnDone, this));
    RequestTiming();
}

void PulseStream::Pause() {
    LoopLock lock(*output);
    if (!Usable() || corked) return;
    // Stopped before the cork goes out, so never ahead of the sink; the
    // server's answer then says exactly where it stopped.
    FreezeClock();
    output->Await(pa.pa_stream_cork(stream, 1, &PulseStream::OnDone, this));
    corked = true;
    RequestTiming();
}

void PulseStream::Discard() {
    LoopLock lock(*output);
    if (!Usable()) return;
    if (corked) {
        DiscardCorked();
    } else {
        Rewrite();
    }
}

void PulseStream::DiscardCorked() {
    // Nothing plays, so what the server holds can go at once; the frames
    // are rendered again when the stream starts.
    output->Await(pa.pa_stream_flush(stream, &PulseStream::OnDone, this));
    output->Await(pa.pa_stream_update_timing_info(stream, &PulseStream::OnDone, this));
    const pa_timing_info* timing = Usable() ? pa.pa_stream_get_timing_info(stream) : nullptr;
    if (!timing) return;
    // After a flush the server's write index is where it plays on from; its
    // read index is the same unless the sink rewound into the server's own
    // history, which it plays again anyway.
    std::int64_t index = -1;
    if (!timing->write_index_corrupt) {
        index = timing->write_index;
    } else if (!timing->read_index_corrupt) {
        index = timing->read_index;
    }
    if (index < 0) return;
    const auto kept = static_cast<std::uint64_t>(index) / frameBytes;
    if (kept < written) source->Requeue(static_cast<std::size_t>(written - kept));
    written = kept;
    lastRead = -1;
    // Nothing is held: all that was kept has been heard.
    ++clockChanges;
    SetClock({static_cast<std::int64_t>(kept), pa.pa_rtclock_now(), false});
}

void PulseStream::Rewrite() {
    // A flush while the sink plays leaves it nothing to play until the
    // refill arrives: a gap. So what the server holds is overwritten instead,
    // from a little past what the sink has played (where the sink rewinds;
    // where it cannot, the server keeps what it has taken and uses the
    // rest), so that the rewrite lands before the sink gets there: no gap,
    // no frame lost or repeated.
    output->Await(pa.pa_stream_update_timing_info(stream, &PulseStream::OnDone, this));
    const pa_timing_info* timing = Usable() ? pa.pa_stream_get_timing_info(stream) : nullptr;
    if (!timing || timing->read_index_corrupt) return;
    ++clockChanges;
    ClockFromTiming(*timing);
    lastRead = -1;  // the sink may take back what it held
    const std::int64_t read = timing->read_index / static_cast<std::int64_t>(frameBytes);
    const auto sinkFrames =
        static_cast<std::int64_t>(timing->sink_usec * format.rate / PA_USEC_PER_SEC);
    // Never more than the source keeps to render again.
    const std::int64_t least =
        static_cast<std::int64_t>(written) - static_cast<std::int64_t>(MaxQueuedFrames());
    const std::int64_t keep =
        std::max(least, std::max<std::int64_t>(0, read - sinkFrames) +
                            static_cast<std::int64_t>(format.rate * kRewriteMarginMs / 1000));
    if (static_cast<std::uint64_t>(keep) >= written) return;
    const std::uint64_t dropped = written - static_cast<std::uint64_t>(keep);
    source->Requeue(static_cast<std::size_t>(dropped));
    written = static_cast<std::uint64_t>(keep);
    // The rewrite replaces what the server holds, so it may be as long as
    // that, whatever the server has asked for since.
    Write(static_cast<std::size_t>(dropped) * frameBytes,
          keep * static_cast<std::int64_t>(frameBytes));
    Fill(Writable());
}

}  // namespace

OutputOpening OpenPulseOutput() {
    const LoadedLibrary<PulseApi>& pulse = LoadForProcess<PulseApi>("libpulse.so.0");
    if (!pulse.api) return OutputOpening::Failed("PulseAudio: " + pulse.why);
    auto output = std::make_shared<PulseOutput>(*pulse.api);
    bool silent = false;
    std::string why = output->Connect(&silent);
    if (!why.empty()) return OutputOpening::Failed(std::move(why), silent);
    return {output, {}, false};
}

}  // namespace audio
