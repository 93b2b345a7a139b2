// report RESULTS GOALS: the playback measurement's table and its goals.
//
// RESULTS holds what bench/measure.sh gathered, one line each:
//   title SETUP TEXT...                       how SETUP is described (the
//                                             titles set the order)
//   run SETUP PLAYER cost|sound KEY=VALUE...  one run_probe report
// GOALS is bench/goals.txt. Every figure is the median (or, where the column
// says so, the worst) over the runs of one player on one set-up: cost runs
// give CPU, wake-ups, memory and the first message; sound runs (recording
// the sink) give the times at the sink.
#include <fnmatch.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Turns the gathered result lines into a table per set-up and player, a breakdown by server
// process, and verdicts on the goals. Results parses its whole file in the constructor, groups the
// runs by set-up, player and kind, and is only read afterwards. Figures are worked out on demand:
// a metric takes one value from each run of a group, and the values are summed up as a median or a
// maximum. kColumns gives the table and the goals the same definitions. A missing value travels as
// an empty optional until it is printed. The exit status does not depend on the verdicts.
constexpr const char* kSubject = "oggstream";
// Infinity sorts after every finite time, so the ordinary median and maximum need no special case:
// 0.03, 0.04 and never give a median of 0.04 and a worst of never.
constexpr double kNever = std::numeric_limits<double>::infinity();
// An array rather than a pointer, because ServerProcesses takes the prefix's length from sizeof.
// The final dot keeps the plain server_cpu total from matching.
constexpr char kPerProcess[] = "server_cpu.";  // a server process's part, by name

// One run_probe report; "never" (sound that did not end) reads as infinity.
struct Run {
    // Keyed as in the report line, in the units found there: times in seconds, memory in KiB.
    // Column::scale converts them only for display.
    std::map<std::string, double> values;
    std::optional<double> Get(const std::string& key) const {
        // Looked up with find so that a key the run did not report stays distinct from a reported
        // zero.
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional<double>(it->second);
    }
    // Per second played; a run that does not say plays 20 s.
    std::optional<double> PerSecond(std::optional<double> v) const {
        if (!v) return v;
        // With cpu=0.5 and no played, this gives 0.5 / 20 = 0.025 CPU seconds per second, which
        // the table shows as 25.00 ms/s.
        return *v / Get("played").value_or(20.0);
    }
};

enum class Kind { Cost, Sound };
using Metric = std::optional<double> (*)(const Run&);

// The figures, each from one run.
std::optional<double> ClientCpu(const Run& r) { return r.PerSecond(r.Get("cpu")); }
std::optional<double> ServerCpu(const Run& r) { return r.PerSecond(r.Get("server_cpu")); }
// Needs both parts: a total without the server's share would look cheaper than one that has it.
std::optional<double> TotalCpu(const Run& r) {
    const auto client = r.Get("cpu"), server = r.Get("server_cpu");
    if (!client || !server) return std::nullopt;
    return r.PerSecond(*client + *server);
}
// Unlike the CPU total, a run without server figures still counts here, with the client's wake-ups
// alone.
std::optional<double> WakeUps(const Run& r) {
    const auto client = r.Get("wakeups");
    if (!client) return client;
    return r.PerSecond(*client + r.Get("server_wakeups").value_or(0));
}
std::optional<double> PeakRss(const Run& r) { return r.Get("maxrss_kib"); }
std::optional<double> FirstOutput(const Run& r) { return r.Get("first_output"); }
std::optional<double> FirstSound(const Run& r) { return r.Get("sound"); }
std::optional<double> Wall20(const Run& r) { return r.Get("pacing20"); }
std::optional<double> Pause(const Run& r) { return r.Get("pause"); }
std::optional<double> Stop(const Run& r) { return r.Get("stop"); }
std::optional<double> PauseFromKey(const Run& r) { return r.Get("pause_key"); }
std::optional<double> StopFromKey(const Run& r) { return r.Get("stop_key"); }

enum class Over { Median, Worst };  // how a column sums up its runs

struct Column {
    // Goals find a column by this text, so renaming one means changing the goals file as well.
    const char* name;  // as the goals name it
    Kind kind;
    Metric metric;
    Over over;
    // Printed one above the other in fields nine characters wide; a longer text would push the
    // later columns out of line.
    const char* head[2];
    // Applied when a value is printed or compared with an absolute bound, never to the ratio of
    // two players, where it would cancel out.
    double scale;  // to the unit shown
    int decimals;
    const char* what;  // in a goal's line
    const char* unit;
};

