// oggstream: streams an Ogg Vorbis or Opus file (test.ogg in the working directory
// unless the command line names another) and steps through eleven playback
// controls, one per press of Escape.

#include <errno.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoder/open_file.h"
#include "demo/command_line.h"
#include "demo/messages.h"
#include "demo/status_line.h"
#include "demo/steps.h"
#include "device/dsound.h"
#include "device/engine.h"
#include "platform/console.h"
#include "platform/diagnostic.h"
#include "platform/notice.h"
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

// The status line for step `index` (from 0).
void ShowStep(StatusLine& status, int index) {
    const char* next = index + 1 < kStepCount ? kSteps[index + 1].name : nullptr;
    status.Show(index + 1, kSteps[index].name, next);
}

// Every press in a step's first 200 ms counts as one.
constexpr win32::DWORD kMergeMs = 200;
// How often a shown status line is drawn again while nothing is pressed.
constexpr int kStatusRedrawMs = 200;

// Waits kMergeMs first, so a wait lasts at least that; then on the keyboard
// itself, so that a press is heard as it comes. Nothing wakes the wait but a
// key, a signal and, where the status line shows, its next drawing.
void WaitForEscape(StatusLine& status, int index) {
    Sleep(kMergeMs);
    while (GetAsyncKeyState(VK_ESCAPE) == 0) {
        ShowStep(status, index);
        console::WaitForKeyboard(status.Shown() ? kStatusRedrawMs : -1);
    }
}

// 0 when every step was done; the error of a message that could not be
// written, which ends the steps there. The status line says each step from
// before its message on; the last step's message is the end of it.
int RunSteps(StreamingPlayer& player, StatusLine& status) {
    for (int index = 0; index < kStepCount; ++index) {
        const bool last = index + 1 == kStepCount;
        kSteps[index].control(player);
        if (last) {
            status.End();
        } else {
            ShowStep(status, index);
        }
        if (const int error = Print(kSteps[index].message)) return error;
        if (!last) WaitForEscape(status, index);
    }
    return 0;
}

// Standard output could not be written: the status for that. A reader that
// went away (a closed pipe while SIGPIPE is ignored) needs no message.
int WriteFailed(int error) {
    if (error != EPIPE)
        console::WriteDiagnostic(std::string("standard output: ") + std::strerror(error));
    return kExitWriteFailed;
}

// The file that plays: the path it is opened by, and its name in the cause
// line. "-" is standard input, opened again through /dev/stdin, so that a
// regular file behind it is read from its start and can be rewound.
struct PlayedFile {
    std::string path;
    std::string name;
    bool standardInput = false;
};

PlayedFile FileToPlay(const std::string& argument) {
    if (argument == kStandardInput) return {"/dev/stdin", "standard input", true};
    return {argument, argument, false};
}

// Why the file could not be prepared, for the line on standard error.
std::string FileFailureCause(const PlayedFile& file, const OpenedFile& opened) {
    const auto unrewindable = [](const char* kind) {
        return std::string("cannot be rewound (") + kind + "); give a regular file";
    };
    switch (opened.failure) {
        case OpenFailure::System:
            return std::strerror(opened.error);  // "File name too long", ...
        case OpenFailure::Pipe:
            return unrewindable("a pipe");
        case OpenFailure::Socket:
            return unrewindable("a socket");
        case OpenFailure::CharacterDevice:
            return unrewindable(file.standardInput && isatty(STDIN_FILENO) ? "a terminal"
                                                                           : "a character device");
        case OpenFailure::Damaged:
            return std::string("an ") + CodecName(opened.codec) +
                   " file whose headers cannot be read";
        case OpenFailure::NotVorbisOrOpus:
        case OpenFailure::None:
            break;
    }
    return "not an Ogg Vorbis or Opus file";
}

// With -v: what the file holds, as it plays.
void ReportFile(const PlayedFile& file, Codec codec, const PCMDecoder& decoder) {
    WAVEFORMATEX format{};
    decoder.FillWaveFormat(&format);
    console::WriteDiagnostic(file.name + ": " + CodecName(codec) + ", " +
                             std::to_string(format.nSamplesPerSec) + " Hz, " +
                             std::to_string(format.nChannels) +
                             (format.nChannels == 1 ? " channel" : " channels"));
}

