// A shared library loaded at run time, so that a library (and all
// it brings) is mapped only on the path that uses it.
//
// Usage: the functions called, as an X-macro list, and a table of pointers
// typed from the library's own header (decltype(&name)) made from it:
//
//     #define PULSE_FUNCTIONS(X) X(pa_stream_new) X(pa_stream_unref)
//     struct PulseApi {
//         OGGSTREAM_LIBRARY_FUNCTIONS(PULSE_FUNCTIONS)
//     };
//     const LoadedLibrary<PulseApi>& pulse = LoadForProcess<PulseApi>("libpulse.so.0");
//     if (!pulse.api) fail(pulse.why);  // "libpulse.so.0 has no pa_stream_unref"
//     pulse.api->pa_stream_new(...);
//
// or, for a library held for a scope, SharedLibrary and BindAll.
//
// Threads: a loaded library and the pointers taken from it may be used from
// any thread; Bind and BindAll from the thread that owns the object;
// LoadForProcess from any thread.
#pragma once

#include <dlfcn.h>

#include <string>
#include <utility>

// One member per name of LIST, a pointer typed from the name's declaration
// in the library's header, and ForEachFunction(bind), which calls
// bind("name", &member) for each in the list's order.
#define OGGSTREAM_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
#define OGGSTREAM_LIBRARY_BIND(name) bind(#name, &name);
#define OGGSTREAM_LIBRARY_FUNCTIONS(LIST) \
    LIST(OGGSTREAM_LIBRARY_POINTER)       \
    template <typename Bind>              \
    void ForEachFunction(Bind&& bind) {   \
        LIST(OGGSTREAM_LIBRARY_BIND)      \
    }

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

    // Points every function of `api` (a table of OGGSTREAM_LIBRARY_FUNCTIONS)
    // at the library's; null when all are there, else the first name in the
    // list that the library lacks.
    template <typename Api>
    const char* BindAll(Api* api) const {
        const char* missing = nullptr;
        api->ForEachFunction([&](const char* name, auto* function) {
            if (!Bind(name, function) && !missing) missing = name;
        });
        return missing;
    }

private:
    void* handle;
};

// A library loaded for the rest of the process, with its table bound.
template <typename Api>
class LoadedLibrary {
public:
    LoadedLibrary(const char* soname, void (*init)(const Api&)) : library(soname) {
        if (!library) {
            why = std::string(soname) + " could not be loaded";
        } else if (const char* missing = library.BindAll(&table)) {
            why = std::string(soname) + " has no " + missing;
        } else {
            if (init) init(table);
            api = &table;
        }
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const Api* api = nullptr;  // null when the library or a function is missing
    std::string why;           // and then why: "libpulse.so.0 has no pa_stream_new"

private:
    SharedLibrary library;
    Api table{};
};

// `soname`'s functions, loaded on the first call, bound into one table and
// kept for the process: the library is never unloaded, so what it keeps
// (threads, thread-local data, what it hands out) stays valid until the
// process ends. `init`, when given, runs once on the bound table. Every call
// for one Api gets what the first made.
template <typename Api>
const LoadedLibrary<Api>& LoadForProcess(const char* soname, void (*init)(const Api&) = nullptr) {
    static const LoadedLibrary<Api>* const loaded = new LoadedLibrary<Api>(soname, init);
    return *loaded;
}

}  // namespace audio
