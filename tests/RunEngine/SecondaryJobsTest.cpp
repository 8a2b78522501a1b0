/*
 * Checks the scheduling, time limits and result merging of sustained-write jobs on a fake clock,
 * so that waits of over a minute take almost no real time. A test stores drives with core results,
 * launches the first batch and calls AwaitSecondaryBenches, whose sleep hook leads back into the
 * fixture. Each job blocks on its own thread in RunJob until Poll has counted enough ticks, and
 * Poll waits for the replies then due, which keeps logs and countdowns repeatable. Drives must be
 * added before their launch, and blocked jobs released before they are joined. The last two tests
 * use SecondaryJobMap directly, with runners of their own.
 */
#include "RunEngine/SecondaryJobs.h"

#include "EngineTestSupport.h"

#include "Core/BenchProtocol.h"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <system_error>

using namespace EngineTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

namespace
{
// Sustained-write jobs on a fake clock: each poll of the wait moves the clock one
// second on, and a job ends after its number of polls (never, for -1) with its reply.
class SecondaryJobsTest : public EngineLogFixture
{
protected:
    struct Job
    {
        // Polls after its launch until it ends (-1: never), and its reply ("": one of its
        // own, {"benchmarks":[{"sustainedWrite":<length of the drive's name>}]}).
        Job(int endsAfterPolls = 1, std::string replyText = {})
            : polls(endsAfterPolls), reply(std::move(replyText))
        {
        }
        // With 0 the job ends as soon as it has started, which suits a test that launches jobs but
        // never polls.
        int polls;
        std::string reply;
    };

    // Tests with a table of cases call TearDown and SetUp again for each case, so everything a
    // case leaves behind is reset here. A release flag left true would let each later job end at
    // once, and old entries in m_launched would upset the count that Poll waits for.
    void SetUp() override
    {
        EngineLogFixture::SetUp();
        console.str("");
        run = RunState();
        m_jobs.clear();
        m_launched.clear();
        m_requests.clear();
        m_ticks = 0;
        m_released = false;
        run.folder = "/engine";
        run.runStartMs = FakeNow;
        // Both hooks capture this fixture: job threads enter RunJob instead of starting a program,
        // and the wait's pause becomes a tick of the fake clock.
        SetSecondaryBenchRunner([this](const std::filesystem::path& program, std::string_view request)
                                { return RunJob(program, request); });
        SetSecondaryWaitSleep([this](std::uint32_t milliseconds) { Poll(milliseconds); });
    }

    // The order matters. A job with -1 polls wakes only through m_released, so joining before the
    // release would block for good. The hooks are taken out after the join, when no job thread can
    // still be using them.
    void TearDown() override
    {
        {
            // The flag changes under the mutex so that a job which has just checked its condition,
            // but is not yet asleep, cannot miss the notification.
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
        SecondaryJobs().JoinAndClear();
        SetSecondaryBenchRunner({});
        SetSecondaryWaitSleep({});
        EngineLogFixture::TearDown();
    }

    // A drive with core results: its sequentialWrite as stored JSON text ("" = none).
    void AddDrive(const std::string& name, const std::string& sequentialWrite, Job job = {})
    {
        // Fills m_jobs without taking the mutex, so it must run while no job thread is alive.
        PropertyTree component;
        component.put("componentInfo.familyGroup", "Drive");
        component.put("componentInfo.ioMode", "direct");
        if (!sequentialWrite.empty()) component.put("benchmarks.sequentialWrite", sequentialWrite);
        run.CoreDriveResults[name] = component;
        m_jobs[name] = std::move(job);
    }

    // The end of the drive phase: the first batch.
    void LaunchFirstBatch()
    {
        // The batch start is kept as an offset from the run's start, not as a clock reading; it is
        // 0 when the clock has not moved since SetUp.
        run.batchStartMs = EngineNow() - run.runStartMs;
        LaunchSustainedWriteBatch(run.folder, run.options.fast, run.CoreDriveResults, run.LaunchedDrives);
    }

    std::vector<std::string> ConsoleLines() const
    {
        std::vector<std::string> lines;
        std::istringstream text(console.str());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line.substr(0, line.size() - 1)); // CR LF
        return lines;
    }

