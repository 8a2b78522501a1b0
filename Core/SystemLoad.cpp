/*
 * Turns running counters into load figures by keeping the previous reading of each and dividing
 * the growth by the growth of a reference: total ticks, elapsed time or busy ticks. One path
 * refreshes SystemLoadFigures from processor times, clock and graphics engines, and the text
 * functions format those values. The other is a load window: BeginLoadSample stores a baseline,
 * then each CollectProcessLoads compares against it, merges the result into a table and moves the
 * baseline on. The readings are file-wide state without locks, and SetLoadRoots discards them all
 * together.
 */
#include "Core/SystemLoad.h"

#include "Core/Log.h"
#include "Platform/ProcessorPerformance.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <unistd.h>

SystemLoadValues SystemLoadFigures;
std::function<void(SystemLoadValues&)> SystemLoadSource;

namespace
{
LoadRoots Roots;

struct CpuTimesState
{
    // False until one reading is stored; the counters below mean nothing before that.
    bool hasPrevious = false;
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
    std::uint64_t process = 0;
};
CpuTimesState CpuTimes;

// The processor's clock against its nominal one.
struct ClockState
{
    // Set before the attempt to open, so a source that failed to open is not tried again on each
    // sample.
    bool opened = false;
    std::unique_ptr<ProcessorPerformanceSource> source;
    // Marks that the read was tried; nominalMHz stays 0 when it failed, and the clock figures then
    // stay unknown.
    bool nominalRead = false;
    double nominalMHz = 0.0;
};
ClockState Clock;

// The graphics engines' busy times of the previous sample, by client and engine.
struct GpuState
{
    bool hasPrevious = false;
    std::map<std::string, std::uint64_t> busy;
    std::chrono::steady_clock::time_point time;
};
GpuState Gpu;

// The running load window: readings at its start, the rows gathered so far, and lookups that
// outlive a single window.
struct LoadWindowState
{
    ProcessSample baseline;
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
    std::vector<ProcessLoadEntry> table;
    // First non-empty path seen for each process name; filled by SampleProcessTimes and kept when
    // a new window begins.
    std::map<std::string, std::string> paths;
    // Keyed by path rather than by name; only non-empty texts are stored.
    std::map<std::string, std::string> descriptions;
};
LoadWindowState LoadWindow;

// Growth of a counter. The values are unsigned, so a counter that went back, say from 100 to 90,
// must give 0 instead of wrapping to a huge number.
std::uint64_t Delta(std::uint64_t now, std::uint64_t before)
{
    return now > before ? now - before : 0;
}

// Percent of the nominal clock, nothing when no source can tell.
std::optional<double> ReadPerformance()
{
    if (!Clock.opened)
    {
        Clock.opened = true;
        try
        {
            ProcessorPerformanceRoots roots;
            roots.sys = Roots.sys;
            // A fixture tree stands for another machine: this one's counters do not apply.
            if (Roots.sys != LoadRoots{}.sys)
                roots.openCycleCounters = [](std::string& why) -> std::unique_ptr<CycleCounters>
                {
                    why = "not this machine";
                    return nullptr;
                };
            Clock.source = OpenProcessorPerformance(roots);
        }
        catch (const std::exception& e)
        {
            LogLine("D: processor performance source: {}", e.what());
        }
    }
    if (Clock.source)
    {
        try
        {
            return Clock.source->Read();
        }
        catch (const std::exception& e)
        {
            LogLine("W: processor performance source lost: {}", e.what());
            // Dropping the source sends this call and the later ones to the reported clock below,
            // until SetLoadRoots resets the state.
            Clock.source.reset();
        }
    }
    // The clock the kernel reports (a virtual machine reports its host's nominal one).
    const std::optional<double> current = ReadCurrentProcessorMHz(Roots);
    // The nominal clock has to be read before this, which SampleSystemLoad does; without it there
    // is nothing to relate the current clock to.
    if (!current || Clock.nominalMHz <= 0) return std::nullopt;
    // For example 2800 MHz against a nominal 3500 MHz gives 80.
    return *current * 100.0 / Clock.nominalMHz;
}

struct GpuSample
{
    float own = 0.0f;
    float total = 0.0f;
    bool known = false;
};

// Sums the busy time that engines gained since the previous sample and divides it by the wall time
// between the two. The first sample only stores its readings and returns known = false. The sums
// run over several engines and can pass 100, so SampleSystemLoad limits them.
GpuSample SampleGpuEngines()
{
    const auto engines = ReadGpuEngineTimes(Roots);
    const auto now = std::chrono::steady_clock::now();
    if (!engines)
    {
        // Forgetting the old readings makes the next readable sample start afresh instead of
        // measuring across the gap.
        Gpu = {};
        return {};
    }
    std::map<std::string, std::uint64_t> busy;
    for (const GpuEngineTime& e : *engines)
        busy[e.key] = e.busyNs;
    GpuSample sample;
    if (Gpu.hasPrevious)
    {
        const double elapsedNs = std::chrono::duration<double, std::nano>(now - Gpu.time).count();
        const int self = static_cast<int>(getpid());
        double own = 0;
        double total = 0;
        // Paired by client and engine: a client that came or went between the samples
        // has no earlier value and adds nothing.
        for (const GpuEngineTime& e : *engines)
        {
            const auto before = Gpu.busy.find(e.key);
            if (before == Gpu.busy.end()) continue;
            const double d = static_cast<double>(Delta(e.busyNs, before->second));
            total += d;
            if (e.pid == self) own += d;
        }
        if (elapsedNs > 0)
        {
            // 8,000,000 ns of busy time within 16,000,000 ns gives 50.
            sample.total = static_cast<float>(total * 100.0 / elapsedNs);
            sample.own = static_cast<float>(own * 100.0 / elapsedNs);
            sample.known = true;
        }
    }
    Gpu.hasPrevious = true;
    Gpu.busy = std::move(busy);
    Gpu.time = now;
    return sample;
}

// Machine busy and total ticks, nothing when unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> BusyTicks()
{
    const std::optional<MachineCpuTimes> t = ReadMachineCpuTimes(Roots);
    if (!t) return std::nullopt;
    // Busy is everything but idle.
    return std::make_pair(Delta(t->total, t->idle), t->total);
}

std::string Cut40(const std::string& name)
{
    return name.size() > 40 ? name.substr(0, 40) : name;
}
} // namespace

