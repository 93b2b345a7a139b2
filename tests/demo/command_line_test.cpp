// The real program's command line: usage and version, the options refused,
// the file named, the output chosen and what -v says, the libraries' own
// reports, and the failures that name the file and the cause.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/demo/fixture.h"
#include "tests/support/opus_files.h"

namespace {

using namespace demo_test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::kShiftJisLocaleVariable;
using test_support::StepMessages;
using test_support::StepsOutput;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// --help and -h, --version, also shortened or among grouped short options;
// the first of them decides, and they win over extra operands. They print
// to standard output, leave the terminal alone and exit 0.
TEST_F(Demo, PrintsItsUsageAndVersion) {
    TempDir dir;
    std::string help;
    const std::vector<std::vector<std::string>> helpCalls = {
        {"--help"}, {"-h"},  {"--help", "--bogus"},       {"a.ogg", "-h", "b.ogg"}, {"--he"},
        {"-qvh"},   {"-hx"}, {"a.ogg", "b.ogg", "--help"}};
    for (const std::vector<std::string>& arguments : helpCalls) {
        SCOPED_TRACE(arguments.front() + " ...");
        DemoLaunch launch{dir.path, {kShiftJisLocaleVariable}};
        launch.arguments = arguments;
        Program demo(launch);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
        EXPECT_EQ(demo.ErrorOutput(), "");
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
        if (help.empty()) help = demo.Output();
        EXPECT_EQ(demo.Output(), help);
    }
    EXPECT_EQ(help.rfind("Usage: oggstream [OPTION]... [FILE]\n", 0), 0u) << help;
    // The keys, what each step does, the options; English, 79 columns.
    for (const char* words : {"test.ogg",
                              "Escape",
                              "Ctrl-C",
                              "Ctrl-Z",
                              "play, looping",
                              "pause",
                              "resume",
                              "stop and rewind",
                              "play from the start",
                              "volume down by 20 dB",
                              "volume back to full",
                              "pan fully left",
                              "pan fully right",
                              "pan back to the centre",
                              "the program ends",
                              "--help",
                              "--version",
                              "--output NAME",
                              "-v, --verbose",
                              "OGGSTREAM_OUTPUT",
                              "SDL_AUDIODRIVER",
                              "oggstream(1)"}) {
        EXPECT_NE(help.find(words), std::string::npos) << words;
    }
    // The outputs this build has (this suite is built with sdl).
    std::vector<std::string> outputs = {"sdl"};
    if (OGGSTREAM_WITH_PIPEWIRE) outputs.push_back("pipewire");
    if (OGGSTREAM_WITH_PULSE) outputs.push_back("pulse");
    for (const std::string& output : outputs)
        EXPECT_NE(help.find(output), std::string::npos) << output;
    for (const std::string& line : Lines(help)) {
        EXPECT_LE(line.size(), 79u) << line;
        for (const char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
    }

    const std::vector<std::vector<std::string>> versionCalls = {
        {"--version"}, {"--version", "--help"}, {"--vers"}};
    for (const std::vector<std::string>& arguments : versionCalls) {
        DemoLaunch launch{dir.path, {kShiftJisLocaleVariable}};
        launch.arguments = arguments;
        Program demo(launch);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_EQ(demo.Output(), std::string("oggstream ") + OGGSTREAM_VERSION + "\n");
        EXPECT_TRUE(demo.ExitedNormallyWithZero()) << demo.Ending();
        EXPECT_EQ(demo.ErrorOutput(), "");
    }
}

// An unknown option (also in a group of short ones), an ambiguous
// abbreviation, an argument where none is taken, a missing one, or a second
// FILE: one line in the program's words and the hint on standard error,
// nothing on standard output, status 2. POSIXLY_CORRECT ends the options at
// the first FILE, as for every getopt_long program.
TEST_F(Demo, RefusesAnUnknownOptionAndASecondFileWithStatusTwo) {
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
        const char* output = "sdl";                      // OGGSTREAM_OUTPUT
        const char* variable = kShiftJisLocaleVariable;  // one more in the environment
    };
    // The outputs this build has, in order (this suite is built with sdl).
    const std::string outputs = std::string(OGGSTREAM_WITH_PIPEWIRE ? "pipewire, " : "") +
                                (OGGSTREAM_WITH_PULSE ? "pulse, " : "") + "sdl";
    const Case cases[] = {
        {{"--output", "alsa"}, "unknown output 'alsa' (the outputs: " + outputs + ")"},
        {{"--output=Pulse"}, "unknown output 'Pulse' (the outputs: " + outputs + ")"},
        {{"a.ogg", "--output"}, "option '--output' needs an output (" + outputs + ")"},
        {{}, "OGGSTREAM_OUTPUT: unknown output 'nosuch' (the outputs: " + outputs + ")", "nosuch"},
        {{"-v", "a.ogg"},
         "OGGSTREAM_OUTPUT: unknown output 'pulse ' (the outputs: " + outputs + ")",
         "pulse "},
        {{"-x"}, "unknown option '-x'"},
        {{"-qxv"}, "unknown option '-x'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus=1'"},
        {{"--help=yes"}, "option '--help' takes no argument"},
        {{"--verb=1"}, "option '--verbose' takes no argument"},
        {{"--ver"}, "option '--ver' is ambiguous (--verbose, --version)"},
        {{"--out"}, "option '--output' needs an output (" + outputs + ")"},
        {{"--outp=Pulse"}, "unknown output 'Pulse' (the outputs: " + outputs + ")"},
        {{"-v", "--output", "--help"}, "unknown output '--help' (the outputs: " + outputs + ")"},
        {{"a.ogg", "--bogus", "--help"}, "unknown option '--bogus'"},
        {{"a.ogg", "b.ogg"}, "extra operand 'b.ogg' (one FILE at most)"},
        {{"-", "a.ogg"}, "extra operand 'a.ogg' (one FILE at most)"},
        {{"--", "a.ogg", "--help"}, "extra operand '--help' (one FILE at most)"},
        {{"a.ogg", "-q"}, "extra operand '-q' (one FILE at most)", "sdl", "POSIXLY_CORRECT=1"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string given;
        for (const std::string& argument : c.arguments) given += argument + " ";
        SCOPED_TRACE(given + c.variable);
        DemoLaunch launch{dir.path,
                          {kShiftJisLocaleVariable, c.variable,
                           std::string("OGGSTREAM_OUTPUT=") + c.output, "SDL_AUDIODRIVER=dummy"}};
        launch.arguments = c.arguments;
        Program demo(launch);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_TRUE(demo.ExitedWith(2)) << demo.Ending();
        EXPECT_EQ(demo.Output(), "");
        EXPECT_EQ(demo.ErrorOutput(), std::string("oggstream: ") + c.error +
                                          "\nTry 'oggstream --help' for more information.\n");
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

// The FILE named plays instead of ./test.ogg (there is none
// here); "--" ends the options, and a file named "-" is played as "./-".
TEST_F(Demo, PlaysTheFileNamedOnTheCommandLine) {
    struct Case {
        std::vector<std::string> arguments;
        const char* file;  // in the working directory
    };
    const Case cases[] = {
        {{"tune.ogg"}, "tune.ogg"},
        {{"--", "-x.ogg"}, "-x.ogg"},
        {{"./-"}, "-"},
        {{"--", "--help"}, "--help"},
    };
    const oggwriter::Bytes ogg = oggwriter::Encode(oggwriter::NoisyTones(kRate, 2.0));
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        ASSERT_TRUE(oggwriter::WriteFile(dir.File(c.file), ogg));
        DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale, "dummy")};
        launch.arguments = c.arguments;
        Program demo(launch);
        ASSERT_TRUE(demo.WaitForKeyboardMode()) << demo.Output();
        demo.Send("\x1b");
        ASSERT_TRUE(demo.WaitForOutput(StepsOutput(2).size())) << demo.Ending();
        EXPECT_EQ(demo.Output(), StepsOutput(2));
        ASSERT_NO_FATAL_FAILURE(Terminate(demo));
    }
    // An absolute path five directories deep, longer than 255 characters,
    // from another working directory.
    TempDir elsewhere;
    TempDir dir;
    std::string deep = dir.path;
    for (int level = 0; level < 5; ++level) deep += "/" + std::string(60, 'd');
    ASSERT_TRUE(fs::create_directories(deep));
    deep += "/tune.ogg";
    ASSERT_GT(deep.size(), 255u);
    ASSERT_TRUE(oggwriter::WriteFile(deep, ogg));
    DemoLaunch launch{elsewhere.path, Environment(elsewhere, kShiftJisLocale, "dummy")};
    launch.arguments = {deep};
    Program demo(launch);
    ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Ending();
    EXPECT_EQ(demo.Output(), messages[0]);
}

// --output chooses the output and wins over OGGSTREAM_OUTPUT; -v says on
// standard error what the file holds, which output plays, its stream, and
// where the file's format is converted. The options in every form that
// getopt_long takes: grouped, shortened, their argument after '=' or as the
// next argument, and after FILE.
TEST_F(Demo, SaysWhichOutputPlaysAndHow) {
    struct Case {
        std::vector<std::string> arguments;
        const char* variable;  // OGGSTREAM_OUTPUT
        int channels;
        long rate;
        std::string said;   // on standard error
        bool opus = false;  // talk.opus, named last, in place of test.ogg
    };
    const std::string sdl = "oggstream: output sdl plays: SDL dummy driver, default device; ";
    const std::string sdl44100 =
        "oggstream: test.ogg: Ogg Vorbis, 44100 Hz, 2 channels\n" + sdl +
        "stream 44100 Hz, 2 channels (FL FR), a device period of 4096 frames; the file's "
        "44100 Hz, 2 channels (FL FR) goes out unchanged\n";
    const Case cases[] = {
        {{"--output", "sdl"}, "nosuch", 2, kRate, ""},
        {{"-v", "--output=sdl"}, "pipewire", 2, kRate, sdl44100},
        {{"-qv", "--out", "sdl"}, "pipewire", 2, kRate, sdl44100},
        {{"test.ogg", "--verb", "--outp=sdl"}, "pulse", 2, kRate, sdl44100},
        {{"--verbose"},
         "sdl",
         1,
         22050,
         "oggstream: test.ogg: Ogg Vorbis, 22050 Hz, 1 channel\n" + sdl +
             "stream 22050 Hz, 2 channels (FL FR), a device period of 2048 frames; the file's "
             "22050 Hz, 1 channel (mono) converted here: layout mono to FL FR\n"},
        {{"-v", "talk.opus"},
         "sdl",
         6,
         48000,
         "oggstream: talk.opus: Ogg Opus, 48000 Hz, 6 channels\n" + sdl +
             "stream 48000 Hz, 6 channels (FL FR FC LFE BL BR), a device period of 4096 frames; "
             "the file's 48000 Hz, 6 channels (FL FR FC LFE BL BR) goes out unchanged\n",
         true},
    };
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        TempDir dir;
        const oggwriter::Pcm pcm = oggwriter::Tone(c.channels, c.rate, c.rate / 2);
        ASSERT_TRUE(c.opus
                        ? oggwriter::WriteFile(dir.File("talk.opus"), test_support::EncodeOpus(pcm))
                        : oggwriter::WriteFile(dir.File("test.ogg"), oggwriter::Encode(pcm)));
        DemoLaunch launch{dir.path,
                          {kShiftJisLocaleVariable, std::string("OGGSTREAM_OUTPUT=") + c.variable,
                           "SDL_AUDIODRIVER=dummy"}};
        launch.arguments = c.arguments;
        Program demo(launch);
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Ending();
        EXPECT_EQ(demo.Output(), messages[0]);
        demo.Signal(SIGTERM);
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_EQ(demo.ErrorOutput(), c.said);
    }
}

