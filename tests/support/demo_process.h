// The oggstream program under test (OGGSTREAM_PATH) as a Process, for the
// GoogleTest suites: its standard error in stderr.log of its working
// directory (or on the terminal), the caller's locale and SDL settings scrubbed from its
// environment, and a failure to start or to send keys reported to the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/environment.h"
#include "tests/support/process.h"

#ifndef OGGSTREAM_PATH
#error "OGGSTREAM_PATH must name the program under test"
#endif

namespace test_support {

struct DemoLaunch {
    std::string workDir;
    std::vector<std::string> environment;     // NAME=value, on top of the scrubbed ones
    bool inputFromPipe = false;               // standard input a pipe, not the terminal
    bool outputToPipe = false;                // standard output a pipe, not the terminal
    std::vector<std::string> arguments = {};  // after the program's name
    std::string outputFile = {};              // standard output opened from this path
    bool ignorePipeSignal = false;            // SIGPIPE ignored, as a parent may leave it
    Job job = Job::Alone;
    std::string inputFile = {};    // standard input opened from this path
    bool errorToTerminal = false;  // standard error on the terminal, not in stderr.log
    // The terminal's output as a terminal emulator receives it (a CR before
    // each LF), rather than the bytes as written.
    bool terminalOutputProcessed = false;
    unsigned short columns = 0;  // the terminal's width; 0: as made
    bool terminal = true;        // false: no terminal at all (pipes or files only)
};

class Demo : public Process {
public:
    explicit Demo(const DemoLaunch& launch) : Process(ToLaunch(launch)) {
        EXPECT_EQ(StartError(), "");
    }

    void Send(const std::string& bytes) { ASSERT_TRUE(Write(bytes)) << "not all keys were sent"; }
    void CloseInput() { ASSERT_TRUE(Process::CloseInput()) << "only a pipe can be closed"; }
    void CloseOutput() { ASSERT_TRUE(Process::CloseOutput()) << "only a pipe can be closed"; }
    bool ExitedNormallyWithZero() const { return ExitedWith(0); }

private:
    static Launch ToLaunch(const DemoLaunch& demo) {
        Launch launch;
        launch.command = {OGGSTREAM_PATH};
        launch.command.insert(launch.command.end(), demo.arguments.begin(), demo.arguments.end());
        launch.workDir = demo.workDir;
        launch.environment = ScrubbedEnvironment(demo.environment);
        launch.input = demo.inputFromPipe ? Stream::Pipe : Stream::Terminal;
        launch.output = demo.outputToPipe ? Stream::Pipe : Stream::Terminal;
        launch.outputFile = demo.outputFile;
        launch.errorFile = (std::filesystem::path(demo.workDir) / "stderr.log").string();
        launch.ignorePipeSignal = demo.ignorePipeSignal;
        launch.job = demo.job;
        launch.inputFile = demo.inputFile;
        launch.errorToTerminal = demo.errorToTerminal;
        launch.rawTerminalOutput = !demo.terminalOutputProcessed;
        launch.columns = demo.columns;
        launch.terminal = demo.terminal;
        return launch;
    }
};

}  // namespace test_support
