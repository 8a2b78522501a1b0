// The run-engine launcher against a scripted engine (ScriptedEngine.cpp) placed in a
// temporary install folder: progress lines, the result file, the upload it hands
// over, and every way a run can fail.
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/TextRating.h"
#include "Flow/InterfaceState.h"
#include "FlowTestSupport.h"
#include "Network/WebSession.h"
#include "StandIns/WebService/WebService.h"
#include "tests/TempFolder.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
// A missing file reads as an empty text, so the waiting conditions can call this before the engine
// has written anything.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback port that refuses connections: bound once, then released.
std::string RefusingPort()
{
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back from the acceptor. The
    // acceptor closes on return, so nothing listens there any more.
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(acceptor.local_endpoint().port());
}

// Runs a real child process and a real session, but inside a temporary folder. The working
// directory, the web session, the component selection, the log file and RunInProgress belong to
// the whole process, so SetUp saves or sets them and TearDown puts them back.
class RunEngineProcTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous = fs::current_path();
        // The session uses relative paths such as User/PendingRuns, so the working directory
        // decides where they end up.
        fs::current_path(m_folder.Path());
        fs::create_directories("User");
        fs::create_directories(m_engineFolder);
        // The scripted engine takes the file name that the launcher starts.
        fs::copy_file(SCRIPTED_ENGINE, m_engineFolder / "TarvosetRunEngine");
        ASSERT_TRUE(OpenLogFile(m_folder.Path() / "User/Tarvoset.log"));
        m_savedSession = WebSession;
        m_savedSelection = BenchSelection;
        // Uploads go nowhere: no test may reach a web service that happens to run here.
        WebSession.host = "localhost";
        WebSession.port = RefusingPort();
        WebSession.connectTimeoutSeconds = 5.0;
        RunInProgress = true;
        m_driver = std::make_unique<SessionDriver>();
        m_driver->session.launcher.SetEngineFolder(m_engineFolder.string() + "/");
    }
    void TearDown() override
    {
        // The session goes first because destroying it also ends an engine that still runs, and
        // that should happen while the log, the settings and the folder are still in place.
        m_driver.reset();
        LogFile.close();
        WebSession = m_savedSession;
        BenchSelection = m_savedSelection;
        RunInProgress = false;
        // Leaves the temporary folder before the m_folder member is destroyed.
        fs::current_path(m_previous);
    }

    SessionFlow& Session() { return m_driver->session; }
    QRXRunEngineProc& Launcher() { return m_driver->session.launcher; }

    void Select(bool cpu, bool gpu, bool ssd, bool ram)
    {
        BenchSelection.cpu = cpu;
        BenchSelection.gpu = gpu;
        BenchSelection.ssd = ssd;
        BenchSelection.ram = ram;
    }

    // Frames with the network poll before each, as the frame loop runs them, until
    // `done` holds; every console line shown meanwhile is kept.
    bool RunUntil(const std::function<bool()>& done, double seconds = 20.0)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < limit)
        {
            // Once an io_context has run out of work it counts as stopped, and poll would return
            // at once without running handlers that were added later.
            if (m_driver->io.stopped()) m_driver->io.restart();
            m_driver->io.poll();
            m_driver->Step();
            for (const StatusLine& line : m_driver->lines)
                if (line.kind == StatusConsole) console.push_back(line.text);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last look, for a condition that came true during the final sleep. A condition that
        // is never true turns RunUntil into a plain way to run frames for a fixed time.
        return done();
    }

    // The scenario goes in front of the command word, which is how the scripted engine learns what
    // to play. The wait has two stages: first the end of the process, then the end of its output.
    void LaunchAndWait(const std::string& scenario)
    {
        Launcher().commandWordPrefix = scenario;
        Launcher().Launch();
        ASSERT_TRUE(RunUntil([this] { return !Launcher().running; })) << scenario;
        // The last lines may come after the exit: let the pipe reach its end.
        RunUntil([this] { return Log().find("I: RunEngine recv exit clean") != std::string::npos; }, 5.0);
    }

    std::string Log() const { return ReadText(m_folder.Path() / "User/Tarvoset.log"); }
    fs::path ResultFile() const { return m_engineFolder / "rawresults.dat"; }
    // std::stoi throws on an empty text, so the engine must have written its file before this is
    // called. The same holds for BenchPid.
    pid_t EnginePid() const { return static_cast<pid_t>(std::stoi(ReadText(m_engineFolder / "engine.pid"))); }
    pid_t BenchPid() const { return static_cast<pid_t>(std::stoi(ReadText(m_engineFolder / "bench.pid"))); }
    bool BenchStarted() const
    {
        // The file exists for a moment before its content is written, so both conditions are
        // needed.
        return fs::exists(m_engineFolder / "bench.pid") && !ReadText(m_engineFolder / "bench.pid").empty();
    }
    // Gone, or ended and waiting for its parent (init, once its own has gone).
    static bool Ended(pid_t pid)
    {
        // Signal 0 delivers nothing and only asks whether the process exists. A process that has
        // ended but was not reaped still counts as existing, hence the look at its state below.
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in parentheses and may contain spaces or parentheses itself, so
        // the last ')' is the reliable mark. In "57 (sh) Z 1" it is at index 6, and the state
        // letter follows two places later at index 8.
        const std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
    }

    static nlohmann::json UploadedDocument(const std::string& body)
    {
        EXPECT_TRUE(body.starts_with("payload="));
        // "payload=" is 8 characters long. What follows is the JSON text, compressed and then
        // written as URL-safe Base64, so the steps are undone in reverse.
        const std::vector<std::uint8_t> text = InflateBytes(DecodeBase64Url(body.substr(8)));
        return nlohmann::json::parse(text.begin(), text.end());
    }

    TempFolder m_folder{"qrx-launcher-"};
    fs::path m_previous;
    // Built from m_folder, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    fs::path m_engineFolder = m_folder.Path() / "App/RunEngine";
    WebSessionValues m_savedSession;
    BenchSelectionFlags m_savedSelection;
    std::unique_ptr<SessionDriver> m_driver;
    std::vector<std::string> console;
};
} // namespace

