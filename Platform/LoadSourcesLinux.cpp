/*
 * Turns small text files under the proc and sys roots into tick counts, clocks in MHz and graphics
 * busy times. ParseProcessStat and ParseDrmFdinfo work on text alone; the readers around them find
 * the files, walk the folders and add what the text lacks, such as the process id. An entry that
 * can't be read or parsed is skipped, so one bad process or processor doesn't spoil a list. The
 * counters are running totals, so a load takes two samples.
 */
#include "Platform/LoadSources.h"

#include "Platform/LinuxFiles.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace
{
// The empty check is needed because all_of is true for an empty range.
bool IsNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads leading digits only: "12 ns" gives 12, while a leading blank, a sign or a value beyond 64
// bits gives nothing.
std::optional<std::uint64_t> ToNumber(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::string FileNameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The error_code overload keeps an unreadable link, or one whose process has just ended, from
// throwing.
std::optional<std::string> ReadLink(const std::filesystem::path& link)
{
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(link, error);
    if (error) return std::nullopt;
    return target.string();
}

// Values of "cpu MHz" lines in proc/cpuinfo.
std::vector<double> CpuinfoMHz(const LoadRoots& roots)
{
    std::vector<double> values;
    const std::optional<std::string> text = LinuxFiles::ReadFile(roots.proc / "cpuinfo");
    if (!text) return values;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.rfind("cpu MHz", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        try
        {
            // stod skips the blanks after the colon and throws on text that is no number; such a
            // line is passed over.
            const double mhz = std::stod(line.substr(colon + 1));
            if (mhz > 0) values.push_back(mhz);
        }
        catch (const std::exception&)
        {
        }
    }
    return values;
}

// One kHz value per processor with a cpufreq folder holding `attribute`.
std::vector<double> CpufreqMHz(const LoadRoots& roots, const char* attribute)
{
    std::vector<double> values;
    const std::filesystem::path cpus = roots.sys / "devices/system/cpu";
    for (const std::string& name : LinuxFiles::ListFolder(cpus))
    {
        // Keeps "cpu0" or "cpu12" and drops neighbours such as "cpufreq" and "cpuidle".
        if (name.size() < 4 || name.rfind("cpu", 0) != 0 || !IsNumber(name.substr(3))) continue;
        // 2400000 kHz becomes 2400.0 MHz. A processor without the attribute adds no entry, so it
        // can't pull the mean down.
        if (const auto khz = LinuxFiles::ReadNumber(cpus / name / "cpufreq" / attribute); khz && *khz > 0)
            values.push_back(static_cast<double>(*khz) / 1000.0);
    }
    return values;
}
} // namespace

std::optional<MachineCpuTimes> ReadMachineCpuTimes(const LoadRoots& roots)
{
    const std::optional<std::string> text = LinuxFiles::ReadFile(roots.proc / "stat", 1u << 20);
    // The blank after "cpu" tells the machine's line from those of single processors, such as
    // "cpu0".
    if (!text || text->rfind("cpu ", 0) != 0) return std::nullopt;
    std::istringstream line(text->substr(4, text->find('\n') - 4));
    // user nice system idle iowait irq softirq steal guest guest_nice
    std::uint64_t fields[10] = {};
    int count = 0;
    while (count < 10 && line >> fields[count])
        ++count;
    // The first four fields reach up to idle, the least that gives a ratio; a missing iowait stays
    // 0.
    if (count < 4) return std::nullopt;
    MachineCpuTimes times;
    times.idle = fields[3] + fields[4];
    // Stops before the guest fields: "cpu 100 0 50 800 50 0 0 0 30 0" gives idle 850 and total
    // 1000, without the 30.
    for (int i = 0; i < std::min(count, 8); ++i)
        times.total += fields[i];
    return times;
}

std::optional<StatLine> ParseProcessStat(const std::string& text)
{
    // The short name may itself hold blanks and parentheses, so splitting the whole text at blanks
    // would shift the fields. "7 (a) b) S ..." gives the name "a) b".
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine stat;
    stat.shortName = text.substr(open + 1, close - open - 1);
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    // The index starts at 3 because the id and the name are already behind; text that ends before
    // field 15 is refused.
    for (int index = 3; index <= 15; ++index)
    {
        if (!(rest >> field)) return std::nullopt;
        if (index == 14 || index == 15)
        {
            const auto value = ToNumber(field);
            if (!value) return std::nullopt;
            (index == 14 ? utime : stime) = *value;
        }
    }
    stat.ticks = utime + stime;
    return stat;
}

std::optional<ProcessCpuTimes> ReadProcessCpuTimes(const LoadRoots& roots, const std::string& pid)
{
    const std::filesystem::path folder = roots.proc / pid;
    const std::optional<std::string> text = LinuxFiles::ReadFile(folder / "stat", 4096);
    if (!text) return std::nullopt;
    const std::optional<StatLine> stat = ParseProcessStat(*text);
    if (!stat) return std::nullopt;
    ProcessCpuTimes process;
    // "self" is a valid folder name but no number, so its pid stays 0.
    process.pid = IsNumber(pid) ? std::stoi(pid) : 0;
    process.ticks = stat->ticks;
    if (std::optional<std::string> exe = ReadLink(folder / "exe"))
    {
        // A replaced or removed executable keeps its old name with this note.
        constexpr std::string_view deleted = " (deleted)";
        // "/usr/bin/foo (deleted)" becomes "/usr/bin/foo", so the process keeps its name across an
        // update. The size test keeps the result from becoming empty.
        if (exe->size() > deleted.size() && exe->ends_with(deleted)) exe->resize(exe->size() - deleted.size());
        process.path = *exe;
        process.name = FileNameOf(*exe);
    }
    if (process.name.empty()) process.name = stat->shortName;
    struct stat info{};
    // The owner of the process's folder is taken as its user. The local variable stat hides the
    // function, hence the "::".
    if (::stat(folder.c_str(), &info) == 0) process.uid = info.st_uid;
    return process;
}

std::vector<ProcessCpuTimes> ReadProcessCpuTimes(const LoadRoots& roots)
{
    std::vector<ProcessCpuTimes> processes;
    for (const std::string& name : LinuxFiles::ListFolder(roots.proc))
    {
        if (!IsNumber(name)) continue;
        // A process that ended between the listing and the read is simply not there.
        if (std::optional<ProcessCpuTimes> process = ReadProcessCpuTimes(roots, name))
            processes.push_back(std::move(*process));
    }
    return processes;
}

std::string ReadProcessCommandLine(const LoadRoots& roots, int pid)
{
    const std::optional<std::string> text =
        LinuxFiles::ReadFile(roots.proc / std::to_string(pid) / "cmdline", 4096);
    if (!text) return {};
    std::string line;
    for (const char c : *text)
    {
        // The limit counts bytes written, so dropped characters don't use it up.
        if (line.size() >= 300) break;
        // The kernel ends each argument with a NUL: "ls", NUL, "-l", NUL becomes "ls -l" once the
        // loop below trims the last blank. The unsigned cast keeps UTF-8 bytes, which would be
        // negative in a signed char and be dropped.
        if (c == '\0')
            line += ' ';
        else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            line += c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

std::optional<double> ReadNominalProcessorMHz(const LoadRoots& roots)
{
    // Each source is tried only when the one before gave no value at all; values from different
    // sources are never mixed.
    std::vector<double> values = CpufreqMHz(roots, "base_frequency");
    if (values.empty()) values = CpufreqMHz(roots, "cpuinfo_max_freq");
    if (values.empty()) values = CpuinfoMHz(roots);
    if (values.empty()) return std::nullopt;
    return *std::max_element(values.begin(), values.end());
}

std::optional<double> ReadCurrentProcessorMHz(const LoadRoots& roots)
{
    std::vector<double> values = CpufreqMHz(roots, "scaling_cur_freq");
    if (values.empty()) values = CpuinfoMHz(roots);
    // Also guards the division below against a count of 0.
    if (values.empty()) return std::nullopt;
    double sum = 0;
    for (const double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

// The lines may come in any order, so client and engine are gathered first and joined at the end.
// "drm-client-id: 7" and "drm-engine-render: 5000 ns" give "7:render" and 5000. The first engine
// line with a readable number wins.
std::optional<std::pair<std::string, std::uint64_t>> ParseDrmFdinfo(const std::string& text)
{
    std::istringstream lines(text);
    std::string line;
    std::string client;
    std::optional<std::pair<std::string, std::uint64_t>> engine;
    while (std::getline(lines, line))
    {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (key == "drm-client-id")
            client = value.substr(0, value.find_first_of(" \t"));
        else if ((key == "drm-engine-render" || key == "drm-engine-gfx") && !engine)
        {
            const std::string number = value.substr(0, value.find(' '));
            // Drops the 11 characters of "drm-engine-", leaving "render" or "gfx".
            if (const auto ns = ToNumber(number)) engine = std::make_pair(key.substr(11), *ns);
        }
    }
    // Without a client id, different clients of one process would share a key and be taken for
    // one.
    if (!engine || client.empty()) return std::nullopt;
    return std::make_pair(client + ":" + engine->first, engine->second);
}

std::optional<std::vector<GpuEngineTime>> ReadGpuEngineTimes(const LoadRoots& roots)
{
    std::vector<GpuEngineTime> engines;
    const std::vector<std::string> devices = LinuxFiles::ListFolder(roots.sys / "class/drm");
    // Counts "card0" as a device but not its connectors, such as "card0-HDMI-A-1".
    if (std::none_of(devices.begin(), devices.end(),
                     [](const std::string& d) { return d.rfind("card", 0) == 0 && d.find('-') == std::string::npos; }))
        return std::nullopt;
    std::set<std::string> seen;
    for (const std::string& pid : LinuxFiles::ListFolder(roots.proc))
    {
        if (!IsNumber(pid)) continue;
        const std::filesystem::path folder = roots.proc / pid;
        for (const std::string& fd : LinuxFiles::ListFolder(folder / "fd"))
        {
            const std::optional<std::string> target = ReadLink(folder / "fd" / fd);
            // The link target sorts out files, sockets and pipes before their fdinfo is read.
            if (!target || target->rfind("/dev/dri/", 0) != 0) continue;
            const std::optional<std::string> info = LinuxFiles::ReadFile(folder / "fdinfo" / fd, 16384);
            if (!info) continue;
            const auto engine = ParseDrmFdinfo(*info);
            if (!engine) continue;
            // Several descriptors of one client report the same counters: count it once.
            const std::string key = pid + ":" + engine->first;
            // insert reports false for a key already present, for instance "1234:7:render" met
            // through a second descriptor.
            if (!seen.insert(key).second) continue;
            engines.push_back({key, std::stoi(pid), engine->second});
        }
    }
    // An empty list means that a device exists but no engine time was found, unlike the nullopt
    // above.
    return engines;
}
