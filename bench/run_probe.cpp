// run_probe: runs one player once and reports what that run cost and how it
// sounded, as one line of key=value pairs for bench/measure.sh.
//
//   run_probe [options] -- COMMAND [ARGS...]
//
//   --server-pid PID   a server process whose CPU time and wake-ups during
//                      the run are reported (repeat it for several, summed)
//   --steps SECONDS    run COMMAND in a pseudo-terminal and drive the console
//                      program's eleven steps (see probe/steps.h)
//   --hold SECONDS     with --steps: wait this long after Pause, the Play
//                      after it and Stop before the next Escape (default 0);
//                      with --ipc-pause, how long the pause lasts
//   --ipc-pause SOCKET pause COMMAND through its JSON IPC socket (mpv's
//                      --input-ipc-server) at --pause-at, resume it after
//                      --hold and ask it to quit a second later
//   --pause-at SECONDS with --ipc-pause: when, from the start (default 6)
//   --played SECONDS   the seconds a player without steps plays
//   --capture SINK     record SINK's monitor from before the start until the
//                      end, and report when sound began and ended there
//   --recorder SERVER  with --capture: record with that server's own
//                      recorder, pulseaudio (the default) or pipewire
//   --reference RAW    with --capture: the file's PCM (s16le, 48 kHz stereo)
//   --span SECONDS     with --reference: the seconds of it that play whole
//                      (default 20)
//   --save-capture RAW with --capture: keep the recording, and report the
//                      time of its first frame (frame_zero) and of each
//                      message (message_times), to look into by hand
//   --dir DIR          working directory of COMMAND
//
// Reported: wall, cpu and maxrss_kib (peak resident memory) of COMMAND, exit
// or signal, wakeups and server_wakeups (voluntary context switches),
// server_cpu (with several servers, also server_cpu.NAME for each process by
// its name), played (seconds played), first_output (seconds from the start
// to its first output), messages; with --capture: sound (seconds from the
// start to the first sound at the sink), pacing20 (wall seconds for 20 s of
// the reference at the sink), and pause, stop and stop_end (seconds from
// Pause, Stop and the final Stop to silence at the sink, "never" when the
// sound went on; with --ipc-pause, pause from the pause command), and
// pause_key and stop_key (the same from the Escape that asked for Pause and
// Stop). Values that were not measured are left out.
//
// Exit status 0 when COMMAND ran to its end on its own and returned 0 (with
// --steps: after all eleven messages), 1 otherwise. Every run ends within
// five minutes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/probe/capture.h"
#include "bench/probe/ipc_pause.h"
#include "bench/probe/process.h"
#include "bench/probe/sound.h"
#include "bench/probe/steps.h"

namespace {

using namespace probe;

constexpr double kLongestRun = 300.0;  // seconds

// Set on SIGINT, SIGTERM or SIGHUP: the run ends early, its processes with it.
volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

struct Options {
    std::vector<pid_t> servers;
    std::optional<double> steps, played;
    double hold = 0, span = 20, pauseAt = 6;
    std::string sink, recorder = "pulseaudio", ipcSocket, reference, saveCapture, dir;
    std::vector<std::string> command;
};

Options Parse(int argc, char** argv) {
    Options o;
    int i = 1;
    const auto value = [&](const std::string& name) -> std::string {
        if (i + 1 >= argc) Fail("missing value for " + name);
        return argv[++i];
    };
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server-pid")
            o.servers.push_back(static_cast<pid_t>(std::stol(value(arg))));
        else if (arg == "--steps")
            o.steps = std::stod(value(arg));
        else if (arg == "--hold")
            o.hold = std::stod(value(arg));
        else if (arg == "--played")
            o.played = std::stod(value(arg));
        else if (arg == "--ipc-pause")
            o.ipcSocket = value(arg);
        else if (arg == "--pause-at")
            o.pauseAt = std::stod(value(arg));
        else if (arg == "--capture")
            o.sink = value(arg);
        else if (arg == "--recorder")
            o.recorder = value(arg);
        else if (arg == "--reference")
            o.reference = value(arg);
        else if (arg == "--span")
            o.span = std::stod(value(arg));
        else if (arg == "--save-capture")
            o.saveCapture = value(arg);
        else if (arg == "--dir")
            o.dir = value(arg);
        else
            Fail("unknown option " + arg);
    }
    for (++i; i < argc; ++i) o.command.push_back(argv[i]);
    if (o.command.empty()) Fail("no command");
    if (o.recorder != "pulseaudio" && o.recorder != "pipewire")
        Fail("unknown recorder " + o.recorder);
    return o;
}

// The report line: key=value pairs in the order they were measured.
class Report {
public:
    void Add(const char* key, double value) { line_ += Format(" %s=%.4f", key, value); }
    void Add(const char* key, long value) { line_ += Format(" %s=%ld", key, value); }
    void Add(const char* key, const std::optional<double>& value) {
        if (value)
            Add(key, *value);
        else
            line_ += Format(" %s=never", key);
    }
    void Add(const char* key, const std::vector<double>& values, double from) {
        std::string list;
        for (const double v : values) list += Format(",%.4f", v - from);
        line_ += std::string(" ") + key + "=" + (list.empty() ? "" : list.substr(1));
    }
    void Print() const { std::printf("%s\n", line_.c_str() + 1); }

private:
    template <typename... Args>
    static std::string Format(const char* format, Args... args) {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, format, args...);
        return buffer;
    }
    std::string line_;
};

