// StreamingPlayer against a COM-style buffer double: a device and buffer that
// record every call, play from a cursor the test sets, and fail Create,
// QueryInterface or Lock on request. The double's state is guarded by one
// mutex, since the player's thread and the refill thread both call it. The
// position heard is checked on the device layer's own buffer too, playing
// through a fake stream that the test renders and lets be heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/dsound.h"
#include "device/engine.h"
#include "device/sound_buffer.h"
#include "platform/thread.h"
#include "player/streaming_player.h"
#include "pointers/com_ptr.h"
#include "pointers/sp.h"
#include "tests/support/counter_decoder.h"
#include "tests/support/device_test_util.h"
#include "tests/support/eventually.h"

namespace {

using test_support::Eventually;

using namespace win32;
using player_test::CounterDecoder;
using player_test::Format;
using player_test::FormatName;
using player_test::HoldsFrames;
using player_test::PlayerFormats;
using Tul::Com_ptr;
using Tul::PCMDecoder;
using Tul::PlayState;
using Tul::sp;
using Tul::StreamingPlayer;

struct Call {
    std::string name;
    DWORD first = 0;   // offset, position, flags or value
    DWORD second = 0;  // byte count or lock flags
    bool operator==(const Call& other) const {
        return name == other.name && first == other.first && second == other.second;
    }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.name << "(" << call.first << ", " << call.second << ")";
}

// What the test sees of the double and scripts it with; outlives the double.
class BufferProbe {
public:
    void Record(Call call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    // Calls made from the controlling side, without the refill thread's
    // cursor reads.
    std::vector<Call> ControlCallsSince(std::size_t start) {
        std::vector<Call> result;
        const std::vector<Call> all = Calls();
        for (std::size_t i = start; i < all.size(); ++i) {
            if (all[i].name != "GetCurrentPosition") result.push_back(all[i]);
        }
        return result;
    }
    std::size_t CallCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    std::size_t Count(const std::string& name, std::size_t start = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (std::size_t i = start; i < calls.size(); ++i) n += calls[i].name == name;
        return n;
    }
    // Index of the first call equal to `call` at or after `start`, or -1.
    long Find(const Call& call, std::size_t start = 0) {
        std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = start; i < calls.size(); ++i) {
            if (calls[i] == call) return static_cast<long>(i);
        }
        return -1;
    }

    void SetCursor(DWORD value) {
        std::lock_guard<std::mutex> lock(mutex);
        cursor = value;
    }
    DWORD Cursor() {
        std::lock_guard<std::mutex> lock(mutex);
        return cursor;
    }

    std::mutex mutex;
    std::vector<Call> calls;
    DWORD cursor = 0;
    std::vector<std::uint8_t> memory;
    bool locked = false;
    bool unlockWithoutLock = false;

    // Scripted failures.
    bool failCreate = false;
    bool failQuery = false;
    bool failEntireLock = false;
    int failPartialLocks = 0;
    DWORD failOffset = 0;  // with failLocksAtOffset: the offset whose locks fail
    int failLocksAtOffset = 0;

    // Seen at creation.
    bool created = false;
    int creations = 0;
    int liveAtLastCreation = 0;  // buffers that still lived when the last was created
    DSBUFFERDESC desc{};
    WAVEFORMATEX format{};
    std::atomic<int> liveBuffers{0};
};

class FakeBuffer : public IDirectSoundBuffer8 {
public:
    FakeBuffer(BufferProbe& probe, DWORD bytes) : probe(probe) {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.memory.assign(bytes, 0xAA);
        ++probe.liveBuffers;
    }

    HRESULT QueryInterface(REFIID iid, LPVOID* object) override {
        probe.Record({"QueryInterface"});
        bool fail;
        {
            std::lock_guard<std::mutex> lock(probe.mutex);
            fail = probe.failQuery;
        }
        if (fail || (iid != IID_IDirectSoundBuffer8 && iid != IID_IDirectSoundBuffer &&
                     iid != IID_IUnknown)) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IDirectSoundBuffer8*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override {
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }

    HRESULT GetCurrentPosition(DWORD* play, DWORD* write) override {
        probe.Record({"GetCurrentPosition"});
        std::lock_guard<std::mutex> lock(probe.mutex);
        if (play != nullptr) *play = probe.cursor;
        if (write != nullptr) *write = probe.cursor;
        return DS_OK;
    }
    HRESULT GetVolume(LONG*) override { return DS_OK; }
    HRESULT GetPan(LONG*) override { return DS_OK; }
    HRESULT GetFrequency(DWORD*) override { return DS_OK; }
    HRESULT GetStatus(DWORD*) override { return DS_OK; }

    HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* audio1, DWORD* bytes1, LPVOID* audio2,
                 DWORD* bytes2, DWORD flags) override {
        probe.Record({"Lock", offset, (flags & DSBLOCK_ENTIREBUFFER) ? 0xFFFFFFFF : bytes});
        std::lock_guard<std::mutex> lock(probe.mutex);
        const DWORD size = static_cast<DWORD>(probe.memory.size());
        if (flags & DSBLOCK_ENTIREBUFFER) {
            if (probe.failEntireLock) return DSERR_GENERIC;
            offset = 0;
            bytes = size;
        } else if (probe.failPartialLocks > 0) {
            --probe.failPartialLocks;
            return DSERR_GENERIC;
        } else if (probe.failLocksAtOffset > 0 && offset == probe.failOffset) {
            --probe.failLocksAtOffset;
            return DSERR_GENERIC;
        }
        if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
        *audio1 = probe.memory.data() + offset;
        *bytes1 = std::min(bytes, size - offset);
        const DWORD rest = bytes - *bytes1;
        *audio2 = rest != 0 ? probe.memory.data() : nullptr;
        *bytes2 = rest;
        probe.locked = true;
        return DS_OK;
    }
    HRESULT Play(DWORD, DWORD, DWORD flags) override {
        probe.Record({"Play", flags});
        return DS_OK;
    }
    HRESULT SetCurrentPosition(DWORD position) override {
        probe.Record({"SetCurrentPosition", position});
        probe.SetCursor(position);
        return DS_OK;
    }
    HRESULT SetVolume(LONG volume) override {
        probe.Record({"SetVolume", static_cast<DWORD>(volume)});
        return DS_OK;
    }
    HRESULT SetPan(LONG pan) override {
        probe.Record({"SetPan", static_cast<DWORD>(pan)});
        return DS_OK;
    }
    HRESULT SetFrequency(DWORD) override { return DS_OK; }
    HRESULT Stop() override {
        probe.Record({"Stop"});
        return DS_OK;
    }
    HRESULT Unlock(LPVOID, DWORD, LPVOID, DWORD) override {
        probe.Record({"Unlock"});
        std::lock_guard<std::mutex> lock(probe.mutex);
        if (!probe.locked) probe.unlockWithoutLock = true;
        probe.locked = false;
        return DS_OK;
    }

private:
    ~FakeBuffer() override { --probe.liveBuffers; }