TEST_F(RunEngineProcTest, CommandWordHasOneDigitPerComponent)
{
    // CPU and RAM alone set the two outer digits and leave the inner two at 0.
    Select(true, false, false, true);
    EXPECT_EQ(Launcher().CommandWord(), "start1001");
    Select(true, true, true, true);
    EXPECT_EQ(Launcher().CommandWord(), "start1111");
}

TEST_F(RunEngineProcTest, PartialRunMovesTheFlowAndUploadsTheDocument)
{
    Select(true, false, false, true);
    // A descriptor without close-on-exec: the engine must not inherit it.
    const int stray = ::open(SCRIPTED_ENGINE, O_RDONLY);
    ASSERT_GE(stray, 0);
    LaunchAndWait("ok");
    ::close(stray);

    EXPECT_TRUE(Launcher().failure.empty()) << Launcher().failure;
    EXPECT_TRUE(m_driver->Queued(AppCommand::StartCPUBench));
    EXPECT_TRUE(m_driver->Queued(AppCommand::StartRAMBench));
    EXPECT_TRUE(m_driver->Queued(AppCommand::AwaitSelectiveResults));
    // Only CPU and RAM were selected. The flow therefore waits for selective results and does not
    // go on to the cubes, as the full run does.
    EXPECT_FALSE(m_driver->Queued(AppCommand::SwitchToCubes));
    EXPECT_EQ(Session().state, SessionState::AwaitSelectiveResults);
    EXPECT_THAT(console, Contains("Starting CPU tests"));
    EXPECT_THAT(console, Contains("Starting RAM tests"));
    EXPECT_THAT(console, Contains("componentInfo of the machine"));
    EXPECT_THAT(console, Not(Contains(HasSubstr("Waiting for secondary"))));
    // The result file is removed once its document has been taken over, so a later run cannot pick
    // up old results.
    EXPECT_FALSE(fs::exists(ResultFile()));
    EXPECT_THAT(Log(), HasSubstr("I: RunEngine processed payload ok cleanup:true"));
    EXPECT_THAT(Log(), HasSubstr("I: Submit Selective Results"));

    ASSERT_EQ(Session().pendingUploads.size(), 1u);
    EXPECT_EQ(Session().pendingUploads.front().kind, GCPostSelBenchmarks);
    const nlohmann::json document = UploadedDocument(Session().pendingUploads.front().body);
    EXPECT_EQ(document["systemInfo"]["cpuName"], "Scripted");
    EXPECT_EQ(document["systemInfo"]["qrxVersion"], "5.33");
    EXPECT_FALSE(document.contains("aimtrix"));
    EXPECT_EQ(Session().pendingUploads.front().file, "User/PendingRuns/1.upload");
    // The kept file holds the name of the request kind on its first line and the unchanged body
    // after it. That is enough to send it again after a restart.
    EXPECT_EQ(ReadText(Session().pendingUploads.front().file), "GCPostSelBenchmarks\n" + Session().pendingUploads.front().body);
    EXPECT_TRUE(Session().runDocument.empty());

    // Nothing answers: the upload stays kept, and the user is told.
    ASSERT_TRUE(RunUntil([this] { return !Session().uploadInFlight; }));
    EXPECT_THAT(console, Contains("Results not delivered: they are kept and sent at the next start"));
    // A failed delivery removes neither the entry in memory nor the file, but it does end the run.
    EXPECT_EQ(Session().pendingUploads.size(), 1u);
    EXPECT_TRUE(fs::exists("User/PendingRuns/1.upload"));
    EXPECT_FALSE(RunInProgress);
}

