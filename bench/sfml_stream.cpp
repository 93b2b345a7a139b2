// sfml_stream FILE: streams FILE on a loop with SFML's sf::Music (which plays
// through OpenAL), as a program that uses that engine plays its music;
// SIGUSR1 pauses and resumes (see engine_control.h).
#include <SFML/Audio/Music.hpp>
#include <cstdio>

#include "bench/engine_control.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sfml_stream FILE\n");
        return 2;
    }
    bench::EngineControl control;
    sf::Music music;
    if (!music.openFromFile(argv[1])) {
        std::fprintf(stderr, "sfml_stream: cannot open %s\n", argv[1]);
        return 1;
    }
    music.setLoop(true);
    music.play();
    const int status = control.Run([&] { music.pause(); }, [&] { music.play(); });
    music.stop();
    return status;
}
