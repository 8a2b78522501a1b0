/*
 * Runs a group of threads through one timed phase. RunMeasuredPhase starts each worker through
 * WorkerThreads::Start, wrapped in WorkerThreadEntry, and steers them only through the two flags
 * it shares with them. On its ways out, stop is set before the threads are joined, because a body
 * that loops until stop would otherwise keep the join waiting forever.
 */
#include "Benchmarks/Common/WorkerThreads.h"

#include "Benchmarks/Common/BenchFramework.h"

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

WorkerThreads::WorkerThreads(Starter starter) : m_starter(std::move(starter))
{
    // Room for every thread up front: a thread must never be lost to a failed push_back.
    m_threads.reserve(MaxWorkerThreads);
}

WorkerThreads::~WorkerThreads()
{
    JoinAll();
}

int WorkerThreads::Start(std::function<void()> procedure)
{
    try
    {
        if (m_starter)
            m_threads.push_back(m_starter(std::move(procedure)));
        else
            m_threads.emplace_back(std::move(procedure));
        return 0;
    }
    catch (const std::system_error& e)
    {
        // Zero means success to the caller, so an error that carries code 0 is reported as EAGAIN
        // instead.
        return e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
}

void WorkerThreads::JoinAll()
{
    for (auto& thread : m_threads)
        if (thread.joinable()) thread.join();
    // Emptying the list makes a later call, such as the destructor's after an explicit JoinAll,
    // find nothing to do.
    m_threads.clear();
}

// An exception that left a thread's procedure would end the whole process through std::terminate,
// so both handlers stop it here.
void WorkerThreadEntry(const WorkerEntrySites& sites, const std::function<void()>& body)
{
    try
    {
        body();
    }
    catch (const std::exception& e)
    {
        const std::string text = e.what();
        WriteWorkerLogLine("S", sites.standardException,
                           "ERROR: Thread exception " +
                               (text.empty() ? std::string("Unknown exception") : text));
    }
    catch (...)
    {
        WriteWorkerLogLine("S", sites.otherException, "ERROR: Unexpected thread exception ");
    }
}

MeasuredPhase RunMeasuredPhase(int workers, const WorkerEntrySites& sites,
                               const std::function<void(int)>& body, MeasureFlags& flags,
                               std::chrono::milliseconds warmUp, std::chrono::milliseconds measurement,
                               const WorkerThreads::Starter& starter,
                               const std::function<void()>& whileWarming)
{
    WorkerThreads threads(starter);
    // Made after `threads`, so undone before their join: whatever way out this takes
    // (the warm-up hook may throw), the workers see stop and end.
    struct StopOnExit
    {
        MeasureFlags& flags;
        ~StopOnExit() { flags.stop = 1; }
    } stopOnExit{flags};
    for (int k = 0; k < workers; ++k)
    {
        // k is copied because the loop goes on changing it; sites and body may be references
        // because every worker is joined before this function returns.
        const int error = threads.Start([&sites, &body, k] { WorkerThreadEntry(sites, [&] { body(k); }); });
        if (error != 0)
        {
            flags.stop = 1;
            threads.JoinAll();
            return {error, 0};
        }
    }
    if (whileWarming) whileWarming();

    std::this_thread::sleep_for(warmUp);
    const std::uint32_t t0 = TimeGetTime();
    flags.measuring = 1;
    std::this_thread::sleep_for(measurement);
    // measuring stays 1, so the pass under way at this moment still counts. That is why t1 is read
    // after the join: with 650 ms of measurement and a last pass ending 20 ms later, about 670 ms
    // are reported.
    flags.stop = 1;
    TimeGetTime();
    threads.JoinAll();
    const std::uint32_t t1 = TimeGetTime();
    return {0, t1 - t0};
}
