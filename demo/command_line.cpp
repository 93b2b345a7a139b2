#include "demo/command_line.h"

#include <getopt.h>

#include <cstdio>
#include <vector>

#include "demo/steps.h"
#include "device/engine.h"

namespace Tul {
namespace {

// The values getopt_long gives for the long options without a short one.
enum LongOnly { kOutputOption = 256, kVersionOption };

constexpr struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"output", required_argument, nullptr, kOutputOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' has a missing argument returned as ':', told from '?'.
constexpr char kShortOptions[] = ":hqv";

// Builds a fresh result, so options read before the error are dropped and the other fields hold
// their defaults.
CommandLine UsageError(std::string error) {
    CommandLine line;
    line.action = CommandLine::Action::UsageError;
    line.error = std::move(error);
    return line;
}

// Empty when `name` is an output's, else the usage error.
std::string CheckOutput(const std::string& name, const std::string& from) {
    if (audio::FindOutput(name)) return {};
    // `from` goes in front of the message to say where the name came from: empty for the option,
    // the variable's name and a colon for the environment.
    return from + "unknown output '" + name + "' (the outputs: " + audio::OutputNames() + ")";
}

// The long option whose value getopt_long gives as `value`, or null.
const struct option* LongOptionOf(int value) {
    for (const struct option* entry = kLongOptions; entry->name; ++entry)
        if (entry->val == value) return entry;
    return nullptr;
}

// A long option that getopt_long refused by name: `argument` as given.
// Several options that begin with its name make it ambiguous.
std::string UnknownLongOption(const std::string& argument) {
    const std::string name = argument.substr(2, argument.find('=') - 2);
    std::string candidates;
    int count = 0;
    for (const struct option* entry = kLongOptions; entry->name; ++entry) {
        if (std::string(entry->name).rfind(name, 0) != 0) continue;
        candidates += std::string(count++ ? ", " : "") + "--" + entry->name;
    }
    if (count > 1) return "option '--" + name + "' is ambiguous (" + candidates + ")";
    return "unknown option '" + argument + "'";
}

// What getopt_long refused ('?' or ':'), in the program's words; `given`
// is the element of the command line a long option was read from.
std::string RefusedOption(int result, const char* given) {
    if (result == ':') {
        return "option '--output' needs an output (" + audio::OutputNames() + ")";
    }
    if (optopt == 0) return UnknownLongOption(given);
    // A long option given an argument it does not take; else a short
    // option that is no option's.
    if (const struct option* entry = LongOptionOf(optopt))
        return std::string("option '--") + entry->name + "' takes no argument";
    return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
}

// --help's width, and where an option's text begins.
constexpr std::size_t kHelpColumns = 79;
constexpr std::size_t kOptionIndent = 21;

// `text` broken at spaces into lines of kHelpColumns at most, each after
// `indent` spaces.
std::string Wrapped(const std::string& text, std::size_t indent) {
    std::string lines;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && indent + line.size() + 1 + word.size() > kHelpColumns) {
            lines += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return lines + std::string(indent, ' ') + line + "\n";
}

// The steps by number, the first half in the left column.
std::string StepColumns() {
    constexpr int kRows = (kStepCount + 1) / 2;
    std::string columns;
    for (int row = 0; row < kRows; ++row) {
        char line[kHelpColumns + 2];
        const int right = row + kRows;
        if (right < kStepCount) {
            std::snprintf(line, sizeof line, "%4d  %-25s%2d  %s\n", row + 1, kSteps[row].summary,
                          right + 1, kSteps[right].summary);
        } else {
            std::snprintf(line, sizeof line, "%4d  %s\n", row + 1, kSteps[row].summary);
        }
        columns += line;
    }
    return columns;
}

// The outputs of the table as a list: "pipewire (a PipeWire stream), ...
// or sdl (SDL2's default device)".
std::string OutputChoices() {
    const std::vector<audio::OutputEntry>& outputs = audio::Outputs();
    std::string choices;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const char* before = i == 0 ? "" : i + 1 == outputs.size() ? " or " : ", ";
        choices += before + std::string(outputs[i].name) + " (" + outputs[i].description + ")";
    }
    return choices;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char* const* argv, const char* outputVariable) {
    // getopt_long reorders the pointers (never the strings), so it gets a
    // copy of them; optind 0 starts it afresh, opterr 0 keeps it silent.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) arguments.push_back(const_cast<char*>(argv[i]));
    arguments.push_back(nullptr);
    optind = 0;
    opterr = 0;

    CommandLine line;
    bool outputGiven = false;
    for (;;) {
        const int result =
            getopt_long(argc, arguments.data(), kShortOptions, kLongOptions, nullptr);
        if (result == -1) break;
        switch (result) {
            case 'h':
                line.action = CommandLine::Action::Help;
                return line;
            case kVersionOption:
                line.action = CommandLine::Action::Version;
                return line;
            case 'q':
                line.quiet = true;
                break;
            case 'v':
                line.verbose = true;
                break;
            case kOutputOption:
                line.output = optarg;
                outputGiven = true;
                if (std::string error = CheckOutput(line.output, ""); !error.empty())
                    return UsageError(error);
                break;
            default:  // '?' or ':'; a long option refused has optind past it
                return UsageError(RefusedOption(result, arguments[optind - 1]));
        }
    }
    if (optind < argc) line.file = arguments[optind];
    if (optind + 1 < argc) {
        return UsageError("extra operand '" + std::string(arguments[optind + 1]) +
                          "' (one FILE at most)");
    }
    if (!outputGiven && outputVariable && *outputVariable) {
        line.output = outputVariable;
        const std::string error = CheckOutput(line.output, std::string(kOutputVariable) + ": ");
        if (!error.empty()) return UsageError(error);
    }
    return line;
}

std::string UsageText() {
    return "Usage: oggstream [OPTION]... [FILE]\n"
           "Play FILE, an Ogg Vorbis or Ogg Opus file (./test.ogg when none is given),\n"
           "on the default sound device, looping, through eleven steps. The first step\n"
           "comes at the start, each next one when Escape is pressed; each prints its\n"
           "message, in Japanese:\n" +
           StepColumns() +
           "\n"
           "FILE '-' is standard input. FILE must be a file that can be rewound: a\n"
           "pipe, a FIFO, a socket, a terminal or another character device is\n"
           "refused. Keys are never read from FILE: for 'oggstream - < f.ogg' they\n"
           "come from the terminal (/dev/tty).\n"
           "\n"
           "While it plays, a terminal on standard error shows a status line: the\n"
           "state, the position heard and the file's length, the step, volume, pan,\n"
           "what the next Escape does and the output, as many as the width holds.\n"
           "\n"
           "Keys:\n"
           "  Escape   the next step (presses in a step's first 200 ms count once)\n"
           "  Ctrl-C   end the program at once\n"
           "  Ctrl-Z   suspend it (fg brings it back)\n"
           "Other keys do nothing.\n"
           "\n"
           "Options (short ones may be grouped, as -qv, and long ones shortened while\n"
           "they stay unambiguous, as --verb):\n"
           "      --output NAME, --output=NAME\n" +
           Wrapped("play through that output alone: " + OutputChoices() + "; " + kOutputVariable +
                       "=NAME does the same. Without either, the first of them that opens, "
                       "in order",
                   kOptionIndent) +
           "  -v, --verbose      say on standard error what the file holds, why each\n"
           "                     output was passed over, and how the one that plays\n"
           "                     was opened\n"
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
