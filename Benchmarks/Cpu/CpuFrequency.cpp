/*
 * Averages processor performance readings taken through a replaceable source. CPdhQuery turns the
 * source's ProcessorPerformanceError, on opening or reading, into a CException that starts with
 * the counter path; GetCpuFrequencyPercent catches that type, logs it and returns what it has
 * summed so far.
 */
#include "Benchmarks/Cpu/CpuFrequency.h"

#include "Benchmarks/Common/BenchFramework.h"
#include "Core/TextUtils.h"

#include <chrono>
#include <mutex>
#include <thread>

CPdhQuery::CPdhQuery(std::string_view path, const PerformanceSourceOpener& open) : m_path(path)
{
    try
    {
        m_source = open ? open() : OpenProcessorPerformance();
    }
    catch (const ProcessorPerformanceError& e)
    {
        throw CException(StatusMessage(e.what()));
    }
    if (!m_source) throw CException(StatusMessage("The counter could not be opened"));
}

double CPdhQuery::CollectValue()
{
    for (int attempt = 0; attempt < MaxCollectAttempts; ++attempt)
    {
        try
        {
            // An empty result means not ready and is asked for again without a pause; a reading of
            // 0 is a value and is returned.
            if (const auto value = m_source->Read()) return *value;
        }
        catch (const ProcessorPerformanceError& e)
        {
            throw CException(StatusMessage(e.what()));
        }
    }
    throw CException(
        StatusMessage("No counter value after " + std::to_string(MaxCollectAttempts) + " collections"));
}

std::string CPdhQuery::StatusMessage(std::string_view message) const
{
    return TrimCopy(m_path + " " + std::string(message));
}

double GetCpuFrequencyPercent(const PerformanceSourceOpener& open)
{
    static std::once_flag pathNoted;
    std::call_once(pathNoted, []
                   { WriteWorkerLogLine("S", 316, "DEBUG: feqPercPath-> " + std::string(CpuCounterPath)); });

    double sum = 0;
    try
    {
        CPdhQuery query(CpuCounterPath, open);
        // This reading is dropped and only has to succeed; if it fails, the sum is still 0.
        query.CollectValue();
        for (int sample = 0; sample < 5; ++sample)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sum += query.CollectValue();
        }
    }
    catch (const CPdhQuery::CException& e)
    {
        WriteWorkerLogLine("S", 333, e.what());
    }
    // The divisor stays 5 after a failure: three readings of 100 and then an error give 60.
    return sum / 5;
}
