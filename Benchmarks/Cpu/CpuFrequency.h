// The processor performance percentage that QRXCPUBench samples while its workers
// run: the mean of five readings 10 ms apart of the processor performance counter
// (Platform/ProcessorPerformance.h), or 0 when the counter cannot be used.
//
//     double percent = GetCpuFrequencyPercent();          // about 50 ms
//     double fake = GetCpuFrequencyPercent([] { return std::make_unique<FakeSource>(); });
//
// Never throws; failures go to the in-memory worker log only. Called by the main
// thread; different calls share nothing but the counter path.
#pragma once

#include "Platform/ProcessorPerformance.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

inline constexpr std::string_view CpuCounterPath = "\\Processor Information(_Total)\\% Processor Performance";

using PerformanceSourceOpener = std::function<std::unique_ptr<ProcessorPerformanceSource>()>;

// One open query on the counter; closes it when destroyed.
class CPdhQuery
{
public:
    class CException : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // A value that is not ready is collected again at once, at most this often.
    static constexpr int MaxCollectAttempts = 100;

    // Throws CException when the counter cannot be opened.
    CPdhQuery(std::string_view path, const PerformanceSourceOpener& open);
    // One value in percent; throws CException when the collection fails or no
    // value is ready after MaxCollectAttempts collections.
    double CollectValue();

private:
    std::string StatusMessage(std::string_view message) const;

    std::string m_path;
    std::unique_ptr<ProcessorPerformanceSource> m_source;
};

// The mean of five samples; 0 when the counter cannot be opened, a partial mean
// (the samples so far over five) when a later collection fails.
double GetCpuFrequencyPercent(const PerformanceSourceOpener& open = {});