// Also closes the processor performance source and lets it and the nominal clock be looked up
// again under the new roots. SystemLoadFigures keeps its old values until the next sample.
void SetLoadRoots(const LoadRoots& roots)
{
    Roots = roots;
    CpuTimes = {};
    Clock = {};
    Gpu = {};
    LoadWindow = {};
}

// Each call measures from the previous successful one, so separate callers shorten each other's
// intervals. With total up by 200 ticks, idle by 150 and this process by 20, system is 25 and
// process is 10.
CpuTimesSample SampleCpuTimes()
{
    CpuTimesSample sample;
    const std::optional<MachineCpuTimes> machine = ReadMachineCpuTimes(Roots);
    const std::optional<ProcessCpuTimes> self = ReadProcessCpuTimes(Roots, "self");
    // Returns before the baseline is touched, so the next readable call covers the whole time
    // since the last good one.
    if (!machine) return sample;
    const std::uint64_t process = self ? self->ticks : 0;
    // Must be taken before CpuTimes is overwritten below, which sets hasPrevious.
    const bool first = !CpuTimes.hasPrevious;
    const std::uint64_t dTotal = Delta(machine->total, CpuTimes.total);
    const std::uint64_t dIdle = Delta(machine->idle, CpuTimes.idle);
    const std::uint64_t dProcess = Delta(process, CpuTimes.process);
    CpuTimes = {true, machine->idle, machine->total, process};
    // Two calls within one tick see no growth in total; this keeps the divisions below from
    // dividing by 0.
    if (first || dTotal == 0) return sample;
    sample.system = static_cast<float>((1.0 - static_cast<double>(dIdle) / static_cast<double>(dTotal)) * 100.0);
    sample.system = std::clamp(sample.system, 0.0f, 100.0f);
    sample.process = static_cast<float>(static_cast<double>(dProcess) / static_cast<double>(dTotal) * 100.0);
    sample.known = true;
    return sample;
}

