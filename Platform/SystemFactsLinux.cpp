/*
 * Answers each question by reading small kernel text files under the configured roots, or by
 * asking the machine function for the last one. The topology query is the involved one: it gathers
 * the online CPUs, collects the distinct CPU lists of cores and packages, and turns each list into
 * an entry. Source text that is missing or holds no usable number ends in nullopt, not in a zero.
 */
#include "Platform/TextUtils.h"
#include "Platform/LinuxFiles.h"
#include "Platform/SystemFacts.h"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <set>

namespace fs = std::filesystem;

// WithDefaults fills the empty functions, so OperatingSystemIs64Bit can call machine without
// testing it.
SystemFacts::SystemFacts(SystemRoots roots) : m_roots(std::move(roots.WithDefaults())) {}

std::optional<std::vector<LogicalProcessorEntry>> SystemFacts::LogicalProcessorInformation() const
{
    const fs::path cpuRoot = m_roots.sys / "devices/system/cpu";
    std::vector<int> online = LinuxFiles::ParseCpuList(LinuxFiles::ReadAttribute(cpuRoot / "online"));
    // Without a usable online list, the cpuN folders stand in for it.
    if (online.empty())
    {
        for (const std::string& name : LinuxFiles::ListFolder(cpuRoot))
        {
            int number = 0;
            // The number must reach the end of the name, so "cpu12" is taken while "cpufreq" and
            // "cpuidle" are not.
            if (name.size() > 3 && name.starts_with("cpu") &&
                std::from_chars(name.data() + 3, name.data() + name.size(), number).ptr ==
                    name.data() + name.size())
                online.push_back(number);
        }
    }

    // Cores and packages are told apart by the set of CPUs they hold, which stays
    // right where core ids repeat across dies and packages.
    std::set<std::vector<int>> cores;
    std::set<std::vector<int>> packages;
    for (const int cpu : online)
    {
        const fs::path topology = cpuRoot / fmt::format("cpu{}/topology", cpu);
        std::string threads = LinuxFiles::ReadAttribute(topology / "core_cpus_list");
        // Older kernels offer the same list only under this name.
        if (threads.empty()) threads = LinuxFiles::ReadAttribute(topology / "thread_siblings_list");
        std::string package = LinuxFiles::ReadAttribute(topology / "package_cpus_list");
        if (package.empty()) package = LinuxFiles::ReadAttribute(topology / "core_siblings_list");
        // A CPU lacking either list is left out of both sets, so the test of cores alone further
        // down covers packages too.
        if (threads.empty() || package.empty()) continue;
        // Hardware threads of one core report the same list, and the set keeps it once: CPUs 0 and
        // 4 both listing "0,4" make one core.
        cores.insert(LinuxFiles::ParseCpuList(threads));
        packages.insert(LinuxFiles::ParseCpuList(package));
    }
    if (cores.empty()) return std::nullopt;

    const std::set<int> onlineSet(online.begin(), online.end());
    const auto entry = [&](const std::vector<int>& cpus, ProcessorRelationship relationship)
    {
        LogicalProcessorEntry e;
        e.relationship = relationship;
        for (const int cpu : cpus)
        {
            // The topology lists are filtered again, so that mask and count cover online CPUs
            // only.
            if (!onlineSet.count(cpu)) continue;
            // CPU 70 sets bit 6, the same as CPU 6; a core holding both has one bit set but a
            // processorCount of 2.
            e.processorMask |= std::uint64_t{1} << (cpu % 64);
            ++e.processorCount;
        }
        return e;
    };
    std::vector<LogicalProcessorEntry> entries;
    for (const auto& core : cores)
        entries.push_back(entry(core, ProcessorRelationship::ProcessorCore));
    for (const auto& package : packages)
        entries.push_back(entry(package, ProcessorRelationship::ProcessorPackage));
    return entries;
}

std::optional<std::uint64_t> SystemFacts::AvailablePhysicalBytes() const
{
    const auto text = LinuxFiles::ReadFile(m_roots.proc / "meminfo");
    if (!text) return std::nullopt;
    std::optional<std::uint64_t> available;
    std::optional<std::uint64_t> free;
    for (const std::string& line : SplitText(*text, "\n"))
    {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key != "MemAvailable" && key != "MemFree") continue;
        // Cuts out what stands between the colon and the unit: "MemFree:   2048 kB" gives "2048",
        // which becomes 2097152 bytes.
        const std::string number =
            TrimCopy(std::string_view(line).substr(colon + 1, line.find(" kB") - colon - 1));
        std::uint64_t kb = 0;
        // A line without a readable number is passed over, so the other key can still supply the
        // answer.
        if (std::from_chars(number.data(), number.data() + number.size(), kb).ec != std::errc()) continue;
        (key == "MemAvailable" ? available : free) = kb * 1024;
    }
    // Chosen after the loop, so the order of the two lines in the file doesn't matter.
    return available ? available : free;
}

std::optional<double> SystemFacts::UptimeSeconds() const
{
    const std::string text = LinuxFiles::ReadAttribute(m_roots.proc / "uptime");
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // The file holds two numbers; strtod stops at the space, so "350.25 900.10" gives 350.25. If
    // end hasn't moved, there was no number.
    const double seconds = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || seconds < 0) return std::nullopt;
    return seconds;
}

std::optional<bool> SystemFacts::OperatingSystemIs64Bit() const
{
    const std::string machine = m_roots.machine();
    if (machine.empty()) return std::nullopt;
    static const std::set<std::string> wide = {"x86_64",      "aarch64", "arm64",   "ppc64",
                                               "ppc64le",     "s390x",   "riscv64", "mips64",
                                               "loongarch64", "sparc64", "alpha",   "ia64"};
    // The name must match exactly. An unlisted one such as "i686" gives false, while an empty name
    // has already given nullopt.
    return wide.count(machine) > 0;
}
