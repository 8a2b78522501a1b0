// The worker threads of one measurement, and the measured phase the CPU and RAM
// runners share: start one worker per item, warm up, count passes, stop, join.
//
//     MeasureFlags flags;
//     MeasuredPhase phase = RunMeasuredPhase(n, sites, [&](int k) { Body(items[k]); }, flags,
//                                            warmUp, measurement, {});
//     if (phase.startError) ... report it; every started worker has already ended ...
//
// WorkerThreads::Start reports a thread that cannot be created by its C library
// error number and leaves the threads already running alone; RunMeasuredPhase then
// stops and joins them before it returns, so nothing runs on items the caller
// frees. The WorkerThreads destructor joins whatever still runs. Both belong to
// the thread that made them.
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
// before it returns, so the caller may free what they worked on; the same holds
// when `whileWarming` throws (the exception then goes on to the caller).
MeasuredPhase RunMeasuredPhase(int workers, const WorkerEntrySites& sites,
                               const std::function<void(int)>& body, MeasureFlags& flags,
                               std::chrono::milliseconds warmUp, std::chrono::milliseconds measurement,
                               const WorkerThreads::Starter& starter,
                               const std::function<void()>& whileWarming = {});
