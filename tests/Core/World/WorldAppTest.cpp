// The world inside a headless application on a scripted clock: the tutorial
// recording plays through the lobby, and a captcha is flown by the roboship hunter.
#include "../AppFixture.h"

#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/World/Blast.h"
#include "Core/World/GameUpdate.h"
#include "Core/World/Pilots.h"
#include "Core/World/Players.h"
#include "Core/World/World.h"
#include "Flow/InterfaceState.h"
#include "Network/Dictionary.h"
#include "Platform/WindowMessages.h"

#include <filesystem>

namespace
{
class WorldAppTest : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        std::filesystem::create_directories("Media/QRX");
        for (const char* name : {"QRXD1.dat", "tutorial.dat"})
            std::filesystem::copy_file(std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/" + name,
                                       std::string("Media/QRX/") + name,
                                       std::filesystem::copy_options::overwrite_existing);
        UseDictionaryFile(std::filesystem::absolute("Media/QRX/QRXD1.dat").string());
    }
    void TearDown() override
    {
        ScriptedPilot = nullptr;
        FlightClickPending = false;
        EscapePressed = false;
        AppFixture::TearDown();
    }

    // Ticks until `done` or `seconds` of the scripted clock have passed.
    template <typename Done> void RunFor(double seconds, Done done)
    {
        const double end = m_now + seconds;
        while (m_now < end && !done())
        {
            const double before = m_now;
            ASSERT_FALSE(m_app->Tick());
            if (m_now == before) m_now += 1.0 / 480.0; // the scripted clock moves only on sleeps
        }
    }
};
} // namespace

TEST_F(WorldAppTest, TheTutorialPlaysInTheLobbyWithoutDesync)
{
    m_app->m_mouseCaptured = true;
    m_app->RunCommands({AppCommand::StartTutorial});
    ASSERT_TRUE(m_app->m_playbackActive);
    ASSERT_EQ(FrameHistory.size(), 55u * 30u);
    bool stopped = false;
    RunFor(60.0, [&] {
        stopped = Session->lobbyState != LobbyState::Tutorial;
        return stopped;
    });
    EXPECT_TRUE(stopped); // StopTutorial after 54 s ended the lobby's tutorial
    EXPECT_FALSE(LogHas("W: IB desync"));
    EXPECT_FALSE(LogHas("Cannot start playback"));
    EXPECT_TRUE(LogHas("I: Start playback cockpit state from remote data"));
    EXPECT_FALSE(m_app->m_playbackActive);
}

TEST_F(WorldAppTest, TheHunterPassesALevelThreeCaptcha)
{
    SeedProgramRand(11);
    Session->levelStats.Reset(3);
    m_app->RunCommands({AppCommand::StartCaptcha});
    ASSERT_EQ(Session->state, SessionState::Captcha);
    m_app->m_mouseCaptured = true;
    ScriptedPilot = [](InputState& input) { HuntNearestRoboship(*Cockpit, input); };
    // A blast without a device still keeps its records: every destroyed ship adds one.
    Blast = std::make_unique<QRXBlast>(nullptr, nullptr);
    const std::uint64_t blastsBefore = BlastCounter;
    RunFor(120.0, [&] { return Session->levelStats.data.contains("MH"); });
    EXPECT_EQ(Session->levelStats.hits, 3);
    EXPECT_EQ(BlastCounter - blastsBefore, 3u);
    for (const char* key : {"LV", "SF", "DU", "FL", "FE", "MH"})
        EXPECT_TRUE(Session->levelStats.data.contains(key)) << key;
    EXPECT_EQ(Session->levelStats.data["LV"], 3);
    EXPECT_GT(Session->levelStats.data["SF"].get<int>(), 0);

    m_app->RunCommands({AppCommand::PopulateHardwareInfo});
    EXPECT_NE(Session->hardwareMap.at("AXMouseMoves"), "0");
}

namespace
{
// A wave bank that notes the entries played.
class NotingWaveBank final : public QRX::WaveBank
{
public:
    explicit NotingWaveBank(std::vector<int>& played) : m_played(played) {}
    std::size_t EntryCount() const override { return 32; }
    void Play(int entry, float, float, float) override { m_played.push_back(entry); }
    std::unique_ptr<QRX::SoundInstance> CreateInstance(int) override { return nullptr; }

private:
    std::vector<int>& m_played;
};
} // namespace