    BufferProbe& probe;
    std::atomic<ULONG> references{1};
};

// The reference counting and the calls every test device answers alike;
// a device deletes itself at its last Release.
class CountedDevice : public IDirectSound8 {
public:
    HRESULT QueryInterface(REFIID, LPVOID* object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override {
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }

    ULONG References() const { return references; }

protected:
    ~CountedDevice() override = default;

private:
    std::atomic<ULONG> references{1};
};

class FakeDevice : public CountedDevice {
public:
    explicit FakeDevice(BufferProbe& probe) : probe(probe) {}

    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN) override {
        {
            std::lock_guard<std::mutex> lock(probe.mutex);
            probe.created = true;
            ++probe.creations;
            probe.liveAtLastCreation = probe.liveBuffers.load();
            probe.desc = *desc;
            probe.format = *desc->lpwfxFormat;
            if (probe.failCreate) {
                *out = nullptr;
                return DSERR_GENERIC;
            }
        }
        *out = new FakeBuffer(probe, desc->dwBufferBytes);
        return DS_OK;
    }

private:
    ~FakeDevice() override = default;

    BufferProbe& probe;
};

// Lets the refill thread make at least `passes` passes while playing.
void LetPassesRun(BufferProbe& probe, std::size_t passes) {
    const std::size_t start = probe.Count("GetCurrentPosition");
    ASSERT_TRUE(Eventually([&] { return probe.Count("GetCurrentPosition") >= start + passes; }));
}

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override { device = new FakeDevice(probe); }

    // The player takes its own reference on the device.
    Com_ptr<IDirectSound8> Device() {
        device->AddRef();
        return Com_ptr<IDirectSound8>(device);
    }

    ::testing::AssertionResult BufferHolds(std::uint64_t firstFrame, DWORD offset, DWORD bytes,
                                           int channels, std::uint64_t counterOffset = 0) {
        std::lock_guard<std::mutex> lock(probe.mutex);
        return HoldsFrames(probe.memory.data() + offset, channels, firstFrame,
                           bytes / (channels * 2), counterOffset);
    }

    // Whether the bytes at `offset` hold the stream of a clip of `clipFrames`
    // frames from stream frame `from` on: the clip over and over while
    // looping, otherwise the clip once and silence after it.
    ::testing::AssertionResult BufferHoldsClip(std::uint64_t clipFrames, bool looping,
                                               std::uint64_t from, DWORD offset, DWORD bytes,
                                               int channels) {
        const DWORD frameBytes = static_cast<DWORD>(channels) * 2;
        for (std::uint64_t done = 0, frames = bytes / frameBytes; done < frames;) {
            const std::uint64_t streamFrame = from + done;
            const DWORD at = offset + static_cast<DWORD>(done) * frameBytes;
            if (!looping && streamFrame >= clipFrames) {
                std::lock_guard<std::mutex> lock(probe.mutex);
                const auto begin = probe.memory.begin() + at;
                const auto end = probe.memory.begin() + offset + frames * frameBytes;
                if (std::any_of(begin, end, [](std::uint8_t b) { return b != 0; })) {
                    return ::testing::AssertionFailure()
                           << "sound after the clip's end, from stream frame " << streamFrame;
                }
                break;
            }
            const std::uint64_t clipFrame = streamFrame % clipFrames;
            const std::uint64_t run = std::min(clipFrames - clipFrame, frames - done);
            ::testing::AssertionResult held =
                BufferHolds(clipFrame, at, static_cast<DWORD>(run) * frameBytes, channels);
            if (!held) return held << " in the run from stream frame " << streamFrame;
            done += run;
        }
        return ::testing::AssertionSuccess();
    }

    // Waits until the refill thread has filled the second half of the fill
    // that Prepare began (its Lock is seen after call `from`): a call that
    // takes the player's refill mutex, which that fill holds throughout,
    // returns only after it.
    void WaitForSecondHalf(StreamingPlayer& player, const Format& format, std::size_t from = 0) {
        const Call lock{"Lock", format.Boundary(), format.Bytes() - format.Boundary()};
        ASSERT_TRUE(Eventually([&] { return probe.Find(lock, from) >= 0; }));
        player.GetPlayedFrames();
    }

    void TearDown() override {
        EXPECT_FALSE(probe.unlockWithoutLock);
        ASSERT_EQ(device->References(), 1u);
        device->Release();
    }

