// The control loop of the engines' programs (sfml_stream, sdl_mixer_stream):
// each streams a file on a loop and pauses or resumes on SIGUSR1, saying
// each call on its standard output right after making it ("play" once
// playing has started, then "pause" and "play"), and ends on SIGTERM, SIGINT
// or SIGHUP. bench/run_probe times what is heard at the sink from each line.
#pragma once

#include <functional>

namespace bench {

class EngineControl {
public:
    // Blocks the signals in the calling thread, and so in every thread
    // started after it (make it before the engine starts its own), so that
    // only Run takes them.
    EngineControl();

    // Says "play", then waits for signals until asked to end; 0 then.
    int Run(const std::function<void()>& pause, const std::function<void()>& resume);

private:
    static void Say(const char* line);
};

}  // namespace bench