TEST_F(RunEngineProcTest, FullRunUploadsOnceBothHalvesArrived)
{
    Select(true, true, true, true);
    Session().fullRun = true; // the stress phase is still running
    Session().levelStats.Reset(0);
    Session().lastGameText = "Score 12";
    CubeGameScore row;
    // 3 hits in 4 shots give the hit rate "75" expected below. The document carries these numbers
    // as strings.
    row.shots = 4;
    row.hits = 3;
    row.pointsGained = 11;
    Session().uploadedGameRows = {row};
    LaunchAndWait("ok");
    EXPECT_TRUE(m_driver->Queued(AppCommand::SwitchToCubes));
    EXPECT_THAT(console, Contains("Waiting for secondary benchmarks"));
    EXPECT_THAT(console, Contains("Waiting for GPU stress results"));
    EXPECT_TRUE(Session().pendingUploads.empty());
    // The engine's half is complete, but fullRun still holds it back: the document waits in
    // runDocument and no upload is made.
    EXPECT_FALSE(Session().runDocument.empty());

    // The cubes flow ends the stress phase and calls again.
    Session().fullRun = false;
    // With fullRun cleared, the same call now joins the waiting document with the game results and
    // makes a single upload. Taking the document empties runDocument.
    Session().SubmitResults();
    ASSERT_EQ(Session().pendingUploads.size(), 1u);
    EXPECT_EQ(Session().pendingUploads.front().kind, GCPostFullBenchmarks);
    const nlohmann::json document = UploadedDocument(Session().pendingUploads.front().body);
    EXPECT_EQ(document["systemInfo"]["qrxVersion"], "5.33");
    EXPECT_EQ(document["captcha"], nlohmann::json({{"LV", 0}}));
    const nlohmann::json& info = document["aimtrix"]["aimtrixInfo"];
    EXPECT_EQ(info["AXGameShots"], "4");
    EXPECT_EQ(info["AXGameHits"], "3");
    EXPECT_EQ(info["AXGameScore"], "11");
    EXPECT_EQ(info["AXGameHitRate"], "75");
    EXPECT_EQ(info["AXGameScoreSummary"], "Score 12");
    EXPECT_EQ(info["AXDataKeys"], "redS greenS blueS cscore");
    EXPECT_EQ(document["aimtrix"]["aimtrixData"].size(), 1u);
    EXPECT_TRUE(Session().runDocument.empty());
}

