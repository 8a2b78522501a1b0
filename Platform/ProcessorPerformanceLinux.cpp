/*
 * Chooses one of two ways to measure processor speed when the source is opened, and the source
 * keeps to it. The perf counters are running totals, so CycleSource remembers the previous ones
 * and reports the ratio of the increases. Failing that, FindCpufreqFiles picks a current and a
 * nominal file per processor once, and CpufreqSource reads them afresh on each call, needing no
 * earlier reading. The reason the counters could not be opened travels in `why` into the error
 * thrown when neither way works.
 */
#include "Platform/ProcessorPerformance.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{
// Owns the descriptors of one counter pair per processor. A leader stands in both lists: m_leaders
// is for reading, m_fds for closing.
class PerfCycleCounters final : public CycleCounters
{
public:
    ~PerfCycleCounters() override
    {
        for (const int fd : m_fds)
            close(fd);
    }

    void AddGroup(int leader, int member)
    {
        m_leaders.push_back(leader);
        m_fds.push_back(leader);
        m_fds.push_back(member);
    }

    bool Empty() const { return m_leaders.empty(); }

    bool ReadTotals(std::uint64_t& cycles, std::uint64_t& referenceCycles) override
    {
        cycles = 0;
        referenceCycles = 0;
        for (const int leader : m_leaders)
        {
            // PERF_FORMAT_GROUP: the member count, then one value per member in the
            // order they joined the group.
            std::uint64_t values[3] = {};
            // Reading a leader returns its whole group at once, here three 64-bit numbers. One
            // failed group fails the whole reading and leaves partial sums in the arguments, so
            // callers use them only on true.
            if (read(leader, values, sizeof values) != static_cast<ssize_t>(sizeof values) || values[0] != 2)
                return false;
            cycles += values[1];
            referenceCycles += values[2];
        }
        return true;
    }

private:
    std::vector<int> m_leaders;
    std::vector<int> m_fds;
};

// Process -1 with a given processor counts whatever runs there. A groupFd of -1 starts a new
// group; a leader's descriptor joins its group, so both counters run over the same time. On
// failure the result is negative and errno is left for the caller.
int OpenCounter(std::uint64_t config, int cpu, int groupFd)
{
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = config;
    attr.read_format = PERF_FORMAT_GROUP;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, -1, cpu, groupFd, PERF_FLAG_FD_CLOEXEC));
}

class CycleSource final : public ProcessorPerformanceSource
{
public:
    explicit CycleSource(std::unique_ptr<CycleCounters> counters) : m_counters(std::move(counters)) {}

    std::optional<double> Read() override
    {
        std::uint64_t cycles = 0;
        std::uint64_t reference = 0;
        if (!m_counters->ReadTotals(cycles, reference))
            throw ProcessorPerformanceError("the processor cycle counters could not be read");
        const bool first = !m_hasPrevious;
        // With cycles going from 3000 to 7500 and reference cycles from 2000 to 5000, the
        // increases are 4500 and 3000, which gives 150 percent. On the first call they are
        // measured from 0 and thrown away.
        const std::uint64_t cycleDelta = cycles - m_cycles;
        const std::uint64_t referenceDelta = reference - m_reference;
        m_hasPrevious = true;
        m_cycles = cycles;
        m_reference = reference;
        // No reference cycles since the last reading also means no value, as the division would be
        // by zero. The new totals are already stored by then, so the next call compares with this
        // one.
        if (first || referenceDelta == 0) return std::nullopt;
        return 100.0 * static_cast<double>(cycleDelta) / static_cast<double>(referenceDelta);
    }

private:
    std::unique_ptr<CycleCounters> m_counters;
    bool m_hasPrevious = false;
    std::uint64_t m_cycles = 0;
    std::uint64_t m_reference = 0;
};

