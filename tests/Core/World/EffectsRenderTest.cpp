// The world's effects drawn off-screen (OpenGL on the software renderer) from the
// build's media: every ship and icon, a blast, laser beams. Each test saves its
// picture under the build folder's screenshots/ and checks where pixels lit up.
#include "Core/Log.h"
#include "Core/World/BenchIcons.h"
#include "Core/World/Blast.h"
#include "Core/World/Hud.h"
#include "Core/World/Lasers.h"
#include "Core/World/Players.h"
#include "Core/World/ShipRenderer.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "EffectsFixture.h"
#include "Platform/Toolkit/SpriteFont.h"
#include "Platform/Toolkit/Textures.h"

#include <fstream>
#include <set>
#include <unistd.h>
#include <sstream>

namespace
{
using namespace QRX::Math;
// Each test opens a cleared pass with Begin, draws into a square back buffer of this many pixels a
// side and closes with Finish, which saves the picture and counts lit pixels; tests that look at
// single areas read the back buffer once more after that. Ships, players, shots and the blast
// hooks are globals that outlive a test, so tests empty or reset the ones they fill. The checks
// use pixel counts with wide margins and not exact images.
constexpr int Size = 128;

// The device is a member and so exists before SetUp opens the log file; the log therefore starts
// after the device's creation. The common states are made from that device and are let go in
// TearDown, before the fixture's members are destroyed.
class EffectsRender : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each case runs in its own process, maybe beside the others.
        logPath = std::filesystem::temp_directory_path() /
                  fmt::format("qrx-effects-{}-{}.log", ::getpid(),
                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A failed assertion here keeps the test body from running, so no test works without its
        // log or the states.
        ASSERT_TRUE(OpenLogFile(logPath));
        states = std::make_unique<Toolkit::CommonStates>(fx.Device());
    }
    void TearDown() override
    {
        states.reset();
        LogFile.close();
        std::filesystem::remove(logPath);
    }
    // Reads the file through a second stream while LogFile is still open, so it returns the text
    // written out so far; call it after the step whose lines are wanted.
    std::string Log()
    {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Clears to black, so every lit pixel found later was drawn in this pass, and sets the depth
    // to 1, the far plane. Finish must follow, as it ends the pass.
    void Begin()
    {
        Gfx::Device& d = fx.Device();
        d.BeginPass({.target = d.BackBuffer(),
                     .colourLoad = {Gfx::LoadAction::Clear},
                     .clearColour = {{{0, 0, 0, 1}}},
                     .depthLoad = Gfx::LoadAction::Clear,
                     .clearDepth = 1.0f});
    }
    // Ends the pass, saves the picture and counts the lit pixels inside and outside
    // the rectangle (pixels).
    std::pair<int, int> Finish(const std::string& name, int left = 0, int top = 0, int right = Size, int bottom = Size)
    {
        Gfx::Device& d = fx.Device();
        // The pass has to end before its pixels can be read back.
        d.EndPass();
        Toolkit::Image image{Size, Size, {}};
        d.ReadPixels(d.BackBufferColour(), image.rgba);
        const auto png = Toolkit::WritePng(image);
        std::ofstream(ScreenshotPath(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        int in = 0, out = 0;
        for (int y = 0; y < Size; ++y)
            for (int x = 0; x < Size; ++x)
            {
                // Four bytes a pixel, row by row: pixel x = 2, y = 1 starts at (128 + 2) * 4 =
                // 520.
                const std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * Size + x) * 4];
                // Red, green and blue together must reach 24 of 765 to count as lit; alpha is left
                // out, since the clear sets it too.
                if (p[0] + p[1] + p[2] < 24) continue;
                (x >= left && x < right && y >= top && y < bottom ? in : out) += 1;
            }
        return {in, out};
    }

    EffectsFixture fx{Gfx::Backend::OpenGL, Size, Size};
    std::unique_ptr<Toolkit::CommonStates> states;
    std::filesystem::path logPath;
    // A quarter-turn view with equal sides: at depth z the picture shows z to each side, so a
    // point x off the axis lands 64 * x / z pixels from the centre.
    const Matrix projection = MatrixPerspectiveFovLH(3.14159265f / 2, 1.0f, 0.5f, 5000.0f);
};

TEST_F(EffectsRender, EveryShipLoadsLogsAndDraws)
{
    ShipRenderer.CreateDeviceDependentResources(fx.Device());
    const std::string log = Log();
    for (std::string_view name : ShipNames)
        EXPECT_NE(log.find(fmt::format("D: Build ship:{} v:", name)), std::string::npos) << name;
    // Hit tests see the drawn mesh: three vertices a triangle, the hull's triangles.
    for (std::uint8_t type = 0; type < 5; ++type)
    {
        const ShipHull hull = GenerateShipHull(type);
        EXPECT_EQ(ShipModels[type].triangles.size(), hull.indices.size() / 3);
        EXPECT_EQ(ShipModels[type].vertices.size(), hull.indices.size());
    }
    const Matrix view = MatrixLookAtLH({0, 6, -14}, {0, 0, 0}, {0, 1, 0});
    for (std::uint8_t type = 0; type < 5; ++type)
    {
        // With one player in the map the draw list must hold exactly one ship.
        PlayerMap.clear();
        // Types 1 and 3 get the id 3, types 0, 2 and 4 the id -2; the robot flag expected below
        // follows the same split.
        PlayerInfo& p = AddPlayer(type % 2 ? 3 : -2); // players and roboships
        p.active = true;
        p.ship = &ShipModels[type];
        p.orientation = QuaternionRotationNormal({0, 1, 0}, 0.6f);
        Begin();
        // This fills the draw list that RenderPlayerShips draws from, so it comes first.
        UpdatePlayerInstances(fx.Device());
        ASSERT_EQ(ShipRenderer.drawList.size(), 1u);
        EXPECT_EQ(ShipRenderer.drawList[0].robot, type % 2 == 0);
        RenderPlayerShips(fx.Device(), view, projection, *states, false);
        // The outer 8 pixels must stay dark, which shows that the whole ship fits in the picture.
        const auto [in, out] = Finish(fmt::format("ship-{}.png", ShipNames[type]), 8, 8, Size - 8, Size - 8);
        EXPECT_GT(in, 100) << ShipNames[type];
        EXPECT_EQ(out, 0) << ShipNames[type];
    }
    PlayerMap.clear();
    // The renderer is a global and outlives the fixture's device, so it gives up its resources
    // while the device still exists.
    ShipRenderer.ReleaseDevice();
}

TEST_F(EffectsRender, EveryIconLoadsLogsAndDraws)
{
    QRXModelBenchIcons icons(&fx.Device());
    ASSERT_TRUE(icons.HasModels());
    const std::string log = Log();
    for (const char* code : {"CPU", "GPU", "SSD", "RAM", "QRX", "ARR"})
        EXPECT_NE(log.find(fmt::format("D: Build icon:{} t:", code)), std::string::npos) << code;
    // Mode 3 turns the CPU face to the viewer; after the mode's time the cube sits at
    // -179, five times its size.
    icons.iconMode = 3;
    icons.iconModeTime = 0;
    // Twenty steps of one second carry the icons past the mode's time, so the picture shows a
    // settled cube and not a turning one.
    for (int i = 0; i < 20; ++i)
        icons.Update(1.0, 0, 0, false);
    // The eye stands 19 in front of the cube's centre, where the view reaches 19 to each side.
    const Matrix view = MatrixLookAtLH({0, 0, -160}, {0, 0, -179}, {0, 1, 0});
    Begin();
    icons.Render(fx.Device(), view, projection, *states);
    const auto [in, out] = Finish("icons.png", 16, 16, Size - 16, Size - 16);
    EXPECT_GT(in, 500);
    EXPECT_EQ(out, 0);
}

TEST_F(EffectsRender, BlastDrawsItsRingAndBoxes)
{
    // The physics box set, filled by hand: boxes spread on a ball.
    std::vector<BlastBox> boxes(BlastBoxCount);
    for (std::size_t i = 0; i < boxes.size(); ++i)
    {
        const float a = static_cast<float>(i) * 0.7f, b = static_cast<float>(i) * 0.31f;
        // The bracket is a point at distance 1 from the origin for any a and b, so each box centre
        // sits 6 away from the middle.
        boxes[i].position = Float3{std::cos(a) * std::cos(b), std::sin(b), std::sin(a) * std::cos(b)} * 6.0f;
        boxes[i].scale = {0.6f, 0.6f, 0.6f, 1};
        boxes[i].random = {static_cast<float>(i % 30), 0, 0};
    }
    int launched = -1, removed = -1;
    // The hooks stand in for the physics: they note the slot they are given and hand out the boxes
    // made above.
    BlastPhysics.launch = [&](int slot, Float4, int) { launched = slot; return std::pair{Float4{}, false}; };
    BlastPhysics.boxes = [&](int) { return &boxes; };
    BlastPhysics.remove = [&](int slot) { removed = slot; };
    {
        QRXBlast blast(&fx.Device(), &fx.Device());
        // Read before Add, because the blast takes its slot from the counter's value at that
        // moment, modulo 10: a count of 23 gives slot 3.
        const std::uint64_t first = BlastCounter;
        blast.Add({0, 0, 0, 0}, true, -3);
        EXPECT_EQ(launched, static_cast<int>(first % 10));
        EXPECT_TRUE(blast.records[first % 10].robot);
        const Matrix view = MatrixLookAtLH({0, 0, -30}, {0, 0, 0}, {0, 1, 0});
        Begin();
        blast.Render(fx.Device(), view, projection, *states, 0.3);
        EXPECT_EQ(blast.instanceCounts[0] + blast.instanceCounts[1], BlastBoxCount);
        EXPECT_EQ(blast.instanceCounts[1], 136u);
        const auto [in, out] = Finish("blast.png");
        EXPECT_GT(in, 500);
        // It runs four seconds, then the boxes leave the scene.
        fx.Device().BeginPass({.target = fx.Device().BackBuffer()});
        // The picture above took one step of 0.3 s; twelve more make 3.9 s, just short of the
        // four. The two steps after the check reach 4.5 s.
        for (int i = 0; i < 12; ++i)
            blast.Render(fx.Device(), view, projection, *states, 0.3);
        EXPECT_TRUE(blast.active);
        blast.Render(fx.Device(), view, projection, *states, 0.3);
        blast.Render(fx.Device(), view, projection, *states, 0.3);
        fx.Device().EndPass();
        EXPECT_FALSE(blast.active);
        EXPECT_EQ(removed, launched);
    }
    // The hooks refer to locals of this test, so they are replaced before those go out of scope,
    // and after the blast that calls them is gone.
    BlastPhysics = PhysicsBlastBoxSets();
}

TEST_F(EffectsRender, LaserBeamsShowAheadOfTheShipForAMoment)
{
    Toolkit::BasicEffect effect(fx.Device());
    effect.SetVertexColorEnabled(true);
    Toolkit::PrimitiveBatch<Toolkit::VertexPositionColorTexture> batch(fx.Device(), 64, 16);
    const Gfx::InputLayoutId layout = fx.Device().CreateInputLayout(Toolkit::VertexPositionColorTexture::InputLayout());
    ShotMap.clear();
    // A remote shot (a miss: the stretch ahead of its progress point) of a Battleship
    // firing from the origin along +z: four beams, seen from behind and above.
    ShipModel wide = ShipModels[3];
    wide.laserWidth = 2.0f; // wide enough to see at this size
    Shot& shot = ShotMap[5];
    shot.ship = &wide;
    // 0.01 s into a life of 2 s; the progress below is worked out from the same 0.01 and comes to
    // 0.05 of the range.
    shot.life = 1.99;
    shot.progress = 0.01 * 10 * 0.5;
    shot.isLocal = false;
    // One beam for each gun, placed at the gun's offset, which gives the four that DrawLasers must
    // report.
    for (const Gun& g : ShipModels[3].guns)
        shot.beams.push_back(MatrixTranslation(g.offset.x, g.offset.y, g.offset.z));
    const Matrix view = MatrixLookAtLH({0, 20, -10}, {0, 0, 30}, {0, 1, 0});
    Begin();
    fx.Device().SetBlendState(states->AlphaBlend());
    fx.Device().SetDepthStencilState(states->DepthRead());
    EXPECT_EQ(DrawLasers(fx.Device(), effect, batch, layout, *states, view, projection, 0.016), 4);
    const auto [in, out] = Finish("lasers.png");
    EXPECT_GT(in, 100);
    const LaserSpan span = LaserSpanOf(shot);
    EXPECT_NEAR(span.start, 0.05f * ShotRange, 1e-3f);
    EXPECT_NEAR(span.end, span.start + LaserStretch, 1e-3f);
    // Twice the laser width of 2 set on the copy.
    EXPECT_FLOAT_EQ(span.width, 4.0f) << "a miss is twice as wide";
    // Past 0.2 s nothing is drawn.
    shot.life = 1.7;
    Begin();
    EXPECT_EQ(DrawLasers(fx.Device(), effect, batch, layout, *states, view, projection, 0.016), 0);
    Finish("lasers-after.png");
    // The shot points to the local ship model, so it must leave the global map before the test
    // returns.
    ShotMap.clear();
    fx.Device().Destroy(layout);
}

TEST_F(EffectsRender, HudBoostTubeIsFourTexturedStripsAroundTheShip)
{
    Gfx::Device& d = fx.Device();
    Toolkit::SpriteBatch batch(d);
    HudResources hud(d);
    // Without the texture the later colour checks would fail with no hint of the cause, so the
    // test stops here.
    ASSERT_NE(hud.tubeTexture.id, 0u) << "the build makes " << TubeTextureName;
    QRXCockpit cockpit;
    cockpit.state.started = 1;
    cockpit.state.power = 80;
    cockpit.state.speed = 100;
    cockpit.state.clock = 1.0f;
    cockpit.state.boosting = 1;
    cockpit.state.boostTime = 0.0;
    cockpit.localShipWorld = MatrixIdentity(); // the ship at the eye, looking along +z
    PlayerMap.clear();
    AddPlayer(0).active = true;
    // The HUD keeps state between frames outside the cockpit object, so it is reset before the
    // first one.
    ResetHudState();
    Begin();
    // No fonts and no sprite sheet are passed, so the red counted below cannot come from text or
    // sheet sprites.
    RenderHUD(hud, cockpit, MatrixIdentity(), projection, 0.016, Size, Size, d, batch, *states, nullptr, nullptr, {},
              false);
    Finish("hud-boost-tube.png");
    std::vector<std::uint8_t> rgba;
    d.ReadPixels(d.BackBufferColour(), rgba);
    std::set<int> shades;
    // Counts clearly red pixels in a rectangle and, as a side effect, adds each red value it meets
    // to shades.
    const auto red = [&](int left, int top, int right, int bottom)
    {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x)
            {
                const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * Size + x) * 4];
                if (p[0] > 40 && p[1] < 20 && p[2] < 20)
                {
                    ++n;
                    shades.insert(p[0]);
                }
            }
        return n;
    };
    // Strips 20 below, above, left and right of the flight line, 9.5 wide: wedges
    // towards the middle of each edge, nothing along the diagonals.
    EXPECT_GT(red(56, 110, 72, 128), 100) << "below";
    // A strip 20 off the line shows 64 * 20 / z pixels from the centre: at the edge for z = 20,
    // and 46 pixels out, where this patch ends, for z of about 28.
    EXPECT_GT(red(56, 0, 72, 18), 100) << "above";
    EXPECT_GT(red(0, 56, 18, 72), 100) << "left";
    EXPECT_GT(red(110, 56, 128, 72), 100) << "right";
    // Taken before the corners are counted, since each call of red can add to the set.
    const std::size_t stripShades = shades.size();
    EXPECT_EQ(red(0, 0, 24, 24) + red(104, 0, 128, 24) + red(0, 104, 24, 128) + red(104, 104, 128, 128), 0)
        << "corners";
    // A strip in one plain colour would give few red values; more than 20 show that the texture
    // was sampled.
    EXPECT_GT(stripShades, 20u) << "the flames of the texture";
    PlayerMap.clear();
}

