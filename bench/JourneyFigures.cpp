// journey_figures: the frame figures of one journey (bench/journey.sh), per session
// state, from what was recorded outside the program:
//
//     swaps.txt      the monotonic time of every buffer swap of Tarvoset (SwapTimes.c)
//     timeline.tsv   when each line of Tarvoset's log and of the engine's progress
//                    appeared (journey_run)
//     cpu.tsv        Tarvoset's processor seconds, all threads, every 0.1 s (journey_run)
//
//     journey_figures DIR
//
// Prints a table (state, length, frames, frame rate, worst frame, the GUI's processor
// use in cores, the goal and whether it is met) and a closing line per goal. Exit code
// 0 when it could read the files, whether or not the goals are met.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
enum class Goal
{
    Smooth, // at least 15 frames a second, no frame over 250 ms
    Quiet,  // no frame over 250 ms, the GUI under a quarter of one core
    None,   // the GPU stress phase
};

struct StateMark
{
    const char* name;
    const char* source; // "log" or "engine"
    const char* text;   // the first line holding it starts the state
    Goal goal;
};

// In the order a run goes through them.
const StateMark Marks[] = {
    {"welcome", "log", "SessionState CheckVersion -> Welcome", Goal::Smooth},
    {"PreBench", "log", "SessionState Welcome -> RunningPrebench", Goal::Smooth},
    {"selection", "log", "SessionState ShowPrebenchRes -> SelectBenchmarks", Goal::Smooth},
    {"engine: start", "log", "SessionState SelectBenchmarks -> Launch", Goal::Smooth},
    {"engine: CPU", "engine", "Starting CPU tests", Goal::Quiet},
    {"engine: RAM", "engine", "Starting RAM tests", Goal::Quiet},
    {"engine: drives", "engine", "Starting drive tests", Goal::Smooth},
    {"engine: GPU", "engine", "Starting GPU Benchmarks", Goal::Smooth},
    {"cubes game", "log", "D: Queue SwitchToCubes", Goal::Smooth},
    {"stress test", "log", "CubesState Despawned -> ExplodingCubes", Goal::None},
    {"upload", "log", "CubesState ExplodingCubes -> RunwayDanube", Goal::Smooth},
    {"result/history", "log", "I: Open browser:", Goal::Smooth},
};
constexpr const char* EndText = "D: Confirm exit";

constexpr double MinimumFps = 15.0;
constexpr double WorstFrameLimit = 0.250;
constexpr double CpuLimit = 0.25;

struct TimelineLine
{
    double at;
    std::string source;
    std::string text;
};

struct StateFigures
{
    std::string name;
    Goal goal = Goal::None;
    double start = 0.0, end = 0.0;
    int frames = 0;
    double worst = 0.0;                 // seconds
    std::optional<double> cores;        // processor seconds per second
};

std::vector<double> ReadNumbers(const std::filesystem::path& path, int column)
{
    std::vector<double> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i <= column && std::getline(fields, field, '\t'); ++i)
            if (i == column) out.push_back(std::stod(field));
    }
    return out;
}

std::vector<TimelineLine> ReadTimeline(const std::filesystem::path& path)
{
    std::vector<TimelineLine> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        out.push_back({std::stod(line.substr(0, first)), line.substr(first + 1, second - first - 1),
                       line.substr(second + 1)});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    return out;
}

std::optional<double> FirstTime(const std::vector<TimelineLine>& timeline, const std::string& source,
                                const std::string& text, double from)
{
    for (const TimelineLine& line : timeline)
        if (line.at >= from && line.source == source && line.text.find(text) != std::string::npos) return line.at;
    return std::nullopt;
}

// The processor seconds at a moment, between the two samples around it.
std::optional<double> CpuAt(const std::vector<double>& times, const std::vector<double>& seconds, double at)
{
    if (times.size() < 2 || at < times.front() || at > times.back()) return std::nullopt;
    const auto after = std::lower_bound(times.begin(), times.end(), at);
    if (after == times.begin()) return seconds.front();
    const std::size_t i = static_cast<std::size_t>(after - times.begin());
    const double span = times[i] - times[i - 1];
    const double f = span > 0 ? (at - times[i - 1]) / span : 0.0;
    return seconds[i - 1] + f * (seconds[i] - seconds[i - 1]);
}

