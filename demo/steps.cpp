/*
 * Holds the demo's walk as a constant table, in the order the steps run. Each control acts on the
 * player as the earlier ones left it, so moving an entry can make its own message or a later one
 * untrue.
 */
#include "demo/steps.h"

#include "demo/messages.h"
#include "player/streaming_player.h"

namespace Tul {

// The same Play(true) resumes after Pause and starts over after Stop; only the order tells them
// apart. Volume is in hundredths of a decibel, so -2000 is -20 dB.
constexpr Step kSteps[kStepCount] = {
    {[](StreamingPlayer& p) { p.Play(true); }, messages::kPlaying, "play", "play, looping"},
    {[](StreamingPlayer& p) { p.Pause(); }, messages::kPaused, "pause", "pause"},
    {[](StreamingPlayer& p) { p.Play(true); }, messages::kPlayingAgain, "resume", "resume"},
    {[](StreamingPlayer& p) { p.Stop(); }, messages::kStoppedRewound, "stop and rewind",
     "stop and rewind"},
    {[](StreamingPlayer& p) { p.Play(true); }, messages::kPlayingAgain, "play from the start",
     "play from the start"},
    {[](StreamingPlayer& p) { p.SetVolume(-2000); }, messages::kVolumeLowered, "volume -20 dB",
     "volume down by 20 dB"},
    {[](StreamingPlayer& p) { p.SetVolume(0); }, messages::kVolumeRestored, "volume back",
     "volume back to full"},
    {[](StreamingPlayer& p) { p.SetPan(-10000); }, messages::kPannedLeft, "pan left",
     "pan fully left"},
    {[](StreamingPlayer& p) { p.SetPan(10000); }, messages::kPannedRight, "pan right",
     "pan fully right"},
    {[](StreamingPlayer& p) { p.SetPan(0); }, messages::kPanCentred, "pan centre",
     "pan back to the centre"},
    {[](StreamingPlayer& p) { p.Stop(); }, messages::kStopped, "stop and end",
     "stop; the program ends"},
};

namespace {

// True when every entry was given: one left out of the table is all null.
constexpr bool EveryStepGiven() {
    // More entries than kStepCount do not compile; fewer leave zeroed ones at the end, whose null
    // name is found here.
    for (const Step& step : kSteps)
        if (step.name == nullptr) return false;
    return true;
}
static_assert(EveryStepGiven(), "a step of the table is missing");

}  // namespace

}  // namespace Tul
