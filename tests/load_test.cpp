// Streaming under load: a generated Ogg file, looping, through the real
// decoder, player and device, heard through SDL's disk driver at its normal
// real-time pace while busy threads of this test occupy every core. What was
// heard must be the reference decode of the file, looped, frame for frame:
// no gap, no repeat, no swapped channel.
//
// The test waits for refills (Decode calls), not for time, so a slow or busy
// machine makes it take longer but not fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/ogg_decoder.h"
#include "device/dsound.h"
#include "player/streaming_player.h"
#include "pointers/com_ptr.h"
#include "pointers/sp.h"
#include "tests/support/counter_decoder.h"
#include "tests/support/environment.h"
#include "tests/support/pcm.h"
#include "tests/support/temp_dir.h"
#include "tools/ogg_writer.h"

namespace {

using namespace win32;
using Tul::Com_ptr;
using Tul::OggDecoder;
using Tul::PCMDecoder;
using Tul::sp;
using Tul::StreamingPlayer;

constexpr long kRate = 44100;
constexpr int kChannels = 2;
constexpr double kFileSeconds = 3.3;  // loops land in the middle of a half
constexpr int kPlayedSeconds = 15;

// Frequency sweeps, rising on the left and falling on the right, so that
// no stretch of the file repeats elsewhere and the channels differ.
oggwriter::Pcm Sweeps() {
    oggwriter::Pcm pcm{kChannels, kRate, {}};
    const std::size_t frames = static_cast<std::size_t>(kFileSeconds * kRate);
    double left = 0, right = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double progress = static_cast<double>(i) / frames;
        left += 2 * M_PI * (200.0 + 1800.0 * progress) / kRate;
        right += 2 * M_PI * (3000.0 - 2700.0 * progress) / kRate;
        pcm.samples.push_back(static_cast<std::int16_t>(std::lround(0.4 * 32767 * std::sin(left))));
        pcm.samples.push_back(
            static_cast<std::int16_t>(std::lround(0.4 * 32767 * std::cos(right))));
    }
    return pcm;
}

// The real decoder, counting the Decode calls so the test can wait for them.
using CountingDecoder = player_test::DecodeCounting<OggDecoder>;

// Threads that spin until destroyed, one per core.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i) {
            threads.emplace_back([this] {
                std::uint64_t x = 1;
                while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
                sink.fetch_add(x, std::memory_order_relaxed);
            });
        }
    }
    ~BusyCores() {
        stop = true;
        for (std::thread& thread : threads) thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sink{0};
    std::vector<std::thread> threads;
};

using Frame = test_support::StereoFrame;

// What the stream does at the first frame that differs from the looped
// reference: skips ahead, goes back, swaps the channels or falls silent.
std::string DescribeBreak(const std::vector<Frame>& heard, std::size_t at,
                          const std::vector<Frame>& ref, std::size_t refAt) {
    constexpr std::size_t kProbe = 64;
    const auto matchesAt = [&](std::size_t r, bool swapped) {
        for (std::size_t i = 0; i < kProbe && at + i < heard.size(); ++i) {
            const Frame want = ref[(r + i) % ref.size()];
            const Frame got = heard[at + i];
            if (swapped ? !(got.left == want.right && got.right == want.left) : !(got == want)) {
                return false;
            }
        }
        return true;
    };
    const std::string where = "at heard frame " + std::to_string(at) + " (reference frame " +
                              std::to_string(refAt % ref.size()) + "): ";
    if (matchesAt(refAt, true)) return where + "channels swapped";
    bool silent = true;
    for (std::size_t i = 0; i < kProbe && at + i < heard.size(); ++i) {
        silent = silent && heard[at + i].Silent();
    }
    if (silent) return where + "silence inserted";
    for (std::size_t shift = 1; shift < ref.size(); ++shift) {
        if (matchesAt(refAt + shift, false)) {
            return where + "skips " + std::to_string(shift) + " frames ahead (a gap) or goes " +
                   std::to_string(ref.size() - shift) + " frames back (a repeat)";
        }
    }
    return where + "something else";
}

TEST(StreamingUnderLoad, EveryCoreBusyTheStreamIsTheFileLooped) {
    const oggwriter::Bytes ogg = oggwriter::Encode(Sweeps());
    ASSERT_FALSE(ogg.empty());
    const std::vector<Frame> ref =
        test_support::StereoFramesOf(oggwriter::ReferenceDecode(ogg).pcm);
    ASSERT_GT(ref.size(), static_cast<std::size_t>(kFileSeconds * kRate) - kRate / 10);

    const test_support::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string oggPath = dir.File("load.ogg");
    const std::string heardPath = dir.File("heard.raw");
    ASSERT_TRUE(oggwriter::WriteFile(oggPath, ogg));
    test_support::UseSdlDriver("disk");
    setenv("SDL_DISKAUDIOFILE", heardPath.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");  // the driver's own real-time pace

    {
        LPDIRECTSOUND8 raw = nullptr;
        ASSERT_EQ(DirectSoundCreate8(nullptr, &raw, nullptr), DS_OK);
        Com_ptr<IDirectSound8> device(raw);
        device->SetCooperativeLevel(nullptr, DSSCL_PRIORITY);
        auto* decoder = new CountingDecoder(oggPath.c_str());
        ASSERT_TRUE(decoder->IsReady());
        sp<PCMDecoder> shared(decoder);

        BusyCores busy;
        StreamingPlayer player(device, shared);
        ASSERT_TRUE(player.IsReady());
        const std::uint32_t firstFill = decoder->decodesFinished.load();
        player.Play(true);
        // Each refill follows the cursor into the next half second.
        const std::uint32_t refills = 2 * kPlayedSeconds;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (decoder->decodesFinished.load() < firstFill + refills &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(decoder->decodesFinished.load(), firstFill + refills) << "the refills stopped";
        player.Stop();
    }

    const std::vector<Frame> heard = test_support::ReadStereoFrames(heardPath);

    std::size_t start = 0;
    while (start < heard.size() && heard[start].Silent()) ++start;
    std::size_t end = heard.size();
    while (end > start && heard[end - 1].Silent()) --end;
    std::size_t refStart = 0;
    while (refStart < ref.size() && ref[refStart].Silent()) ++refStart;
    ASSERT_GE(end - start, static_cast<std::size_t>(kPlayedSeconds - 1) * kRate)
        << "less was heard than the refills imply";

    for (std::size_t i = 0; start + i < end; ++i) {
        if (!(heard[start + i] == ref[(refStart + i) % ref.size()])) {
            FAIL() << DescribeBreak(heard, start + i, ref, refStart + i);
        }
    }
}

}  // namespace
