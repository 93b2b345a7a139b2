// A shared library loaded at run time, so that a library (and all
// it brings) is mapped only on the path that uses it.
//
// Usage: a table of function pointers typed from the library's own header,
//
//     struct PulseApi {
//         decltype(&pa_stream_new) pa_stream_new;
//         ...
//     };
//     SharedLibrary lib("libpulse.so.0");
//     PulseApi api{};
//     if (!lib || !lib.Bind("pa_stream_new", &api.pa_stream_new) || ...) fail;
//
// Threads: a loaded library and the pointers taken from it may be used from
// any thread; Bind itself from the thread that owns the object.
#pragma once

#include <dlfcn.h>

#include <utility>

namespace audio {

class SharedLibrary {
public:
    // Loads `soname` (e.g. "libpulse.so.0"); false when it is not installed.
    explicit SharedLibrary(const char* soname) : handle(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
    ~SharedLibrary() {
        if (handle) dlclose(handle);
    }
    SharedLibrary(SharedLibrary&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    SharedLibrary& operator=(SharedLibrary&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    explicit operator bool() const { return handle != nullptr; }

    // Points *function at the library's `name`; false when it has none.
    template <typename Function>
    bool Bind(const char* name, Function* function) const {
        *function = handle ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
        return *function != nullptr;
    }

private:
    void* handle;
};

}  // namespace audio
