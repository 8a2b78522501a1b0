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