// One column a line, so that the table reads as one.
// clang-format off
const Column kColumns[] = {
    {"client_cpu",   Kind::Cost,  ClientCpu,    Over::Median, {"client", "CPU ms/s"}, 1e3, 2, "client CPU", "ms/s"},
    {"server_cpu",   Kind::Cost,  ServerCpu,    Over::Median, {"server", "CPU ms/s"}, 1e3, 2, "server CPU", "ms/s"},
    {"total_cpu",    Kind::Cost,  TotalCpu,     Over::Median, {"total", "CPU ms/s"},  1e3, 2, "client+server CPU", "ms/s"},
    {"wakeups",      Kind::Cost,  WakeUps,      Over::Median, {"wake-ups", "per s"},  1,   0, "wake-ups", "per s"},
    {"peak_rss",     Kind::Cost,  PeakRss,      Over::Median, {"peak RSS", "MiB"},    1.0 / 1024, 1, "peak RSS", "MiB"},
    {"first_output", Kind::Cost,  FirstOutput,  Over::Median, {"1st msg", "ms"},      1e3, 1, "start to first message", "ms"},
    {"first_sound",  Kind::Sound, FirstSound,   Over::Median, {"1st sound", "ms"},    1e3, 1, "start to first sound", "ms"},
    {"wall20",       Kind::Sound, Wall20,       Over::Median, {"20 s", "took s"},     1,   3, "wall time of 20 s of audio", "s"},
    {"pause",        Kind::Sound, Pause,        Over::Median, {"pause", "ends ms"},   1e3, 0, "Pause to silence", "ms"},
    {"pause_max",    Kind::Sound, Pause,        Over::Worst,  {"pause", "worst ms"},  1e3, 0, "Pause to silence, worst", "ms"},
    {"stop",         Kind::Sound, Stop,         Over::Median, {"stop", "ends ms"},    1e3, 0, "Stop to silence", "ms"},
    {"pause_key",    Kind::Sound, PauseFromKey, Over::Median, {"key to", "pause ms"}, 1e3, 0, "Escape to Pause's silence", "ms"},
    {"stop_key",     Kind::Sound, StopFromKey,  Over::Median, {"key to", "stop ms"},  1e3, 0, "Escape to Stop's silence", "ms"},
};
// clang-format on

const Column* FindColumn(const std::string& name) {
    for (const Column& c : kColumns) {
        if (name == c.name) return &c;
    }
    // PrintGoal reports an unknown name in its output and goes on with the next goal.
    return nullptr;
}

// Takes a copy because it sorts. An odd count gives the middle value; an even one the mean of the
// middle two, so 1, 2, 4 and 9 give 3. If either of those two is infinite, so is the result.
std::optional<double> Median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every run, by set-up and player, in the order they first appear.
class Results {
public:
    explicit Results(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) Parse(line);
    }
    std::optional<double> Figure(const std::string& setup, const std::string& player,
                                 const Column& column) const {
        return Figure(setup, player, column.kind, column.metric, column.over);
    }
    // Takes a std::function, not a Metric, so that PrintServerProcesses can pass a lambda that
    // captures a process name.
    std::optional<double> Figure(const std::string& setup, const std::string& player, Kind kind,
                                 const std::function<std::optional<double>(const Run&)>& metric,
                                 Over over = Over::Median) const {
        const auto it = runs_.find({setup, player, kind});
        if (it == runs_.end()) return std::nullopt;
        std::vector<double> values;
        for (const Run& run : it->second) {
            // A run without this value is left out, not counted as zero, so a figure may rest on
            // fewer runs than its group holds.
            if (const auto v = metric(run)) values.push_back(*v);
        }
        // The empty case goes to Median, which returns nothing for it; max_element would yield the
        // end iterator, which must not be dereferenced.
        if (over == Over::Median || values.empty()) return Median(values);
        return *std::max_element(values.begin(), values.end());
    }
    // The server processes a set-up's cost runs report one by one.
    std::vector<std::string> ServerProcesses(const std::string& setup) const {
        std::vector<std::string> names;
        // The map is sorted, so names come up by kind and player and then alphabetically within a
        // run, not in the order of the file.
        for (const auto& [group, runs] : runs_) {
            if (std::get<0>(group) != setup) continue;
            for (const Run& run : runs) {
                for (const auto& value : run.values) {
                    if (value.first.rfind(kPerProcess, 0) != 0) continue;
                    // The array's size counts the terminating null, hence the minus one: 12 - 1
                    // skips the 11 characters of the prefix.
                    const std::string name = value.first.substr(sizeof kPerProcess - 1);
                    if (std::find(names.begin(), names.end(), name) == names.end()) {
                        names.push_back(name);
                    }
                }
            }
        }
        return names;
    }
    // The set-ups that have runs: as their titles come, then any untitled.
    std::vector<std::string> Setups() const {
        std::vector<std::string> setups;
        for (const auto& setup : setups_) {
            // Only a run line makes an entry in players_, so a title without runs is dropped here.
            if (players_.count(setup)) setups.push_back(setup);
        }
        setups.insert(setups.end(), untitled_.begin(), untitled_.end());
        return setups;
    }
    const std::vector<std::string>& Players(const std::string& setup) const {
        // Throws std::out_of_range for a set-up without runs; names taken from Setups always have
        // an entry.
        return players_.at(setup);
    }
    std::string Title(const std::string& setup) const {
        const auto it = titles_.find(setup);
        return it == titles_.end() ? setup : it->second;
    }
    // The size of the largest group, for the table's heading; other groups may hold fewer runs.
    std::size_t MostRuns() const {
        std::size_t most = 0;
        for (const auto& group : runs_) most = std::max(most, group.second.size());
        return most;
    }