    // The console's countdown lines.
    std::vector<std::string> CountdownLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& line : ConsoleLines())
            if (line.find(" ... ") != std::string::npos) lines.push_back(line);
        return lines;
    }

    std::vector<std::string> Log() const { return LoggedMessages(); }

    // Returns a copy made under the lock, since job threads may still be appending.
    std::vector<std::string> Requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    RunState run;

private:
    // Runs on the job's thread. It records the request and the tick of its start, then sleeps
    // until its polls have passed or the fixture is torn down. The drive is taken from the request
    // itself, so a request that names an unknown drive throws at the lookup in m_jobs.
    std::string RunJob(const std::filesystem::path& program, std::string_view request)
    {
        const nlohmann::json parsed = nlohmann::json::parse(request);
        const std::string drive = parsed.at("DRIVE_TARGETDRIVE");
        std::unique_lock lock(m_mutex);
        m_requests.push_back(program.string() + " " + std::string(request));
        const Job job = m_jobs.at(drive);
        const int launched = m_ticks;
        m_launched[drive] = launched;
        // Wakes Poll, which may be waiting for this start to be recorded.
        m_changed.notify_all();
        // The wait gives up the mutex, so other jobs and Poll can go on. A job of 2 polls launched
        // at tick 0 ends at tick 2; one launched at tick 2 by the next batch ends at tick 4.
        m_changed.wait(lock,
                       [&] { return m_released || (job.polls >= 0 && m_ticks >= launched + job.polls); });
        return job.reply.empty()
                   ? "{\"benchmarks\":[{\"sustainedWrite\":" + std::to_string(drive.size()) + "}]}"
                   : job.reply;
    }

    // One poll's pause: every launched job has started, the clock moves on, and the
    // jobs due by then have left their replies.
    void Poll(std::uint32_t milliseconds)
    {
        EXPECT_EQ(milliseconds, 1000u);
        std::unique_lock lock(m_mutex);
        // Without this wait a slow thread could record its start after the tick and end one poll
        // late, which would add a countdown line. It relies on LaunchedDrives holding exactly the
        // drives whose jobs were launched since SetUp.
        m_changed.wait(lock, [&] { return m_launched.size() == run.LaunchedDrives.size(); });
        FakeNow += milliseconds;
        ++m_ticks;
        m_changed.notify_all();
        // The test for polls >= 0 is needed because -1 added to the start tick would otherwise
        // count as due at once.
        std::vector<std::string> due;
        for (const auto& [drive, launched] : m_launched)
            if (m_jobs.at(drive).polls >= 0 && launched + m_jobs.at(drive).polls <= m_ticks)
                due.push_back(drive);
        // The due jobs need the mutex to wake and return their replies, so holding it here would
        // stall them until the loop below gives up, after about five seconds for each drive.
        lock.unlock();
        for (const std::string& drive : due)
            for (int i = 0; i < 5000 && SecondaryJobs().Reply(drive).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Guards the launch ticks, the requests, the tick count and the release flag, which the test's
    // thread shares with the job threads.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Job> m_jobs;
    std::map<std::string, int> m_launched; // drive -> poll count at its start
    std::vector<std::string> m_requests;
    int m_ticks = 0;
    bool m_released = false;
};

// Both ends are included: from 60 to -14 gives 75 lines, one for each second of a batch that runs
// into its time limit.
std::vector<std::string> Countdown(const std::string& line, int from, int to)
{
    std::vector<std::string> lines;
    for (int n = from; n >= to; --n)
        lines.push_back(line + std::to_string(n));
    return lines;
}

// The second text is expected when the batch being waited for leaves no drive queued behind it
// after an earlier batch; a first batch that takes all drives still uses the first text.
const std::string Sustained = "INFO: Waiting for sustained writes ... ";
const std::string FinalBatch = "INFO: Waiting for final batch of sustained writes ... ";
} // namespace

