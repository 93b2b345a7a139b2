// report RESULTS GOALS: the playback measurement's tables and its goals.
//
// RESULTS holds what bench/measure.sh gathered, one line each:
//   note TEXT...                              printed above the tables (how
//                                             the run was set up)
//   title SETUP TEXT...                       how SETUP is described (the
//                                             titles set the order)
//   run SETUP PLAYER cost|sound KEY=VALUE...  one run_probe report; a value
//                                             may be a comma-separated list
// GOALS is bench/goals.txt. Every figure is the median (or, where the column
// says so, the worst, or the count) over every value of one player on one
// set-up: cost runs give CPU, wake-ups, memory and the first message; sound
// runs (recording the sink) give the times at the sink, each press of a run
// a value of its own.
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

// Infinity sorts after every finite time, so a sound that did not end becomes the worst value and
// pushes the median up with no special case.
constexpr double kNever = std::numeric_limits<double>::infinity();
// An array and not a pointer, so that sizeof kPerProcess - 1 is the length of the prefix, 11: the
// key server_cpu.x names the process x.
constexpr char kPerProcess[] = "server_cpu.";  // a server process's part, by name

using Values = std::vector<double>;

// One run_probe report; "never" (sound that did not end) reads as infinity.
struct Run {
    // Parse stores a key only when at least one of its values could be read, so no list in here is
    // empty.
    std::map<std::string, Values> values;
    Values Get(const std::string& key) const {
        const auto it = values.find(key);
        return it == values.end() ? Values{} : it->second;
    }
    // Takes the first value of a list, for figures that a run gives once; nothing comes back when
    // the key is missing.
    std::optional<double> One(const std::string& key) const {
        const Values v = Get(key);
        return v.empty() ? std::nullopt : std::optional<double>(v.front());
    }
    // Per second played; a run that does not say plays 20 s.
    Values PerSecond(std::optional<double> v) const {
        if (!v) return {};
        // A run with cpu=0.05 and played=25 gives 0.002, which the table's scale of 1e3 turns into
        // 2.00 ms/s.
        return {*v / One("played").value_or(20.0)};
    }
};

enum class Kind { Cost, Sound };
using Metric = Values (*)(const Run&);

// The figures, each from one run.
Values ClientCpu(const Run& r) { return r.PerSecond(r.One("cpu")); }
Values ServerCpu(const Run& r) { return r.PerSecond(r.One("server_cpu")); }
// Gives nothing unless both sides were measured, since the client's part alone would look like a
// low total.
Values TotalCpu(const Run& r) {
    const auto client = r.One("cpu"), server = r.One("server_cpu");
    if (!client || !server) return {};
    return r.PerSecond(*client + *server);
}
Values WakeUps(const Run& r) {
    // Unlike TotalCpu, this still gives a figure when the server side is missing: the client's
    // wake-ups alone.
    const auto client = r.One("wakeups");
    if (!client) return {};
    return r.PerSecond(*client + r.One("server_wakeups").value_or(0));
}
// A peak belongs to the whole run, so it is not divided by the seconds played. It stays in KiB
// here, and the column's scale of 1.0 / 1024 makes it MiB.
Values PeakRss(const Run& r) { return r.Get("maxrss_kib"); }
Values FirstOutput(const Run& r) { return r.Get("first_output"); }
Values FirstSound(const Run& r) { return r.Get("sound"); }
Values Wall20(const Run& r) { return r.Get("pacing20"); }
// Get hands over the whole list, so a run with pause=0.02,0.05 adds two values to the column.
Values Pause(const Run& r) { return r.Get("pause"); }
Values Stop(const Run& r) { return r.Get("stop"); }
Values PauseFromKey(const Run& r) { return r.Get("pause_key"); }
Values StopFromKey(const Run& r) { return r.Get("stop_key"); }

// Worst is the largest value, which suits figures where less is better. Count looks only at how
// many values there are.
enum class Over { Median, Worst, Count };  // how a column sums up its values

// One entry serves both outputs: the heading and cells of a table, and the lookup, wording and
// unit of a goal's line. The order of kColumns is the order across the page.
struct Column {
    const char* name;  // as the goals name it
    Kind kind;
    Metric metric;
    Over over;
    // The upper and lower heading lines. PrintTable pads each to nine characters, so a longer text
    // would push its column out of line.
    const char* head[2];
    // Applied only when a figure is shown or held against a plain bound: 0.0123 s with scale 1e3
    // and one decimal prints as 12.3. Metrics keep the unit of the results file.
    double scale;  // to the unit shown
    int decimals;
    const char* what;  // in a goal's line
    const char* unit;
};

