// A benchmark run from end to end: the headless application, driven frame by frame as
// the frame loop drives it (network poll, session update, dispatcher), checks its
// version with the web service of StandIns/WebService, launches the real
// TarvosetRunEngine with its fast command word for CPU and RAM, uploads the run
// document and keeps the returned run record in "User/RunHistory". Also: an upload
// that cannot reach the service waits for the next start, and the settings and the
// client token survive restarts and restore each other.
#include "AppFixture.h"

#include "Core/TextRating.h"
#include "Flow/InterfaceState.h"
#include "Flow/RunHistory.h"
#include "Network/WebSession.h"
#include "StandIns/WebService/WebService.h"
#include "tests/TempFolder.h"

#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace
{
class RunToHistoryTest : public AppFixture
{
protected:
    void SetUp() override
    {
        m_saved = WebSession;
        m_savedSelection = BenchSelection;
        AppFixture::SetUp();
        WebSession.sessionId.clear();
        WebSession.clientToken.clear();
        WebSession.connectTimeoutSeconds = 5.0;
        NoCaptchaRequired = false;
        // Only the programs of a CPU and RAM run, copied: the engine writes its result
        // file beside itself, and this run must not touch the build's folder.
        const fs::path built = fs::path(QRX_TEST_BIN_DIR) / "App/RunEngine";
        fs::create_directories(EngineFolder());
        for (const char* program : {"TarvosetRunEngine", "QRXCPUBench", "QRXRAMBench"})
            fs::copy_file(built / program, EngineFolder() / program);
        BenchSelection = {true, false, false, true};
    }
    void TearDown() override
    {
        AppFixture::TearDown();
        m_service.reset();
        WebSession = m_saved;
        BenchSelection = m_savedSelection;
        RunInProgress = NoCaptchaRequired = BenchHistoryOpen = false;
        RunHistory.clear();
    }

    fs::path EngineFolder() const { return m_folder / "App/RunEngine"; }

    void StartService()
    {
        m_service.reset();
        ServiceOptions options = std::get<ServiceOptions>(
            ParseServiceOptions({"--port", "0", "--data", (m_data.Path() / "service").string()}));
        m_service = std::make_unique<WebService>(options);
        m_service->Start();
        WebSession.host = "localhost";
        WebSession.port = std::to_string(m_service->Port());
        WebSession.caFile = m_service->Certificates().caCertificate.string();
    }

    // The launcher as the application makes it, pointed at the copied engine and
    // given the engine's fast command word.
    void PrepareLauncher()
    {
        Session->launcher.SetEngineFolder(EngineFolder().string() + "/");
        Session->launcher.commandWordPrefix = "rfd";
    }

    // Frames as the frame loop runs them, until `done` holds.
    bool FramesUntil(const std::function<bool()>& done, double seconds = 120.0)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < limit)
        {
            PollNetwork();
            m_app->RunCommands(Session->RunFrame(1.0 / 60.0, false));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    void CheckVersion()
    {
        Session->SetState(SessionState::CheckVersion);
        m_app->RunCommands({static_cast<std::int32_t>(AppCommand::CheckVersion)});
        ASSERT_TRUE(FramesUntil([] { return Session->state == SessionState::Welcome; }, 30.0)) << Log();
    }

    // A new start of the program in the same install folder: a new application object,
    // and the process-wide web values as a new process has them.
    void Restart()
    {
        AppOwner.reset();
        WebSession.sessionId.clear();
        WebSession.clientToken.clear();
        AppOwner = std::make_unique<QRXGPUBench>();
        m_app = AppOwner.get();
        SetWindowUserData(m_window, m_app);
        m_app->Initialize(m_window, 1280, 720, true);
        PrepareLauncher();
    }

    static bool LogHasAfter(const std::string& first, const std::string& second)
    {
        const std::string log = Log();
        const std::size_t at = log.find(first);
        return at != std::string::npos && log.find(second, at) != std::string::npos;
    }

    WebSessionValues m_saved;
    BenchSelectionFlags m_savedSelection;
    TempFolder m_data{"qrx-run-history-"};
    std::unique_ptr<WebService> m_service;
};
} // namespace

