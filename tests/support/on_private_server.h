// The fixture of a real-server suite's cases: they run on the private
// server that tests/server_test.sh starts, and a case run outside such a
// session (or in one of another kind) is skipped with a line that says how
// to run it; with OGGSTREAM_REQUIRE_SERVERS=1 it fails instead, as the
// script does where no server can start. Also the fixture file of the
// suites that play the program there.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/pcm.h"
#include "tests/support/private_server.h"
#include "tools/ogg_writer.h"

namespace test_support {

enum class ServerKind { Any, PulseAudio, PipeWire };

// A fixture whose SetUp finds the session (Server()); a SetUp of a fixture
// built on it calls this one first and returns where it skipped or failed.
template <ServerKind kKind = ServerKind::Any, class Base = ::testing::Test>
class OnPrivateServer : public Base {
protected:
    void SetUp() override {
        const char* kind = kKind == ServerKind::PulseAudio ? "pulseaudio"
                           : kKind == ServerKind::PipeWire ? "pipewire"
                                                           : nullptr;
        session = FindPrivateServer();
        if (session && (!kind || session->kind == kind)) return;
        const std::string name = kKind == ServerKind::PulseAudio ? "PulseAudio "
                                 : kKind == ServerKind::PipeWire ? "PipeWire "
                                                                 : "sound ";
        const std::string why = "no private " + name + "server: run through tests/server_test.sh" +
                                (kind ? std::string(" ") + kind : std::string());
        if (ServersRequired())
            FAIL() << why << " (OGGSTREAM_REQUIRE_SERVERS=1: every server must run)";
        GTEST_SKIP() << why;
    }
    // True where the case goes on after SetUp.
    bool Ready() const { return !this->IsSkipped() && !this->HasFatalFailure(); }

    const PrivateServer& Server() const { return *session; }

private:
    std::optional<PrivateServer> session;
};

// A file the program plays on a private server: its bytes, and its
// reference decode as stereo frames at the sink's rate, once and twice
// over (the player loops, so the file's start follows its end).
struct ServerFile {
    oggwriter::Bytes bytes;
    StereoFrames once, looped;
};

// `decoded` as `file`'s frames.
inline void TakeDecode(const oggwriter::Decoded& decoded, ServerFile& file) {
    ASSERT_EQ(decoded.channels, 2);
    ASSERT_EQ(decoded.rate, kPrivateSinkRate);
    file.once = StereoFramesOf(decoded.pcm);
    ASSERT_FALSE(file.once.empty());
    file.looped = file.once;
    file.looped.insert(file.looped.end(), file.once.begin(), file.once.end());
}

// `seconds` of NoisyTones at the sink's rate, as Ogg Vorbis.
inline void MakeServerFile(double seconds, ServerFile& file) {
    file.bytes = oggwriter::Encode(oggwriter::NoisyTones(kPrivateSinkRate, seconds));
    TakeDecode(oggwriter::ReferenceDecode(file.bytes), file);
}

}  // namespace test_support