TEST_F(WorldAppTest, EscapeFreesACapturedMouseAndOtherwiseAsksForTheMenu)
{
    struct Case
    {
        SessionMode mode;
        SessionState state;
    };
    const Case cases[] = {{SessionMode::CubesGame, SessionState::Start},
                          {SessionMode::ShipsGame, SessionState::Start},
                          {SessionMode::Lobby, SessionState::Start},
                          {SessionMode::EngineRun, SessionState::Captcha}};
    const auto escape = [&]
    {
        PostWindowMessage(m_window, Msg::KeyDown, Vk::Escape, 0);
        RunFor(1.0 / 240, [] { return false; }); // the pump takes it
        PostWindowMessage(m_window, Msg::KeyUp, Vk::Escape, 0);
        RunFor(1.0 / 240, [] { return false; }); // the frame acts on it
    };
    for (const Case& c : cases)
    {
        Session->mode = c.mode;
        Session->state = c.state;
        m_app->SetCaptureMouse(true);
        EscapePressed = false;
        escape();
        EXPECT_FALSE(m_app->m_mouseCaptured) << static_cast<int>(c.mode);
        EXPECT_FALSE(EscapePressed) << "only the mouse is freed";
        escape();
        EXPECT_TRUE(EscapePressed) << "with the mouse free: the menu";
        EscapePressed = false;
    }
}

TEST_F(WorldAppTest, LettingTheMouseGoInTheArenaLeavesTheShipToTheAutoPilotUntilAClick)
{
    std::vector<int> played;
    AppWaveBank = std::make_unique<NotingWaveBank>(played);
    Session->mode = SessionMode::Lobby;
    m_app->SetCaptureMouse(true);
    Cockpit->SpawnAt(0, m_app->m_elapsedSeconds);
    RunFor(0.1, [] { return false; });
    EXPECT_FALSE(FlightClickPending);
    m_app->SetCaptureMouse(false);
    RunFor(0.1, [] { return false; });
    EXPECT_TRUE(FlightClickPending);
    // The mouse is free, yet the ship flies on.
    const float flown = Cockpit->state.clock;
    RunFor(2.0, [] { return false; });
    EXPECT_GT(Cockpit->state.clock - flown, 1.9f);
    // The next click with the mouse taken is the player's again.
    m_app->SetCaptureMouse(true);
    bool click = true;
    m_app->SetFrameHook(
        [&]
        {
            if (!std::exchange(click, false)) return;
            m_app->m_frameInput.block.pressed = {MouseShoot};
            m_app->m_frameInput.ExpandFlags();
        });
    played.clear();
    RunFor(1.0 / 240, [] { return false; });
    EXPECT_FALSE(FlightClickPending);
    EXPECT_NE(std::find(played.begin(), played.end(), 18), played.end()) << "the click sound";
    m_app->SetFrameHook({});
    AppWaveBank.reset();
}

TEST(PendingClick, TheClickThatTakesTheShipBackReleasesTheAutoPilotsBrake)
{
    std::vector<int> played;
    AppWaveBank = std::make_unique<NotingWaveBank>(played);
    const bool audioWas = AudioOff;
    AudioOff = false;
    struct Case
    {
        bool pending, captured, shoot, braking;
        bool taken, brakeReleased;
    };
    const Case cases[] = {
        {true, true, true, true, true, true},      {true, true, true, false, true, false},
        {true, false, true, true, false, false},   {true, true, false, true, false, false},
        {false, true, true, true, false, false},
    };
    for (const Case& c : cases)
    {
        played.clear();
        InputState input;
        input.block.pressed = c.shoot ? std::vector<std::uint8_t>{MouseShoot} : std::vector<std::uint8_t>{};
        input.ExpandFlags();
        bool pending = c.pending;
        TakePendingClick(pending, c.captured, c.braking, input);
        EXPECT_EQ(pending, c.pending && !c.taken);
        EXPECT_EQ(played, c.taken ? std::vector<int>{18} : std::vector<int>{});
        EXPECT_EQ(input.releasedFlags[MouseBrake], c.brakeReleased);
        EXPECT_EQ(input.block.released,
                  c.brakeReleased ? std::vector<std::uint8_t>{MouseBrake} : std::vector<std::uint8_t>{});
    }
    AudioOff = audioWas;
    AppWaveBank.reset();
}

