// How fast the processors run compared with their nominal clock, in percent: 100 at
// the nominal frequency, more while boosting, less while throttled or parked.
//
//     auto source = OpenProcessorPerformance();     // throws ProcessorPerformanceError
//     std::optional<double> percent = source->Read(); // nullopt: the first reading of a rate
//
// The Linux back-end takes, in this order: the hardware counters of every processor
// through perf_event_open (cycles at the actual clock over cycles at the reference
// clock, both counted while not halted, since the previous reading); else cpufreq's
// current frequency over its nominal one (base_frequency, amd_pstate_nominal_freq,
// or cpuinfo_max_freq only where boost is switched off), averaged over the
// processors; a processor whose nominal clock is unknown is left out. When neither exists the open throws; this is the
// normal case in virtual machines. The sysfs root and the counter source are
// injectable so that tests use fixture trees and fakes. A source object is used by
// one thread at a time; different objects are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class ProcessorPerformanceError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class ProcessorPerformanceSource
{
public:
    virtual ~ProcessorPerformanceSource() = default;
    // One value in percent, nullopt while a rate has no earlier reading to compare
    // with. Throws ProcessorPerformanceError when the source can no longer be read.
    virtual std::optional<double> Read() = 0;
};

// Running totals over all processors of the cycles counted at the actual clock and
// at the reference clock.
class CycleCounters
{
public:
    virtual ~CycleCounters() = default;
    // False when the counters cannot be read.
    virtual bool ReadTotals(std::uint64_t& cycles, std::uint64_t& referenceCycles) = 0;
};

// The perf_event_open counters of every processor; nullptr with `why` set when the
// kernel, the machine or the caller's rights offer none.
std::unique_ptr<CycleCounters> OpenPerfCycleCounters(std::string& why);

struct ProcessorPerformanceRoots
{
    std::filesystem::path sys = "/sys";
    std::function<std::unique_ptr<CycleCounters>(std::string& why)> openCycleCounters = OpenPerfCycleCounters;
};

std::unique_ptr<ProcessorPerformanceSource>
OpenProcessorPerformance(const ProcessorPerformanceRoots& roots = {});