private:
    void Parse(const std::string& line) {
        std::istringstream words(line);
        std::string type, setup, player, kind;
        words >> type >> setup;
        if (type == "title") {
            // Skips the blanks after the set-up's name and takes the rest of the line, so a title
            // may contain spaces.
            std::getline(words >> std::ws, titles_[setup]);
            // The title may come after the set-up's first runs. Without this removal Setups would
            // list the set-up twice.
            untitled_.erase(std::remove(untitled_.begin(), untitled_.end(), setup),
                            untitled_.end());
            setups_.push_back(setup);
            return;
        }
        // Lines of another type, blank ones and runs that lack a player or kind are passed over.
        if (type != "run" || !(words >> player >> kind)) return;
        if (titles_.find(setup) == titles_.end() &&
            std::find(untitled_.begin(), untitled_.end(), setup) == untitled_.end()) {
            untitled_.push_back(setup);
        }
        // Creates the entry on the first run; the vector keeps the players in file order, which
        // the sorted runs_ would lose.
        auto& players = players_[setup];
        if (std::find(players.begin(), players.end(), player) == players.end()) {
            players.push_back(player);
        }
        Run run;
        for (std::string pair; words >> pair;) {
            const auto eq = pair.find('=');
            if (eq == std::string::npos) continue;
            const std::string value = pair.substr(eq + 1);
            char* end = nullptr;
            const double number = std::strtod(value.c_str(), &end);
            // Checked before the number, since strtod cannot read this word and the value would be
            // dropped.
            if (value == "never")
                run.values[pair.substr(0, eq)] = kNever;
            else if (end != value.c_str() && *end == '\0')
                run.values[pair.substr(0, eq)] = number;
        }
        // Any kind other than sound is filed as a cost run.
        runs_[{setup, player, kind == "sound" ? Kind::Sound : Kind::Cost}].push_back(run);
    }

    std::map<std::tuple<std::string, std::string, Kind>, std::vector<Run>> runs_;
    // A set-up is in setups_ once its title is read, and in untitled_ while it has runs but no
    // title.
    std::vector<std::string> setups_, untitled_;
    std::map<std::string, std::vector<std::string>> players_;
    std::map<std::string, std::string> titles_;
};

std::string Format(std::optional<double> v, double scale, int decimals) {
    if (!v) return "-";
    // Comes before the scaling, so an endless time reads the same in every unit.
    if (std::isinf(*v)) return "never";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v * scale);
    return text;
}

void PrintTable(const Results& results) {
    std::printf(
        "Medians of %zu run(s) (worst where it says so). CPU and wake-ups (voluntary\n"
        "context switches, client and server together) per second played; peak resident\n"
        "memory of the client; times from process start; from Pause and Stop (the call,\n"
        "or mpv's pause command) to silence at the sink, and from the Escape key to it.\n",
        results.MostRuns());
    for (int row = 0; row < 2; ++row) {
        // Sixteen characters match the two-space indent plus fourteen of the player rows below,
        // which keeps headings over their figures.
        std::printf("%-16s", row == 0 ? "program" : "");
        for (const Column& c : kColumns) std::printf(" %9s", c.head[row]);
        std::printf("\n");
    }
    for (const std::string& setup : results.Setups()) {
        std::printf("%s:\n", results.Title(setup).c_str());
        for (const std::string& player : results.Players(setup)) {
            std::printf("  %-14s", player.c_str());
            for (const Column& c : kColumns) {
                std::printf(" %9s",
                            Format(results.Figure(setup, player, c), c.scale, c.decimals).c_str());
            }
            std::printf("\n");
        }
    }
}