    BufferProbe probe;
    FakeDevice* device = nullptr;
};

// Prepare fills the first half; the refill thread fills the second at once,
// before any Play.
TEST_F(PlayerTest, APreparedPlayerHoldsTheFirstSecondAndCallsNothingUntilPlay) {
    const Format format{44100, 2};
    auto* counter = new CounterDecoder(format.rate, format.channels);
    sp<PCMDecoder> decoder(counter);
    StreamingPlayer player(Device(), decoder);

    ASSERT_TRUE(player.IsReady());
    EXPECT_EQ(player.GetState(), PlayState::Stopped);
    EXPECT_EQ(decoder.RefCount(), 2);
    EXPECT_EQ(probe.desc.dwSize, sizeof(DSBUFFERDESC));
    EXPECT_EQ(probe.desc.dwFlags, 0x80E0u);
    EXPECT_EQ(probe.desc.dwBufferBytes, format.Bytes());
    EXPECT_EQ(probe.desc.dwReserved, 0u);
    EXPECT_TRUE(probe.desc.guid3DAlgorithm == GUID_NULL);
    EXPECT_EQ(probe.format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(probe.format.nChannels, format.channels);
    EXPECT_EQ(probe.format.nSamplesPerSec, static_cast<DWORD>(format.rate));
    EXPECT_EQ(probe.format.nBlockAlign, format.FrameBytes());
    EXPECT_EQ(probe.format.nAvgBytesPerSec, format.Bytes());

    WaitForSecondHalf(player, format);
    const std::vector<Call> expected = {{"QueryInterface"},
                                        {"SetCurrentPosition", 0},
                                        {"Lock", 0, format.Boundary()},
                                        {"Unlock"},
                                        {"Lock", format.Boundary(), format.Boundary()},
                                        {"Unlock"},
                                        {"GetCurrentPosition"}};  // WaitForSecondHalf's
    EXPECT_EQ(probe.Calls(), expected);
    EXPECT_TRUE(BufferHolds(0, 0, format.Bytes(), format.channels));
    EXPECT_EQ(counter->rewinds.load(), 1u);

    // The refill thread runs on, but while stopped it only sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(probe.Calls(), expected);
    EXPECT_EQ(counter->decodesStarted.load(), 2u);
    EXPECT_EQ(threads::test_hooks::ThreadRecordCount(), 1u);
}

struct FailureCase {
    const char* name;
    std::function<void(BufferProbe&)> script;
    bool emptyDevice;
    bool emptyDecoder;
    bool decoderNotReady;
    bool decoderBound;   // the player keeps a share of the decoder
    bool bufferCreated;  // CreateSoundBuffer was reached
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class PreparationFailure : public PlayerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PreparationFailure, LeavesAnUnpreparedPlayerWithNoBufferAndNoThread) {
    const FailureCase& failure = GetParam();
    failure.script(probe);
    auto* counter = new CounterDecoder(44100, 2);
    if (failure.decoderNotReady) counter->Reset();
    sp<PCMDecoder> decoder(failure.emptyDecoder ? nullptr : counter);
    if (failure.emptyDecoder) delete counter;
    {
        StreamingPlayer player(failure.emptyDevice ? Com_ptr<IDirectSound8>() : Device(), decoder);
        EXPECT_FALSE(player.IsReady());
        EXPECT_EQ(player.GetState(), PlayState::None);
        EXPECT_EQ(decoder.RefCount(), failure.decoderBound ? 2 : 1);
        EXPECT_EQ(probe.created, failure.bufferCreated);
        EXPECT_EQ(probe.liveBuffers.load(), 0);
        EXPECT_EQ(threads::test_hooks::ThreadRecordCount(), 0u);

        // Every control does nothing.
        const std::size_t before = probe.CallCount();
        player.Play(true);
        player.Pause();
        player.SetVolume(-2000);
        player.SetPan(10000);
        player.Stop();
        EXPECT_EQ(probe.CallCount(), before);
        EXPECT_EQ(player.GetState(), PlayState::None);
    }
    EXPECT_EQ(decoder.RefCount(), 1);
}

const FailureCase kFailures[] = {
    {"NoDevice", [](BufferProbe&) {}, true, false, false, false, false},
    {"NoDecoder", [](BufferProbe&) {}, false, true, false, false, false},
    {"DecoderNotReady", [](BufferProbe&) {}, false, false, true, false, false},
    {"CreateFails", [](BufferProbe& p) { p.failCreate = true; }, false, false, false, true, true},
    {"QueryFails", [](BufferProbe& p) { p.failQuery = true; }, false, false, false, true, true},
    {"FirstLockFails", [](BufferProbe& p) { p.failPartialLocks = 1; }, false, false, false, true,
     true},
    {"ThreadStartFails", [](BufferProbe&) { threads::test_hooks::FailNextThreadStarts(1); }, false,
     false, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Player, PreparationFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

class RefillAtBoundary : public PlayerTest, public ::testing::WithParamInterface<Format> {};

TEST_P(RefillAtBoundary, EachHalfIsRefilledOnceTheCursorHasLeftIt) {
    const Format format = GetParam();
    const DWORD bytes = format.Bytes();
    const DWORD boundary = format.Boundary();
    const std::uint64_t framesPerSecond = format.rate;
    auto* counter = new CounterDecoder(format.rate, format.channels);
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    ASSERT_TRUE(player.IsReady());
    WaitForSecondHalf(player, format);

    probe.SetCursor(boundary - 1);
    player.Play(true);
    LetPassesRun(probe, 2);
    EXPECT_EQ(probe.Count("Lock"), 2u) << "refilled before the cursor reached the boundary";

    probe.SetCursor(boundary);
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock") == 3; }));
    EXPECT_GE(probe.Find({"Lock", 0, boundary}), 0);
    EXPECT_TRUE(BufferHolds(framesPerSecond, 0, boundary, format.channels));
    EXPECT_TRUE(
        BufferHolds(boundary / format.FrameBytes(), boundary, bytes - boundary, format.channels));

    // Still in the second half: nothing more is due.
    LetPassesRun(probe, 2);
    EXPECT_EQ(probe.Count("Lock"), 3u);

    probe.SetCursor(boundary - 1);
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock") == 4; }));
    EXPECT_GE(probe.Find({"Lock", boundary, bytes - boundary}), 0);
    // The buffer now holds the stream's second second, frame by frame.
    EXPECT_TRUE(BufferHolds(framesPerSecond, 0, bytes, format.channels));
}

INSTANTIATE_TEST_SUITE_P(Player, RefillAtBoundary, PlayerFormats(), FormatName);

TEST_F(PlayerTest, AFailedRefillLockIsRetriedAndNeverUnlocked) {
    const Format format{44100, 2};
    auto* counter = new CounterDecoder(format.rate, format.channels);
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    WaitForSecondHalf(player, format);
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.failPartialLocks = 2;
    }
    probe.SetCursor(format.Boundary());
    player.Play(true);
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock") == 3; }));
    EXPECT_EQ(probe.Count("Lock"), 5u);  // the fill's two, two failures, the refill
    EXPECT_EQ(counter->decodesStarted.load(), 3u);
    EXPECT_TRUE(BufferHolds(format.rate, 0, format.Boundary(), format.channels));
}

// The refill thread's first fill of the second half fails to lock: the half
// is refilled by the first pass while playing, from where the first ended.
TEST_F(PlayerTest, AFailedFirstFillOfTheSecondHalfIsLeftToThePlayingPasses) {
    const Format format{44100, 2};
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.failOffset = format.Boundary();
        probe.failLocksAtOffset = 1;
    }
    auto* counter = new CounterDecoder(format.rate, format.channels);
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    ASSERT_TRUE(player.IsReady());
    WaitForSecondHalf(player, format);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(probe.Count("Unlock"), 1u) << "refilled while stopped";

    probe.SetCursor(0);
    player.Play(true);
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock") == 2; }));
    EXPECT_TRUE(BufferHolds(0, 0, format.Bytes(), format.channels));
    EXPECT_EQ(counter->decodesStarted.load(), 2u);
}

// Play comes while the refill thread still decodes the second half of
// Prepare's fill, and does not wait for it; a Stop then waits for the fill
// and starts over; the second half is not filled again behind it.
TEST_F(PlayerTest, PlayRightAfterPrepareRunsWhileTheSecondHalfIsDecoded) {
    const Format format{44100, 2};
    auto* counter = new CounterDecoder(format.rate, format.channels);
    counter->BlockDecode(2);
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    ASSERT_TRUE(player.IsReady());
    counter->WaitUntilDecodeBlocked();

    probe.SetCursor(0);
    player.Play(true);
    EXPECT_EQ(player.GetState(), PlayState::Playing);
    EXPECT_TRUE(BufferHolds(0, 0, format.Boundary(), format.channels));

    std::thread stopper([&] { player.Stop(); });
    ASSERT_TRUE(Eventually([&] { return probe.Count("Stop") == 1; }));
    const std::size_t beforeRelease = probe.CallCount();
    counter->ReleaseDecode();
    stopper.join();
    // The second half's fill, then the Stop's.
    EXPECT_LT(probe.Find({"Unlock"}, beforeRelease),
              probe.Find({"Lock", 0, 0xFFFFFFFF}, beforeRelease));
    EXPECT_TRUE(BufferHolds(0, 0, format.Bytes(), format.channels));

    const std::size_t afterStop = probe.CallCount();
    player.Play(true);
    LetPassesRun(probe, 2);
    EXPECT_EQ(probe.Count("Lock", afterStop), 0u);
    EXPECT_TRUE(BufferHolds(0, 0, format.Bytes(), format.channels));
    EXPECT_FALSE(counter->overlapped.load());
}

TEST_F(PlayerTest, AThreadAskedToStopBeforeItsFirstPassTouchesNothing) {
    auto* counter = new CounterDecoder(44100, 2);
    const std::size_t callsAfterFill = 4;
    {
        threads::test_hooks::DeferThreadStartsUntilWaited(true);
        StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
        threads::test_hooks::DeferThreadStartsUntilWaited(false);
        ASSERT_TRUE(player.IsReady());
        probe.SetCursor(44100 * 4 / 2);
        player.Play(true);
        // The destructor raises the stop request, then the thread first runs.
    }
    EXPECT_EQ(probe.Count("GetCurrentPosition"), 0u);
    EXPECT_EQ(probe.Count("Lock"), 1u);
    EXPECT_EQ(probe.CallCount(), callsAfterFill + 1);  // + Play
}

TEST_F(PlayerTest, ControlsMakeTheirCallsInOrder) {
    auto* counter = new CounterDecoder(44100, 2);
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    ASSERT_TRUE(player.IsReady());
    WaitForSecondHalf(player, Format{44100, 2});
    probe.SetCursor(0);  // no refill is due at any point

    struct Step {
        const char* name;
        std::function<void()> control;
        std::vector<Call> calls;
        PlayState state;
    };
    const Step steps[] = {
        {"SetVolume before Play",
         [&] { player.SetVolume(-2000); },
         {{"SetVolume", static_cast<DWORD>(-2000)}},
         PlayState::Stopped},
        {"Play", [&] { player.Play(false); }, {{"Play", DSBPLAY_LOOPING}}, PlayState::Playing},
        {"Pause pauses", [&] { player.Pause(); }, {{"Stop"}}, PlayState::Paused},
        {"Pause resumes", [&] { player.Pause(); }, {{"Play", DSBPLAY_LOOPING}}, PlayState::Playing},
        {"Stop",
         [&] { player.Stop(); },
         {{"Stop"}, {"SetCurrentPosition", 0}, {"Lock", 0, 0xFFFFFFFF}, {"Unlock"}},
         PlayState::Stopped},
        {"Stop again",
         [&] { player.Stop(); },
         {{"Stop"}, {"SetCurrentPosition", 0}, {"Lock", 0, 0xFFFFFFFF}, {"Unlock"}},
         PlayState::Stopped},
        {"Pause when stopped starts",
         [&] { player.Pause(); },
         {{"Play", DSBPLAY_LOOPING}},
         PlayState::Playing},
        {"SetPan", [&] { player.SetPan(10000); }, {{"SetPan", 10000}}, PlayState::Playing},
    };
    for (const Step& step : steps) {
        const std::size_t start = probe.CallCount();
        step.control();
        EXPECT_EQ(probe.ControlCallsSince(start), step.calls) << step.name;
        EXPECT_EQ(player.GetState(), step.state) << step.name;
    }
    // Play(false) is remembered: the resume passed it on again.
    EXPECT_FALSE(counter->Loop());
    EXPECT_EQ(counter->rewinds.load(), 3u);
    EXPECT_TRUE(BufferHolds(0, 0, 44100 * 4, 2));
}

TEST_F(PlayerTest, StopDuringARefillWinsAndTheNextPlayStartsOver) {
    const Format format{44100, 2};
    const DWORD boundary = format.Boundary();
    auto* counter = new CounterDecoder(format.rate, format.channels);
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    ASSERT_TRUE(player.IsReady());
    WaitForSecondHalf(player, format);

    counter->BlockDecode(3);  // the first refill
    probe.SetCursor(boundary);
    player.Play(true);
    counter->WaitUntilDecodeBlocked();

    std::thread stopper([&] { player.Stop(); });
    ASSERT_TRUE(Eventually([&] { return probe.Count("Stop") == 1; }));
    EXPECT_EQ(player.GetState(), PlayState::Stopped);
    counter->ReleaseDecode();
    stopper.join();

    EXPECT_FALSE(counter->overlapped.load());
    EXPECT_TRUE(BufferHolds(0, 0, format.Bytes(), format.channels))
        << "the refill ran after the fill from the start";

    // Played again before the thread may have seen Stopped: the second half
    // must not be refilled while the cursor is in the first.
    const std::size_t afterStop = probe.CallCount();
    player.Play(true);
    LetPassesRun(probe, 2);
    EXPECT_EQ(probe.Find({"Lock", boundary, format.Bytes() - boundary}, afterStop), -1);
    probe.SetCursor(boundary);
    ASSERT_TRUE(Eventually([&] { return probe.Find({"Lock", 0, boundary}, afterStop) >= 0; }));
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock", afterStop) == 1; }));
    EXPECT_TRUE(BufferHolds(format.rate, 0, boundary, format.channels));
    EXPECT_FALSE(counter->overlapped.load());
}

TEST_F(PlayerTest, StopAndPlayDuringRefillsAlwaysStartOverFromFrameZero) {
    const Format format{44100, 2};
    const DWORD boundary = format.Boundary();
    auto* counter = new CounterDecoder(format.rate, format.channels);
    counter->delayMilliseconds = 30;  // widens the refill window
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    ASSERT_TRUE(player.IsReady());

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t decodes = counter->decodesStarted.load();
        probe.SetCursor(boundary);
        player.Play(true);
        ASSERT_TRUE(Eventually([&] { return counter->decodesStarted.load() > decodes; }));
        player.Stop();  // lands during the refill's decode
        EXPECT_TRUE(BufferHolds(0, 0, format.Bytes(), format.channels));
        EXPECT_EQ(probe.Cursor(), 0u);
    }
    EXPECT_FALSE(counter->overlapped.load());
}