TEST_F(WorldAppTest, TheBenchIconsTurnWithoutADrawing)
{
    ASSERT_TRUE(ModelBenchIcons);
    Session->mode = SessionMode::EngineRun;
    Session->state = SessionState::SelectBenchmarks;
    ModelBenchIcons->iconMode = 3;
    ModelBenchIcons->iconModeTime = 0;
    RunFor(1.0, [] { return false; });
    EXPECT_GT(ModelBenchIcons->iconModeTime, 0.9) << "a headless instance runs the icons' clock";
    // The captcha's world scene leaves them where they are.
    Session->state = SessionState::Captcha;
    const double held = ModelBenchIcons->iconModeTime;
    RunFor(0.5, [] { return false; });
    EXPECT_EQ(ModelBenchIcons->iconModeTime, held);
}

TEST_F(WorldAppTest, AnOwnKillInTheCubesGameCountsInTheScoreTextAsInTheUploadedRows)
{
    // A full run's cubes game: one shot destroys another player (it hits no cube; the
    // server confirms the kill), one hits a red cube.
    Session->mode = SessionMode::CubesGame;
    Session->cubesState = CubesState::Playing;
    Session->fullRun = true;
    AddPlayer(3).active = true;
    Session->AddCubeHit(0);
    ConfirmOwnKill(*m_app, 3);
    EXPECT_EQ(Session->lastPoints, 10) << "the popup";
    Session->AddCubeHit(1);

    // The 30 seconds are over.
    Session->stateChanged = false;
    Session->stateStart = Session->sessionTime - 31.0;
    Session->UpdateCubes(0.01);
    ASSERT_EQ(Session->cubesState, CubesState::Despawning);
    EXPECT_EQ(Session->lastGameText, "Score 15: 1P 1R 0G 0B");
    const nlohmann::json aimtrix = Session->AimtrixObject();
    const nlohmann::json& info = aimtrix["aimtrixInfo"];
    EXPECT_EQ(info["AXGameScoreSummary"], "Score 15: 1P 1R 0G 0B");
    EXPECT_EQ(info["AXGameScore"], "15");
    EXPECT_EQ(info["AXGameShots"], "2");
    EXPECT_EQ(info["AXGameHits"], "2");
    EXPECT_EQ(info["AXGameHitRate"], "100");
    // redS greenS blueS cscore: the kill's ten points are in the cumulative score only.
    EXPECT_EQ(aimtrix["aimtrixData"], nlohmann::json::array({"5 0 0 15"}));
    PlayerMap.clear();
}

TEST_F(WorldAppTest, AnOwnKillOfALifeOverCountsAsAnyOwnKill)
{
    // Its confirmation came after the victim's newer spawn: the kill counts, the victim's
    // new life is left as it is.
    Session->mode = SessionMode::CubesGame;
    Session->cubesState = CubesState::Playing;
    AddPlayer(3).active = true;
    ConfirmOwnKill(*m_app, 3, false);
    EXPECT_EQ(Session->lastPoints, 10);
    EXPECT_EQ(Session->hitCounters[5], 1);
    EXPECT_TRUE(PlayerMap.at(3).active);
    PlayerMap.clear();
}

TEST_F(WorldAppTest, AnotherPlayersSpawnStartsItsMotionAfresh)
{
    // Its last life flew to position number 500; the news of that life's end never came
    // (it came late, after this spawn, and counted no more).
    const PoseSample there{QRX::Math::QuaternionIdentity(), {1.0f, 2.0f, 3.0f}, false};
    ApplyRemotePosition(5, there, 500, 10.0, 10.0, 40);
    SpawnMessage spawn;
    spawn.id = 5;
    HandleSpawnMessage(*m_app, spawn);
    // The new life counts its positions from 1.
    const PoseSample here{QRX::Math::QuaternionIdentity(), {7.0f, 8.0f, 9.0f}, false};
    ApplyRemotePosition(5, here, 1, 0.1, 11.0, 60);
    ASSERT_TRUE(RemoteMotionMap.contains(5));
    EXPECT_EQ(RemoteMotionMap.at(5).sequence, 1);
    EXPECT_EQ(RemoteMotionMap.at(5).lastPosition.x, 7.0f);
    RemoteMotionMap.clear();
    PlayerMap.erase(5);
}