std::optional<double> ReadNumber(const std::filesystem::path& path)
{
    std::ifstream in(path);
    double value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

struct FrequencyFiles
{
    std::filesystem::path current;
    std::filesystem::path nominal;
};

// cpufreq values are in kHz; only their ratio matters here.
class CpufreqSource final : public ProcessorPerformanceSource
{
public:
    explicit CpufreqSource(std::vector<FrequencyFiles> files) : m_files(std::move(files)) {}

    // Divides the sum of current clocks by the sum of nominal ones, so processors with a higher
    // nominal clock weigh more. Two processors at 4500000 and 1500000 kHz, each nominally 3000000,
    // give 100 percent.
    std::optional<double> Read() override
    {
        double current = 0;
        double nominal = 0;
        for (const auto& f : m_files)
        {
            const auto cur = ReadNumber(f.current);
            const auto nom = ReadNumber(f.nominal);
            // A frequency is a number of kHz from 0 up; anything else is no reading.
            if (!cur || !nom || !(*cur >= 0) || !(*nom >= 0))
                throw ProcessorPerformanceError("cpufreq could not be read at " + f.current.string());
            current += *cur;
            nominal += *nom;
        }
        // Zero is accepted for a single processor, but a sum of zero cannot be divided by.
        if (nominal <= 0) throw ProcessorPerformanceError("cpufreq reports no nominal frequency");
        const double percent = 100.0 * current / nominal;
        if (!std::isfinite(percent)) throw ProcessorPerformanceError("cpufreq reports frequencies beyond range");
        return percent;
    }

private:
    std::vector<FrequencyFiles> m_files;
};

std::optional<std::string> ReadWord(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    return word;
}

// True only where the kernel says that boost (turbo) is switched off: the
// processor's own policy, cpufreq's global switch or intel_pstate's no_turbo.
bool BoostIsOff(const std::filesystem::path& cpus, const std::filesystem::path& cpufreqDir)
{
    // The first of the three files that can be read decides, from the most specific to the most
    // general. no_turbo has the opposite sense: 1 there means that boost is off.
    if (const auto own = ReadWord(cpufreqDir / "boost")) return *own == "0";
    if (const auto global = ReadWord(cpus / "cpufreq/boost")) return *global == "0";
    if (const auto noTurbo = ReadWord(cpus / "intel_pstate/no_turbo")) return *noTurbo == "1";
    return false;
}

// The nominal clock: the base frequency (intel_pstate), AMD's nominal frequency
// (amd_pstate), or the maximum only where boost is off, since with boost the
// maximum is the boost clock and the percentage would read low. Empty when
// none is known.
std::filesystem::path NominalFrequencyFile(const std::filesystem::path& cpus, const std::filesystem::path& dir)
{
    std::error_code ec;
    for (const char* name : {"base_frequency", "amd_pstate_nominal_freq"})
        if (std::filesystem::exists(dir / name, ec)) return dir / name;
    if (std::filesystem::exists(dir / "cpuinfo_max_freq", ec) && BoostIsOff(cpus, dir))
        return dir / "cpuinfo_max_freq";
    // The empty path makes FindCpufreqFiles leave this processor out.
    return {};
}

std::vector<FrequencyFiles> FindCpufreqFiles(const std::filesystem::path& sys)
{
    std::vector<FrequencyFiles> files;
    const auto cpus = sys / "devices/system/cpu";
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields no entries instead of an
    // exception, and the list stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(cpus, ec))
    {
        const std::string name = entry.path().filename().string();
        // Lets through "cpu" followed by digits only: "cpu0" and "cpu12" pass, while "cpufreq" and
        // "cpuidle" in the same folder do not.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        const auto dir = entry.path() / "cpufreq";
        FrequencyFiles f{dir / "scaling_cur_freq", NominalFrequencyFile(cpus, dir)};
        if (!f.nominal.empty() && std::filesystem::exists(f.current, ec)) files.push_back(f);
    }
    return files;
}
} // namespace

// Any failure other than an offline processor gives up the whole attempt, so the totals never
// cover just some of the online processors. Returning nullptr destroys `counters`, which closes
// the groups opened so far.
std::unique_ptr<CycleCounters> OpenPerfCycleCounters(std::string& why)
{
    auto counters = std::make_unique<PerfCycleCounters>();
    // Counts configured processors, not online ones, because an offline one can leave a gap in the
    // numbering.
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    for (int cpu = 0; cpu < configured; ++cpu)
    {
        const int leader = OpenCounter(PERF_COUNT_HW_CPU_CYCLES, cpu, -1);
        if (leader < 0 && errno == ENODEV) continue; // an offline processor
        if (leader < 0)
        {
            why = std::string("perf cycles: ") + std::strerror(errno);
            return nullptr;
        }
        const int member = OpenCounter(PERF_COUNT_HW_REF_CPU_CYCLES, cpu, leader);
        if (member < 0)
        {
            // The text is made before the close, which could change errno. The leader is closed by
            // hand because it has not yet been handed to `counters`.
            why = std::string("perf ref-cycles: ") + std::strerror(errno);
            close(leader);
            return nullptr;
        }
        counters->AddGroup(leader, member);
    }
    if (counters->Empty())
    {
        why = "perf: no processor could be counted";
        return nullptr;
    }
    return counters;
}

std::unique_ptr<ProcessorPerformanceSource> OpenProcessorPerformance(const ProcessorPerformanceRoots& roots)
{
    std::string why;
    // An empty function skips the counters; `why` then stays empty and the error says that perf
    // was not tried.
    if (roots.openCycleCounters)
    {
        if (auto counters = roots.openCycleCounters(why))
            return std::make_unique<CycleSource>(std::move(counters));
    }
    auto files = FindCpufreqFiles(roots.sys);
    if (!files.empty()) return std::make_unique<CpufreqSource>(std::move(files));
    throw ProcessorPerformanceError("No processor performance source (" +
                                    (why.empty() ? "perf: not tried" : why) + "; cpufreq: none under " +
                                    (roots.sys / "devices/system/cpu").string() + ")");
}