void SampleSystemLoad()
{
    // A set source takes over completely: no counter is read and no baseline moves.
    if (SystemLoadSource)
    {
        SystemLoadSource(SystemLoadFigures);
        return;
    }
    SystemLoadValues& f = SystemLoadFigures;
    // The nominal clock is read once per set of roots, and ahead of ReadPerformance, whose
    // fallback divides by it.
    if (!Clock.nominalRead)
    {
        Clock.nominalRead = true;
        if (const std::optional<double> mhz = ReadNominalProcessorMHz(Roots))
            Clock.nominalMHz = *mhz;
        else
            LogLine("W: failed to determine cpu freq");
        f.cpuNominalMHz = static_cast<float>(Clock.nominalMHz);
    }

    // The kernel's processor times give the utility too: Linux has no separate
    // utility counter.
    const CpuTimesSample times = SampleCpuTimes();
    const std::optional<double> performance = ReadPerformance();

    f.cpuKnown = times.known;
    const double utility = times.known ? std::min(static_cast<double>(times.system), 100.0) : 0.0;
    // The clock cancels out of the share but for the small constant that keeps a
    // program with no time of its own above 0; an unknown clock counts as nominal.
    const double perf = performance.value_or(100.0);
    // With perf 100, system 40 and process 10, busy is 40 and the share is (10 + 0.001) / 40 * 40
    // = 10.001. When the times are unknown, system is 0, so busy is 0 and the share becomes 0
    // without a division.
    const double busy = perf * times.system / 100.0;
    f.cpuProcessShare =
        busy > 0 ? static_cast<float>(std::min(((perf * times.process / 100.0) + 0.001) / busy * utility, 100.0))
                 : 0.0f;
    f.cpuUtility = static_cast<float>(utility);
    // Both parts are needed: a performance percentage without a nominal clock cannot be turned
    // into GHz.
    f.clockKnown = performance.has_value() && Clock.nominalMHz > 0;
    f.cpuPerformance = f.clockKnown ? static_cast<float>(*performance) : 0.0f;
    // Percent times MHz, so 100 * 1000 leads to GHz: 120 * 3500 / 100000 = 4.2.
    f.cpuBoostGHz = f.clockKnown ? static_cast<float>(*performance * Clock.nominalMHz / 100000.0) : 0.0f;

    const GpuSample gpu = SampleGpuEngines();
    f.gpuKnown = gpu.known;
    f.gpuLoadTotal = std::min(gpu.total, 100.0f);
    // Limited by the already limited total, so the program's own load never shows above the whole.
    f.gpuLoadOwn = std::min(gpu.own, f.gpuLoadTotal);
}

// Share and utility depend on cpuKnown, the other two on clockKnown, so one half can show numbers
// while the other reads "--".
std::string CpuLoadText(const SystemLoadValues& load)
{
    const std::string share = load.cpuKnown ? fmt::format("{:.1f}%", load.cpuProcessShare) : "--";
    const std::string utility = load.cpuKnown ? fmt::format("{:.0f}%", load.cpuUtility) : "--";
    const std::string performance = load.clockKnown ? fmt::format("{:.0f}%", load.cpuPerformance) : "--";
    const std::string clock = load.clockKnown ? fmt::format("{:.2f}", load.cpuBoostGHz) : "--";
    return fmt::format("CPU {} / {} {} boost {} GHz", share, utility, performance, clock);
}

std::string GpuLoadText(const SystemLoadValues& load)
{
    if (!load.gpuKnown) return "GPU -- / --";
    return fmt::format("GPU {:.1f}% / {:.0f}%", load.gpuLoadOwn, load.gpuLoadTotal);
}

std::string StressLoadText(int kind, const SystemLoadValues& load, float fps)
{
    if (kind == 1)
    {
        const std::string share = load.cpuKnown ? fmt::format("{:.1f}%", load.cpuProcessShare) : "--";
        const std::string clock = load.clockKnown ? fmt::format("{:.2f}", load.cpuBoostGHz) : "--";
        return fmt::format("CPU {}  {} GHz  Fps {:.0f} ", share, clock, fps);
    }
    if (kind == 2)
    {
        const std::string own = load.gpuKnown ? fmt::format("{:.1f}%", load.gpuLoadOwn) : "--";
        return fmt::format("GPU {}  Fps {:.0f} ", own, fps);
    }
    return {};
}

// Adds up ticks by executable name, so a program with many processes becomes one entry. It also
// records paths in LoadWindow, which CollectProcessLoads looks up later.
ProcessSample SampleProcessTimes()
{
    ProcessSample sample;
    const int self = static_cast<int>(getpid());
    const std::uint32_t user = static_cast<std::uint32_t>(getuid());
    for (const ProcessCpuTimes& p : ReadProcessCpuTimes(Roots))
    {
        // This program by its process id: another program may carry the same name.
        if (p.pid == self) continue;
        ProcessTimesEntry& entry = sample[p.name];
        entry.ticks += p.ticks;
        entry.pids.push_back(p.pid);
        // Starts true and turns false for good once a process of another user shares the name.
        entry.ownUser = entry.ownUser && p.uid == user;
        if (!p.path.empty() && !LoadWindow.paths.contains(p.name)) LoadWindow.paths[p.name] = p.path;
    }
    return sample;
}

// Empties the table but keeps the known paths and descriptions. Machine ticks are read just before
// the process times, in the same order as at the window's end, so both spans match closely.
void BeginLoadSample()
{
    LoadWindow.table.clear();
    if (const auto busy = BusyTicks())
    {
        LoadWindow.busy = busy->first;
        LoadWindow.total = busy->second;
    }
    LoadWindow.baseline = SampleProcessTimes();
}

