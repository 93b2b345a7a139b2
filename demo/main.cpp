// oggstream: streams an Ogg Vorbis file (test.ogg in the working directory
// unless the command line names another) and steps through eleven playback
// controls, one per press of Escape.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "decoder/ogg_decoder.h"
#include "demo/command_line.h"
#include "demo/messages.h"
#include "device/dsound.h"
#include "device/outputs.h"
#include "platform/console.h"
#include "platform/diagnostic.h"
#include "platform/thread.h"
#include "platform/win32_types.h"
#include "player/streaming_player.h"
#include "pointers/com_ptr.h"
#include "pointers/sp.h"

#ifndef OGGSTREAM_VERSION
#error "OGGSTREAM_VERSION must give the program's version (CMake passes it)"
#endif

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

// 0 when the message was written, otherwise the error of the write.
int Print(const char* message) { return console::WriteText(message) ? 0 : errno; }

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

// 0 when every step was done; the error of a message that could not be
// written, which ends the steps there.
int RunSteps(StreamingPlayer& player) {
    const Step* const last = std::end(kSteps) - 1;
    for (const Step* step = std::begin(kSteps); step != std::end(kSteps); ++step) {
        step->control(player);
        if (const int error = Print(step->message)) return error;
        if (step != last) WaitForEscape();
    }
    return 0;
}

// Standard output could not be written: the status for that. A reader that
// went away (a closed pipe while SIGPIPE is ignored) needs no message.
int WriteFailed(int error) {
    if (error != EPIPE) {
        std::fprintf(stderr, "%s: standard output: %s\n", kProgramName, std::strerror(error));
    }
    return kExitWriteFailed;
}

// The longest name the decoder takes (see OggDecoder::Open).
constexpr std::size_t kLongestFileName = 255;

// Why the file could not be prepared, for the line on standard error.
std::string FileFailureCause(const char* path) {
    if (std::strlen(path) > kLongestFileName) return "file name longer than 255 characters";
    // O_NONBLOCK: a FIFO with no writer does not hold this up.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat status;
    const bool directory = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    close(fd);
    return directory ? std::strerror(EISDIR) : "not an Ogg Vorbis file";
}

// Why the device could not play the file, with the outputs' reasons in
// brief (with -v each has had its line already).
std::string DeviceFailureCause(IDirectSound8* device, const audio::OpenedOutput& report,
                               bool verbose) {
    const bool silent = device ? audio::DeviceServerSilent(device) : report.ServerSilent();
    std::string cause = silent   ? "the sound server did not answer"
                        : device ? "the sound device cannot play this file"  // e.g. 9 channels
                                 : "no sound device could be opened";
    const std::string reasons = device ? audio::DescribeDevice(device) : report.Reasons();
    if (!verbose && !reasons.empty()) cause += " (" + reasons + ")";
    return cause;
}

// With -v: each output passed over, and the one that plays.
void ReportOutputs(const audio::OpenedOutput& report) {
    for (const audio::OutputAttempt& attempt : report.passedOver)
        console::WriteDiagnostic("output " + attempt.name + " passed over: " + attempt.reason);
}

// The cause line of a failure to prepare the file.
void PrepareFailed(const char* path, const std::string& cause) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgramName, path, cause.c_str());
}

int Play(const char* path, const std::string& output, bool verbose) {
    // Before anything is printed: keys typed from here on are not echoed.
    console::StartKeyboard();

    // The file first: it is what the user named, and a missing one is
    // named at once, whatever the sound server does.
    sp<OggDecoder> decoder(new OggDecoder(path));
    if (!decoder->IsReady()) {
        const int writeError = Print(messages::kPrepareFailed);
        PrepareFailed(path, FileFailureCause(path));
        return writeError == 0 ? kExitSuccess : WriteFailed(writeError);
    }

    LPDIRECTSOUND8 created = nullptr;
    audio::OpenedOutput report;
    audio::CreateDevice(output, verbose, &created, &report);
    Com_ptr<IDirectSound8> device(created);  // takes over the reference
    if (verbose) ReportOutputs(report);

    // Without a terminal the title stays empty and no window is found; the
    // null handle goes on to the device unchanged.
    char title[1024] = {};
    GetConsoleTitleA(title, sizeof title);
    const HWND window = FindWindowA(nullptr, title);

    if (device.Get() != nullptr) device->SetCooperativeLevel(window, DSSCL_PRIORITY);

    int writeError = 0;
    {
        StreamingPlayer player(device, sp<PCMDecoder>(decoder));
        if (verbose && device.Get())
            console::WriteDiagnostic("output " + report.name +
                                     (player.IsReady() ? " plays: " : " opened: ") +
                                     audio::DescribeDevice(device.Get()));
        if (player.IsReady()) {
            writeError = RunSteps(player);
        } else {
            writeError = Print(messages::kPrepareFailed);
            PrepareFailed(path, DeviceFailureCause(device.Get(), report, verbose));
        }
    }  // the player goes first: its refill thread ends before anything else
    return writeError == 0 ? kExitSuccess : WriteFailed(writeError);
}  // then the decoder pointer, then the device pointer

// Text for standard output alone (--help, --version), flushed.
int PrintText(const char* text) {
    std::fputs(text, stdout);
    return std::fflush(stdout) == 0 ? kExitSuccess : WriteFailed(errno);
}

int Run(int argc, const char* const* argv) {
    const CommandLine line = ParseCommandLine(argc, argv, std::getenv(kOutputVariable));
    switch (line.action) {
        case CommandLine::Action::Help:
            return PrintText(UsageText());
        case CommandLine::Action::Version:
            return PrintText((std::string(kProgramName) + " " + OGGSTREAM_VERSION + "\n").c_str());
        case CommandLine::Action::UsageError:
            std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgramName,
                         line.error.c_str(), kProgramName);
            return kExitUsage;
        case CommandLine::Action::Play:
            break;
    }
    return Play(line.file.c_str(), line.output, line.verbose);
}

}  // namespace
}  // namespace Tul

int main(int argc, char** argv) { return Tul::Run(argc, argv); }
