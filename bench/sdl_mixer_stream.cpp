// sdl_mixer_stream FILE: streams FILE on a loop as SDL_mixer's Mix_Music, as a
// program that uses that engine plays its music: 48 kHz, 16-bit stereo, the
// 4096-frame buffer of SDL_mixer's own example player; SIGUSR1 pauses and
// resumes (see engine_control.h).
#include <SDL.h>
#include <SDL_mixer.h>

#include <cstdio>

#include "bench/engine_control.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sdl_mixer_stream FILE\n");
        return 2;
    }
    bench::EngineControl control;
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "sdl_mixer_stream: %s\n", SDL_GetError());
        return 1;
    }
    int status = 1;
    if (Mix_OpenAudio(48000, AUDIO_S16SYS, 2, 4096) != 0) {
        std::fprintf(stderr, "sdl_mixer_stream: %s\n", Mix_GetError());
    } else if (Mix_Music* music = Mix_LoadMUS(argv[1]); !music) {
        std::fprintf(stderr, "sdl_mixer_stream: %s: %s\n", argv[1], Mix_GetError());
        Mix_CloseAudio();
    } else {
        if (Mix_PlayMusic(music, -1) != 0) {
            std::fprintf(stderr, "sdl_mixer_stream: %s\n", Mix_GetError());
        } else {
            status = control.Run([] { Mix_PauseMusic(); }, [] { Mix_ResumeMusic(); });
            Mix_HaltMusic();
        }
        Mix_FreeMusic(music);
        Mix_CloseAudio();
    }
    SDL_Quit();
    return status;
}