TEST_F(PlayerTest, ASecondPrepareEndsTheThreadBeforeReplacingTheDecoder) {
    const Format format{44100, 2};
    std::atomic<bool> destroyedWhileDecoding{false};
    auto* first = new CounterDecoder(format.rate, format.channels);
    first->destroyedWhileDecoding = &destroyedWhileDecoding;
    StreamingPlayer player(Device(), sp<PCMDecoder>(first));  // the player's share is the only one
    ASSERT_TRUE(player.IsReady());
    WaitForSecondHalf(player, format);

    first->BlockDecode(3);
    probe.SetCursor(format.Boundary());
    player.Play(true);
    first->WaitUntilDecodeBlocked();

    const std::uint64_t secondStart = 1000;
    auto* second = new CounterDecoder(format.rate, format.channels, 0, secondStart);
    sp<PCMDecoder> secondShare(second);
    // Prepare runs here, on the thread that owns the player and its pointers;
    // another thread lets the blocked decode go on after a while.
    std::atomic<bool> destroyedBeforeRelease{false}, blockedAtRelease{false};
    const std::size_t afterFirstRefill = probe.CallCount();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Prepare may not replace the decoder that the thread is decoding from.
        destroyedBeforeRelease = destroyedWhileDecoding.load();
        blockedAtRelease = first->DecodeBlocked();
        first->ReleaseDecode();
    });
    const bool prepared = player.Prepare(secondShare);
    releaser.join();
    EXPECT_FALSE(destroyedBeforeRelease.load());
    EXPECT_TRUE(blockedAtRelease.load());

    EXPECT_TRUE(prepared);
    EXPECT_FALSE(destroyedWhileDecoding.load());
    EXPECT_EQ(secondShare.RefCount(), 2);
    EXPECT_EQ(player.GetState(), PlayState::Stopped);
    EXPECT_EQ(probe.liveBuffers.load(), 1);
    WaitForSecondHalf(player, format, afterFirstRefill);
    EXPECT_TRUE(BufferHolds(0, 0, format.Bytes(), format.channels, secondStart));

    // The new thread refills from the new decoder.
    const std::size_t afterPrepare = probe.CallCount();
    probe.SetCursor(format.Boundary());
    player.Play(true);
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock", afterPrepare) == 1; }));
    EXPECT_TRUE(BufferHolds(format.rate, 0, format.Boundary(), format.channels, secondStart));
    EXPECT_EQ(threads::test_hooks::ThreadRecordCount(), 1u);
}

