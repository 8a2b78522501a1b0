// The worker threads of one measurement: started one by one, joined together.
//
//     WorkerThreads workers;
//     for (auto& item : items)
//         if (int error = workers.Start([&] { WorkerThreadEntry(sites, [&] { Body(item); }); }))
//             { stop = 1; workers.JoinAll(); ... report error ... }
//     ...
//     workers.JoinAll();
//
// Start reports a thread that cannot be created by its C library error number and
// leaves the threads already running alone: the caller must tell them to stop
// and join them before it frees what they work on. The destructor joins whatever
// is still running, so an early return never leaves a thread on freed items.
// A WorkerThreads object belongs to the thread that made it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

// One wait could cover at most this many threads in the design; more is refused.
inline constexpr int MaxWorkerThreads = 64;
inline constexpr std::string_view TooManyThreadsLine =
    "S: ERROR: Requested more threads than wait for objects can handle";

class WorkerThreads
{
public:
    // Makes a running thread from its procedure; throws std::system_error when it
    // cannot. Tests replace it to make a start fail.
    using Starter = std::function<std::thread(std::function<void()>)>;

    explicit WorkerThreads(Starter starter = {});
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Starts one thread; 0 when it runs, else the error number of the failure.
    int Start(std::function<void()> procedure);
    // Waits for every started thread, without a time limit.
    void JoinAll();

private:
    Starter m_starter;
    std::vector<std::thread> m_threads;
};

// Call-site numbers of the two worker-log lines of WorkerThreadEntry.
struct WorkerEntrySites
{
    int standardException;
    int otherException;
};

// Runs a worker's body; an exception that escapes it is written to the worker log
// and goes no further.
void WorkerThreadEntry(const WorkerEntrySites& sites, const std::function<void()>& body);

// The two flags a measurement shares with its workers: the main thread writes
// them, the workers read them afresh after every pass. A pass counts when
// measuring is 1 after it; a worker ends at the first check that sees stop = 1.
struct MeasureFlags
{
    std::atomic<int> measuring{0};
    std::atomic<int> stop{0};
};

struct MeasuredPhase
{
    int startError = 0;          // error number of a thread that could not start
    std::uint32_t elapsedMs = 0; // from the start of counting to the end of the last pass
};

// One measured phase of `workers` threads: starts thread k on body(k) through
// WorkerThreadEntry, runs `whileWarming` (may be empty), lets the workers warm up,
// counts for `measurement`, stops them and waits for every last pass to end.
// When a thread cannot start, the workers already running are stopped and joined
// before it returns, so the caller may free what they worked on.
MeasuredPhase RunMeasuredPhase(int workers, const WorkerEntrySites& sites,
                               const std::function<void(int)>& body, MeasureFlags& flags,
                               std::chrono::milliseconds warmUp, std::chrono::milliseconds measurement,
                               const WorkerThreads::Starter& starter,
                               const std::function<void()>& whileWarming = {});
