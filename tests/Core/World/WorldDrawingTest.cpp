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

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

namespace
{
// Draws real frames and judges them by the pixels read back, by the global scene objects and by
// the player state. Setup opens a window and initialises the app. A test then sets the session
// mode, the cockpit or the players, runs frames through Tick or Frames, and checks the result.
// Session, Cockpit, PlayerMap and ArenaWalls are globals that outlive a single test, so tests that
// fill the map or need the walls clear them at the end. The intro ship test needs no device
// because it calls the placement function directly, and the killed screen test swaps in fonts that
// record text instead of drawing it.
class WorldDrawingTest : public DrawingAppFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OpenAppWindow("qrx-world-draw-", Width, Height, true));
        int width = 0, height = 0;
        GetClientSize(m_window, width, height);
        m_app->Initialize(m_window, width, height, false);
        // An empty callback stands in for the interface windows, so they cannot cover the pixels
        // that the tests count.
        m_app->SetInterfaceWindows([](QRXGPUBench&, double, double) {});
    }

    void TearDown() override
    {
        // The app closes first, while the folder it ran in still exists.
        CloseApp();
        m_folder.reset();
    }

    // The game's frames with the mouse taken, so no window covers the scene. The
    // message pump then waits out its frame budget: the clock moves a little at every
    // reading.
    void TakeTheMouse()
    {
        m_app->m_mouseCaptured = true;
        // Every clock reading adds 0.2 ms, so a loop that waits for time to pass ends without real
        // waiting. The max keeps a negative idle time from turning the clock back; such a wait
        // still adds 1 ms.
        m_app->SetFrameTiming({[this] { return m_now += 0.0002; },
                               [this](double idle, bool) { m_now += std::max(idle, 0.0) + 0.001; },
                               [this](double seconds) { m_now += seconds; }});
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

    // The three colour tests exclude each other, so no pixel counts twice: sky needs red below 40
    // where orange needs it above 150, and the blue cubes need a blue channel above 150 where the
    // other two cap it at 80 and 50.
    int sky = 0, orange = 0, blue = 0;
    for (std::uint32_t y = 0; y < image.height; y += 2)
        for (std::uint32_t x = 0; x < image.width; x += 2)
        {
            const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
            if (p[2] > p[0] + 10 && p[2] < 80 && p[0] < 40) ++sky;
            if (p[0] > 150 && p[1] > 60 && p[1] < 170 && p[2] < 50) ++orange;
            if (p[2] > 150 && p[2] > p[0] + 60) ++blue;
        }
    // The loops step by two both ways and so visit a quarter of the pixels: 1280 * 720 / 4 =
    // 230400. The sky must fill more than 57600 of them.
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
    // Clearing the flag is enough: the player's entry stays, and the next tick drops the body.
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
    // Counted after a frame has been drawn, so objects made on first use are included.
    const std::uint32_t live = m_app->Resources().GetD3DDevice()->LiveResourceCount();
    m_app->Resources().GetD3DDevice()->ForceDeviceLoss();
    ASSERT_FALSE(m_app->Tick()); // presents, finds the loss, rebuilds
    EXPECT_EQ(m_app->Resources().GetDeviceGeneration(), 2);
    ASSERT_TRUE(CubeScene && Tunnel && Skybox && Satellite && Road && Mirrors);
    // One more whole frame on the new device before counting, to match the frame drawn before the
    // first count. A higher number then means leftovers or duplicates, a lower one something not
    // remade.
    ASSERT_FALSE(m_app->Tick());
    EXPECT_EQ(m_app->Resources().GetD3DDevice()->LiveResourceCount(), live) << "the same objects, none twice";
}
} // namespace