TEST_F(RunToHistoryTest, PartialRunEndsInTheRunHistory)
{
    StartService();
    PrepareLauncher();
    CheckVersion();
    Session->SetState(SessionState::Launch);
    ASSERT_TRUE(FramesUntil([] { return fs::exists("User/RunHistory/1"); })) << Log();

    EXPECT_TRUE(LogHas("I: Started " + EngineFolder().string() + "/TarvosetRunEngine rfd1001"));
    EXPECT_TRUE(LogHasAfter("D: SessionState Launch -> CPU", "D: SessionState CPU -> RAM")) << Log();
    EXPECT_TRUE(LogHas("I: RunEngine processed payload ok cleanup:true"));
    EXPECT_TRUE(LogHas("I: Post selective benchmarks ok"));
    EXPECT_TRUE(LogHas("I: Wrote run result:1"));
    EXPECT_EQ(Session->state, SessionState::ShowSelectiveResults);
    EXPECT_FALSE(fs::exists(EngineFolder() / "rawresults.dat"));
    EXPECT_TRUE(fs::is_empty(PendingRunsFolder));
    EXPECT_EQ(m_service->Store().RunCount(), 1);

    ScanRunHistory(false);
    ASSERT_EQ(RunHistory.size(), 1u);
    const RunRecord& record = RunHistory.begin()->second;
    EXPECT_EQ(record.runId, 0); // a selective run
    ASSERT_FALSE(record.components.empty());
    EXPECT_EQ(record.components.front().type, "CPU");
}

TEST_F(RunToHistoryTest, UploadWithoutServiceWaitsForTheNextStart)
{
    StartService();
    PrepareLauncher();
    CheckVersion();
    // The service goes away while the engine runs.
    m_service->Stop();
    Session->SetState(SessionState::Launch);
    ASSERT_TRUE(FramesUntil([] { return LogHas("W: Results not delivered"); })) << Log();
    EXPECT_TRUE(fs::exists("User/PendingRuns/1.upload"));
    EXPECT_FALSE(fs::exists("User/RunHistory/1"));
    EXPECT_FALSE(RunInProgress);

    // The next start: its version check sends the kept run.
    StartService();
    Restart();
    CheckVersion();
    ASSERT_TRUE(FramesUntil([] { return fs::exists("User/RunHistory/1"); }, 30.0)) << Log();
    EXPECT_TRUE(LogHas("I: Sending 1 run(s) kept from an earlier start (GCPostSelBenchmarks)"));
    EXPECT_TRUE(fs::is_empty(PendingRunsFolder));
    EXPECT_EQ(m_service->Store().RunCount(), 1);

    // A start after that has nothing left to send.
    Restart();
    CheckVersion();
    FramesUntil([] { return false; }, 1.0);
    EXPECT_EQ(m_service->Store().RunCount(), 1);
    EXPECT_FALSE(fs::exists("User/RunHistory/2"));
}

TEST_F(RunToHistoryTest, SettingsAndTokenSurviveRestartsAndRestoreEachOther)
{
    StartService();
    CheckVersion();
    const std::string cookie = WebSession.clientToken;
    ASSERT_EQ(cookie.size(), 22u);
    const fs::path registryFile = m_folder / "config/SOFTWARE-QRX.reg";
    ASSERT_TRUE(fs::exists("User/settings.ini"));
    ASSERT_TRUE(fs::exists(registryFile));
    const std::string settings = ReadText("User/settings.ini");
    EXPECT_EQ(settings.find(cookie), std::string::npos); // only the stored form is kept

    Restart();
    EXPECT_EQ(WebSession.clientToken, cookie);

    fs::remove("User/settings.ini");
    Restart();
    EXPECT_EQ(WebSession.clientToken, cookie);
    EXPECT_NE(ReadText("User/settings.ini").find("gct="), std::string::npos);

    fs::remove(registryFile);
    Restart();
    EXPECT_EQ(WebSession.clientToken, cookie);
    EXPECT_TRUE(fs::exists(registryFile));
    EXPECT_EQ(fs::status(registryFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status("User/settings.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}
