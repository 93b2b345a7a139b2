/*
 * Builds the variable list for a child by filtering a copy of `environ`, while the setters and
 * ScopedVariable change this process's own environment in place. A later ScrubbedEnvironment call
 * reads those changes but drops the names SetByTests matches, so a child gets such settings only
 * through `extra`.
 */
#include "tests/support/environment.h"

#include <stdlib.h>

#include <cstring>

extern char** environ;

namespace test_support {
namespace {

bool SetByTests(const char* entry) {
    // A prefix without `=` covers a family (`LC_ALL`, `LC_CTYPE`); one with `=` matches that name
    // alone.
    for (const char* prefix : {"LC_", "LANG=", "LANGUAGE=", "SDL_", "OGGSTREAM_OUTPUT="}) {
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> ScrubbedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    const auto overridden = [&extra](const char* entry) {
        for (const std::string& set : extra) {
            const std::size_t name = set.find('=');
            // Comparing through the `=` keeps `PATH=/bin` in `extra` from removing `PATHEXT=...`.
            if (name != std::string::npos && std::strncmp(entry, set.c_str(), name + 1) == 0)
                return true;
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!SetByTests(*entry) && !overridden(*entry)) environment.emplace_back(*entry);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

std::vector<std::string> SdlDriverEnvironment(const char* driver) {
    return {"OGGSTREAM_OUTPUT=sdl", std::string("SDL_AUDIODRIVER=") + driver};
}

void UseSdlDriver(const char* driver) {
    setenv("OGGSTREAM_OUTPUT", "sdl", 1);
    setenv("SDL_AUDIODRIVER", driver, 1);
}

ScopedVariable::ScopedVariable(const char* name, const char* value) : name(name) {
    // Copied before the change, since setenv may invalidate getenv's pointer. `name` is kept as a
    // pointer and must outlive this object.
    if (const char* old = getenv(name)) saved = old;
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedVariable::~ScopedVariable() {
    if (saved) {
        setenv(name, saved->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace test_support