std::vector<StateFigures> Figures(const std::vector<double>& swaps, const std::vector<TimelineLine>& timeline,
                                  const std::vector<double>& cpuTimes, const std::vector<double>& cpuSeconds)
{
    std::vector<StateFigures> states;
    double from = 0.0;
    for (const StateMark& mark : Marks)
    {
        const auto at = FirstTime(timeline, mark.source, mark.text, from);
        if (!at) continue;
        states.push_back({mark.name, mark.goal, *at, 0.0, 0, 0.0, std::nullopt});
        from = *at;
    }
    if (states.empty()) return states;
    const auto end = FirstTime(timeline, "log", EndText, from);
    const double last = end ? *end : (swaps.empty() ? from : swaps.back());
    for (std::size_t i = 0; i < states.size(); ++i)
        states[i].end = i + 1 < states.size() ? states[i + 1].start : last;
    // A frame counts in the state where its swap lands; its length counts in every
    // state it overlaps (a frame that spans a whole short state is that state's worst).
    for (StateFigures& state : states)
    {
        for (std::size_t i = 1; i < swaps.size(); ++i)
        {
            if (swaps[i] >= state.start && swaps[i] < state.end) ++state.frames;
            if (swaps[i] > state.start && swaps[i - 1] < state.end)
                state.worst = std::max(state.worst, swaps[i] - swaps[i - 1]);
        }
        // The frame still being drawn when the state ended.
        const auto next = std::lower_bound(swaps.begin(), swaps.end(), state.end);
        if (next != swaps.begin() && next != swaps.end() && *std::prev(next) < state.end)
            state.worst = std::max(state.worst, *next - *std::prev(next));
    }
    for (StateFigures& state : states)
    {
        const auto a = CpuAt(cpuTimes, cpuSeconds, state.start);
        const auto b = CpuAt(cpuTimes, cpuSeconds, state.end);
        if (a && b && state.end > state.start) state.cores = (*b - *a) / (state.end - state.start);
    }
    return states;
}

double Fps(const StateFigures& state)
{
    return state.end > state.start ? state.frames / (state.end - state.start) : 0.0;
}

bool Met(const StateFigures& state)
{
    switch (state.goal)
    {
    case Goal::Smooth:
        return Fps(state) >= MinimumFps && state.worst <= WorstFrameLimit;
    case Goal::Quiet:
        return state.worst <= WorstFrameLimit && state.cores && *state.cores < CpuLimit;
    case Goal::None:
        return true;
    }
    return true;
}

const char* GoalText(Goal goal)
{
    switch (goal)
    {
    case Goal::Smooth:
        return ">= 15 fps, worst <= 250 ms";
    case Goal::Quiet:
        return "worst <= 250 ms, GUI < 0.25 core";
    case Goal::None:
        return "(none)";
    }
    return "";
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: journey_figures DIR (with swaps.txt, timeline.tsv, cpu.tsv)\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const std::vector<double> swaps = ReadNumbers(folder / "swaps.txt", 0);
    const std::vector<TimelineLine> timeline = ReadTimeline(folder / "timeline.tsv");
    const std::vector<double> cpuTimes = ReadNumbers(folder / "cpu.tsv", 0);
    const std::vector<double> cpuSeconds = ReadNumbers(folder / "cpu.tsv", 1);
    if (swaps.size() < 2 || timeline.empty())
    {
        std::fprintf(stderr, "journey_figures: no swap times or no timeline in %s\n", folder.c_str());
        return 1;
    }
    const std::vector<StateFigures> states = Figures(swaps, timeline, cpuTimes, cpuSeconds);

    std::printf("| state | seconds | frames | fps | worst frame (ms) | GUI CPU (cores) | goal | met |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---|---|\n");
    int goals = 0, met = 0;
    for (const StateFigures& state : states)
    {
        const bool ok = Met(state);
        if (state.goal != Goal::None)
        {
            ++goals;
            met += ok ? 1 : 0;
        }
        char cores[16] = "-";
        if (state.cores) std::snprintf(cores, sizeof cores, "%.2f", *state.cores);
        std::printf("| %s | %.1f | %d | %.1f | %.0f | %s | %s | %s |\n", state.name.c_str(), state.end - state.start,
                    state.frames, Fps(state), state.worst * 1000.0, cores, GoalText(state.goal),
                    state.goal == Goal::None ? "-" : ok ? "yes" : "NO");
    }
    std::printf("\nGoals met in %d of %d states.\n", met, goals);
    for (const StateFigures& state : states)
    {
        if (state.goal == Goal::None || Met(state)) continue;
        std::string why;
        if (state.goal == Goal::Smooth && Fps(state) < MinimumFps) why += " frame rate below 15 fps;";
        if (state.worst > WorstFrameLimit) why += " a frame over 250 ms;";
        if (state.goal == Goal::Quiet && !(state.cores && *state.cores < CpuLimit))
            why += " the GUI used a quarter of a core or more;";
        std::printf("  not met: %s:%s\n", state.name.c_str(), why.c_str());
    }
    return 0;
}