// One column a line, so that the tables read as one.
// clang-format off
const Column kColumns[] = {
    {"client_cpu",    Kind::Cost,  ClientCpu,    Over::Median, {"client", "CPU ms/s"}, 1e3, 2, "client CPU", "ms/s"},
    {"server_cpu",    Kind::Cost,  ServerCpu,    Over::Median, {"server", "CPU ms/s"}, 1e3, 2, "server CPU", "ms/s"},
    {"total_cpu",     Kind::Cost,  TotalCpu,     Over::Median, {"total", "CPU ms/s"},  1e3, 2, "client+server CPU", "ms/s"},
    {"wakeups",       Kind::Cost,  WakeUps,      Over::Median, {"wake-ups", "per s"},  1,   0, "wake-ups", "per s"},
    {"peak_rss",      Kind::Cost,  PeakRss,      Over::Median, {"peak RSS", "MiB"},    1.0 / 1024, 1, "peak RSS", "MiB"},
    {"first_output",  Kind::Cost,  FirstOutput,  Over::Median, {"1st msg", "ms"},      1e3, 1, "start to first message", "ms"},
    {"first_sound",   Kind::Sound, FirstSound,   Over::Median, {"1st sound", "ms"},    1e3, 1, "start to first sound", "ms"},
    {"wall20",        Kind::Sound, Wall20,       Over::Median, {"20 s", "took s"},     1,   3, "wall time of 20 s of audio", "s"},
    {"pause",         Kind::Sound, Pause,        Over::Median, {"pause", "med ms"},    1e3, 0, "Pause to silence", "ms"},
    {"pause_max",     Kind::Sound, Pause,        Over::Worst,  {"pause", "worst ms"},  1e3, 0, "Pause to silence, worst", "ms"},
    {"stop",          Kind::Sound, Stop,         Over::Median, {"stop", "med ms"},     1e3, 0, "Stop to silence", "ms"},
    {"stop_max",      Kind::Sound, Stop,         Over::Worst,  {"stop", "worst ms"},   1e3, 0, "Stop to silence, worst", "ms"},
    {"pause_key",     Kind::Sound, PauseFromKey, Over::Median, {"key>pause", "med ms"},   1e3, 0, "key to Pause's silence", "ms"},
    {"pause_key_max", Kind::Sound, PauseFromKey, Over::Worst,  {"key>pause", "worst ms"}, 1e3, 0, "key to Pause's silence, worst", "ms"},
    {"stop_key",      Kind::Sound, StopFromKey,  Over::Median, {"key>stop", "med ms"},    1e3, 0, "key to Stop's silence", "ms"},
    {"stop_key_max",  Kind::Sound, StopFromKey,  Over::Worst,  {"key>stop", "worst ms"},  1e3, 0, "key to Stop's silence, worst", "ms"},
    {"presses",       Kind::Sound, PauseFromKey, Over::Count,  {"pauses", "timed"},   1,   0, "pauses timed", ""},
};
// clang-format on

