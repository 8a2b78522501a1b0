/*
 * Runs sustained-write benchmarks in background threads, one job per drive, and merges their
 * replies into the drives' components. A launched drive gets a map entry whose reply stays empty
 * until its thread stores one, so "empty" is the sign of a job still running; the map's mutex
 * guards entries and the running count. Batches are filled up to a combined write speed, and the
 * next one starts only when the current jobs are done. The final step waits a limited time, merges
 * what has arrived and appends the components, so a slow drive costs its own sustained results and
 * not the run.
 */
#include "RunEngine/SecondaryJobs.h"

#include "Core/BenchProtocol.h"
#include "Core/JsonV1.h"
#include "RunEngine/BenchRunner.h"
#include "RunEngine/ComponentPhases.h"
#include "RunEngine/EngineLog.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace
{
constexpr double BatchLimitMBps = 2500.0;
constexpr int BatchLimit = 5;
constexpr std::uint32_t BatchWaitLimitMs = 75000;
constexpr std::uint32_t PollMs = 1000;
constexpr int CountdownStart = 60;

// Empty means RunBenchProcess. Each launch takes its own copy, so replacing the runner does not
// affect jobs already started.
BenchProgramRunner JobRunner;
std::function<void(std::uint32_t)> WaitSleep;

void Sleep(std::uint32_t milliseconds)
{
    if (WaitSleep)
        WaitSleep(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Milliseconds since the latest batch started, in the clock's unsigned arithmetic.
std::uint32_t ElapsedSinceBatch(const RunState& run)
{
    // Stays right across the clock's wrap: start 4294967000, batch 500 and now 1204 give 1500 -
    // 500 = 1000 ms. Before the first batch batchStartMs is 0, so the age counts from the run's
    // start.
    return EngineNow() - run.runStartMs - run.batchStartMs;
}

// Polls once a second until the jobs are done or the batch is 75 s old, counting
// down on the console from 60 less the batch's age (below zero after a long GPU phase).
void WaitForBatch(const RunState& run, std::string_view line)
{
    // A batch already 10 s old starts the countdown at 50. The number is only shown; the loop ends
    // by the age and the jobs' state.
    int countdown = CountdownStart - static_cast<int>(ElapsedSinceBatch(run) / 1000);
    while (ElapsedSinceBatch(run) < BatchWaitLimitMs && !SecondaryBenchesDone())
    {
        WriteConsoleLine(std::string(line) + std::to_string(countdown));
        --countdown;
        Sleep(PollMs);
    }
}

void CollectSustainedWrite(RunState& run, const std::string& drive, PropertyTree& component)
{
    WriteEngineLog("S", 851, "INFO: Collecting sustained write bench results for " + drive);
    const std::string reply = SecondaryJobs().Reply(drive);
    // Empty when the job timed out or was not launched; the component then keeps just its core
    // results.
    if (reply.empty()) return;
    // A reply that cannot be merged costs this drive its sustained results, not the
    // whole run its result file.
    RunGuarded(run, {"DriveBench", 858, 863}, reply,
               [&]
               {
                   const nlohmann::json parsed = ParseJsonLimited(reply);
                   MergeReplyList(parsed, "componentInfo", component, "componentInfo", PutString);
                   MergeReplyList(parsed, "benchmarks", component, "benchmarks", PutJsonText);
               });
}
} // namespace

SecondaryJobMap::~SecondaryJobMap()
{
    JoinAndClear();
}

bool SecondaryJobMap::Launch(SecondaryJob job, BenchProgramRunner runner)
{
    // Copied because the job is moved into the thread's work, while the log line at the end still
    // needs the name.
    const std::string drive = job.drive;
    std::string startError;
    {
        std::lock_guard lock(m_mutex);
        const auto [entry, inserted] = m_entries.try_emplace(job.drive);
        // One job per drive for as long as the map holds its entry, finished or not; a duplicate
        // is refused without touching the first.
        if (!inserted) return false;
        // The thread stores its reply under the same lock, so it cannot finish before its
        // entry holds it.
        try
        {
            std::function<void()> work = [this, job = std::move(job), runner = std::move(runner)]
            {
                std::string reply;
                // An exception leaving a thread's function would terminate the whole engine, so a
                // failure is logged and turned into a reply, which also lets the waiting loop see
                // the job as done.
                try
                {
                    reply = runner(job.program, job.request);
                }
                catch (const std::exception& error)
                {
                    WriteEngineLog("B", 334,
                                   "ERROR: sustained write bench on " + job.drive +
                                       " failed: " + error.what());
                    reply = BenchProtocol::LaunchFailedReply;
                }
                catch (...)
                {
                    WriteEngineLog("B", 335, "ERROR: sustained write bench on " + job.drive + " failed");
                    reply = BenchProtocol::LaunchFailedReply;
                }
                // A reply is never empty: an empty one would read as a job still running.
                if (reply.empty()) reply = BenchProtocol::NoResultsReply;
                Store(job.drive, std::move(reply));
            };
            entry->second.thread = m_starter ? m_starter(std::move(work)) : std::thread(std::move(work));
            // Counted only once the thread exists, and still under the lock, so Store cannot
            // decrement first. A failed start throws before this line and leaves the count alone.
            ++m_running;
        }
        catch (const std::system_error& error)
        {
            // No thread to be had: the job counts as one whose child could not start.
            entry->second.reply = BenchProtocol::LaunchFailedReply;
            startError = error.what();
        }
    }
    // Logged outside the map's lock: the log has a lock of its own.
    if (!startError.empty())
        WriteEngineLog("B", 333,
                       "ERROR: cannot start the sustained write bench for " + drive + ": " + startError);
    // True means the drive was accepted, even if no thread could be started; that case is reported
    // through its reply.
    return true;
}

void SecondaryJobMap::Store(const std::string& drive, std::string reply)
{
    std::lock_guard lock(m_mutex);
    m_entries[drive].reply = std::move(reply);
    --m_running;
}

bool SecondaryJobMap::AllDone() const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [drive, entry] : m_entries)
        if (entry.reply.empty()) return false;
    return true;
}

