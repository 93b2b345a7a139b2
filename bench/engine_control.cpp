#include "bench/engine_control.h"

#include <signal.h>

#include <cstdio>

namespace bench {
namespace {

sigset_t ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, number);
    return set;
}

}  // namespace

EngineControl::EngineControl() {
    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EngineControl::Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int EngineControl::Run(const std::function<void()>& pause, const std::function<void()>& resume) {
    Say("play");
    const sigset_t set = ControlSignals();
    bool paused = false;
    for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0) return 1;
        if (number != SIGUSR1) return 0;
        if (paused) {
            resume();
            Say("play");
        } else {
            pause();
            Say("pause");
        }
        paused = !paused;
    }
}

}  // namespace bench
