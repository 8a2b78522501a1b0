// The world inside a headless application on a scripted clock: the tutorial
// recording plays through the lobby, and a captcha is flown by the roboship hunter.
#include "../AppFixture.h"

#include "Core/QRXMath.h"
#include "Core/World/Blast.h"
#include "Core/World/Pilots.h"
#include "Core/World/World.h"
#include "Network/Dictionary.h"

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