// The sound libraries' own reports of a failure are kept off standard
// error: the cause line alone is said. With -v they are let through.
// Without a sound card SDL's ALSA driver fails, and ALSA reports it in a
// dozen "ALSA lib ..." lines; libpulse reports a runtime directory it
// cannot make (here under a HOME whose .config is a file, as it is for a
// user whose HOME cannot be written).
TEST_F(Demo, KeepsTheSoundLibrariesQuietUnlessAskedForDiagnostics) {
    std::ifstream cards("/proc/asound/cards");
    const std::string listed((std::istreambuf_iterator<char>(cards)), {});
    const bool soundCard = listed.find("no soundcards") == std::string::npos && !listed.empty();
    TempDir dir;
    ASSERT_TRUE(oggwriter::WriteFile(dir.File("test.ogg"),
                                     oggwriter::Encode(oggwriter::NoisyTones(kRate, 1.0))));
    ASSERT_TRUE(fs::create_directories(dir.File("home")));
    ASSERT_TRUE(oggwriter::WriteFile(dir.File("home/.config"), {}));
    struct Library {
        const char* what;
        std::vector<std::string> environment;
        const char* linesStart;  // how each of the library's lines starts
    };
    const Library libraries[] = {
        {"ALSA", {"OGGSTREAM_OUTPUT=sdl", "SDL_AUDIODRIVER=alsa"}, "ALSA lib "},
        {"libpulse",
         {"OGGSTREAM_OUTPUT=pulse", "HOME=" + dir.File("home"),
          "XDG_RUNTIME_DIR=" + dir.File("home/.config/run")},
         "Failed to create secure directory ("},
    };
    for (const Library& library : libraries) {
        SCOPED_TRACE(library.what);
        if (library.linesStart[0] == 'A' && soundCard) {
            std::printf("(skipped ALSA: this machine has a sound card, so ALSA opens)\n");
            continue;
        }
        if (library.linesStart[0] == 'F' && std::getenv("PULSE_SERVER")) {
            std::printf("(skipped libpulse: PULSE_SERVER names a server)\n");
            continue;
        }
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "-v" : "quiet");
            std::vector<std::string> environment = library.environment;
            environment.push_back(kShiftJisLocaleVariable);
            DemoLaunch launch{dir.path, environment};
            if (verbose) launch.arguments = {"-v"};
            Program demo(launch);
            ASSERT_TRUE(demo.WaitForExit());
            if (demo.ExitedWith(2)) {
                std::printf("(skipped %s: this build has no such output)\n", library.what);
                break;
            }
            EXPECT_EQ(demo.Output(), kFailureLine);
            EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
            const std::vector<std::string> lines = Lines(demo.ErrorOutput());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("oggstream: test.ogg: no sound device could be opened", 0),
                      0u)
                << lines.back();
            const auto own = std::count_if(
                lines.begin(), lines.end(),
                [&](const std::string& line) { return line.rfind(library.linesStart, 0) == 0; });
            if (verbose) {
                EXPECT_GT(own, 0) << demo.ErrorOutput();
            } else {
                EXPECT_EQ(lines.size(), 1u) << demo.ErrorOutput();
            }
        }
    }
}

