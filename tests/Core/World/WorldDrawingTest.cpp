// Tarvoset in the cubes game, drawing for real on an off-screen OpenGL device: the
// world scene shows the cubes, the tunnels, the sky, the satellite and the road.
// The screenshot lands in screenshots/ under the build folder.
#include "../DrawingAppFixture.h"
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/QRXMath.h"
#include "Core/TarvosetMain.h"
#include "Core/World/World.h"
#include "Flow/SessionFlow.h"
#include "Platform/Toolkit/Textures.h"

#include <filesystem>
#include <fstream>
#include <optional>

namespace
{
class WorldDrawingTest : public DrawingAppFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenAppWindow("qrx-world-draw-", Width, Height, true));
        int width = 0, height = 0;
        GetClientSize(m_window, width, height);
        m_app->Initialize(m_window, width, height, false);
        m_app->SetInterfaceWindows([](QRXGPUBench&, double, double) {});
    }

    void TearDown() override
    {
        CloseApp();
        m_folder.reset();
    }

    static constexpr int Width = 1280, Height = 720;
};

TEST_F(WorldDrawingTest, TheCubesGameShowsTheWorldScenes)
{
    ASSERT_TRUE(CubeScene && Tunnel && Skybox && Satellite && Road && Mirrors) << "every scene made";
    EXPECT_EQ(ArenaWalls.size(), 6u) << "made for the road";
    Session->mode = SessionMode::CubesGame;
    // Near the cube field, looking past it at the satellite.
    Cockpit->view = QRX::Math::MatrixLookAtLH({40, -20, -140}, {-30, 60, 300}, {0, 1, 0});
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(m_app->Tick());
    Toolkit::Image image;
    ASSERT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
    Save(image, "tarvoset-cubes-game.png");

    int sky = 0, orange = 0, blue = 0;
    for (std::uint32_t y = 0; y < image.height; y += 2)
        for (std::uint32_t x = 0; x < image.width; x += 2)
        {
            const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
            if (p[2] > p[0] + 10 && p[2] < 80 && p[0] < 40) ++sky;
            if (p[0] > 150 && p[1] > 60 && p[1] < 170 && p[2] < 50) ++orange;
            if (p[2] > 150 && p[2] > p[0] + 60) ++blue;
        }
    const int samples = Width * Height / 4;
    EXPECT_GT(sky, samples / 4) << "the sky behind";
    EXPECT_GT(orange, 50) << "tunnel panels, markers and road";
    EXPECT_GT(blue, 20) << "blue target cubes";
    ArenaWalls.clear();
}
} // namespace

namespace
{
TEST_F(WorldDrawingTest, TheGameUpdateMovesThePlayersBodies)
{
    Session->mode = SessionMode::CubesGame;
    PlayerInfo& me = FindPlayer(0);
    me.active = true;
    me.orientation = {0, 0, 0, 1};
    me.position = {10, 20, 30};
    ASSERT_FALSE(m_app->Tick()); // made at (100, 0, 0)
    ASSERT_FALSE(m_app->Tick()); // then follows its player
    ASSERT_TRUE(HasPlayerBody(0));
    EXPECT_EQ(BodyPosition(PlayerBody(0)), (QRX::Math::Float3{10, 20, 30}));
    me.active = false;
    ASSERT_FALSE(m_app->Tick());
    EXPECT_FALSE(HasPlayerBody(0)) << "an inactive player has no body";
}
} // namespace

namespace
{
TEST_F(WorldDrawingTest, ADeviceLossRemakesTheScenesOnTheNewDevice)
{
    Session->mode = SessionMode::CubesGame;
    ASSERT_FALSE(m_app->Tick());
    const std::uint32_t live = m_app->Resources().GetD3DDevice()->LiveResourceCount();
    m_app->Resources().GetD3DDevice()->ForceDeviceLoss();
    ASSERT_FALSE(m_app->Tick()); // presents, finds the loss, rebuilds
    EXPECT_EQ(m_app->Resources().GetDeviceGeneration(), 2);
    ASSERT_TRUE(CubeScene && Tunnel && Skybox && Satellite && Road && Mirrors);
    ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(m_app->Resources().GetD3DDevice()->LiveResourceCount(), live) << "the same objects, none twice";
}
} // namespace