// C: and E: add up to 2400 and share a batch, while C: and D: would reach 3000, so D: is passed
// over and waits. With 2 polls a job, each batch shows two countdown lines, and the second starts
// again at 60.
TEST_F(SecondaryJobsTest, BatchesStayWithinTheSummedSpeed)
{
    // This reply spreads componentInfo over two objects of a list, one with a new key and one with
    // a key the core run already has, so both kinds of merge are checked.
    AddDrive("C:", "2000",
             {2, "{\"benchmarks\":[{\"sustainedWrite\":1800.5}],\"componentInfo\":"
                 "[{\"sustainedWriteMB\":\"900\"},{\"ioMode\":\"buffered\"}]}"});
    AddDrive("D:", "1000", {2});
    AddDrive("E:", "400", {2});
    LaunchFirstBatch();
    AwaitSecondaryBenches(run);

    EXPECT_THAT(Log(), ElementsAre("B INFO: Launching sustained write bench on C:",
                                   "B INFO: Queuing sustained write bench on D:",
                                   "B INFO: Launching sustained write bench on E:",
                                   "B INFO: Waiting for secondary benchmarks",
                                   "B INFO: Launching sustained write bench on D:",
                                   "S INFO: Collecting sustained write bench results for C:",
                                   "S INFO: Collecting sustained write bench results for D:",
                                   "S INFO: Collecting sustained write bench results for E:"));
    std::vector<std::string> expected = Countdown(Sustained, 60, 59);
    for (const std::string& line : Countdown(FinalBatch, 60, 59))
        expected.push_back(line);
    EXPECT_EQ(CountdownLines(), expected);

    // C: and E: run at once; D: follows in the second batch.
    const std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The first two jobs start on separate threads, so their requests may arrive in either order.
    // D: is launched only after both have ended, so its place is fixed.
    EXPECT_THAT(std::vector<std::string>(requests.begin(), requests.begin() + 2),
                ::testing::UnorderedElementsAre(
                    "/engine/QRXDriveBench {\"DRIVE_MEASURED_SW_MBPS\":2000,\"DRIVE_RUNFAST_DEV\":false,"
                    "\"DRIVE_TARGETDRIVE\":\"C:\",\"DRIVE_TESTSUITE\":\"SustainedWrite\"}",
                    "/engine/QRXDriveBench {\"DRIVE_MEASURED_SW_MBPS\":400,\"DRIVE_RUNFAST_DEV\":false,"
                    "\"DRIVE_TARGETDRIVE\":\"E:\",\"DRIVE_TESTSUITE\":\"SustainedWrite\"}"));
    EXPECT_EQ(requests[2], "/engine/QRXDriveBench {\"DRIVE_MEASURED_SW_MBPS\":1000,\"DRIVE_RUNFAST_DEV\":false,"
                           "\"DRIVE_TARGETDRIVE\":\"D:\",\"DRIVE_TESTSUITE\":\"SustainedWrite\"}");

    // Components in drive order; a key the job gives again replaces the core run's.
    ASSERT_EQ(run.components.size(), 3u);
    const PropertyTree& c = run.components.front().second;
    EXPECT_EQ(c.get<std::string>("componentInfo.ioMode"), "buffered");
    EXPECT_EQ(c.get_child("componentInfo").count("ioMode"), 1u);
    EXPECT_EQ(c.get<std::string>("componentInfo.sustainedWriteMB"), "900");
    EXPECT_EQ(c.get<std::string>("benchmarks.sequentialWrite"), "2000");
    EXPECT_EQ(c.get<std::string>("benchmarks.sustainedWrite"), "1800.5");
    // The default reply gives the length of the drive's name, 2 for "D:", which shows that each
    // reply reached its own drive.
    EXPECT_EQ(std::next(run.components.begin())->second.get<std::string>("benchmarks.sustainedWrite"), "2");
    EXPECT_FALSE(run.clientCrashed);
    EXPECT_FALSE(SecondaryJobsRunning());
}

