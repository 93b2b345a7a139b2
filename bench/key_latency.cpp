// key_latency: times each step of the console program from its Escape key to
// its message, on a pseudo-terminal, and prints the median and the worst.
//
//   key_latency [--presses N] [--status] [--server] PROGRAM DIR
//
// PROGRAM plays DIR/test.ogg through SDL's dummy driver (with --server: on
// the sound server the caller's environment names), with DIR as its
// working directory. Each run steps through the ten waits; runs follow one
// another until N presses (default 20) have been timed. Each Escape is typed
// 250 to 550 ms after the previous message (past the wait's first 200 ms,
// at a spread of moments), and is timed from its write to the pseudo-terminal
// to the arrival of the first byte of the next message. With --status,
// standard error is the terminal too, so the status line shows; otherwise
// it goes to /dev/null.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/demo_messages.h"
#include "tests/support/environment.h"
#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::kDemoSteps;

int Usage() {
    std::fprintf(stderr, "usage: key_latency [--presses N] [--status] [--server] PROGRAM DIR\n");
    return 2;
}

// Times the presses of one run into `times` (milliseconds), at most `wanted`.
bool TimeOneRun(const std::string& program, const std::string& dir, bool status, bool server,
                std::size_t wanted, std::mt19937& random, std::vector<double>& times) {
    test_support::Launch launch;
    launch.command = {program};
    launch.workDir = dir;
    launch.environment = test_support::ScrubbedEnvironment(
        server ? std::vector<std::string>{} : test_support::SdlDriverEnvironment("dummy"));
    launch.errorToTerminal = status;
    test_support::Process run(launch);
    if (!run.StartError().empty()) {
        std::fprintf(stderr, "key_latency: %s\n", run.StartError().c_str());
        return false;
    }
    // The status line, where it shows, comes between the messages: each
    // message is looked for in what came after the one before it.
    // The environment has no locale: a terminal gets the messages in UTF-8.
    std::vector<std::string> messages;
    for (const std::string& message : test_support::StepMessages())
        messages.push_back(test_support::FromShiftJis(message, "UTF-8").value_or(message));
    std::uniform_int_distribution<int> pause(250, 550);
    std::size_t from = 0;
    const auto waitFor = [&](std::size_t step) {
        std::size_t at;
        while ((at = run.Output().find(messages[step], from)) == std::string::npos) {
            if (!run.WaitForOutput(run.Output().size() + 1)) return std::string::npos;
        }
        from = at + messages[step].size();
        return at;
    };
    if (waitFor(0) == std::string::npos) {
        std::fprintf(stderr, "key_latency: the first message never came\n");
        return false;
    }
    for (std::size_t step = 1; step < kDemoSteps && times.size() < wanted; ++step) {
        run.Idle(pause(random));
        const Clock::time_point typed = Clock::now();
        const std::size_t at = run.Write("\x1b") ? waitFor(step) : std::string::npos;
        if (at == std::string::npos) {
            std::fprintf(stderr, "key_latency: no message after Escape %zu\n", step);
            return false;
        }
        const std::chrono::duration<double, std::milli> took = *run.ArrivalOf(at) - typed;
        times.push_back(took.count());
    }
    run.Signal(SIGTERM);
    run.WaitForExit();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t presses = 20;
    bool status = false;
    bool server = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string arg = argv[i];
        if (arg == "--status") {
            status = true;
        } else if (arg == "--server") {
            server = true;
        } else if (arg == "--presses" && i + 1 < argc) {
            presses = std::strtoul(argv[++i], nullptr, 10);
        } else {
            return Usage();
        }
    }
    if (argc - i != 2 || presses == 0) return Usage();
    const std::string program = argv[i];
    const std::string dir = argv[i + 1];

    std::mt19937 random(1);
    std::vector<double> times;
    while (times.size() < presses) {
        if (!TimeOneRun(program, dir, status, server, presses, random, times)) return 1;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    std::printf("presses=%zu median_ms=%.1f worst_ms=%.1f best_ms=%.1f\n", n, median, sorted.back(),
                sorted.front());
    return 0;
}