// A UNIX socket bound at `path` while the object lives.
class BoundSocket {
public:
    explicit BoundSocket(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0)
            << path;
    }
    ~BoundSocket() { close(fd); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int fd;
};

// The file changes while the steps run. Truncated or overwritten in place,
// it is named on standard error in one line once the program meets the
// change (the ring plays out first); the steps go on to the end, the stop
// and rewind bringing neither the file nor a second line back, and the
// program ends with status 1. Removed, it plays on past its end and loops,
// with nothing said and status 0.
TEST_F(Demo, SaysOnceThatTheFileChangedWhileItPlayedAndTakesEveryStep) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path, const oggwriter::Bytes& ogg)> change;
        std::string line;
        int status;
    };
    const Case cases[] = {
        {"truncated",
         [](const std::string& path, const oggwriter::Bytes&) {
             ASSERT_EQ(truncate(path.c_str(), 0), 0);
         },
         "oggstream: test.ogg: truncated while playing; the rest is silence\n", 1},
        {"overwritten in place",
         [](const std::string& path, const oggwriter::Bytes& ogg) {
             // Written over without truncating first, so that the program
             // never sees a shorter file in between.
             const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const std::string junk(ogg.size(), 'x');
             const ssize_t wrote = pwrite(fd, junk.data(), junk.size(), 0);
             close(fd);
             ASSERT_EQ(wrote, static_cast<ssize_t>(junk.size()));
         },
         "oggstream: test.ogg: overwritten while playing; the rest is silence\n", 1},
        {"removed",
         [](const std::string& path, const oggwriter::Bytes&) {
             ASSERT_EQ(unlink(path.c_str()), 0);
         },
         "", 0},
    };
    const std::vector<std::string> messages = StepMessages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stage stage(2.0);
        const std::string path = stage.dir.File("test.ogg");
        // Written a minute ago, so that a write now changes its time.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        Program demo({stage.dir.path, Environment(stage.dir, kShiftJisLocale, "dummy")});
        ASSERT_TRUE(demo.WaitForOutput(messages[0].size())) << demo.Output();
        c.change(path, stage.ogg);
        // Past the ring's second and the file's end, where a removed file loops.
        const auto deadline = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < deadline && (c.line.empty() || demo.ErrorOutput() != c.line)) {
            demo.Idle(50);
        }
        EXPECT_EQ(demo.ErrorOutput(), c.line);
        for (std::size_t step = 1; step < kSteps; ++step) {
            demo.Send("\x1b");
            ASSERT_TRUE(demo.WaitForOutput(StepsOutput(step + 1).size())) << demo.Output();
        }
        ASSERT_TRUE(demo.WaitForExit());
        EXPECT_EQ(demo.Output(), StepsOutput(kSteps));
        EXPECT_TRUE(demo.ExitedWith(c.status)) << demo.Ending();
        EXPECT_EQ(demo.ErrorOutput(), c.line) << "not one line";
    }
}