// The cases pin the limit at 2500 inclusive: 10 + 2490 fits, 10 + 2491 does not, and a drive that
// is too fast is skipped without ending the search. A first drive of 3000 still starts, as it
// could never run otherwise.
TEST_F(SecondaryJobsTest, WhichDrivesTheFirstBatchTakes)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> drives; // name, stored sequentialWrite
        std::vector<std::string> launched;
    };
    const std::vector<Case> cases = {
        {"one fast drive", {{"/", "3000"}}, {"/"}},
        {"a fast drive after a slow one", {{"/a", "10"}, {"/b", "2491"}, {"/c", "2490"}}, {"/a", "/c"}},
        // No speed known: every drive starts.
        {"no speeds",
         {{"/a", ""}, {"/b", "\"1200\""}, {"/c", "null"}, {"/d", "fast"}},
         {"/a", "/b", "/c", "/d"}},
        {"first of equals", {{"/a", "2000"}, {"/b", "2000"}, {"/c", "2000"}}, {"/a"}},
    };
    for (const Case& c : cases)
    {
        // The jobs of the case before must be gone before AddDrive changes m_jobs, which they
        // read. They end after 0 polls, so this join does not block.
        SecondaryJobs().JoinAndClear();
        run.CoreDriveResults.clear();
        run.LaunchedDrives.clear();
        for (const auto& [name, speed] : c.drives)
            AddDrive(name, speed, {0});
        LaunchFirstBatch();
        EXPECT_THAT(run.LaunchedDrives, ElementsAreArray(c.launched)) << c.name;
    }
}

// Two drives of 2000 exceed the limit together, so each batch holds one drive and the sixth is
// still queued when the fifth batch ends. Reaching the batch limit is logged differently from a
// timeout.
TEST_F(SecondaryJobsTest, AtMostFiveBatches)
{
    for (const char* name : {"/1", "/2", "/3", "/4", "/5", "/6"})
        AddDrive(name, "2000");
    LaunchFirstBatch();
    AwaitSecondaryBenches(run);

    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l)
                            { return l.starts_with("B INFO: Launching sustained"); }),
              5);
    EXPECT_THAT(log,
                Contains("B INFO: Reached limit of 5 sustained write batches, skipping further benchmarks."));
    EXPECT_THAT(log, Not(Contains("B WARN: Sustained write job timed out.")));
    // The sixth drive never had a job; it keeps its core results.
    ASSERT_EQ(run.components.size(), 6u);
    EXPECT_EQ(run.components.back().second.get<std::string>("benchmarks.sequentialWrite"), "2000");
    EXPECT_FALSE(run.components.back().second.get_optional<std::string>("benchmarks.sustainedWrite"));
    EXPECT_EQ(run.LaunchedDrives.size(), 5u);
}

// A batch's age counts from its launch, so time spent in the GPU phase uses up the allowance.
// After 70 s the countdown starts at 60 - 70 = -10 and has five lines left; after 90 s the limit
// has passed and there is no poll at all.
TEST_F(SecondaryJobsTest, TimeLimits)
{
    struct Case
    {
        const char* name;
        std::uint32_t gpuPhaseMs; // between the first batch and the wait
        int firstJobPolls;
        std::vector<std::string> countdown;
    };
    const std::vector<Case> cases = {
        // Polled until the batch is 75 s old: 60 down to -14.
        {"job never ends", 0, -1, Countdown(Sustained, 60, -14)},
        {"long GPU phase", 90000, -1, {}},
        {"GPU phase of 70 s", 70000, -1, Countdown(Sustained, -10, -14)},
    };
    for (const Case& c : cases)
    {
        TearDown();
        SetUp();
        AddDrive("/", "100", {c.firstJobPolls});
        LaunchFirstBatch();
        FakeNow += c.gpuPhaseMs;
        AwaitSecondaryBenches(run);
        EXPECT_EQ(CountdownLines(), c.countdown) << c.name;
        EXPECT_THAT(Log(), ElementsAre("B INFO: Launching sustained write bench on /",
                                       "B INFO: Waiting for secondary benchmarks",
                                       "B WARN: Sustained write timed out, aborted additional launches.",
                                       "B WARN: Sustained write job timed out.",
                                       "S INFO: Collecting sustained write bench results for /"))
            << c.name;
        ASSERT_EQ(run.components.size(), 1u);
        EXPECT_FALSE(run.components.front().second.get_optional<std::string>("benchmarks.sustainedWrite"));
        // A timeout ends only the waiting: the job's thread stays blocked until TearDown releases
        // it, and the drive keeps its core results without the run being marked as crashed.
        EXPECT_TRUE(SecondaryJobsRunning());
        EXPECT_FALSE(run.clientCrashed);
    }
}