TEST_F(EffectsRender, HudRingSphereIsTwoAcross)
{
    Gfx::Device& d = fx.Device();
    HudResources hud(d);
    // Cyan in both the diffuse and the emissive colour, so the sphere shows in green and blue, the
    // two channels summed below.
    hud.sphereEffect.SetDiffuseColor({0, 1, 1});
    hud.sphereEffect.SetEmissiveColor({0, 1, 1});
    hud.sphereEffect.SetMatrices(MatrixTranslation(0, 0, 10), MatrixIdentity(), projection);
    Begin();
    hud.sphere->Draw(d, *states, hud.sphereEffect, hud.meshLayout, false);
    Finish("hud-ring-sphere.png");
    std::vector<std::uint8_t> rgba;
    d.ReadPixels(d.BackBufferColour(), rgba);
    int width = 0;
    for (int x = 0; x < Size; ++x)
    {
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(Size / 2) * Size + x) * 4];
        // The comparison adds 1 for each lit pixel of the middle row, which gives the width of the
        // sphere there.
        width += p[1] + p[2] > 60;
    }
    // Radius 1 at 10 with a quarter-turn field of view: about 2 * 64 * 0.1 pixels.
    EXPECT_GE(width, 10);
    // About 12.8 pixels are expected. Half the radius would give 6.4 and twice the radius 25.6,
    // both outside these limits.
    EXPECT_LE(width, 17);
}