// Where several processes serve (PipeWire), what each of them spent.
void PrintServerProcesses(const Results& results) {
    for (const std::string& setup : results.Setups()) {
        const auto names = results.ServerProcesses(setup);
        // Runs that report no process by name add no table for this set-up.
        if (names.empty()) continue;
        std::printf("\nServer CPU by process, ms per second played (%s):\n%-16s",
                    results.Title(setup).c_str(), "");
        for (const auto& name : names) std::printf(" %14s", name.c_str());
        std::printf("\n");
        for (const std::string& player : results.Players(setup)) {
            std::printf("  %-14s", player.c_str());
            for (const auto& name : names) {
                // Only cost runs count, as in the server CPU column; a player without this process
                // gets a dash.
                const auto figure = results.Figure(setup, player, Kind::Cost, [&](const Run& r) {
                    return r.PerSecond(r.Get(kPerProcess + name));
                });
                std::printf(" %14s", Format(figure, 1e3, 2).c_str());
            }
            std::printf("\n");
        }
    }
}

// One line of goals.txt.
struct Goal {
    // In order: a shell pattern for set-up names, a column's name, a comparison sign, and what to
    // compare with. The last is a dash for the bound itself, PLAYER on the same set-up, or
    // SETUP:PLAYER for another one.
    std::string where, figure, test, against;
    double bound = 0;
};

std::vector<Goal> ReadGoals(const std::string& path) {
    std::vector<Goal> goals;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Goal goal;
        // All five fields must be there and the bound must be a number, or the line is skipped;
        // words after the fifth are ignored.
        if (words >> goal.where >> goal.figure >> goal.test >> goal.bound >> goal.against) {
            goals.push_back(goal);
        }
    }
    return goals;
}

bool Holds(double value, const std::string& test, double bound) {
    if (test == "<") return value < bound;
    if (test == "<=") return value <= bound;
    if (test == ">") return value > bound;
    // A sign that is none of the four makes the goal fail.
    return test == ">=" && value >= bound;
}

// "what / paplay's: 1.853 (<= 0.8): NOT met", or "what: 25 ms (<= 40): met".
void PrintGoal(const Results& results, const std::string& setup, const Goal& goal) {
    const Column* column = FindColumn(goal.figure);
    if (!column) {
        std::printf("    %s: no such figure\n", goal.figure.c_str());
        return;
    }
    const auto mine = results.Figure(setup, kSubject, *column);
    std::string label = column->what, shown;
    std::optional<double> value;
    if (goal.against == "-") {
        // Scaled first, because an absolute bound is written in the unit shown: 0.025 s becomes 25
        // and is held against 40 ms.
        if (mine) value = *mine * column->scale;
        shown = value ? Format(value, 1, column->decimals) + " " + column->unit : "-";
    } else {
        // Splits at the first colon: quiet:paplay means the player paplay on the set-up quiet, and
        // plain paplay means this set-up.
        const auto colon = goal.against.find(':');
        const std::string otherSetup =
            colon == std::string::npos ? setup : goal.against.substr(0, colon);
        const std::string other =
            colon == std::string::npos ? goal.against : goal.against.substr(colon + 1);
        const auto theirs = results.Figure(otherSetup, other, *column);
        // A ratio needs both figures and a divisor above zero; otherwise the goal counts as not
        // measured.
        if (mine && theirs && *theirs > 0) value = *mine / *theirs;
        label += " / " + other + "'s";
        shown = Format(value, 1, 3);
    }
    // A missing value is tested first, so that it is neither passed nor failed and is not
    // dereferenced.
    const char* verdict = !value                                 ? "not measured"
                          : Holds(*value, goal.test, goal.bound) ? "met"
                                                                 : "NOT met";
    std::printf("    %s: %s (%s %g): %s\n", label.c_str(), shown.c_str(), goal.test.c_str(),
                goal.bound, verdict);
}

void PrintGoals(const Results& results, const std::vector<Goal>& goals) {
    std::printf("\nGoals (%s against the others on the same set-up):\n", kSubject);
    for (const std::string& setup : results.Setups()) {
        const auto& players = results.Players(setup);
        // Set-ups where the subject never ran are left out rather than listed as not measured.
        if (std::find(players.begin(), players.end(), kSubject) == players.end()) continue;
        std::printf("  %s:\n", results.Title(setup).c_str());
        for (const Goal& goal : goals) {
            // Without flags, a star in the pattern matches any characters, so one goal can apply
            // to several set-ups.
            if (fnmatch(goal.where.c_str(), setup.c_str(), 0) == 0) PrintGoal(results, setup, goal);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: report RESULTS GOALS\n");
        return 2;
    }
    const Results results(argv[1]);
    PrintTable(results);
    PrintServerProcesses(results);
    PrintGoals(results, ReadGoals(argv[2]));
    return 0;
}