// /a ends after one poll, giving a single line at 60. The batch of /b gets a full allowance of its
// own, and its text is not the final one because /c is still queued; once /b times out, /c is
// never launched but keeps its component.
TEST_F(SecondaryJobsTest, ALaterBatchThatTimesOutEndsTheLaunches)
{
    AddDrive("/a", "2000", {1});
    AddDrive("/b", "2000", {-1});
    AddDrive("/c", "2000", {1});
    LaunchFirstBatch();
    AwaitSecondaryBenches(run);
    EXPECT_THAT(run.LaunchedDrives, ElementsAre("/a", "/b"));
    EXPECT_THAT(Log(), Contains("B WARN: Sustained write timed out, aborted additional launches."));
    std::vector<std::string> expected = Countdown(Sustained, 60, 60);
    for (const std::string& line : Countdown(Sustained, 60, -14))
        expected.push_back(line);
    EXPECT_EQ(CountdownLines(), expected);
    EXPECT_EQ(run.components.size(), 3u);
    EXPECT_EQ(run.components.front().second.get<std::string>("benchmarks.sustainedWrite"), "2");
}

// The replies fail at different stages: the first is not JSON, the second holds a number where
// text is needed, the third has an object where a list is expected. The bad drive sits in the
// middle to show that merging carries on after it.
TEST_F(SecondaryJobsTest, RepliesThatCannotBeMergedCostOnlyTheirDrive)
{
    struct Case
    {
        std::string reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not json",
         "ERROR: DriveBench failed with error: parse error at line 1, column 2: syntax error while "
         "parsing value - invalid literal; last read: 'no' (not json)"},
        {"{\"componentInfo\":[{\"sustainedWriteMB\":900}]}",
         "ERROR: DriveBench failed with error: type must be string, but is number "
         "({\"componentInfo\":[{\"sustainedWriteMB\":900}]})"},
        {"{\"componentInfo\":{\"a\":\"b\"}}", "ERROR: DriveBench failed with error: cannot use key() for "
                                              "non-object iterators ({\"componentInfo\":{\"a\":\"b\"}})"},
    };
    for (const Case& c : cases)
    {
        TearDown();
        SetUp();
        AddDrive("/a", "100");
        AddDrive("/b", "100", {1, c.reply});
        AddDrive("/c", "100");
        LaunchFirstBatch();
        AwaitSecondaryBenches(run);
        EXPECT_THAT(Log(), Contains("B " + c.error));
        EXPECT_TRUE(run.clientCrashed);
        ASSERT_EQ(run.components.size(), 3u);
        auto component = run.components.begin();
        EXPECT_EQ(component->second.get<std::string>("benchmarks.sustainedWrite"), "2");
        EXPECT_EQ((++component)->second.get<std::string>("benchmarks.sequentialWrite"), "100");
        EXPECT_EQ((++component)->second.get<std::string>("benchmarks.sustainedWrite"), "2");
    }
}