// What the sink's recording says: first sound, pacing and silences.
void ReportSound(Report& report, const Capture& capture, std::size_t framesBefore, double start,
                 const StepDriver* steps, const IpcPause* ipc, const Options& o) {
    const auto first = FirstSound(capture, framesBefore);
    if (!first) return;
    report.Add("sound", capture.FrameTime(*first) - start);
    if (!o.reference.empty()) {
        const auto pacing = WallPer20Seconds(capture, ReadRaw(o.reference), *first, o.span);
        if (pacing) report.Add("pacing20", *pacing);
    }
    if (ipc && ipc->Paused() && ipc->Resumed()) {
        report.Add("pause", SilenceAfter(capture, *ipc->Paused(), *ipc->Resumed()));
    }
    if (!steps || !steps->AllSteps()) return;
    const auto& t = steps->Messages();
    const auto& key = steps->Escapes();
    // Silence after the call (the message) and after the key (the Escape
    // before it), until the next step.
    const auto silence = [&](const char* name, const char* fromKey, int step) {
        report.Add(name, SilenceAfter(capture, t[step], t[step + 1]));
        report.Add(fromKey, SilenceAfter(capture, key[step - 1], t[step + 1]));
    };
    silence("pause", "pause_key", StepDriver::kPause);
    silence("stop", "stop_key", StepDriver::kStop);
    report.Add("stop_end", SilenceAfter(capture, t[StepDriver::kFinalStop],
                                        capture.FrameTime(capture.Frames())));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = Parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnInterrupt);
    std::unique_ptr<Capture> capture;
    if (!o.sink.empty()) capture = std::make_unique<Capture>(MonitorRecorder(o.recorder, o.sink));
    const std::size_t framesBefore = capture ? capture->Frames() : 0;

    ServerCost server(o.servers);
    server.Begin();
    const double start = Now();
    Player player(o.command, o.steps.has_value(), o.dir);
    std::unique_ptr<StepDriver> steps;
    if (o.steps) steps = std::make_unique<StepDriver>(player.Terminal(), start, *o.steps, o.hold);
    std::unique_ptr<IpcPause> ipc;
    if (!o.ipcSocket.empty())
        ipc = std::make_unique<IpcPause>(o.ipcSocket, start, o.pauseAt, o.hold);

    bool timedOut = false;
    while (!player.Reap()) {
        pollfd fds[2];
        nfds_t count = 0;
        if (steps) fds[count++] = {player.Terminal(), POLLIN, 0};
        if (capture) fds[count++] = {capture->Fd(), POLLIN, 0};
        double wait = steps ? steps->Wait(0.02) : 0.02;
        if (ipc) wait = ipc->Wait(wait);
        poll(fds, count, static_cast<int>(wait * 1000.0));
        if (capture) capture->Read();
        if (steps) steps->Poll();
        if (ipc) ipc->Poll();
        if (!timedOut &&
            (interrupted || (steps && steps->Stuck()) || Now() - start > kLongestRun)) {
            player.Terminate();
            timedOut = true;
        }
    }
    const double end = Now();
    server.End();

    Report report;
    report.Add("wall", end - start);
    report.Add("cpu", player.Spent().cpu);
    report.Add("maxrss_kib", player.PeakRssKib());
    const int status = player.Status();
    if (WIFEXITED(status))
        report.Add("exit", static_cast<long>(WEXITSTATUS(status)));
    else
        report.Add("signal", static_cast<long>(WTERMSIG(status)));
    report.Add("wakeups", player.Spent().wakeups);
    if (const auto spent = server.Spent()) {
        report.Add("server_cpu", spent->cpu);
        report.Add("server_wakeups", spent->wakeups);
        if (o.servers.size() > 1) {
            for (const auto& [name, part] : server.SpentByProcess()) {
                report.Add(("server_cpu." + name).c_str(), part.cpu);
            }
        }
    }
    const auto played = steps ? steps->Played() : o.played;
    if (played) report.Add("played", *played);
    if (steps) {
        if (steps->FirstOutput()) report.Add("first_output", *steps->FirstOutput());
        report.Add("messages", static_cast<long>(steps->Messages().size()));
    }
    if (capture) {
        capture->Finish(0.5);
        if (!o.saveCapture.empty()) {
            capture->Save(o.saveCapture);
            report.Add("frame_zero", capture->FrameTime(0) - start);
            if (steps) report.Add("message_times", steps->Messages(), start);
        }
        ReportSound(report, *capture, framesBefore, start, steps.get(), ipc.get(), o);
    }
    report.Print();
    // A console program that printed fewer than its eleven messages failed
    // (no file, no device) however it ended, and its figures mean nothing.
    const bool allSteps = !steps || steps->AllSteps();
    const bool ranToEnd = !timedOut && allSteps && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ranToEnd ? 0 : 1;
}
