#include "demo/command_line.h"

#include "device/outputs.h"

namespace Tul {
namespace {

CommandLine UsageError(std::string error) {
    CommandLine line;
    line.action = CommandLine::Action::UsageError;
    line.error = std::move(error);
    return line;
}

// Empty when `name` is an output's, else the usage error.
std::string CheckOutput(const std::string& name, const std::string& from) {
    if (audio::FindOutput(name)) return {};
    return from + "unknown output '" + name + "' (the outputs: " + audio::OutputNames() + ")";
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, const char* outputVariable) {
    CommandLine line;
    bool haveFile = false;
    bool optionsEnded = false;
    bool outputGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool isOption = !optionsEnded && argument.size() > 1 && argument[0] == '-';
        if (isOption && argument == "--") {
            optionsEnded = true;
        } else if (isOption && (argument == "--verbose" || argument == "-v")) {
            line.verbose = true;
        } else if (isOption && (argument == "--output" || argument.rfind("--output=", 0) == 0)) {
            if (argument == "--output" && i + 1 >= argc) {
                return UsageError("option '--output' needs an output (" + audio::OutputNames() +
                                  ")");
            }
            line.output = argument == "--output" ? argv[++i] : argument.substr(9);
            outputGiven = true;
            if (std::string error = CheckOutput(line.output, ""); !error.empty())
                return UsageError(error);
        } else if (isOption && (argument == "--help" || argument == "-h")) {
            line.action = CommandLine::Action::Help;
            return line;
        } else if (isOption && argument == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        } else if (isOption && (argument == "--quiet" || argument == "-q")) {
            line.quiet = true;
        } else if (isOption) {
            line.action = CommandLine::Action::UsageError;
            line.error = "unknown option '" + argument + "'";
            return line;
        } else if (haveFile) {
            line.action = CommandLine::Action::UsageError;
            line.error = "extra operand '" + argument + "' (one FILE at most)";
            return line;
        } else {
            line.file = argument;
            haveFile = true;
        }
    }
    if (!outputGiven && outputVariable && *outputVariable) {
        line.output = outputVariable;
        const std::string error = CheckOutput(line.output, std::string(kOutputVariable) + ": ");
        if (!error.empty()) return UsageError(error);
    }
    return line;
}

const char* UsageText() {
    return "Usage: oggstream [OPTION]... [FILE]\n"
           "Play FILE, an Ogg Vorbis file (./test.ogg when none is given), on the\n"
           "default sound device, looping, through eleven steps. The first step comes\n"
           "at the start, each next one when Escape is pressed; each prints its\n"
           "message, in Japanese:\n"
           "   1  play, looping             7  volume back to full\n"
           "   2  pause                     8  pan fully left\n"
           "   3  resume                    9  pan fully right\n"
           "   4  stop and rewind          10  pan back to the centre\n"
           "   5  play from the start      11  stop; the program ends\n"
           "   6  volume down by 20 dB\n"
           "\n"
           "FILE '-' is standard input. FILE must be a file that can be rewound: a\n"
           "pipe, a FIFO, a socket, a terminal or another character device is\n"
           "refused. Keys are never read from FILE: for 'oggstream - < f.ogg' they\n"
           "come from the terminal (/dev/tty).\n"
           "\n"
           "While it plays, a terminal on standard error shows a status line: the\n"
           "step and what the next Escape does, the state, the position heard and\n"
           "the file's length, volume, pan and output.\n"
           "\n"
           "Keys:\n"
           "  Escape   the next step (presses in a step's first 200 ms count once)\n"
           "  Ctrl-C   end the program at once\n"
           "  Ctrl-Z   suspend it (fg brings it back)\n"
           "Other keys do nothing.\n"
           "\n"
           "Options:\n"
           "      --output NAME  play through that output alone: pipewire (a PipeWire\n"
           "                     stream), pulse (a PulseAudio stream) or sdl (SDL2's\n"
           "                     default device); OGGSTREAM_OUTPUT=NAME does the same.\n"
           "                     Without either, the first of them that opens, in order\n"
           "  -v, --verbose      say on standard error why each output was passed over,\n"
           "                     and how the one that plays was opened\n"
           "  -q, --quiet        no status line\n"
           "  -h, --help         print this help and exit\n"
           "      --version      print the version and exit\n"
           "      --             end the options (FILE may then begin with '-')\n"
           "\n"
           "SDL_AUDIODRIVER chooses the driver of the sdl output only.\n"
           "\n"
           "Exit status: 0 when every step was done; 1 when the file could not be\n"
           "played, standard output could not be written or the sound was lost for\n"
           "good; 2 for a usage error. See oggstream(1) for more.\n";
}

}  // namespace Tul
