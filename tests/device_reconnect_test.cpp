// A buffer whose stream loses its sound server: its controls still apply
// while no server answers, the reconnector keeps trying, and the stream it
// opens once one answers goes on from the buffer's cursor in its state of
// now, first with what the lost server held unheard. The server is a fake
// output that the test makes fail and come back; the reconnector's thread
// runs for real, so ThreadSanitizer checks the hand-overs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/reconnect.h"
#include "device/sound_buffer.h"
#include "tests/support/device_test_util.h"
#include "tests/support/eventually.h"

namespace {

using namespace win32;
using namespace audio;
using namespace device_test;
using test_support::Eventually;

// A sound server that the test takes away and brings back: the opener the
// reconnector calls answers with a new output only while it is up. Its
// streams ask for frames as soon as they open, before the buffer has taken
// them on.
class Server {
public:
    explicit Server(std::uint32_t rateWhenBack = 0) : rateWhenBack(rateWhenBack) {}

    std::shared_ptr<Output> Open() {
        ++attempts;
        if (!up.load()) return nullptr;
        auto output = std::make_shared<FakeOutput>(rateWhenBack, true);
        std::lock_guard<std::mutex> lock(mutex);
        opened.push_back(output);
        return output;
    }
    void ComeBack() { up = true; }
    int Attempts() const { return attempts.load(); }
    // The stream of the latest output, once a buffer has been given it.
    FakeStream* LatestStream() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened.empty() ? nullptr : opened.back()->last;
    }

private:
    const std::uint32_t rateWhenBack;
    std::atomic<bool> up{false};
    std::atomic<int> attempts{0};
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeOutput>> opened;
};

DWORD Status(IDirectSoundBuffer* buffer) {
    DWORD status = 0;
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    return status;
}

class ReconnectTest : public ::testing::Test {
protected:
    // A buffer on the first output, filled with numbered frames; the server
    // comes back with outputs at `rateWhenBack` (0: the buffer's rate).
    void Start(std::uint32_t rateWhenBack = 0) {
        server = std::make_unique<Server>(rateWhenBack);
        Server* s = server.get();
        reconnector = std::make_shared<Reconnector>(
            first, [s] { return s->Open(); }, std::chrono::milliseconds(5));
        DSBUFFERDESC desc = Desc(&format, 1000 * 4);
        LPDIRECTSOUNDBUFFER raw = nullptr;
        ASSERT_EQ(CreateSecondaryBuffer(reconnector->Current(), &desc, &raw, reconnector), DS_OK);
        buffer.reset(raw);
        Fill(buffer.get(), ring);
    }

    // The stream loses its server; the reconnector is seen trying again.
    void LoseTheServer() {
        first->last->Lose();
        const int before = server->Attempts();
        EXPECT_TRUE(Eventually([&] { return server->Attempts() >= before + 3; }))
            << "the reconnector does not try again";
        EXPECT_TRUE(Status(buffer.get()) & DSBSTATUS_BUFFERLOST);
    }

    // The server comes back; the stream the buffer was given on it.
    FakeStream* BringBack() {
        server->ComeBack();
        EXPECT_TRUE(Eventually([&] { return !(Status(buffer.get()) & DSBSTATUS_BUFFERLOST); }))
            << "no new stream";
        return server->LatestStream();
    }

    WAVEFORMATEX format = Pcm(48000, 2);
    const std::vector<std::int16_t> ring = Numbered(1000, 1000);
    std::unique_ptr<Server> server;  // outlives the reconnector's thread
    const std::shared_ptr<FakeOutput> first = std::make_shared<FakeOutput>();
    std::shared_ptr<Reconnector> reconnector;
    BufferPtr buffer;
};

TEST_F(ReconnectTest, LostWhilePlayingGoesOnWithWhatWasNotHeardAndTheVolumeOfNow) {
    Start();
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(first->last->Render(300), Frames(ring, 0, 300));
    first->last->Hear(100);  // the lost server held 200 frames unheard

    LoseTheServer();
    EXPECT_TRUE(Status(buffer.get()) & DSBSTATUS_PLAYING) << "the buffer still plays";
    ASSERT_EQ(buffer->SetVolume(-2000), DS_OK) << "a control while no server answers";
    EXPECT_EQ(PlayCursor(buffer.get()), 300u * 4) << "the cursor stands where rendering stopped";

    FakeStream* stream = BringBack();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->TakeCalls(), std::vector<std::string>{"Start"}) << "it plays at once";
    const auto out = stream->Render(250);
    EXPECT_EQ(Frames(out, 0, 200), Tenth(Frames(ring, 100, 200))) << "what was not heard";
    EXPECT_EQ(Frames(out, 200, 50), Tenth(Frames(ring, 300, 50))) << "then on from the cursor";
}

TEST_F(ReconnectTest, LostWhileStoppedStaysStoppedWhereTheControlsLeftIt) {
    Start();
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(first->last->Render(300), Frames(ring, 0, 300));
    first->last->Hear(300);
    ASSERT_EQ(buffer->Stop(), DS_OK);

    LoseTheServer();
    ASSERT_EQ(buffer->SetCurrentPosition(400 * 4), DS_OK);
    ASSERT_EQ(buffer->SetPan(-10000), DS_OK);

    FakeStream* stream = BringBack();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->TakeCalls().empty()) << "a stopped buffer's new stream stays paused";
    EXPECT_TRUE(stream->Render(10).empty());
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(stream->TakeCalls(), std::vector<std::string>{"Start"});
    std::vector<std::int16_t> expected = Frames(ring, 400, 50);
    for (std::size_t i = 1; i < expected.size(); i += 2) expected[i] = 0;  // right at -100 dB
    EXPECT_EQ(stream->Render(50), expected);
}

TEST_F(ReconnectTest, AServerInAnotherFormatGetsTheBufferConvertedToIt) {
    Start(44100);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    first->last->Render(300);

    LoseTheServer();
    FakeStream* stream = BringBack();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Format().rate, 44100u);
    // Nothing of the old rate's history is replayed: the cursor moves on
    // from frame 300 through the converter.
    const auto out = stream->Render(441);
    EXPECT_EQ(out.size(), 441u * 2);
    EXPECT_NE(PlayCursor(buffer.get()), 300u * 4);
    EXPECT_NE(out, std::vector<std::int16_t>(out.size(), 0));
}

TEST_F(ReconnectTest, ABufferReleasedWhileNoServerAnswersGoesAtOnce) {
    Start();
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    LoseTheServer();
    EXPECT_EQ(buffer.release()->Release(), 0u);
    reconnector.reset();  // ends the thread, which was still trying
    EXPECT_GE(server->Attempts(), 3);
}

}  // namespace