enum class Start { PlayLooping, PlayOnce, PauseResumes };

struct StartCase {
    const char* name;
    std::uint64_t clipFrames;   // 0: endless
    std::vector<Start> starts;  // a Stop between two
    // The first start comes while the refill thread decodes the second half
    // of Prepare's fill; otherwise after that fill.
    bool startDuringSecondHalf = false;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartFromTheFill : public PlayerTest, public ::testing::WithParamInterface<StartCase> {};

// The buffer is filled from the start before a start says whether to loop.
// Whatever the fill left behind the stream's end, each start must leave the
// buffer holding what that start asked for, and the refills must go on from
// there; a stream that outlasts the fill costs no further decoding.
TEST_P(StartFromTheFill, HoldsTheLoopRequestOfTheStart) {
    const StartCase& c = GetParam();
    const Format format{44100, 2};
    const DWORD boundary = format.Boundary();
    auto* counter = new CounterDecoder(format.rate, format.channels, c.clipFrames);
    if (c.startDuringSecondHalf) counter->BlockDecode(2);
    StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
    ASSERT_TRUE(player.IsReady());
    probe.SetCursor(0);  // no refill is due until the test moves the cursor
    if (c.startDuringSecondHalf) {
        counter->WaitUntilDecodeBlocked();
    } else {
        WaitForSecondHalf(player, format);
    }

    bool looping = true;  // the player's loop request before any Play
    std::size_t lastStart = 0;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
        if (i > 0) player.Stop();
        lastStart = probe.CallCount();
        switch (c.starts[i]) {
            case Start::PlayLooping:
                looping = true;
                player.Play(true);
                break;
            case Start::PlayOnce:
                looping = false;
                player.Play(false);
                break;
            case Start::PauseResumes:
                player.Pause();
                break;
        }
        ASSERT_EQ(player.GetState(), PlayState::Playing);
        if (i == 0 && c.startDuringSecondHalf) {
            counter->ReleaseDecode();
            WaitForSecondHalf(player, format);
        }
    }
    const std::uint64_t clipFrames = c.clipFrames != 0 ? c.clipFrames : ~std::uint64_t{0};
    EXPECT_TRUE(BufferHoldsClip(clipFrames, looping, 0, 0, format.Bytes(), format.channels));
    const bool endsInFill =
        c.clipFrames != 0 && c.clipFrames < static_cast<std::uint64_t>(format.rate);
    const bool tailFilled = endsInFill && looping;
    if (tailFilled && !c.startDuringSecondHalf) {
        // What follows the clip's end is in place before the buffer starts.
        const DWORD end = static_cast<DWORD>(c.clipFrames) * format.FrameBytes();
        const long tailLock = probe.Find({"Lock", end, format.Bytes() - end}, lastStart);
        ASSERT_GE(tailLock, 0);
        EXPECT_LT(tailLock, probe.Find({"Play", DSBPLAY_LOOPING}, lastStart));
    }
    if (!endsInFill) {
        // Prepare's fill takes two decodes, a Stop's one.
        EXPECT_EQ(counter->decodesStarted.load(), c.starts.size() + 1)
            << "decoded beyond the fills";
    }