TEST_F(RunEngineProcTest, EveryFailureShowsTheFailureStatus)
{
    struct Case
    {
        const char* scenario;
        const char* log;
        // Says whether the result file is still there after the failure. It stays when it was
        // written but could not be read as a run document; in the other two cases there is none.
        bool fileStays;
    };
    const Case cases[] = {
        {"exit1", "I: RunEngine exit:1 em:", false},
        {"nofile", "E: RunEngine result missing: ReadFile failed on:", false},
        {"noprefix", "holds no run document", true},
        {"garbage", "holds no run document", true},
    };
    Select(true, false, false, true);
    for (const Case& c : cases)
    {
        // All cases share one session, so the console, the run flag and the state are set afresh
        // before each launch.
        console.clear();
        RunInProgress = true;
        Session().SetState(SessionState::Launch);
        LaunchAndWait(c.scenario);
        EXPECT_EQ(Session().state, SessionState::BenchmarksFailed) << c.scenario;
        EXPECT_FALSE(Launcher().running) << c.scenario;
        EXPECT_FALSE(Launcher().failure.empty()) << c.scenario;
        EXPECT_THAT(console, Contains(HasSubstr("Benchmarks failed: "))) << c.scenario;
        EXPECT_THAT(Log(), HasSubstr(c.log)) << c.scenario;
        EXPECT_TRUE(Session().pendingUploads.empty()) << c.scenario;
        EXPECT_FALSE(RunInProgress) << c.scenario;
        EXPECT_EQ(fs::exists(ResultFile()), c.fileStays) << c.scenario;
        // A file left by this case must not be taken for the result of the next one.
        fs::remove(ResultFile());
        // The flow shows it in its own words.
        m_driver->Step();
        EXPECT_TRUE(m_driver->Shows(StatusTitle, "Benchmarks failed")) << c.scenario;
    }
}

TEST_F(RunEngineProcTest, HungEngineIsEndedAtTheTimeLimit)
{
    Select(true, false, false, true);
    // Long enough for the engine to have started its benchmark on a loaded machine.
    Launcher().runTimeLimitSeconds = 2;
    Launcher().commandWordPrefix = "hang";
    Launcher().Launch();
    ASSERT_TRUE(RunUntil([this] { return !Launcher().running; }));
    EXPECT_EQ(Session().state, SessionState::BenchmarksFailed);
    EXPECT_EQ(Launcher().failure, "the run engine stopped answering");
    EXPECT_THAT(Log(), HasSubstr("E: RunEngine still running after 2s, ended"));
    const pid_t pid = EnginePid();
    // This succeeds only when the engine has been reaped as well, since a zombie would still
    // answer signal 0.
    EXPECT_TRUE(RunUntil([pid] { return ::kill(pid, 0) != 0; }, 5.0)) << "engine " << pid << " still runs";
    ASSERT_TRUE(BenchStarted());
    const pid_t bench = BenchPid();
    // The benchmark is a child of the engine, not of this process, so the launcher cannot reap it.
    // Ended therefore also accepts a zombie.
    EXPECT_TRUE(RunUntil([bench] { return Ended(bench); }, 5.0)) << "benchmark " << bench << " still runs";
}

TEST_F(RunEngineProcTest, MissingEngineFailsToLaunch)
{
    fs::remove(m_engineFolder / "TarvosetRunEngine");
    Select(true, false, false, true);
    Launcher().Launch();
    // The failure is known as soon as Launch returns, with no frame in between.
    EXPECT_FALSE(Launcher().running);
    EXPECT_EQ(Session().state, SessionState::BenchmarksFailed);
    // The condition never holds, so this simply runs frames for 0.2 s before the log is read.
    RunUntil([] { return false; }, 0.2);
    EXPECT_THAT(Log(), HasSubstr("E: Failed to launch " + m_engineFolder.string() + "/TarvosetRunEngine, "));
}

TEST_F(RunEngineProcTest, OutputWithoutLineEndIsNoLine)
{
    Select(true, false, false, true);
    LaunchAndWait("tail");
    EXPECT_THAT(console, Contains("Starting CPU tests"));
    // The last piece of output has no line end, so it is not shown, while the complete line before
    // it is.
    EXPECT_THAT(console, Not(Contains(HasSubstr("Starting RAM tests"))));
    EXPECT_EQ(Session().state, SessionState::BenchmarksFailed);
}