namespace
{
// Counts the pixels whose red, green and blue differences add up to more than 24; alpha is
// ignored. Differences of 8, 8 and 8 do not count, 9, 8 and 8 do. The right and bottom edges are
// exclusive. The width of the first image indexes both, so the two must be equal in size and the
// rectangle must lie inside them.
int DifferingPixels(const Toolkit::Image& a, const Toolkit::Image& b, int left, int top, int right, int bottom)
{
    int n = 0;
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
        {
            const std::size_t at = (static_cast<std::size_t>(y) * a.width + static_cast<std::size_t>(x)) * 4;
            n += std::abs(a.rgba[at] - b.rgba[at]) + std::abs(a.rgba[at + 1] - b.rgba[at + 1]) +
                     std::abs(a.rgba[at + 2] - b.rgba[at + 2]) >
                 24;
        }
    return n;
}

TEST_F(WorldDrawingTest, TheMirrorsShowTheShipsBesideAndBehind)
{
    // The lobby's world has no cubes, so only the ships change between the frames;
    // the mouse counts as captured, so no window covers the scene.
    Session->mode = SessionMode::Lobby;
    TakeTheMouse();
    m_app->DrawAsOnAGpu();
    Cockpit->Reset(); // at (0, 0, -187.5), looking along +z
    const auto frame = [&]
    {
        Frames(2);
        Toolkit::Image image;
        EXPECT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        return image;
    };
    const Toolkit::Image empty = frame();
    struct Case
    {
        int id;
        QRX::Math::Float3 position;
        int slot;
    };
    // Out of the forward view: 100 to the right, 100 behind, 100 to the left.
    const Case cases[] = {{-2, {100, 0, -187.5f}, 1}, {-3, {0, 0, -287.5f}, 2}, {-4, {-100, 0, -187.5f}, 3}};
    for (const Case& c : cases)
    {
        PlayerInfo& robot = AddPlayer(c.id);
        robot.active = true;
        robot.orientation = QRX::Math::QuaternionRotationNormal({0, 1, 0}, 1.0f);
        robot.position = c.position;
    }
    const Toolkit::Image ships = frame();
    Save(ships, "tarvoset-mirrors.png");
    for (const Case& c : cases)
    {
        // The panel: 0.07 of the screen's half extents about its placement.
        const QRX::Math::Float4 t = MirrorPlacements[static_cast<std::size_t>(c.slot)].r[3];
        // Placements run from -1 to 1 with y upwards, pixel rows run downwards, hence the minus
        // for y. A placement at 0, 0 gives pixel 640, 360.
        const int cx = static_cast<int>((1 + t.x) * Width / 2), cy = static_cast<int>((1 - t.y) * Height / 2);
        // Truncated to 44 and 25 pixels, so each compared rectangle is 88 by 50, or 4400 pixels,
        // of which more than 50 must change.
        const int hw = static_cast<int>(0.07f * Width / 2), hh = static_cast<int>(0.07f * Height / 2);
        EXPECT_GT(DifferingPixels(empty, ships, cx - hw, cy - hh, cx + hw, cy + hh), 50) << "mirror " << c.slot;
    }
    // The main view does not show them.
    EXPECT_LT(DifferingPixels(empty, ships, 0, 0, Width, Height / 3), 10);
    m_app->m_mouseCaptured = false;
    PlayerMap.clear();
}
} // namespace

namespace
{
TEST_F(WorldDrawingTest, TheShipsIntroDropsTheOwnShipIntoView)
{
    Session->mode = SessionMode::ShipsGame;
    Session->shipsState = ShipsState::LevelIntro;
    TakeTheMouse();
    Cockpit->Reset();
    AddPlayer(0).ship = &ShipModels[0]; // 12 ahead of the cockpit
    // Counts pixels brighter than near black in a 200 by 80 box, 16000 in all, about the screen
    // centre. It draws nothing itself, so Frames must run first.
    const auto litAtTheCentre = [&]
    {
        Toolkit::Image image;
        EXPECT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        int lit = 0;
        for (std::uint32_t y = Height / 2 - 40; y < Height / 2 + 40; ++y)
            for (std::uint32_t x = Width / 2 - 100; x < Width / 2 + 100; ++x)
            {
                const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
                lit += p[0] + p[1] + p[2] > 60;
            }
        return std::pair{lit, image};
    };
    // A restarted intro begins with the ship 10 above the line of sight.
    ShipsRestarted = true;
    Frames(1);
    EXPECT_FALSE(ShipsRestarted) << "taken by the intro";
    EXPECT_LT(IntroTime, 0.1);
    EXPECT_LT(litAtTheCentre().first, 200);
    // After five seconds it has come down in front of the camera.
    IntroTime = 6.0;
    Frames(1);
    const auto [lit, image] = litAtTheCentre();
    Save(image, "tarvoset-ships-intro.png");
    EXPECT_GT(lit, 2000);
    m_app->m_mouseCaptured = false;
    PlayerMap.clear();
}

TEST(IntroShip, DropsWithAnElasticEaseAndTurns)
{
    using namespace QRX::Math;
    const PlayerDrawItem start = IntroShipItem(0.0, 2);
    EXPECT_EQ(start.world.r[3], (Float4{0, 10, -179.5f, 1}));
    EXPECT_EQ(start.shipType, 2);
    EXPECT_FALSE(start.robot);
    // Past 5 s the ship stays down and only turns, 0.4 rad a second.
    const PlayerDrawItem later = IntroShipItem(7.0, 2);
    EXPECT_EQ(later.world.r[3], (Float4{0, 0, -179.5f, 1}));
    // For a turn about y, the third row holds the sine in x and the cosine in z, so atan2 gives
    // the angle back: 7 * 0.4 = 2.8. That is still below pi; at 8 s the angle of 3.2 would come
    // back negative.
    EXPECT_NEAR(std::atan2(later.world.r[2].x, later.world.r[2].z), 2.8f, 1e-5f);
    // It overshoots below the line on its way down.
    float lowest = 10;
    for (double t = 0; t < 5; t += 0.01)
        lowest = std::min(lowest, IntroShipItem(t, 2).world.r[3].y);
    EXPECT_LT(lowest, -0.1f);
    // Only the translation row is compared: scaling about the ship's own centre must leave it
    // unchanged.
    EXPECT_EQ(later.mirrorWorld.r[3], later.world.r[3]) << "ten times larger about its own centre";
}
} // namespace

