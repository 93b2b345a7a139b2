// run_probe: runs one player once and reports what that run cost and how it
// sounded, as one line of key=value pairs for bench/measure.sh.
//
//   run_probe [options] -- COMMAND [ARGS...]
//
//   --server-pid PID   a server process whose CPU time and wake-ups during
//                      the run are reported (repeat it for several, summed)
//   --steps SECONDS    run COMMAND in a pseudo-terminal and drive the console
//                      program's eleven steps (see probe/steps.h), the
//                      first Escape SECONDS after the first message
//   --steady SECONDS   run COMMAND in a pseudo-terminal, press nothing, and
//                      end it with SIGTERM SECONDS after its first output
//   --pauses N         pause COMMAND N times and resume it (see
//                      probe/pauses.h), through --ipc or with --signal
//   --ipc SOCKET       with --pauses: through its JSON IPC socket (mpv's
//                      --input-ipc-server), then ask it to quit
//   --signal           with --pauses: with SIGUSR1, COMMAND in a
//                      pseudo-terminal printing "pause" and "play" after
//                      each call, then SIGTERM
//   --pause-at SECONDS with --pauses: the first pause (default 1.5)
//   --hold SECONDS     with --steps: wait this long after Pause, the Play
//                      after it and Stop before the next Escape (default 0);
//                      with --pauses, how long each pause lasts and how
//                      long it plays before the next (0.4)
//   --spread SECONDS   with --steps and --pauses: each timed press comes a
//                      random part of this much later; with --capture, the
//                      start too (default 0.2)
//   --seed N           seeds that random part (default 1)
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
// the reference at the sink), pause, stop and stop_end (seconds from the
// call of Pause, Stop and the final Stop to silence at the sink, "never"
// when the sound went on), and pause_key and stop_key (the same from the
// Escape that asked for Pause and Stop; with --pauses, from each command,
// a comma-separated list, and pause from each call where COMMAND says it).
// Values that were not measured are left out.
//
// Exit status 0 when COMMAND ran to its end on its own and returned 0 (with
// --steps: after all eleven messages; with --steady, --ipc and --signal:
// ended when asked, by SIGTERM or returning 0), 1 otherwise. Every run ends
// within five minutes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/probe/capture.h"
#include "bench/probe/output_lines.h"
#include "bench/probe/pauses.h"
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
    std::optional<double> steps, steady, played;
    std::optional<double> hold;
    double span = 20, spread = 0.2;
    unsigned seed = 1;
    PauseSchedule pauses;
    bool paused = false, bySignal = false;
    std::string sink, recorder = "pulseaudio", ipcSocket, reference, saveCapture, dir;
    std::vector<std::string> command;
    // The player's output is read on a terminal, not thrown away.
    bool Terminal() const { return steps || steady || bySignal; }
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
        else if (arg == "--steady")
            o.steady = std::stod(value(arg));
        else if (arg == "--pauses") {
            o.pauses.count = std::stoi(value(arg));
            o.paused = true;
        } else if (arg == "--ipc")
            o.ipcSocket = value(arg);
        else if (arg == "--signal")
            o.bySignal = true;
        else if (arg == "--pause-at")
            o.pauses.first = std::stod(value(arg));
        else if (arg == "--hold")
            o.hold = std::stod(value(arg));
        else if (arg == "--spread")
            o.spread = std::stod(value(arg));
        else if (arg == "--seed")
            o.seed = static_cast<unsigned>(std::stoul(value(arg)));
        else if (arg == "--played")
            o.played = std::stod(value(arg));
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
    if (o.paused == (o.ipcSocket.empty() && !o.bySignal))
        Fail("--pauses goes with --ipc SOCKET or --signal");
    if ((o.steps.has_value() + o.steady.has_value() + o.paused) > 1)
        Fail("--steps, --steady and --pauses exclude one another");
    if (o.hold) o.pauses.hold = o.pauses.gap = *o.hold;
    o.pauses.spread = o.spread;
    o.pauses.seed = o.seed;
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
    // A list, each value less `from`; "never" for a value that is missing.
    void Add(const char* key, const std::vector<std::optional<double>>& values, double from = 0) {
        std::string list;
        for (const auto& v : values) list += v ? Format(",%.4f", *v - from) : ",never";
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

std::vector<std::optional<double>> Listed(const std::vector<double>& values) {
    return {values.begin(), values.end()};
}

// Silence after each of `calls`, until the resume that follows it.
std::vector<std::optional<double>> SilencesAfter(const Capture& capture,
                                                 const std::vector<double>& calls,
                                                 const std::vector<double>& resumes) {
    std::vector<std::optional<double>> silences;
    for (std::size_t i = 0; i < calls.size() && i < resumes.size(); ++i) {
        silences.push_back(SilenceAfter(capture, calls[i], resumes[i]));
    }
    return silences;
}

// What the sink's recording says: first sound, pacing and silences.
void ReportSound(Report& report, const Capture& capture, std::size_t framesBefore, double start,
                 const StepDriver* steps, const PauseDriver* pauses, const OutputLines* lines,
                 const Options& o) {
    const auto first = FirstSound(capture, framesBefore);
    if (!first) return;
    report.Add("sound", capture.FrameTime(*first) - start);
    if (!o.reference.empty()) {
        const auto pacing = WallPer20Seconds(capture, ReadRaw(o.reference), *first, o.span);
        if (pacing) report.Add("pacing20", *pacing);
    }
    if (pauses) {
        report.Add("pause_key", SilencesAfter(capture, pauses->Pauses(), pauses->Resumes()));
        if (o.bySignal && lines) {
            report.Add("pause", SilencesAfter(capture, lines->TimesOf("pause"), pauses->Resumes()));
        }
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
    if (!o.sink.empty()) {
        capture = std::make_unique<Capture>(MonitorRecorder(o.recorder, o.sink));
        // The capture is ready just after a period of the sink arrived: the
        // start waits a random part of the spread more, so that runs begin
        // at every moment of the period.
        std::mt19937 random(o.seed ^ 0x5eedu);
        const double until = Now() + std::uniform_real_distribution<double>(0.0, o.spread)(random);
        while (Now() < until) {
            pollfd p{capture->Fd(), POLLIN, 0};
            poll(&p, 1, std::max(1, static_cast<int>((until - Now()) * 1000.0)));
            capture->Read();
        }
    }
    const std::size_t framesBefore = capture ? capture->Frames() : 0;

    ServerCost server(o.servers);
    server.Begin();
    const double start = Now();
    Player player(o.command, o.Terminal(), o.dir);
    std::unique_ptr<StepDriver> steps;
    if (o.steps) {
        steps = std::make_unique<StepDriver>(player.Terminal(), start, *o.steps, o.hold.value_or(0),
                                             o.spread, o.seed);
    }
    std::unique_ptr<OutputLines> lines;
    if (o.Terminal() && !steps) lines = std::make_unique<OutputLines>(player.Terminal());
    std::unique_ptr<IpcSocket> ipc;
    std::unique_ptr<PauseDriver> pauses;
    if (!o.ipcSocket.empty()) {
        ipc = std::make_unique<IpcSocket>(o.ipcSocket);
        pauses = std::make_unique<PauseDriver>(
            o.pauses, start, [&](PauseDriver::Command c) { return ipc->Send(c); });
    } else if (o.bySignal) {
        pauses = std::make_unique<PauseDriver>(o.pauses, start, [&](PauseDriver::Command c) {
            player.Signal(c == PauseDriver::Command::End ? SIGTERM : SIGUSR1);
            return true;
        });
    }

    bool timedOut = false;
    std::optional<double> endAsked;
    while (!player.Reap()) {
        pollfd fds[2];
        nfds_t count = 0;
        if (o.Terminal()) fds[count++] = {player.Terminal(), POLLIN, 0};
        if (capture) fds[count++] = {capture->Fd(), POLLIN, 0};
        double wait = steps ? steps->Wait(0.02) : 0.02;
        if (pauses) wait = pauses->Wait(wait);
        poll(fds, count, static_cast<int>(wait * 1000.0));
        if (capture) capture->Read();
        if (steps) steps->Poll();
        if (lines) lines->Poll();
        if (pauses) pauses->Poll();
        if (o.steady && !endAsked && lines->FirstOutput() &&
            Now() >= *lines->FirstOutput() + *o.steady) {
            endAsked = Now();
            player.Terminate();
        }
        if (pauses && !endAsked) endAsked = pauses->Ended();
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
    std::optional<double> played = o.played;
    if (steps) played = steps->Played();
    if (o.steady && endAsked) played = *endAsked - *lines->FirstOutput();
    if (played) report.Add("played", *played);
    if (steps) {
        if (steps->FirstOutput()) report.Add("first_output", *steps->FirstOutput());
        report.Add("messages", static_cast<long>(steps->Messages().size()));
    }
    if (lines && lines->FirstOutput()) report.Add("first_output", *lines->FirstOutput() - start);
    if (capture) {
        capture->Finish(0.5);
        if (!o.saveCapture.empty()) {
            capture->Save(o.saveCapture);
            report.Add("frame_zero", capture->FrameTime(0) - start);
            if (steps) report.Add("message_times", Listed(steps->Messages()), start);
        }
        ReportSound(report, *capture, framesBefore, start, steps.get(), pauses.get(), lines.get(),
                    o);
    }
    report.Print();
    // A console program that printed fewer than its eleven messages failed
    // (no file, no device) however it ended, and its figures mean nothing;
    // one that was asked to end must have lasted until then, and ended as
    // asked.
    bool ranToEnd = !timedOut && (!steps || steps->AllSteps());
    if (o.steady || pauses) {
        const bool asked = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        ranToEnd =
            ranToEnd && endAsked && (asked || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    } else {
        ranToEnd = ranToEnd && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return ranToEnd ? 0 : 1;
}