std::vector<ProcessLoadEntry> ProcessShares(const ProcessSample& baseline, const ProcessSample& current,
                                            double utility, double deltaBusy, double systemLoad)
{
    std::vector<ProcessLoadEntry> rows;
    // No busy time, or machine times that could not be read, leaves nothing to divide by and
    // yields no rows.
    if (deltaBusy <= 0) return rows;
    for (const auto& [name, before] : baseline)
    {
        const auto now = current.find(name);
        // Skips names that are gone or did not grow. The sum for a name can shrink when one of its
        // processes ends, and the unsigned subtraction below relies on this check.
        if (now == current.end() || now->second.ticks <= before.ticks) continue;
        // A name with 50 of 200 busy ticks at a utility of 40 gets 50 * 40 / 200 = 10.
        float share = static_cast<float>(static_cast<double>(now->second.ticks - before.ticks) * utility / deltaBusy);
        share = std::min(share, 100.0f);
        double value = share;
        // With a systemLoad of 35 the limit is 38.5: a share of 38 stays, one of 39 becomes 35.
        if (value > systemLoad * 1.1) value = systemLoad;
        ProcessLoadEntry entry;
        entry.name = Cut40(name);
        entry.share = value;
        entry.pids = now->second.pids;
        entry.ownUser = now->second.ownUser;
        rows.push_back(std::move(entry));
    }
    // Stable, so equal shares stay in the name order of the baseline map.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.share > b.share; });
    if (rows.size() > 5) rows.resize(5);
    return rows;
}

// New rows go behind the old ones and the stable sort by name keeps that order, so the later row
// overwrites the earlier even with a lower share: 30 followed by 12 leaves 12. Names without a new
// row keep their old share while they remain in the top five.
void MergeProcessTable(std::vector<ProcessLoadEntry>& table, std::vector<ProcessLoadEntry> rows)
{
    for (ProcessLoadEntry& row : rows)
        table.push_back(std::move(row));
    // One row per name: the newest of equal names survives (it is the later one).
    std::stable_sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<ProcessLoadEntry> unique;
    for (ProcessLoadEntry& row : table)
    {
        if (!unique.empty() && unique.back().name == row.name)
            unique.back() = std::move(row);
        else
            unique.push_back(std::move(row));
    }
    std::stable_sort(unique.begin(), unique.end(), [](const auto& a, const auto& b) { return a.share > b.share; });
    if (unique.size() > 5) unique.resize(5);
    table = std::move(unique);
}

// Closes the current window and opens the next at the same readings, so repeated calls cover
// adjoining spans while the table gathers rows since BeginLoadSample. The caller gets a copy of
// the table.
std::vector<ProcessLoadEntry> CollectProcessLoads(double systemLoad)
{
    double utility = 0;
    double deltaBusy = 0;
    if (const auto busy = BusyTicks())
    {
        const std::uint64_t dBusy = Delta(busy->first, LoadWindow.busy);
        const std::uint64_t dTotal = Delta(busy->second, LoadWindow.total);
        deltaBusy = static_cast<double>(dBusy);
        utility = dTotal > 0 ? std::min(100.0 * static_cast<double>(dBusy) / static_cast<double>(dTotal), 100.0) : 0;
        LoadWindow.busy = busy->first;
        LoadWindow.total = busy->second;
    }
    ProcessSample current = SampleProcessTimes();
    std::vector<ProcessLoadEntry> rows = ProcessShares(LoadWindow.baseline, current, utility, deltaBusy, systemLoad);
    // Only after ProcessShares has compared the two samples, since the move gives up current.
    LoadWindow.baseline = std::move(current);
    MergeProcessTable(LoadWindow.table, std::move(rows));
    for (ProcessLoadEntry& row : LoadWindow.table)
    {
        const auto path = LoadWindow.paths.find(row.name);
        if (path == LoadWindow.paths.end()) continue;
        row.path = path->second;
        // The first process id stands for the whole name; 0 means there is none to ask.
        row.description = DescribeProcess(row.path, row.pids.empty() ? 0 : row.pids.front());
    }
    return LoadWindow.table;
}

// The first non-empty command line found for a path is reused for every later process with that
// path, whatever its own arguments, until SetLoadRoots clears the cache.
std::string DescribeProcess(const std::string& path, int pid)
{
    if (const auto cached = LoadWindow.descriptions.find(path); cached != LoadWindow.descriptions.end())
        return cached->second;
    const std::string text = pid > 0 ? ReadProcessCommandLine(Roots, pid) : std::string();
    // A process that ended leaves nothing to describe yet: try again next time.
    if (!text.empty()) LoadWindow.descriptions[path] = text;
    return text;
}