// When preparing fails, standard output still gets the failure message,
// standard error one line naming the file ("-" as standard input) and the
// cause, and the status is 1. The file is
// looked at before the device. A name or path longer than the system takes
// gets the system's words; input that cannot be rewound is refused at once
// (a FIFO with no writer holds nothing up).
TEST_F(Demo, NamesTheFileAndTheCauseWhenPreparingFails) {
    const std::string longName = std::string(300, 'n') + ".ogg";  // longer than an entry may be
    std::string longPath;  // short names, longer than a path may be
    while (longPath.size() < 5000) longPath += "d/";
    longPath += "x.ogg";
    const std::string rewind = ": cannot be rewound (";
    const std::string regular = "); give a regular file";
    struct Case {
        std::vector<std::string> arguments;
        const char* driver;
        std::string line;
        bool inputFromPipe = false;
    };
    const Case cases[] = {
        {{}, "dummy", "test.ogg: No such file or directory"},
        {{"missing.ogg"}, "dummy", "missing.ogg: No such file or directory"},
        {{"music"}, "dummy", "music: Is a directory"},
        {{"locked.ogg"}, "dummy", "locked.ogg: Permission denied"},
        {{"notes.txt"}, "dummy", "notes.txt: not an Ogg Vorbis or Opus file"},
        {{"cut.opus"}, "dummy", "cut.opus: an Ogg Opus file whose headers cannot be read"},
        {{"cut.ogg"}, "dummy", "cut.ogg: an Ogg Vorbis file whose headers cannot be read"},
        {{longName}, "dummy", longName + ": File name too long"},
        {{longPath}, "dummy", longPath + ": File name too long"},
        {{"fifo.ogg"}, "dummy", "fifo.ogg" + rewind + "a pipe" + regular},
        {{"/dev/stdin"}, "dummy", "/dev/stdin" + rewind + "a pipe" + regular, true},
        {{"-"}, "dummy", "standard input" + rewind + "a pipe" + regular, true},
        {{"--", "-"}, "dummy", "standard input" + rewind + "a terminal" + regular},
        {{"socket.ogg"}, "dummy", "socket.ogg" + rewind + "a socket" + regular},
        {{"/dev/zero"}, "dummy", "/dev/zero" + rewind + "a character device" + regular},
        {{"good.ogg"},
         "nosuch",
         "good.ogg: no sound device could be opened (sdl: SDL: audio target 'nosuch' not "
         "available)"},
        {{"missing.ogg"}, "nosuch", "missing.ogg: No such file or directory"},
        {{"fifo.ogg"}, "nosuch", "fifo.ogg" + rewind + "a pipe" + regular},
        {{"nine.ogg"},
         "dummy",
         "nine.ogg: the sound device cannot play this file (SDL dummy driver, default device; "
         "the device takes no buffer of 44100 Hz, 9 channels, 16-bit (1 to 8 channels))"},
    };
    const oggwriter::Bytes good = oggwriter::Encode(oggwriter::NoisyTones(kRate, 1.0));
    const oggwriter::Bytes nine = oggwriter::Encode(oggwriter::Tone(9, kRate, kRate));
    // An Opus file cut inside its comment header.
    const oggwriter::Bytes opus = test_support::EncodeOpus(oggwriter::Tone(2, 48000, 4800));
    const oggwriter::Bytes cutOpus(opus.begin(), opus.begin() + 60);
    ASSERT_FALSE(nine.empty());
    const std::string text(4096, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        TempDir dir;
        ASSERT_TRUE(fs::create_directories(dir.File("music")));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("good.ogg"), good));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("nine.ogg"), nine));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("cut.opus"), cutOpus));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("cut.ogg"),
                                         oggwriter::Bytes(good.begin(), good.begin() + 100)));
        ASSERT_EQ(mkfifo(dir.File("fifo.ogg").c_str(), 0644), 0);
        const BoundSocket socket(dir.File("socket.ogg"));
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("locked.ogg"), good));
        ASSERT_EQ(chmod(dir.File("locked.ogg").c_str(), 0), 0);
        ASSERT_TRUE(oggwriter::WriteFile(dir.File("notes.txt"),
                                         oggwriter::Bytes(text.begin(), text.end())));
        if (c.arguments == std::vector<std::string>{"locked.ogg"} && geteuid() == 0) {
            std::printf("(skipped %s: as root every file can be read)\n", c.line.c_str());
            continue;
        }
        DemoLaunch launch{dir.path, Environment(dir, kShiftJisLocale, c.driver)};
        launch.arguments = c.arguments;
        launch.inputFromPipe = c.inputFromPipe;
        Program demo(launch);
        ASSERT_TRUE(demo.WaitForExit()) << "waits for something: " << demo.Output();
        EXPECT_EQ(demo.Output(), kFailureLine);
        EXPECT_EQ(demo.ErrorOutput(), "oggstream: " + c.line + "\n");
        EXPECT_TRUE(demo.ExitedWith(1)) << demo.Ending();
        EXPECT_TRUE(SameSettings(demo.Settings(), demo.SettingsBefore()));
    }
}

}  // namespace
