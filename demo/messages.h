// The demo's console messages, as Shift_JIS (code page 932) bytes.
#pragma once

namespace Tul {
namespace messages {

// "ただ今再生中\n": now playing.
constexpr char kPlaying[] = "\x82\xbd\x82\xbe\x8d\xa1\x8d\xc4\x90\xb6\x92\x86\x0a";
// "\n一時停止しました\n": paused.
constexpr char kPaused[] =
    "\x0a\x88\xea\x8e\x9e\x92\xe2\x8e\x7e\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x0a";
// "\nただ今再度再生中\n": playing again.
constexpr char kPlayingAgain[] =
    "\x0a\x82\xbd\x82\xbe\x8d\xa1\x8d\xc4\x93\x78\x8d\xc4\x90\xb6\x92\x86\x0a";
// "\n停止しました。最初からの再生になります。\n": stopped; playing starts
// again from the beginning.
constexpr char kStoppedRewound[] =
    "\x0a\x92\xe2\x8e\x7e\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42\x8d\xc5\x8f\x89\x82\xa9\x82\xe7"
    "\x82\xcc\x8d\xc4\x90\xb6\x82\xc9\x82\xc8\x82\xe8\x82\xdc\x82\xb7\x81\x42\x0a";
// "\n音量を小さくしました\n": volume lowered.
constexpr char kVolumeLowered[] =
    "\x0a\x89\xb9\x97\xca\x82\xf0\x8f\xac\x82\xb3\x82\xad\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x0a";
// "\n音量を元に戻しました\n": volume restored.
constexpr char kVolumeRestored[] =
    "\x0a\x89\xb9\x97\xca\x82\xf0\x8c\xb3\x82\xc9\x96\xdf\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x0a";
// "\n左にパンを振りました\n": panned left.
constexpr char kPannedLeft[] =
    "\x0a\x8d\xb6\x82\xc9\x83\x70\x83\x93\x82\xf0\x90\x55\x82\xe8\x82\xdc\x82\xb5\x82\xbd\x0a";
// "\n右にパンを振りました\n": panned right.
constexpr char kPannedRight[] =
    "\x0a\x89\x45\x82\xc9\x83\x70\x83\x93\x82\xf0\x90\x55\x82\xe8\x82\xdc\x82\xb5\x82\xbd\x0a";
// "\nパンを戻しました\n": pan back to the centre.
constexpr char kPanCentred[] =
    "\x0a\x83\x70\x83\x93\x82\xf0\x96\xdf\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x0a";
// "\n停止しました\n": stopped.
constexpr char kStopped[] = "\x0a\x92\xe2\x8e\x7e\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x0a";
// "ファイル準備に失敗しています": preparing the file failed (no line feed).
constexpr char kPrepareFailed[] =
    "\x83\x74\x83\x40\x83\x43\x83\x8b\x8f\x80\x94\xf5\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xc4\x82"
    "\xa2\x82\xdc\x82\xb7";

// Byte counts of the Shift_JIS texts, without the terminator.
static_assert(sizeof kPlaying - 1 == 13, "message length");
static_assert(sizeof kPaused - 1 == 18, "message length");
static_assert(sizeof kPlayingAgain - 1 == 18, "message length");
static_assert(sizeof kStoppedRewound - 1 == 42, "message length");
static_assert(sizeof kVolumeLowered - 1 == 22, "message length");
static_assert(sizeof kVolumeRestored - 1 == 22, "message length");
static_assert(sizeof kPannedLeft - 1 == 22, "message length");
static_assert(sizeof kPannedRight - 1 == 22, "message length");
static_assert(sizeof kPanCentred - 1 == 18, "message length");
static_assert(sizeof kStopped - 1 == 14, "message length");
static_assert(sizeof kPrepareFailed - 1 == 28, "message length");

}  // namespace messages
}  // namespace Tul
