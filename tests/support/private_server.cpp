/*
 * Builds the description of a private server from environment variables and passes requests to the
 * script that runs it. Kill and Restart go through Ask, which writes a word to `control` and then
 * blocks on `reply` until a status line or the end of the stream comes.
 */
#include "tests/support/private_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace test_support {
namespace {

std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Writes `request` to the script's FIFO and reads its status line.
bool Ask(const PrivateServer& server, const char* request) {
    if (server.control.empty() || server.reply.empty()) return false;
    {
        // The inner scope closes the request FIFO before the reply is opened. Opening a FIFO waits
        // for its other end, so the request has to be out first.
        std::ofstream out(server.control);
        out << request << '\n';
        if (!out.flush()) return false;
    }
    std::ifstream in(server.reply);
    std::string status;
    return std::getline(in, status) && status == "0";
}

}  // namespace

pid_t PrivateServer::Daemon() const {
    const std::string name = kind == "pipewire" ? "pipewire" : "pulseaudio";
    for (pid_t pid : pids) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string command;
        if (std::getline(comm, command) && command == name) return pid;
    }
    return 0;
}

bool PrivateServer::Kill() const { return Ask(*this, "kill"); }

bool PrivateServer::Restart() const { return Ask(*this, "restart"); }

std::optional<PrivateServer> FindPrivateServer() {
    PrivateServer server;
    server.kind = Variable("OGGSTREAM_TEST_SERVER");
    server.sink = Variable("OGGSTREAM_TEST_SINK");
    if (server.kind.empty() || server.sink.empty()) return std::nullopt;
    std::istringstream pids(Variable("OGGSTREAM_TEST_SERVER_PIDS"));
    // Reading stops at the first word that is not a number; an unset variable leaves `pids` empty,
    // and Daemon then returns 0.
    for (long pid = 0; pids >> pid;) server.pids.push_back(static_cast<pid_t>(pid));
    server.control = Variable("OGGSTREAM_TEST_SERVER_CONTROL");
    server.reply = Variable("OGGSTREAM_TEST_SERVER_REPLY");
    return server;
}

bool ServersRequired() { return Variable("OGGSTREAM_REQUIRE_SERVERS") == "1"; }

}  // namespace test_support