TEST_F(RunEngineProcTest, EngineEndsWithTheSession)
{
    Select(true, false, false, true);
    Launcher().commandWordPrefix = "hang";
    Launcher().Launch();
    // Both process numbers must be on disk before the session goes. Otherwise the test could end
    // the engine before it has started its benchmark.
    ASSERT_TRUE(RunUntil([this] { return fs::exists(m_engineFolder / "engine.pid") &&
                                         !ReadText(m_engineFolder / "engine.pid").empty() && BenchStarted(); }));
    const pid_t pid = EnginePid();
    const pid_t bench = BenchPid();
    // Destroying the driver destroys the session and its launcher, with no call to stop the engine
    // first.
    m_driver.reset();
    // Ended and reaped: no zombie is left behind either.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(::kill(pid, 0), 0);
    // The benchmark the engine ran ends with it.
    while (!Ended(bench) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(Ended(bench)) << "benchmark " << bench << " still runs";
}

TEST_F(RunEngineProcTest, ALateProgressLineDoesNotUndoTheFailure)
{
    // The engine has ended with an error while a line of its output is still to come:
    // the line is shown, and the run still ends as failed.
    Select(true, false, false, true);
    Session().SetState(SessionState::Launch);
    Launcher().commandWordPrefix = "late";
    Launcher().Launch();
    ASSERT_TRUE(RunUntil([this] { return !Launcher().running; }));
    // The launcher has already stopped running here, so the frames have to continue until the
    // delayed line arrives.
    RunUntil([this] { return std::find(console.begin(), console.end(), "Starting RAM tests") != console.end(); },
             5.0);
    EXPECT_THAT(console, Contains("Starting RAM tests"));
    // In a run that goes well this progress line moves the flow on to the RAM phase. After the
    // failure it may only be shown.
    EXPECT_EQ(Session().state, SessionState::BenchmarksFailed);
    EXPECT_EQ(Launcher().failure, "the run engine ended with exit code 1");
}

TEST_F(RunEngineProcTest, DocumentsAreRepairedOnceOrRefused)
{
    Select(true, false, false, true);
    // One invalid byte inside a string: repaired to U+FFFD after the warning.
    const std::string broken = "{\"systemInfo\":{\"cpuName\":\"A\xFF" "B\"}}";
    Session().runDocument.assign(broken.begin(), broken.end());
    Session().SubmitResults();
    ASSERT_EQ(Session().pendingUploads.size(), 1u);
    // The three bytes are U+FFFD in UTF-8. The literal is split before the "B" because a hex
    // escape takes in every hex digit that follows, and B is one; the input above is split for the
    // same reason.
    EXPECT_EQ(UploadedDocument(Session().pendingUploads.front().body)["systemInfo"]["cpuName"], "A\xEF\xBF\xBD" "B");
    EXPECT_THAT(Log(), HasSubstr("W: Parse main payload byte:"));
    // Reports the delivery by hand, as a reply from the service would, and this removes the kept
    // file.
    Session().OnResultsDelivered();
    EXPECT_TRUE(fs::is_empty("User/PendingRuns"));

    // Not JSON, not an object, or a member of the wrong kind: nothing goes out, and
    // the user is told.
    for (const std::string text : {"not json", "[1]", "{\"systemInfo\":\"x\"}", "{\"a\":1e999999}"})
    {
        console.clear();
        RunInProgress = true;
        Session().runDocument.assign(text.begin(), text.end());
        // The texts fail at different points. "[1]" is valid JSON but no object, systemInfo as a
        // string cannot take the added version, and 1e999999 is beyond the range of a double,
        // which the JSON library reports as an error of its own kind.
        Session().SubmitResults();
        EXPECT_TRUE(Session().pendingUploads.empty()) << text;
        EXPECT_TRUE(Session().runDocument.empty()) << text;
        EXPECT_FALSE(RunInProgress) << text;
        // The condition holds at once, so exactly one step runs, and that collects the message for
        // the console.
        RunUntil([] { return true; });
        EXPECT_THAT(console, Contains("Benchmarks failed: the run document could not be read")) << text;
    }
    EXPECT_THAT(Log(), HasSubstr("E: Failed to finalize Tarvoset results"));
    EXPECT_THAT(Log(), HasSubstr("E: Run document has the wrong shape: "));
}

namespace
{
// The application's part in a reply to an upload, as far as the session sees it.
class DeliveryHandler final : public ISSLClientHandler
{
public:
    // Takes a function instead of a reference because the test replaces its driver: the session is
    // looked up when a reply arrives, not when the handler is built.
    explicit DeliveryHandler(std::function<SessionFlow&()> session) : m_session(std::move(session)) {}
    void OnResponse(const ResponseInfo& info, std::vector<std::uint8_t>) override
    {
        kinds.push_back(info.kind);
        // Tells the session that the upload at the front has arrived, so its file can go and the
        // next one can follow.
        m_session().OnResultsDelivered();
    }
    std::vector<RequestKind> kinds;

private:
    std::function<SessionFlow&()> m_session;
};
} // namespace

TEST_F(RunEngineProcTest, KeptUploadsGoOutOldestFirstAtTheNextStart)
{
    Select(true, false, false, true);
    // Each round ends with a refused connection, so both uploads stay on disk as 1.upload and
    // 2.upload.
    for (const std::string name : {"first", "second"})
    {
        const std::string text = R"({"systemInfo":{"name":")" + name + R"("}})";
        Session().runDocument.assign(text.begin(), text.end());
        Session().SubmitResults();
        ASSERT_TRUE(RunUntil([this] { return !Session().uploadInFlight; }));
    }
    EXPECT_TRUE(fs::exists("User/PendingRuns/1.upload"));
    EXPECT_TRUE(fs::exists("User/PendingRuns/2.upload"));

    // The next start, with the service back.
    TempFolder data("qrx-launcher-service-");
    // Port 0 again lets the system choose, and the port it got is read back once the service has
    // started.
    WebService service(std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", (data.Path() / "service").string()})));
    service.Start();
    WebSession.port = std::to_string(service.Port());
    // The service has a certificate authority of its own, which the client must know to accept the
    // connection.
    WebSession.caFile = service.Certificates().caCertificate.string();
    // A new driver plays the restart. Nothing in memory carries over, so what is sent next can
    // only come from the files in User/PendingRuns.
    m_driver.reset();
    DeliveryHandler handler([this]() -> SessionFlow& { return Session(); });
    m_driver = std::make_unique<SessionDriver>();
    // Has to be set before anything is sent, since the handler's call is what clears a delivered
    // upload.
    Session().replyHandler = &handler;
    Session().SubmitPendingRun();
    ASSERT_TRUE(RunUntil([this] { return Session().pendingUploads.empty() && !Session().uploadInFlight; }));
    EXPECT_EQ(handler.kinds, (std::vector<RequestKind>{GCPostSelBenchmarks, GCPostSelBenchmarks}));
    ASSERT_EQ(service.Store().RunCount(), 2);
    EXPECT_EQ(service.Store().Run(1)->document["systemInfo"]["name"], "first");
    EXPECT_EQ(service.Store().Run(2)->document["systemInfo"]["name"], "second");
    EXPECT_TRUE(fs::is_empty("User/PendingRuns"));
    EXPECT_THAT(console, Contains("Sending the results kept from an earlier run"));

    // A file that is not an upload stays and is never sent.
    std::ofstream("User/PendingRuns/3.upload") << "GCPostMsg\npayload=x";
    // The file names a request kind that is not a results upload. The frames after this call leave
    // time for a wrong request to reach the service before the count is checked.
    Session().SubmitPendingRun();
    RunUntil([] { return false; }, 0.3);
    EXPECT_EQ(service.Store().RunCount(), 2);
    EXPECT_TRUE(fs::exists("User/PendingRuns/3.upload"));
    EXPECT_THAT(Log(), HasSubstr("E: Pending run User/PendingRuns/3.upload is not an upload, ignored"));
    // The session holds a pointer to the local handler, so it has to go before the handler does;
    // TearDown would be too late.
    m_driver.reset();
}
