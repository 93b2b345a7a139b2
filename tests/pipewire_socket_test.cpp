// Where the PipeWire output looks for a daemon before it loads libpipewire:
// the socket named by PIPEWIRE_REMOTE, else pipewire-0, in the folder that
// libpipewire itself would use.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device/output.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::ScopedVariable;
using test_support::TempDir;

// A listening Unix socket at `path`, closed when it goes.
class Socket {
public:
    explicit Socket(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Socket() {
        if (fd >= 0) close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd;
    bool bound = false;
};

struct Case {
    const char* what;
    // Folders by name: "sock" holds a socket named pipewire-0 and one named
    // other, "file" plain files of those names, "empty" nothing.
    const char* runtimeDir;  // PIPEWIRE_RUNTIME_DIR
    const char* xdgDir;      // XDG_RUNTIME_DIR
    const char* home;        // HOME
    const char* remote;      // PIPEWIRE_REMOTE; "@sock/" or "@file/" start a path
    bool present;
};

const Case kCases[] = {
    {"the default name in PIPEWIRE_RUNTIME_DIR", "sock", nullptr, nullptr, nullptr, true},
    {"PIPEWIRE_RUNTIME_DIR before XDG_RUNTIME_DIR", "empty", "sock", nullptr, nullptr, false},
    {"XDG_RUNTIME_DIR when it is the only one", nullptr, "sock", "empty", nullptr, true},
    {"HOME when no runtime folder is set", nullptr, nullptr, "sock", nullptr, true},
    {"no runtime folder and nothing at HOME", nullptr, nullptr, "empty", nullptr, false},
    {"a plain file is no socket", "file", nullptr, nullptr, nullptr, false},
    {"PIPEWIRE_REMOTE names another socket", "sock", nullptr, nullptr, "other", true},
    {"PIPEWIRE_REMOTE names one that is not there", "sock", nullptr, nullptr, "missing", false},
    {"PIPEWIRE_REMOTE as a path to a socket", "empty", nullptr, nullptr, "@sock/other", true},
    {"PIPEWIRE_REMOTE as a path to a plain file", "sock", nullptr, nullptr, "@file/other", false},
    {"a list of remotes is left to libpipewire", "empty", nullptr, nullptr, "[ a b ]", true},
};

TEST(PipeWireSocket, IsLookedForWhereLibpipewireLooks) {
    struct stat info {};
    if (stat("/run/pipewire/pipewire-0", &info) == 0) {
        GTEST_SKIP() << "a system-wide PipeWire daemon answers here";
    }
    TempDir temp;
    ASSERT_FALSE(temp.path.empty());
    const std::string sock = temp.File("sock"), file = temp.File("file"),
                      empty = temp.File("empty");
    for (const auto& dir : {sock, file, empty}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<std::unique_ptr<Socket>> sockets;
    for (const char* name : {"pipewire-0", "other"}) {
        sockets.push_back(std::make_unique<Socket>(sock + "/" + name));
        ASSERT_TRUE(sockets.back()->bound);
        std::ofstream(file + "/" + name) << "not a socket";
    }
    const auto folder = [&](const char* name) -> std::string {
        return name ? temp.File(name) : std::string();
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string runtime = folder(c.runtimeDir), xdg = folder(c.xdgDir),
                          home = folder(c.home);
        std::string remote = c.remote ? c.remote : "";
        if (remote.rfind('@', 0) == 0) remote = temp.File(remote.substr(1));
        ScopedVariable a("PIPEWIRE_RUNTIME_DIR", c.runtimeDir ? runtime.c_str() : nullptr);
        ScopedVariable b("XDG_RUNTIME_DIR", c.xdgDir ? xdg.c_str() : nullptr);
        ScopedVariable d("HOME", c.home ? home.c_str() : empty.c_str());
        ScopedVariable e("USERPROFILE", nullptr);
        ScopedVariable f("PIPEWIRE_REMOTE", c.remote ? remote.c_str() : nullptr);
        if (!c.runtimeDir && !c.xdgDir && !c.present) {
            // The user's own home folder is looked in too; it must not hold one.
            if (stat((std::string(getenv("HOME")) + "/pipewire-0").c_str(), &info) == 0) continue;
        }
        EXPECT_EQ(audio::PipeWireSocketPresent(), c.present);
        // Without a socket, no output, at once, and the reason says where.
        if (!c.present) {
            const audio::OutputOpening opening = audio::OpenPipeWireOutput();
            EXPECT_FALSE(opening.output);
            EXPECT_EQ(opening.reason.rfind("no PipeWire daemon at ", 0), 0u) << opening.reason;
        }
    }
}

}  // namespace