    probe.SetCursor(boundary);
    ASSERT_TRUE(Eventually([&] { return probe.Find({"Lock", 0, boundary}, lastStart) >= 0; }));
    player.GetPlayedFrames();  // returns after the refill, which holds the player's mutex
    EXPECT_TRUE(BufferHoldsClip(clipFrames, looping, format.rate, 0, boundary, format.channels));
    EXPECT_FALSE(counter->overlapped.load());
}

// 0.06 s is shorter than half the buffer, 0.87 s longer; 1.3 s outlasts it.
const StartCase kStarts[] = {
    {"ShortClipLooping", 2646, {Start::PlayLooping}},
    {"ShortClipOnce", 2646, {Start::PlayOnce}},
    {"ClipOverHalfLooping", 38367, {Start::PlayLooping}},
    {"ClipOverHalfOnce", 38367, {Start::PlayOnce}},
    {"OnceThenLooping", 2646, {Start::PlayOnce, Start::PlayLooping}},
    {"LoopingThenOnce", 2646, {Start::PlayLooping, Start::PlayOnce}},
    {"PauseResumesOnce", 2646, {Start::PlayOnce, Start::PauseResumes}},
    {"PauseStartsLooping", 2646, {Start::PauseResumes}},
    {"LongStreamLooping", 57330, {Start::PlayLooping}},
    {"LongStreamOnceThenLooping", 57330, {Start::PlayOnce, Start::PlayLooping}},
    {"EndlessStreamOnce", 0, {Start::PlayOnce}},
    {"ClipOverHalfLoopingDuringFill", 38367, {Start::PlayLooping}, true},
    {"ClipOverHalfOnceDuringFill", 38367, {Start::PlayOnce}, true},
    {"LongStreamOnceDuringFill", 57330, {Start::PlayOnce}, true},
};

