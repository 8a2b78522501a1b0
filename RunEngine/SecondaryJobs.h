// The sustained-write jobs: after the core drive runs, every drive with results gets
// one run of the drive benchmark's "SustainedWrite" suite on a thread of its own,
// while the GPU phase goes on. Jobs start in batches whose summed measured sequential
// write stays within 2500 MB/s; the engine waits for each batch (at most 75 s after
// its start, polling once a second with a countdown on the console), starts the next,
// stops after five batches or a batch that timed out, and merges every reply into its
// drive's component.
//
//     RunDrivePhase(run);             // ends with the first batch (RunEngine/DrivePhase.h)
//     RunGpuPhase(run);
//     AwaitSecondaryBenches(run);     // the wait, further batches, then the collection
//
// A reply that cannot be merged (not JSON, a fact that is no string) is logged as the
// drive benchmark's failure and marks the run crashed; the drive keeps its core
// results and the run goes on.
//
// Thread-safety: the job map is the only state the job threads share with the main
// thread, and every entry's reply is stored and read under the map's lock, so the
// main thread sees either no reply or the whole one. Everything else here is
// main-thread only. Jobs are never stopped; one still running when the wait gives up
// keeps running (SecondaryJobsRunning tells the program not to tear down the
// process's objects under it).
#pragma once

#include "RunEngine/RunState.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

inline constexpr std::string_view DriveBenchProgram = "QRXDriveBench";

// Runs one benchmark program with its request and returns the reply (RunBenchProcess).
using BenchProgramRunner =
    std::function<std::string(const std::filesystem::path& program, std::string_view request)>;

struct SecondaryJob
{
    std::filesystem::path program;
    std::string request;
    std::string drive;
};

// Drive name -> reply of its job ("" while the job runs).
class SecondaryJobMap
{
public:
    // Makes a running thread of a job; throws std::system_error when it cannot.
    // Tests replace it to make a start fail.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    SecondaryJobMap() = default;
    explicit SecondaryJobMap(ThreadStarter starter) : m_starter(std::move(starter)) {}
    SecondaryJobMap(const SecondaryJobMap&) = delete;
    SecondaryJobMap& operator=(const SecondaryJobMap&) = delete;
    // Joins every thread: whoever destroys a map must let its jobs end first.
    ~SecondaryJobMap();

    // Registers the drive with an empty reply and starts `runner` on the job in a
    // thread of its own; false, and nothing started, when the drive is registered.
    // A thread that cannot start, or a runner that throws, gives the "Failed to
    // launch" reply and a log line that says why.
    bool Launch(SecondaryJob job, BenchProgramRunner runner);
    // True when every registered drive has its reply (also when none is registered).
    bool AllDone() const;
    // The drive's reply; a drive not registered is registered with an empty reply.
    std::string Reply(const std::string& drive);
    // Jobs whose runner has not returned yet.
    int Running() const;
    // Waits for every job thread, then forgets every drive.
    void JoinAndClear();

private:
    struct Entry
    {
        std::string reply;
        std::thread thread;
    };
    void Store(const std::string& drive, std::string reply);

    ThreadStarter m_starter;
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    int m_running = 0;
};

// The process-wide job map. It is never destroyed, so a job that outlives the run
// never stores its reply into a destroyed map.
SecondaryJobMap& SecondaryJobs();

// Registers and starts the job; a drive that already has one is refused with
// "ERROR: error attempted to launch duplicate bench " + drive.
void LaunchSecondaryBench(SecondaryJob job);

// True when every started job has its reply (also when none was started).
bool SecondaryBenchesDone();
// True while a started job's runner has not returned.
bool SecondaryJobsRunning();

// Starts one batch: the drives of `coreDriveResults` not yet in `launchedDrives`, in
// name order, as long as their summed "benchmarks.sequentialWrite" (read with atof,
// 0 when missing) stays within 2500 MB/s; the first drive of a batch always starts,
// and so does every drive while the sum is 0. Each started drive joins
// `launchedDrives`; the program is `folder` / QRXDriveBench.
void LaunchSustainedWriteBatch(const std::filesystem::path& folder, bool fast,
                               const std::map<std::string, PropertyTree>& coreDriveResults,
                               std::set<std::string>& launchedDrives);

// The wait for the jobs (further batches, time limits, countdown lines), then the
// collection of their replies into run.CoreDriveResults' components, which are then
// appended to run.components in drive-name order. Always logs "INFO: Waiting for
// secondary benchmarks"; ends at once when no job was started.
void AwaitSecondaryBenches(RunState& run);

// For tests: the runner of the jobs (empty: RunBenchProcess) and the pause between
// two polls of the wait (empty: the thread sleeps). Set them before any job starts.
void SetSecondaryBenchRunner(BenchProgramRunner runner);
void SetSecondaryWaitSleep(std::function<void(std::uint32_t milliseconds)> sleep);
