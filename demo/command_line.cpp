#include "demo/command_line.h"

namespace Tul {

CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    bool haveFile = false;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool isOption = !optionsEnded && argument.size() > 1 && argument[0] == '-';
        if (isOption && argument == "--") {
            optionsEnded = true;
        } else if (isOption && (argument == "--help" || argument == "-h")) {
            line.action = CommandLine::Action::Help;
            return line;
        } else if (isOption && argument == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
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
           "Keys:\n"
           "  Escape   the next step\n"
           "  Ctrl-C   end the program at once\n"
           "  Ctrl-Z   suspend it (fg brings it back)\n"
           "Other keys do nothing.\n"
           "\n"
           "Options:\n"
           "  -h, --help     print this help and exit\n"
           "      --version  print the version and exit\n"
           "      --         end the options (FILE may then begin with '-')\n"
           "\n"
           "SDL_AUDIODRIVER chooses the sound driver. See oggstream(1) for more.\n";
}

}  // namespace Tul