INSTANTIATE_TEST_SUITE_P(Player, StartFromTheFill, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

struct SecondFormatCase {
    const char* name;
    Format first;
    Format second;
    bool newBuffer;
};

void PrintTo(const SecondFormatCase& c, std::ostream* out) { *out << c.name; }

class SecondPrepare : public PlayerTest, public ::testing::WithParamInterface<SecondFormatCase> {};

// The refill thread takes the buffer size and the half boundary from the
// format of the latest Prepare, so the buffer must be of that format too.
TEST_P(SecondPrepare, KeepsTheBufferOnlyForTheSameFormat) {
    const SecondFormatCase& c = GetParam();
    StreamingPlayer player(Device(),
                           sp<PCMDecoder>(new CounterDecoder(c.first.rate, c.first.channels)));
    ASSERT_TRUE(player.IsReady());
    // The first fill whole, so that its second half's Lock is not taken for
    // the second Prepare's where both formats have the same size.
    WaitForSecondHalf(player, c.first);
    player.Play(true);

    const std::uint64_t secondStart = 1000;
    auto* second = new CounterDecoder(c.second.rate, c.second.channels, 0, secondStart);
    const std::size_t beforePrepare = probe.CallCount();
    ASSERT_TRUE(player.Prepare(sp<PCMDecoder>(second)));
    WaitForSecondHalf(player, c.second, beforePrepare);
    EXPECT_EQ(probe.creations, c.newBuffer ? 2 : 1);
    EXPECT_EQ(probe.liveBuffers.load(), 1);
    if (c.newBuffer) {
        EXPECT_EQ(probe.liveAtLastCreation, 0) << "the old buffer lived on beside the new one";
        EXPECT_EQ(probe.format.nChannels, c.second.channels);
        EXPECT_EQ(probe.format.nSamplesPerSec, static_cast<DWORD>(c.second.rate));
        EXPECT_EQ(probe.desc.dwBufferBytes, c.second.Bytes());
    }
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        ASSERT_EQ(probe.memory.size(), c.second.Bytes());
    }
    EXPECT_TRUE(BufferHolds(0, 0, c.second.Bytes(), c.second.channels, secondStart));

    // Both halves are refilled at the new format's boundary.
    const std::size_t afterPrepare = probe.CallCount();
    probe.SetCursor(c.second.Boundary());
    player.Play(true);
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock", afterPrepare) == 1; }));
    probe.SetCursor(0);
    ASSERT_TRUE(Eventually([&] { return probe.Count("Unlock", afterPrepare) == 2; }));
    EXPECT_EQ(probe.Count("Lock", afterPrepare), 2u) << "a refill lock failed";
    EXPECT_TRUE(BufferHolds(c.second.rate, 0, c.second.Bytes(), c.second.channels, secondStart));
}

const SecondFormatCase kSecondFormats[] = {
    {"SameFormat", {44100, 2}, {44100, 2}, false},
    {"SmallerBuffer", {44100, 2}, {11025, 1}, true},
    {"LargerBuffer", {11025, 1}, {44100, 2}, true},
    // One second is 88200 bytes in both: the size alone does not tell them apart.
    {"SameSizeOtherLayout", {44100, 1}, {22050, 2}, true},
};

INSTANTIATE_TEST_SUITE_P(Player, SecondPrepare, ::testing::ValuesIn(kSecondFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayerTest, AFailedLockInStopClearsThePlayer) {
    auto* counter = new CounterDecoder(44100, 2);
    sp<PCMDecoder> decoder(counter);
    StreamingPlayer player(Device(), decoder);
    ASSERT_TRUE(player.IsReady());
    player.Play(true);
    {
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.failEntireLock = true;
    }
    player.Stop();

    EXPECT_FALSE(player.IsReady());
    EXPECT_EQ(player.GetState(), PlayState::None);
    EXPECT_EQ(probe.liveBuffers.load(), 0);
    EXPECT_EQ(decoder.RefCount(), 2);
    EXPECT_EQ(counter->rewinds.load(), 2u);
    EXPECT_EQ(threads::test_hooks::ThreadRecordCount(), 0u);

    const std::size_t before = probe.CallCount();
    player.Play(true);
    player.Pause();
    player.Stop();
    player.SetVolume(0);
    EXPECT_EQ(probe.CallCount(), before);
}

// The position heard follows the play cursor around the ring, lap after lap,
// wraps at the stream's length while looping and holds at its end when not;
// it stands still while paused and is 0 again after Stop.
TEST_F(PlayerTest, ThePositionHeardFollowsThePlayCursorLapAfterLap) {
    constexpr DWORD kFrameBytes = 4;                     // 44.1 kHz stereo
    constexpr DWORD kQuarter = 44100 / 4 * kFrameBytes;  // a quarter of the ring
    constexpr std::uint64_t kLength = 44100 * 3 / 2;     // 1.5 s
    sp<PCMDecoder> decoder(new CounterDecoder(44100, 2, kLength));
    StreamingPlayer player(Device(), decoder);
    ASSERT_TRUE(player.IsReady());
    EXPECT_EQ(player.GetPlayedFrames(), 0u);

    struct Step {
        DWORD cursor;         // the ring's play cursor, in quarters
        std::uint64_t heard;  // frames
    };
    for (bool looping : {true, false}) {
        SCOPED_TRACE(looping ? "looping" : "once");
        player.Play(looping);
        const Step steps[] = {
            {1, 11025},
            {3, 33075},
            {1, 55125},                      // a lap: 1.25 s played
            {3, looping ? 11025 : kLength},  // 1.75 s: past the end
            {1, looping ? 33075 : kLength},  // 2.25 s
        };
        for (const Step& step : steps) {
            probe.SetCursor(step.cursor * kQuarter);
            EXPECT_EQ(player.GetPlayedFrames(), step.heard) << "cursor at quarter " << step.cursor;
        }
        const std::uint64_t pausedAt = player.GetPlayedFrames();
        player.Pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // refill passes
        EXPECT_EQ(player.GetPlayedFrames(), pausedAt);
        player.Stop();
        EXPECT_EQ(probe.Cursor(), 0u);
        EXPECT_EQ(player.GetPlayedFrames(), 0u);
    }
}

// A device whose buffers are the device layer's own, each on a stream of
// `output`; `last` is the buffer created last (the player holds it).
class OutputDevice : public CountedDevice {
public:
    explicit OutputDevice(std::shared_ptr<device_test::FakeOutput> output) : output(output) {}

    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC desc, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN) override {
        const HRESULT created = audio::CreateSecondaryBuffer(output, desc, out);
        last = *out;
        return created;
    }

    const std::shared_ptr<device_test::FakeOutput> output;
    IDirectSoundBuffer* last = nullptr;

private:
    ~OutputDevice() override = default;
};