const Column* FindColumn(const std::string& name) {
    // The comparison is by content, since name is a std::string. Names must stay unique in
    // kColumns, as the first match wins.
    for (const Column& c : kColumns) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, and {4, 1, 3, 2} gives the mean of the middle
// two, 2.5.
std::optional<double> Median(Values v) {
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
    // The metric is a std::function because PrintServerProcesses passes a lambda that captures a
    // process name, which a plain Metric pointer cannot hold.
    std::optional<double> Figure(const std::string& setup, const std::string& player, Kind kind,
                                 const std::function<Values(const Run&)>& metric,
                                 Over over = Over::Median) const {
        const auto it = runs_.find({setup, player, kind});
        if (it == runs_.end()) return std::nullopt;
        Values values;
        // The values of all runs are pooled before they are summed up, so a run with ten presses
        // weighs ten times as much as a run with one.
        for (const Run& run : it->second) {
            const Values v = metric(run);
            values.insert(values.end(), v.begin(), v.end());
        }
        // No values gives no figure instead of 0, so that the table shows "-" and a goal says "not
        // measured".
        if (over == Over::Count)
            return values.empty() ? std::nullopt : std::optional<double>(values.size());
        // An empty list goes to Median even for Worst, since Median returns nothing for it, while
        // max_element would yield an end iterator that must not be dereferenced.
        if (over == Over::Median || values.empty()) return Median(values);
        return *std::max_element(values.begin(), values.end());
    }
    // The server processes a set-up's cost runs report one by one.
    std::vector<std::string> ServerProcesses(const std::string& setup) const {
        std::vector<std::string> names;
        // runs_ is sorted, so the names come by player name first, then by run in file order, and
        // then by key. PrintServerProcesses uses this order for its columns.
        for (const auto& [group, runs] : runs_) {
            if (std::get<0>(group) != setup) continue;
            for (const Run& run : runs) {
                for (const auto& value : run.values) {
                    if (value.first.rfind(kPerProcess, 0) != 0) continue;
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
            // A title without any run is left out. This also keeps Players from throwing on a
            // set-up it does not know.
            if (players_.count(setup)) setups.push_back(setup);
        }
        setups.insert(setups.end(), untitled_.begin(), untitled_.end());
        return setups;
    }
    // The players with runs of that kind on a set-up, in the order they came.
    std::vector<std::string> Players(const std::string& setup, Kind kind) const {
        std::vector<std::string> players;
        // at() throws for an unknown set-up, so callers pass names that came from Setups.
        for (const auto& player : players_.at(setup)) {
            if (runs_.count({setup, player, kind})) players.push_back(player);
        }
        return players;
    }
    bool Has(const std::string& setup, const std::string& player) const {
        // Runs of either kind count. A player with cost runs only therefore still has its goals on
        // sound listed, as not measured.
        const auto it = players_.find(setup);
        return it != players_.end() &&
               std::find(it->second.begin(), it->second.end(), player) != it->second.end();
    }
    std::string Title(const std::string& setup) const {
        const auto it = titles_.find(setup);
        return it == titles_.end() ? setup : it->second;
    }
    const std::vector<std::string>& Notes() const { return notes_; }
    // The fewest and the most runs of one player, of one kind, on a set-up.
    std::pair<std::size_t, std::size_t> RunCounts(Kind kind) const {
        // Here 0 means that no group has been seen yet. It cannot be mistaken for a real minimum,
        // because a group exists only once a run has been added to it.
        std::size_t fewest = 0, most = 0;
        for (const auto& [group, runs] : runs_) {
            if (std::get<2>(group) != kind) continue;
            fewest = fewest == 0 ? runs.size() : std::min(fewest, runs.size());
            most = std::max(most, runs.size());
        }
        return {fewest, most};
    }

private:
    // Takes one line of the results into the members below. Blank lines, unknown types and run
    // lines that stop before their kind are dropped without a message.
    void Parse(const std::string& line) {
        std::istringstream words(line);
        std::string type, setup, player, kind;
        words >> type;
        if (type == "note") {
            std::string text;
            // std::ws eats the space left after the first word; getline then takes the rest of the
            // line with its inner spaces.
            std::getline(words >> std::ws, text);
            notes_.push_back(text);
            return;
        }
        words >> setup;
        if (type == "title") {
            std::getline(words >> std::ws, titles_[setup]);
            // A title may come after runs of its set-up. Taking the name out of untitled_ keeps
            // Setups from listing it twice.
            untitled_.erase(std::remove(untitled_.begin(), untitled_.end(), setup),
                            untitled_.end());
            setups_.push_back(setup);
            return;
        }
        if (type != "run" || !(words >> player >> kind)) return;
        if (titles_.find(setup) == titles_.end() &&
            std::find(untitled_.begin(), untitled_.end(), setup) == untitled_.end()) {
            untitled_.push_back(setup);
        }
        auto& players = players_[setup];
        // This list keeps the order of first appearance, which becomes the order of the table's
        // rows; runs_ sorts by name and could not give it.
        if (std::find(players.begin(), players.end(), player) == players.end()) {
            players.push_back(player);
        }
        Run run;
        for (std::string pair; words >> pair;) {
            const auto eq = pair.find('=');
            // A word without an equals sign is passed over, and the rest of the line still counts.
            if (eq == std::string::npos) continue;
            Values values;
            // For pause=0.021,never,x the stored list is 0.021 and infinity; x is not a number and
            // is left out.
            std::istringstream list(pair.substr(eq + 1));
            for (std::string value; std::getline(list, value, ',');) {
                char* end = nullptr;
                // The number must fill the whole item: 12ms leaves end at the m and is dropped,
                // and an empty item leaves end at its start.
                const double number = std::strtod(value.c_str(), &end);
                if (value == "never")
                    values.push_back(kNever);
                else if (end != value.c_str() && *end == '\0')
                    values.push_back(number);
            }
            // A key that comes twice on a line keeps its later list, and one with no readable
            // value stays absent, so that Get and One treat it as not reported.
            if (!values.empty()) run.values[pair.substr(0, eq)] = values;
        }
        // Any kind word other than "sound" files the run under cost.
        runs_[{setup, player, kind == "sound" ? Kind::Sound : Kind::Cost}].push_back(run);
    }

    // Keyed by set-up, player and kind, with the runs of each group in file order.
    std::map<std::tuple<std::string, std::string, Kind>, std::vector<Run>> runs_;
    // setups_ holds the titled set-ups in the order of their titles, with or without runs;
    // untitled_ holds those that have runs but no title so far.
    std::vector<std::string> setups_, untitled_, notes_;
    // The players of each set-up, whatever the kind of their runs.
    std::map<std::string, std::vector<std::string>> players_;
    std::map<std::string, std::string> titles_;
};

std::string Format(std::optional<double> v, double scale, int decimals) {
    if (!v) return "-";
    // Tested before the printing, because printf would write infinity as "inf"; this gives back
    // the word that the results file uses.
    if (std::isinf(*v)) return "never";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, *v * scale);
    return text;
}

// "3 runs", or "2 to 3 runs" where players had different numbers.
std::string RunsSaid(std::pair<std::size_t, std::size_t> counts) {
    const std::string most = std::to_string(counts.second);
    const std::string said =
        counts.first == counts.second ? most : std::to_string(counts.first) + " to " + most;
    // The plural goes by the larger count: {1, 1} gives "1 run", {1, 2} gives "1 to 2 runs", and
    // no runs at all gives "0 runs".
    return said + (counts.second == 1 ? " run" : " runs");
}

// The columns of one kind, a row for each player with runs of that kind.
void PrintTable(const Results& results, Kind kind) {
    for (int row = 0; row < 2; ++row) {
        // The name column is 20 wide, the same as the two spaces and 18 characters that start each
        // player's row.
        std::printf("%-20s", row == 0 ? "program" : "");
        for (const Column& c : kColumns) {
            if (c.kind == kind) std::printf(" %9s", c.head[row]);
        }
        std::printf("\n");
    }
    for (const std::string& setup : results.Setups()) {
        const auto players = results.Players(setup, kind);
        // A set-up with runs of the other kind only would otherwise leave a title with no rows
        // under it.
        if (players.empty()) continue;
        std::printf("%s:\n", results.Title(setup).c_str());
        for (const std::string& player : players) {
            std::printf("  %-18s", player.c_str());
            for (const Column& c : kColumns) {
                if (c.kind != kind) continue;
                std::printf(" %9s",
                            Format(results.Figure(setup, player, c), c.scale, c.decimals).c_str());
            }
            std::printf("\n");
        }
    }
}

// The fixed texts explain the columns in words, so a change to kColumns may need a matching change
// here.
void PrintTables(const Results& results) {
    for (const std::string& note : results.Notes()) std::printf("%s\n", note.c_str());
    std::printf(
        "\nCost: medians of %s a player. CPU (client and server, from the kernel's\n"
        "runtime of their threads) and wake-ups (voluntary context switches, client\n"
        "and server together) per second played; peak resident memory of the client;\n"
        "time from process start to its first message.\n",
        RunsSaid(results.RunCounts(Kind::Cost)).c_str());
    PrintTable(results, Kind::Cost);
    std::printf(
        "\nAt the sink: %s a player, recorded. First sound from process start, medians;\n"
        "wall time of 20 s of the file; from each Pause and Stop to silence at the\n"
        "sink, from the call (the step's message, or the engine's line after its\n"
        "call) and from the key (the Escape, or mpv's pause command, or the engine's\n"
        "signal), each press at a random moment: median and worst over all presses.\n",
        RunsSaid(results.RunCounts(Kind::Sound)).c_str());
    PrintTable(results, Kind::Sound);
}

// Where several processes serve (PipeWire), what each of them spent.
void PrintServerProcesses(const Results& results) {
    for (const std::string& setup : results.Setups()) {
        const auto names = results.ServerProcesses(setup);
        // Set-ups whose runs name no single server process get no table.
        if (names.empty()) continue;
        std::printf("\nServer CPU by process, ms per second played (%s):\n%-20s",
                    results.Title(setup).c_str(), "");
        for (const auto& name : names) std::printf(" %14s", name.c_str());
        std::printf("\n");
        for (const std::string& player : results.Players(setup, Kind::Cost)) {
            std::printf("  %-18s", player.c_str());
            for (const auto& name : names) {
                // Figure calls the lambda only while it runs, so capturing name by reference
                // holds. A player whose runs lack this process yields no values and shows "-".
                const auto figure = results.Figure(setup, player, Kind::Cost, [&](const Run& r) {
                    return r.PerSecond(r.One(kPerProcess + name));
                });
                std::printf(" %14s", Format(figure, 1e3, 2).c_str());
            }
            std::printf("\n");
        }
    }
}

// One line of goals.txt.
struct Goal {
    // where is a shell pattern for set-ups, who is one player and figure is a column's name.
    // against is "-" for a plain bound, or else the player to divide by, with an optional set-up
    // and colon before it.
    std::string where, who, figure, test, against;
    // In the column's shown unit for a plain bound, and a bare ratio otherwise.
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
        std::string who;
        // All six words must be there and the bound must be a number. The line "* a,b pause <= 40
        // -" gives two goals, one for a and one for b. A line that fails is reported on stderr and
        // the others are still read.
        if (words >> goal.where >> who >> goal.figure >> goal.test >> goal.bound >> goal.against) {
            // A comma-separated list of players: the goal for each of them.
            std::istringstream players(who);
            while (std::getline(players, goal.who, ',')) goals.push_back(goal);
        } else {
            std::fprintf(stderr, "report: a goal that does not read: %s\n", line.c_str());
        }
    }
    return goals;
}

bool Holds(double value, const std::string& test, double bound) {
    if (test == "<") return value < bound;
    if (test == "<=") return value <= bound;
    if (test == ">") return value > bound;
    // A test that is none of the four never holds. Infinity fails any finite upper bound, so a
    // sound that never stopped cannot meet "<= 40".
    return test == ">=" && value >= bound;
}

// "oggstream: what / paplay's: 1.853 (<= 0.8): NOT met", or
// "oggstream: what: 25 ms (<= 40): met".
void PrintGoal(const Results& results, const std::string& setup, const Goal& goal) {
    const Column* column = FindColumn(goal.figure);
    if (!column) {
        std::printf("    %s: no such figure\n", goal.figure.c_str());
        return;
    }
    const auto mine = results.Figure(setup, goal.who, *column);
    std::string label = goal.who + ": " + column->what, shown;
    std::optional<double> value;
    if (goal.against == "-") {
        // The bound is written in the unit shown, so the value is scaled before the two are
        // compared: 0.025 s becomes 25 and meets "<= 40". Format then gets a scale of 1, so as not
        // to scale it twice.
        if (mine) value = *mine * column->scale;
        shown = value ? Format(value, 1, column->decimals) + " " + column->unit : "-";
    } else {
        // Split at the first colon: "s:p" takes player p on set-up s, while "p" alone takes p on
        // the set-up being printed.
        const auto colon = goal.against.find(':');
        const std::string otherSetup =
            colon == std::string::npos ? setup : goal.against.substr(0, colon);
        const std::string other =
            colon == std::string::npos ? goal.against : goal.against.substr(colon + 1);
        const auto theirs = results.Figure(otherSetup, other, *column);
        // Both sides are in the same raw unit, so no scale is needed: 0.03 s against 0.04 s gives
        // 0.750. A missing or zero reference leaves the value empty, and the goal then reads "not
        // measured".
        if (mine && theirs && *theirs > 0) value = *mine / *theirs;
        label += " / " + other + "'s";
        shown = Format(value, 1, 3);
    }
    // The verdict goes by the unrounded value: 40.3 ms in a column without decimals shows as 40
    // and still does not meet "<= 40".
    const char* verdict = !value                                 ? "not measured"
                          : Holds(*value, goal.test, goal.bound) ? "met"
                                                                 : "NOT met";
    std::printf("    %s: %s (%s %g): %s\n", label.c_str(), shown.c_str(), goal.test.c_str(),
                goal.bound, verdict);
}

// A set-up's goals, where the player they are about was measured there.
void PrintGoals(const Results& results, const std::vector<Goal>& goals) {
    std::printf("\nGoals (each a figure of one run, or a ratio of two):\n");
    for (const std::string& setup : results.Setups()) {
        bool titled = false;
        for (const Goal& goal : goals) {
            // fnmatch returns 0 on a match. One goal can apply to several set-ups this way, and is
            // judged on each by itself.
            if (fnmatch(goal.where.c_str(), setup.c_str(), 0) != 0) continue;
            if (!results.Has(setup, goal.who)) continue;
            // The title waits for the first goal that applies, so a set-up without goals prints
            // nothing.
            if (!titled) std::printf("  %s:\n", results.Title(setup).c_str());
            titled = true;
            PrintGoal(results, setup, goal);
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
    PrintTables(results);
    PrintServerProcesses(results);
    PrintGoals(results, ReadGoals(argv[2]));
    // Goals that are not met do not change the exit status; the verdicts are in the text only.
    // Status 2 means a wrong number of arguments.
    return 0;
}