namespace
{
TEST_F(WorldDrawingTest, TheShipsHudNamesTheOwnPlayerOnceTheServerCountsIt)
{
    Session->mode = SessionMode::ShipsGame;
    Session->shipsState = ShipsState::Playing;
    PlayerInfo& me = AddPlayer(0);
    me.name = "Ann";
    // Draws a frame on each call, then counts deep orange pixels in a band 240 wide and 30 high,
    // rows 670 to 699. Nothing else on the HUD may use that colour there, as the first count must
    // be exactly 0.
    const auto deepOrangeAtTheBottom = [&]
    {
        Frames(1);
        Toolkit::Image image;
        EXPECT_TRUE(m_app->ReadBackBuffer(image.rgba, image.width, image.height));
        int n = 0;
        for (std::uint32_t y = Height - 50; y < Height - 20; ++y)
            for (std::uint32_t x = Width / 2 - 120; x < Width / 2 + 120; ++x)
            {
                const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
                n += p[0] > 200 && p[1] > 30 && p[1] < 110 && p[2] < 40;
            }
        return std::pair{n, image};
    };
    EXPECT_EQ(deepOrangeAtTheBottom().first, 0) << "no kill value yet";
    me.killValue = 2.5f;
    const auto [n, image] = deepOrangeAtTheBottom();
    Save(image, "tarvoset-ships-player-name.png");
    EXPECT_GT(n, 30) << "\"P0.Ann.L5\" below the score";
    PlayerMap.clear();
}

// A font that writes down what it is asked to draw.
struct NotingFont final : HudFont
{
    struct Draw
    {
        std::string text;
        Float2 position;
        Float4 colour;
    };
    explicit NotingFont(std::vector<Draw>& draws) : m_draws(draws) {}
    float LineSpacing() const override { return 20; }
    Float2 MeasureString(std::string_view text, bool) const override
    {
        return {10.0f * static_cast<float>(text.size()), 20};
    }
    // Origin and scale are dropped, so the recorded position is the anchor passed in, not the
    // text's top left corner.
    void DrawString(std::string_view text, Float2 position, Float4 colour, Float2, float) const override
    {
        m_draws.push_back({std::string(text), position, colour});
    }
    void SetDefaultCharacter(char32_t) override {}

private:
    std::vector<Draw>& m_draws;
};
struct NoBatch final : HudBatch
{
    void Begin() override {}
    void End() override {}
};

TEST_F(WorldDrawingTest, TheKilledScreenOutlinesItsText)
{
    std::vector<NotingFont::Draw> draws;
    HudTextObjects& text = m_app->m_hudText;
    // The batch and all four fonts are replaced, and the fonts share one list, so the text is
    // found whichever size the screen picks and the order of draws is kept.
    text.batch = std::make_unique<NoBatch>();
    text.segoe18 = std::make_unique<NotingFont>(draws);
    text.segoe24 = std::make_unique<NotingFont>(draws);
    text.segoe30 = std::make_unique<NotingFont>(draws);
    text.segoe36 = std::make_unique<NotingFont>(draws);
    Session->mode = SessionMode::CubesGame;
    m_app->m_deathTime = 4.0;
    m_app->m_killText = "Destroyed by P3.Bo.L2";
    // Exactly one frame, because the list keeps growing and a second frame would double the five
    // draws expected below.
    Frames(1);
    std::vector<NotingFont::Draw> kill;
    for (const NotingFont::Draw& d : draws)
        if (d.text == m_app->m_killText) kill.push_back(d);
    ASSERT_EQ(kill.size(), 5u) << "four black copies one pixel off, then the text";
    const Float2 centre{Width / 2.0f, Height / 2.0f};
    // Each copy must be off by one pixel in both x and y, which puts it on a diagonal; which
    // corner comes first is left open.
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(kill[i].colour, (Float4{0, 0, 0, 1}));
        EXPECT_EQ(std::fabs(kill[i].position.x - centre.x), 1.0f);
        EXPECT_EQ(std::fabs(kill[i].position.y - centre.y), 1.0f);
    }
    // The coloured text must come last, or the black copies would cover it.
    EXPECT_EQ(kill[4].colour, (Float4{1.0f, 0.376f, 0.0f, 1.0f}));
    EXPECT_EQ(kill[4].position, centre);
    EXPECT_LT(m_app->m_deathTime, 4.0);
}
} // namespace
