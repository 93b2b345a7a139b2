// The environment a child process starts with, and a variable changed for a
// scope of this process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace test_support {

// This process's environment without what the tests set themselves (LC_*,
// LANG, LANGUAGE, SDL_* and OGGSTREAM_OUTPUT), so that the caller's locale
// or sound driver cannot leak into a run, followed by `extra` (NAME=value
// entries), which take the place of any entry of the same name.
std::vector<std::string> ScrubbedEnvironment(const std::vector<std::string>& extra);

// The entries that make a child play through the sdl output and SDL's
// `driver` (disk, dummy): SDL_AUDIODRIVER alone chooses no output.
std::vector<std::string> SdlDriverEnvironment(const char* driver);

// The same for this process: the device made next (DirectSoundCreate8)
// plays through SDL and `driver`.
void UseSdlDriver(const char* driver);

// Sets a variable (or unsets it, for a null value) for a scope and puts back
// what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name;
    std::optional<std::string> saved;
};

}  // namespace test_support