TEST_F(EffectsRender, HudShowsCrosshairAtTheCentreAndTheRadarDisc)
{
    constexpr std::array<std::array<int, 4>, 7> rects{
        {{1, 1, 400, 400}, {403, 1, 100, 100}, {403, 103, 40, 40}, {445, 103, 32, 32}, {445, 137, 32, 23},
         {403, 145, 32, 32}, {437, 145, 1, 1}}};
    Gfx::Device& d = fx.Device();
    const Gfx::TextureId sheetTexture = Toolkit::CreateDDSTextureFromFile(d, "Media/QRX/HUDSprites.dds");
    std::array<HudSheetSprite, 7> sheet;
    for (std::size_t i = 0; i < 7; ++i)
        sheet[i] = {{rects[i][0], rects[i][1], rects[i][0] + rects[i][2], rects[i][1] + rects[i][3]},
                    {static_cast<float>(rects[i][2]), static_cast<float>(rects[i][3])},
                    sheetTexture};
    Toolkit::SpriteFont small(d, "Media/QRX/Digital_14.spritefont"), large(d, "Media/QRX/Digital_22.spritefont");
    Toolkit::SpriteBatch batch(d);
    HudResources hud(d);
    QRXCockpit cockpit;
    cockpit.state.started = 1;
    cockpit.state.power = 80;
    cockpit.state.speed = 40;
    cockpit.state.clock = 0.1f;
    PlayerMap.clear();
    AddPlayer(0).active = true;
    // A roboship straight ahead within range: aimed, attackable, crosshair red.
    PlayerInfo& robot = AddPlayer(-2);
    robot.active = true;
    robot.isRobot = true;
    // The cockpit's ship and view are left at their defaults and the identity, so +z is straight
    // ahead and the robot sits on the aiming line.
    robot.position = {0, 0, 300};
    ResetHudState();
    Begin();
    const HudFrame f = RenderHUD(hud, cockpit, MatrixIdentity(), projection, 0.016, Size, Size, d, batch, *states,
                                 &small, &large, sheet, false);
    const auto [in, out] = Finish("hud.png");
    EXPECT_GT(in, 100);
    EXPECT_TRUE(f.crosshairRed);
    // One blip for the two active players: the local ship is not counted.
    EXPECT_EQ(f.blips, 1);
    EXPECT_EQ(f.attackText, "TAKE   THE   SHOT");
    EXPECT_FALSE(f.aimName.empty());
    // The crosshair's centre pixel and the radar disc's area are lit.
    std::vector<std::uint8_t> rgba;
    d.ReadPixels(d.BackBufferColour(), rgba);
    auto lit = [&](int x, int y)
    {
        const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * Size + x) * 4];
        return p[0] + p[1] + p[2] > 24;
    };
    int nearCentre = 0;
    for (int y = Size / 2 - 12; y < Size / 2 + 12; ++y)
        for (int x = Size / 2 - 12; x < Size / 2 + 12; ++x)
            nearCentre += lit(x, y);
    EXPECT_GT(nearCentre, 10) << "crosshair";
    // The radar: radius 200 * width / 1920 (13 px here), centred 63 px in from the
    // bottom right.
    const float r = 200.0f * Size / 1920, cx = Size - (r + 50), cy = Size - (r + 50);
    // Counts lit pixels in the square around the disc, corners included, so the limit is kept low.
    int disc = 0;
    for (int y = static_cast<int>(cy - r); y <= static_cast<int>(cy + r); ++y)
        for (int x = static_cast<int>(cx - r); x <= static_cast<int>(cx + r); ++x)
            disc += lit(x, y);
    EXPECT_GT(disc, 5) << "radar disc";
    // Before the first flight step nothing is drawn.
    cockpit.state.started = 0;
    Begin();
    const HudFrame none = RenderHUD(hud, cockpit, MatrixIdentity(), projection, 0.016, Size, Size, d, batch, *states,
                                    &small, &large, sheet, false);
    Finish("hud-before-flight.png");
    EXPECT_EQ(none.sprites, 0);
    PlayerMap.clear();
    // The sheet's entries share this one texture by its id, so it is destroyed once, after the
    // last draw.
    d.Destroy(sheetTexture);
}

} // namespace