// A library's notice, in the program's words: a line on standard error.
// `context` is the PlayedFile, whose name stands for the decoder's path.
void SayNotice(void* context, const notice::Notice& told) {
    const auto& file = *static_cast<const PlayedFile*>(context);
    const std::string name = told.subject == file.path ? file.name : told.subject;
    switch (told.kind) {
        case notice::Kind::ServerLost:
            return console::WriteDiagnostic("the sound server went away; reconnecting");
        case notice::Kind::ServerBack:
            return console::WriteDiagnostic("the sound server is back");
        case notice::Kind::ServerBackPlaying:
            return console::WriteDiagnostic("the sound server is back; playing again");
        case notice::Kind::PartLeftOut:
            return console::WriteDiagnostic(name +
                                            ": a part at another rate is left out: libsoxr, "
                                            "which converts rates, could not be loaded");
        case notice::Kind::FileTruncated:
            return console::WriteDiagnostic(name +
                                            ": truncated while playing; the rest is silence");
        case notice::Kind::FileOverwritten:
            return console::WriteDiagnostic(name +
                                            ": overwritten while playing; the rest is silence");
        case notice::Kind::FileUnreadable:
            return console::WriteDiagnostic(name +
                                            ": could no longer be read; the rest is silence");
    }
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

// The failure message, then the cause line. The message has no line feed;
// on a terminal the line ends there, so that the cause and the prompt start
// lines of their own. Returns the status of a file that could not be
// played, or that of a failed write where the message could not be written.
int PrepareFailed(const PlayedFile& file, const std::string& cause) {
    const std::string failure =
        std::string(messages::kPrepareFailed) + (isatty(STDOUT_FILENO) ? "\n" : "");
    const int writeError = Print(failure.c_str());
    console::WriteDiagnostic(file.name + ": " + cause);
    return writeError == 0 ? kExitCannotPlay : WriteFailed(writeError);
}

// The device, on the output chosen, with what was tried in `report`; null
// where none opened.
Com_ptr<IDirectSound8> OpenDevice(const std::string& output, bool verbose,
                                  audio::OpenedOutput* report) {
    LPDIRECTSOUND8 created = nullptr;
    audio::CreateDevice(output, verbose, &created, report);
    Com_ptr<IDirectSound8> device(created);  // takes over the reference
    if (verbose) ReportOutputs(*report);

    // Without a terminal the title stays empty and no window is found; the
    // null handle goes on to the device unchanged.
    char title[1024] = {};
    GetConsoleTitleA(title, sizeof title);
    const HWND window = FindWindowA(nullptr, title);
    if (device.Get() != nullptr) device->SetCooperativeLevel(window, DSSCL_PRIORITY);
    return device;
}

// The steps, on a player of `decoder` through `device`; the exit status.
int PlaySteps(const PlayedFile& file, const Com_ptr<IDirectSound8>& device,
              const sp<PCMDecoder>& decoder, const audio::OpenedOutput& report, bool verbose,
              bool quiet) {
    int writeError = 0;
    bool soundLost = false;
    {
        StreamingPlayer player(device, decoder);
        if (verbose && device.Get())
            console::WriteDiagnostic("output " + report.name +
                                     (player.IsReady() ? " plays: " : " opened: ") +
                                     audio::DescribeDevice(device.Get()));
        if (!player.IsReady())
            return PrepareFailed(file, DeviceFailureCause(device.Get(), report, verbose));
        StatusLine status(player, *decoder.Get(), kStepCount, report.name, quiet);
        writeError = RunSteps(player, status);
        // A sound server that went away mid-play and never came back.
        soundLost = player.IsSoundLost();
    }  // the player goes first: its refill thread ends before anything else
    if (writeError != 0) return WriteFailed(writeError);
    if (soundLost) {
        console::WriteDiagnostic("the sound was lost: no sound server came back");
        return kExitSoundLost;
    }
    if (decoder->GetSourceFault() != SourceFault::None) return kExitFileChanged;
    return kExitSuccess;
}

int Play(const PlayedFile& file, const std::string& output, bool verbose, bool quiet) {
    // Before anything is printed: keys typed from here on are not echoed.
    // Keys never come from the file that plays (see StartKeyboard).
    console::StartKeyboard(file.path.c_str());

    // The file first: it is what the user named, and a missing one is
    // named at once, whatever the sound server does.
    OpenedFile opened = OpenFile(file.path.c_str());
    if (!opened.decoder) return PrepareFailed(file, FileFailureCause(file, opened));
    sp<PCMDecoder> decoder(opened.decoder.release());
    if (verbose) ReportFile(file, opened.codec, *decoder.Get());

    audio::OpenedOutput report;
    const Com_ptr<IDirectSound8> device = OpenDevice(output, verbose, &report);
    return PlaySteps(file, device, decoder, report, verbose, quiet);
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
            return PrintText(UsageText().c_str());
        case CommandLine::Action::Version:
            return PrintText((std::string(kProgramName) + " " + OGGSTREAM_VERSION + "\n").c_str());
        case CommandLine::Action::UsageError:
            std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgramName,
                         line.error.c_str(), kProgramName);
            return kExitUsage;
        case CommandLine::Action::Play:
            break;
    }
    // -v lets the sound libraries print their own lines.
    if (!line.verbose) audio::SendLibpulseLinesToTheSystemLog();
    // Before anything starts: the libraries' notices become lines on
    // standard error, until the device and the decoder are gone.
    PlayedFile file = FileToPlay(line.file);
    notice::SetNoticeCallback(&SayNotice, &file);
    const int status = Play(file, line.output, line.verbose, line.quiet);
    notice::SetNoticeCallback(nullptr, nullptr);
    return status;
}

}  // namespace
}  // namespace Tul

int main(int argc, char** argv) {
    // One heap for every thread: the refill thread and the sound library's
    // threads allocate little, and an arena of their own would keep memory
    // resident for it (docs/performance.md, "Memory").
    mallopt(M_ARENA_MAX, 1);
    return Tul::Run(argc, argv);
}
