// The machine's load as the kernel counts it, in place of the system-times, process
// times and performance-counter calls: processor times of the machine and of each
// process, the processors' clocks, and the graphics engines' busy times.
//
//     LoadRoots roots;                                   // /proc and /sys
//     std::optional<MachineCpuTimes> t = ReadMachineCpuTimes(roots);
//     for (const ProcessCpuTimes& p : ReadProcessCpuTimes(roots)) ...
//
// Times are in the kernel's clock ticks (or nanoseconds for the graphics engines);
// callers use differences and ratios only. Every reader returns nothing (or an empty
// list) when its source is missing, never a made-up 0. Keeps no state; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct LoadRoots
{
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
};

// The "cpu" line of proc/stat: idle (idle + iowait) and total of all fields but
// guest time (already inside user time).
struct MachineCpuTimes
{
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};
std::optional<MachineCpuTimes> ReadMachineCpuTimes(const LoadRoots& roots = {});

// One process: user + system ticks from proc/<pid>/stat, its executable's file name
// (the file name of proc/<pid>/exe, else the kernel's short name), the executable's
// full path (empty when not readable) and the owner's user id.
struct ProcessCpuTimes
{
    int pid = 0;
    std::string name;
    std::string path;
    std::uint32_t uid = 0;
    std::uint64_t ticks = 0;
};
std::vector<ProcessCpuTimes> ReadProcessCpuTimes(const LoadRoots& roots = {});
// One process by id ("self" is the caller).
std::optional<ProcessCpuTimes> ReadProcessCpuTimes(const LoadRoots& roots, const std::string& pid);

// Parses the text of a proc/<pid>/stat file: the short name (between the first "(" and
// the last ")") and user + system ticks; nothing when the text is malformed.
struct StatLine
{
    std::string shortName;
    std::uint64_t ticks = 0;
};
std::optional<StatLine> ParseProcessStat(const std::string& text);

// A process's command line with its arguments separated by blanks (at most 300
// characters, control characters dropped); empty when not readable.
std::string ReadProcessCommandLine(const LoadRoots& roots, int pid);

// Processor clocks in MHz. Nominal: the highest cpufreq base_frequency (or
// cpuinfo_max_freq) of the processors, else the highest "cpu MHz" of proc/cpuinfo.
// Current: the mean of cpufreq scaling_cur_freq, else of proc/cpuinfo's "cpu MHz".
std::optional<double> ReadNominalProcessorMHz(const LoadRoots& roots = {});
std::optional<double> ReadCurrentProcessorMHz(const LoadRoots& roots = {});

// Busy time of one 3D/render engine of one client of a DRM device, from the fdinfo of
// an open device file ("drm-engine-render" or "drm-engine-gfx", nanoseconds). The key
// names the client (pid, drm-client-id and engine) so that two samples pair by name.
struct GpuEngineTime
{
    std::string key;
    int pid = 0;
    std::uint64_t busyNs = 0;
};
// Nothing when the machine has no DRM device (the load is then unknown, not 0).
std::optional<std::vector<GpuEngineTime>> ReadGpuEngineTimes(const LoadRoots& roots = {});
// One fdinfo text's render-engine time, nothing when it has none.
std::optional<std::pair<std::string, std::uint64_t>> ParseDrmFdinfo(const std::string& text);
