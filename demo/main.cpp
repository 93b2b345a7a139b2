// oggstream: streams test.ogg from the working directory and steps through
// eleven playback controls, one per press of Escape.

#include <iterator>

#include "decoder/ogg_decoder.h"
#include "demo/messages.h"
#include "platform/console.h"
#include "platform/thread.h"
#include "platform/win32_types.h"
#include "pointers/com_ptr.h"
#include "pointers/sp.h"
#include "sound/device/dsound.h"
#include "sound/streaming_player.h"

namespace Tul {
namespace {

using win32::DirectSoundCreate8;
using win32::DSSCL_PRIORITY;
using win32::FindWindowA;
using win32::GetAsyncKeyState;
using win32::GetConsoleTitleA;
using win32::HWND;
using win32::LPDIRECTSOUND8;
using win32::Sleep;
using win32::VK_ESCAPE;

void Print(const char* message) { win32::WriteConsoleText(message); }

// Polls every 200 ms; the sleep comes first, so a wait lasts at least that.
void WaitForEscape() {
    do {
        Sleep(200);
    } while (GetAsyncKeyState(VK_ESCAPE) == 0);
}

// The eleven steps: each does its control, prints its message and, all but
// the last, waits for Escape.
struct Step {
    void (*control)(StreamingPlayer&);
    const char* message;
};

constexpr Step kSteps[] = {
    {[](StreamingPlayer& p) { p.Play(true); }, messages::kPlaying},
    {[](StreamingPlayer& p) { p.Pause(); }, messages::kPaused},
    {[](StreamingPlayer& p) { p.Play(true); }, messages::kPlayingAgain},
    {[](StreamingPlayer& p) { p.Stop(); }, messages::kStoppedRewound},
    {[](StreamingPlayer& p) { p.Play(true); }, messages::kPlayingAgain},
    {[](StreamingPlayer& p) { p.SetVolume(-2000); }, messages::kVolumeLowered},
    {[](StreamingPlayer& p) { p.SetVolume(0); }, messages::kVolumeRestored},
    {[](StreamingPlayer& p) { p.SetPan(-10000); }, messages::kPannedLeft},
    {[](StreamingPlayer& p) { p.SetPan(10000); }, messages::kPannedRight},
    {[](StreamingPlayer& p) { p.SetPan(0); }, messages::kPanCentred},
    {[](StreamingPlayer& p) { p.Stop(); }, messages::kStopped},
};

void RunSteps(StreamingPlayer& player) {
    const Step* const last = std::end(kSteps) - 1;
    for (const Step* step = std::begin(kSteps); step != std::end(kSteps); ++step) {
        step->control(player);
        Print(step->message);
        if (step != last) WaitForEscape();
    }
}

int Run() {
    LPDIRECTSOUND8 created = nullptr;
    DirectSoundCreate8(nullptr, &created, nullptr);
    Com_ptr<IDirectSound8> device(created);  // takes over the reference

    // Without a terminal the title stays empty and no window is found; the
    // null handle goes on to the device unchanged.
    char title[1024] = {};
    GetConsoleTitleA(title, sizeof title);
    const HWND window = FindWindowA(nullptr, title);

    if (device.Get() != nullptr) device->SetCooperativeLevel(window, DSSCL_PRIORITY);

    sp<OggDecoder> decoder(new OggDecoder("test.ogg"));
    {
        StreamingPlayer player(device, sp<PCMDecoder>(decoder));
        if (player.IsReady()) {
            RunSteps(player);
        } else {
            Print(messages::kPrepareFailed);
        }
    }          // the player goes first: its refill thread ends before anything else
    return 0;  // then the decoder pointer, then the device pointer
}

}  // namespace
}  // namespace Tul

int main(int /*argc*/, char** /*argv*/) { return Tul::Run(); }