std::string SecondaryJobMap::Reply(const std::string& drive)
{
    std::lock_guard lock(m_mutex);
    return m_entries[drive].reply;
}

int SecondaryJobMap::Running() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

void SecondaryJobMap::JoinAndClear()
{
    // The threads are moved out and joined without the lock, because a finishing job needs it in
    // Store; joining while holding it would deadlock. Entries are cleared only afterwards, so
    // Store still finds its own. No Launch may run meanwhile: destroying a joinable std::thread
    // terminates the program.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [drive, entry] : m_entries)
            if (entry.thread.joinable()) threads.push_back(std::move(entry.thread));
    }
    for (std::thread& thread : threads)
        thread.join();
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

SecondaryJobMap& SecondaryJobs()
{
    // Deliberately not deleted: a static object's destructor would join the threads at exit and
    // hold the process until a timed-out job ended.
    static SecondaryJobMap* const jobs = new SecondaryJobMap;
    return *jobs;
}

void LaunchSecondaryBench(SecondaryJob job)
{
    const std::string drive = job.drive;
    BenchProgramRunner runner = JobRunner ? JobRunner : BenchProgramRunner(RunBenchProcess);
    if (!SecondaryJobs().Launch(std::move(job), std::move(runner)))
        WriteEngineLog("B", 331, "ERROR: error attempted to launch duplicate bench " + drive);
}

bool SecondaryBenchesDone()
{
    return SecondaryJobs().AllDone();
}

bool SecondaryJobsRunning()
{
    return SecondaryJobs().Running() > 0;
}

void LaunchSustainedWriteBatch(const std::filesystem::path& folder, bool fast,
                               const std::map<std::string, PropertyTree>& coreDriveResults,
                               std::set<std::string>& launchedDrives)
{
    double sum = 0.0;
    for (const auto& [drive, component] : coreDriveResults)
    {
        if (launchedDrives.count(drive)) continue;
        // The stored JSON text of the result: a number reads as itself, a quoted one as 0.
        const double speed = std::atof(component.get<std::string>("benchmarks.sequentialWrite", "0").c_str());
        // Speeds of 2000, 400 and 600 launch the first two (2400) and queue the third (3000). The
        // test for a sum above 0 lets a drive faster than the limit run alone; without it, it
        // would be queued in each batch.
        if (speed + sum > BatchLimitMBps && sum > 0.0)
        {
            WriteEngineLog("B", 355, "INFO: Queuing sustained write bench on " + drive);
            // Goes on rather than stopping, since a later, slower drive may still fit. The queued
            // one is not marked as launched, so the next batch considers it again.
            continue;
        }
        WriteEngineLog("B", 364, "INFO: Launching sustained write bench on " + drive);
        const nlohmann::json request = {{"DRIVE_MEASURED_SW_MBPS", speed},
                                        {"DRIVE_RUNFAST_DEV", fast},
                                        {"DRIVE_TARGETDRIVE", drive},
                                        {"DRIVE_TESTSUITE", "SustainedWrite"}};
        LaunchSecondaryBench({folder / DriveBenchProgram, DumpJsonV1(request), drive});
        // Marked whatever the launch's outcome, so a refused or failed start is not tried again
        // and the caller's loop can reach its end.
        launchedDrives.insert(drive);
        sum += speed;
    }
}

void AwaitSecondaryBenches(RunState& run)
{
    WriteEngineLog("B", 797, "INFO: Waiting for secondary benchmarks");
    // Starting at 1 with a limit of 5, the loop launches at most four batches itself.
    int batches = 1;
    for (;;)
    {
        WaitForBatch(run, "INFO: Waiting for sustained writes ... ");
        // Jobs still running after 75 s would compete with a new batch for the machine, so no
        // further drive is started.
        if (!SecondaryBenchesDone())
        {
            WriteEngineLog("B", 826, "WARN: Sustained write timed out, aborted additional launches.");
            break;
        }
        if (batches >= BatchLimit)
        {
            WriteEngineLog("B", 815,
                           "INFO: Reached limit of " + std::to_string(BatchLimit) +
                               " sustained write batches, skipping further benchmarks.");
            break;
        }
        // Set before the launch, so the time spent starting the jobs counts towards the batch's 75
        // s.
        run.batchStartMs = EngineNow() - run.runStartMs;
        LaunchSustainedWriteBatch(run.folder, run.options.fast, run.CoreDriveResults, run.LaunchedDrives);
        ++batches;
        if (run.LaunchedDrives.size() >= run.CoreDriveResults.size()) break;
    }
    // Waits for real only after the loop's last launch. Following a timeout the batch is already
    // past its limit, and following the batch limit the jobs are done, so both return at once.
    WaitForBatch(run, "INFO: Waiting for final batch of sustained writes ... ");
    if (!SecondaryBenchesDone()) WriteEngineLog("B", 842, "WARN: Sustained write job timed out.");

    // Drives that were queued to the end or timed out are appended too, in the map's order by
    // name, with their core results.
    for (auto& [drive, component] : run.CoreDriveResults)
    {
        CollectSustainedWrite(run, drive, component);
        run.components.push_back({"", component});
    }
}

void SetSecondaryBenchRunner(BenchProgramRunner runner)
{
    JobRunner = std::move(runner);
}

void SetSecondaryWaitSleep(std::function<void(std::uint32_t milliseconds)> sleep)
{
    WaitSleep = std::move(sleep);
}
