// The program's command line:
//   oggstream [-h | --help | --version] [-q] [-v] [--output NAME] [--] [FILE].
#pragma once

#include <string>

namespace Tul {

constexpr char kProgramName[] = "oggstream";
constexpr char kDefaultFile[] = "test.ogg";
// The FILE that stands for standard input, as for every console player.
constexpr char kStandardInput[] = "-";

// Exit statuses of the program's own (signals end it with the signal).
constexpr int kExitSuccess = 0;      // every step done
constexpr int kExitCannotPlay = 1;   // the file could not be played (the failure message)
constexpr int kExitWriteFailed = 1;  // standard output could not be written
constexpr int kExitSoundLost = 1;    // the sound server went away and none came back
constexpr int kExitFileChanged = 1;  // the file was truncated or overwritten while it played
constexpr int kExitUsage = 2;        // an unknown option or output, or more than one FILE

// The variable that chooses an output for scripts; --output wins over it.
constexpr char kOutputVariable[] = "OGGSTREAM_OUTPUT";

struct CommandLine {
    enum class Action { Play, Help, Version, UsageError };
    Action action = Action::Play;
    std::string file = kDefaultFile;  // Play: the file to play
    std::string output;               // Play: the output chosen, empty for the first that opens
    bool verbose = false;             // Play: say which output plays and why the others did not
    bool quiet = false;               // Play: no status line (-q, --quiet)
    std::string error;                // UsageError: what was wrong, one line
};

// Parsed with getopt_long, as GNU programs are: short options may be grouped
// (-qv), a long option's argument may follow as the next argument or after
// '=', and a long option may be shortened while it stays unambiguous. The
// options are taken in order, FILE in any place among them (unless
// POSIXLY_CORRECT is set: then the first FILE ends the options): the first
// --help (-h) or --version decides, unless a refused option comes before it.
// "--" ends the options; "-" is a FILE, standard input (kStandardInput),
// also after "--". `outputVariable` is the value of OGGSTREAM_OUTPUT (null
// when unset), which --output overrides; a name that is not an output's is
// a usage error either way.
CommandLine ParseCommandLine(int argc, const char* const* argv,
                             const char* outputVariable = nullptr);

// The --help text: usage, the steps (from the steps' table), the keys and
// the options (the outputs from the outputs table), in English.
std::string UsageText();

}  // namespace Tul
