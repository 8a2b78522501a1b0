// The processor performance source over any sysfs texts and any cycle counts: a
// reading is a finite percentage of at least 0, nothing (the first reading of a
// rate), or a ProcessorPerformanceError. The first byte picks the cycle counters
// (bit 0; their totals are then read from the input, 16 bytes a reading) or the
// cpufreq files; the next two bytes say which of the files below exist, the rest is
// their texts in order, separated by zero bytes. They go into a small tree of this
// process's own (in /dev/shm) that the source reads as its /sys.
#include "FuzzScratch.h"
#include "Platform/ProcessorPerformance.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace
{
namespace fs = std::filesystem;

constexpr const char* Files[] = {
    "devices/system/cpu/cpu0/cpufreq/scaling_cur_freq",
    "devices/system/cpu/cpu0/cpufreq/base_frequency",
    "devices/system/cpu/cpu0/cpufreq/amd_pstate_nominal_freq",
    "devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
    "devices/system/cpu/cpu0/cpufreq/boost",
    "devices/system/cpu/cpu1/cpufreq/scaling_cur_freq",
    "devices/system/cpu/cpu1/cpufreq/base_frequency",
    "devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq",
    "devices/system/cpu/cpu12/cpufreq/scaling_cur_freq",
    "devices/system/cpu/cpu12/cpufreq/amd_pstate_nominal_freq",
    "devices/system/cpu/cpufreq/boost",
    "devices/system/cpu/intel_pstate/no_turbo",
};

struct Tree
{
    FuzzScratch scratch{"cpuperf"};
    const fs::path& root = scratch.Path();
    Tree()
    {
        for (const char* file : Files)
            fs::create_directories((root / file).parent_path());
        // Not processors: never read.
        fs::create_directories(root / "devices/system/cpu/cpuidle");
        fs::create_directories(root / "devices/system/cpu/cpu1x/cpufreq");
    }
};

const fs::path& Root()
{
    static const Tree tree;
    return tree.root;
}

class Counters final : public CycleCounters
{
public:
    explicit Counters(std::string_view bytes) : m_bytes(bytes) {}
    bool ReadTotals(std::uint64_t& cycles, std::uint64_t& referenceCycles) override
    {
        if (m_bytes.size() < 16) return false;
        std::memcpy(&cycles, m_bytes.data(), 8);
        std::memcpy(&referenceCycles, m_bytes.data() + 8, 8);
        m_bytes.remove_prefix(16);
        return true;
    }

private:
    std::string_view m_bytes;
};

void Check(const std::optional<double>& percent)
{
    if (percent && (!std::isfinite(*percent) || *percent < 0)) __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) return 0;
    const fs::path& root = Root();
    std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
    ProcessorPerformanceRoots roots;
    roots.sys = root;
    int readings = 4;
    if (data[0] & 1)
    {
        roots.openCycleCounters = [rest](std::string&) -> std::unique_ptr<CycleCounters>
        { return std::make_unique<Counters>(rest); };
        readings = static_cast<int>(rest.size() / 16) + 1;
    }
    else
    {
        roots.openCycleCounters = [](std::string& why) -> std::unique_ptr<CycleCounters>
        {
            why = "perf: none here";
            return nullptr;
        };
        const unsigned present = data[1] | data[2] << 8;
        for (std::size_t i = 0; i < std::size(Files); ++i)
        {
            const std::string_view text = NextPiece(rest);
            std::error_code ignored;
            fs::remove(root / Files[i], ignored);
            if (present & (1u << i))
                std::ofstream(root / Files[i], std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        }
    }
    try
    {
        const auto source = OpenProcessorPerformance(roots);
        for (int i = 0; i < readings; ++i)
            Check(source->Read());
    }
    catch (const ProcessorPerformanceError&)
    {
    }
    return 0;
}