// The position heard is the play cursor less what the output holds
// unheard or has dropped to render again: exactly that far behind, in the
// ring's frames through the buffer's own rate conversion, across the ring's
// wrap and a discard; it holds while paused and is 0 after Stop.
TEST(PlayerOnTheDeviceLayer, ThePositionIsBehindTheCursorByWhatTheOutputHoldsUnheard) {
    constexpr std::uint32_t kRate = 44100;  // the file's, and the ring's frames
    constexpr std::size_t kRing = kRate;    // a one-second ring
    for (std::uint32_t streamRate : {kRate, 2 * kRate}) {
        SCOPED_TRACE("stream at " + std::to_string(streamRate) + " Hz");
        const std::size_t ratio = streamRate / kRate;
        auto* device = new OutputDevice(std::make_shared<device_test::FakeOutput>(streamRate));
        StreamingPlayer player(Com_ptr<IDirectSound8>(device),
                               sp<PCMDecoder>(new CounterDecoder(kRate, 2)));
        ASSERT_TRUE(player.IsReady());
        device_test::FakeStream* stream = device->output->last;
        IDirectSoundBuffer* buffer = device->last;
        ASSERT_TRUE(stream && buffer);

        // The test's own account, in the stream's frames: rendered and not
        // yet heard, dropped to be rendered again, and heard in all; and the
        // frames the play cursor has moved on in all.
        std::size_t held = 0, owed = 0, heard = 0;
        std::uint64_t cursorFrames = 0;
        DWORD lastCursor = 0;
        auto check = [&](const char* what) {
            DWORD play = 0, heardAt = 0;
            ASSERT_EQ(audio::GetHeardPosition(buffer, &play, &heardAt), DS_OK);
            cursorFrames += (play / 4 + kRing - lastCursor / 4) % kRing;
            lastCursor = play;
            const std::uint64_t behind = (held + owed) / ratio;
            EXPECT_EQ((play / 4 + kRing - heardAt / 4) % kRing, behind) << what;
            EXPECT_EQ(player.GetPlayedFrames(), cursorFrames - behind) << what;
            if (ratio == 1) {
                EXPECT_EQ(player.GetPlayedFrames(), heard) << what;
            }
        };
        auto render = [&](std::size_t ringFrames) {
            const std::size_t made = stream->Render(ringFrames * ratio).size() / 2;
            owed -= std::min(owed, made);  // the dropped frames come first
            held += made;
            return made;
        };
        auto hear = [&](std::size_t ringFrames) {
            stream->Hear(ringFrames * ratio);
            held -= ringFrames * ratio;
            heard += ringFrames * ratio;
        };

        check("before play");
        player.Play(true);
        EXPECT_EQ(render(1000), 1000 * ratio);
        check("nothing heard yet");
        hear(400);
        check("some heard");
        render(30000);
        hear(20600);
        check("most of the ring played");
        render(20000);  // the cursor laps the ring
        hear(5000);
        check("the cursor past the wrap, the position before it");
        player.SetVolume(-600);  // the output drops what it holds
        owed += held;
        held = 0;
        check("after a discard");
        render(10000);
        hear(10000);
        check("the dropped frames heard after all");
        render(owed / ratio);
        hear(held / ratio);
        check("all heard");

        player.Pause();
        EXPECT_EQ(render(5000), 0u) << "a paused buffer renders nothing";
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // refill passes
        check("paused");
        player.Pause();
        render(3000);
        hear(2000);
        check("resumed");

        player.Stop();
        EXPECT_EQ(player.GetPlayedFrames(), 0u);
    }
}

// In builds that check it, a control that overlaps another from a second
// thread aborts: here a SetVolume while a Stop waits for the refill.
TEST_F(PlayerTest, OverlappingControlsAbort) {
#if !OGGSTREAM_THREAD_CHECKS
    GTEST_SKIP() << "built without thread checks";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto overlap = [&] {
        const Format format{44100, 2};
        auto* counter = new CounterDecoder(format.rate, format.channels);
        StreamingPlayer player(Device(), sp<PCMDecoder>(counter));
        WaitForSecondHalf(player, format);
        counter->BlockDecode(3);  // the first refill
        probe.SetCursor(format.Boundary());
        player.Play(true);
        counter->WaitUntilDecodeBlocked();
        std::thread stopper([&] { player.Stop(); });
        if (!Eventually([&] { return probe.Count("Stop") == 1; })) std::_Exit(1);
        player.SetVolume(-100);
    };
    EXPECT_DEATH(overlap(), "one-thread-at-a-time rule broken: a player is controlled");
}

}  // namespace
