// The one way a file is opened for playing: what the file holds is read from
// its first Ogg pages (the identification header of the first stream that
// begins there), and the decoder for that codec is made. What went wrong is
// reported, for the program to say.
#pragma once

#include <memory>

#include "decoder/pcm_decoder.h"

namespace Tul {

enum class Codec { None, Vorbis, Opus };

// "Ogg Vorbis", "Ogg Opus"; "" for None.
const char* CodecName(Codec codec);

enum class OpenFailure {
    None,
    System,           // the system's error, in `error` (missing, a directory, unreadable)
    Pipe,             // cannot be rewound: a pipe or FIFO,
    Socket,           // a socket,
    CharacterDevice,  // or a character device
    NotVorbisOrOpus,  // no Vorbis or Opus stream begins the file
    Damaged,          // the codec's headers cannot be read
};

struct OpenedFile {
    std::unique_ptr<PCMDecoder> decoder;  // ready; null when the file cannot be played
    Codec codec = Codec::None;            // what the file holds, where that could be read
    OpenFailure failure = OpenFailure::None;
    int error = 0;  // the errno, for OpenFailure::System
};

// Looks at `path` by name first, so that what cannot be rewound (the player
// rewinds at every Stop and loop) is refused without being opened, and a
// FIFO with no writer holds nothing up.
OpenedFile OpenFile(const char* path);

// Pipe, Socket or CharacterDevice for what `path` names that cannot be read
// again from its start; None otherwise, also where it cannot be looked at
// (the open then says what is wrong). Does not open it.
OpenFailure RewindFailure(const char* path);

}  // namespace Tul