TEST_F(SecondaryJobsTest, NoJobsNoWait)
{
    LaunchFirstBatch();
    AwaitSecondaryBenches(run);
    EXPECT_THAT(Log(), ElementsAre("B INFO: Waiting for secondary benchmarks"));
    EXPECT_THAT(ConsoleLines(), ElementsAre("INFO: Waiting for secondary benchmarks"));
    EXPECT_TRUE(run.components.empty());
}

TEST_F(SecondaryJobsTest, ADriveGetsOneJob)
{
    AddDrive("/a", "1", {1});
    LaunchSecondaryBench({"/engine/QRXDriveBench", "{\"DRIVE_TARGETDRIVE\":\"/a\"}", "/a"});
    LaunchSecondaryBench({"/engine/QRXDriveBench", "{\"DRIVE_TARGETDRIVE\":\"/a\"}", "/a"});
    EXPECT_THAT(Log(), ElementsAre("B ERROR: error attempted to launch duplicate bench /a"));
    // The request is recorded on the job's thread, so it may not be there yet when the launch
    // returns. The job itself is still waiting for a poll and ends through TearDown.
    for (int i = 0; i < 5000 && Requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Requests().size(), 1u);
}

// The reply is 65536 characters long so that a reader would have a chance to catch it half stored.
// The runners spin until go is set, which makes the count of 16 running jobs exact and tests the
// refusal of a duplicate while the first job is still active.
TEST(SecondaryJobMapTest, RepliesAreSeenWholeOrNotAtAll)
{
    SecondaryJobMap jobs;
    const std::string reply(1 << 16, 'r');
    std::atomic<bool> go{false};
    const auto runner = [&](const std::filesystem::path&, std::string_view)
    {
        while (!go)
            std::this_thread::yield();
        return reply;
    };
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(jobs.Launch({"p", "q", "/" + std::to_string(i)}, runner));
    EXPECT_FALSE(jobs.Launch({"p", "q", "/0"}, runner));
    EXPECT_EQ(jobs.Running(), 16);
    go = true;
    bool done = false;
    while (!done)
    {
        // Taken before the replies are read, so one whole pass over them still follows after the
        // last job has finished.
        done = jobs.AllDone();
        for (int i = 0; i < 16; ++i)
        {
            const std::string seen = jobs.Reply("/" + std::to_string(i));
            ASSERT_TRUE(seen.empty() || seen == reply);
        }
    }
    jobs.JoinAndClear();
    EXPECT_EQ(jobs.Running(), 0);
    EXPECT_TRUE(jobs.AllDone());
}

// Launch returns true even when no thread can be started: the drive then has its entry, with the
// failure as its reply. An exception from a runner is caught on the job's thread, where it would
// otherwise end the process.
TEST_F(SecondaryJobsTest, AJobThatCannotRunSaysWhy)
{
    // No thread to be had, and a runner that throws: each leaves a log line and the
    // "Failed to launch" reply, never a silent gap.
    SecondaryJobMap noThreads(
        [](std::function<void()>) -> std::thread
        { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
    ASSERT_TRUE(noThreads.Launch({"p", "q", "/a"}, [](const std::filesystem::path&, std::string_view)
                                 { return std::string("{}"); }));
    EXPECT_EQ(noThreads.Reply("/a"), BenchProtocol::LaunchFailedReply);

    SecondaryJobMap jobs;
    ASSERT_TRUE(jobs.Launch({"p", "q", "/b"},
                            [](const std::filesystem::path&, std::string_view) -> std::string
                            { throw std::runtime_error("out of memory"); }));
    // The second message is written by the job's thread, so the join has to come before the log is
    // read.
    jobs.JoinAndClear();
    const std::vector<std::string> logged = LoggedMessages();
    ASSERT_EQ(logged.size(), 2u);
    // Only the start is compared, because the system's error text that follows differs between
    // platforms.
    EXPECT_THAT(logged[0], ::testing::StartsWith("B ERROR: cannot start the sustained write bench for /a: "));
    EXPECT_EQ(logged[1], "B ERROR: sustained write bench on /b failed: out of memory");
}
