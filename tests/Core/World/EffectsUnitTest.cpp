// The effects' arithmetic without a GPU: the blast's ring and box colours, the laser
// stretch, the icons' animation (zero-length frames, runaway steps, toggles), the
// HUD's line batch and the recorded ship types out of range.
#include "Core/Log.h"
#include "Core/TextRating.h"
#include "Core/World/BenchIcons.h"
#include "Core/World/Blast.h"
#include "Core/World/Hud.h"
#include "Core/World/Lasers.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "EffectsFixture.h"

#include <cmath>
#include <fstream>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sstream>

namespace
{
using namespace QRX::Math;

TEST(BlastUnit, RingScalesAlphaAndBoxColours)
{
    EffectsFixture fx(Gfx::Backend::Null);
    QRXBlast blast(&fx.Device(), &fx.Device());
    struct Case
    {
        double phase;
        float s1, s2, s3, alpha;
    };
    // At phase 0 the scales are 2.5, 5 and 7.5 and alpha 0.075; from 0.2 on a = phase.
    for (const Case& c : {Case{0.0, 2.5f, 5.0f, 7.5f, 0.075f}, Case{0.5, 42.5f, 55.0f, 67.5f, 0.0375f},
                          Case{1.0, 82.5f, 105.0f, 127.5f, 0.0f}})
    {
        blast.SetupRing(c.phase, {1, 2, 3, 0});
        const float scales[3] = {c.s1, c.s2, c.s3};
        for (std::size_t i = 0; i < 3; ++i)
        {
            const Matrix& w = blast.effects[i]->World();
            EXPECT_NEAR(Length(Float3{w.r[0].x, w.r[0].y, w.r[0].z}), scales[i], 1e-3f) << c.phase;
            EXPECT_EQ(w.r[3], (Float4{1, 2, 3, 1}));
            EXPECT_NEAR(blast.effects[i]->Alpha(), c.alpha, 1e-6f) << c.phase;
        }
    }
    // The ambient ramp: yellow-white early, black at the end.
    blast.SetupRing(1.0, {});
    EXPECT_EQ(blast.effects[1]->AmbientLightColor(), (Float3{0, 0, 0}));
    std::vector<BlastBox> boxes(BlastBoxCount);
    for (std::size_t i = 0; i < boxes.size(); ++i)
        boxes[i].random = {17, 0, 0}; // k = 1/4
    BlastPhysics.boxes = [&](int) { return &boxes; };
    blast.UpdateBoxInstances(0, 0.0, true, false);
    EXPECT_EQ(blast.instanceCounts[0], 207u);
    EXPECT_EQ(blast.instanceCounts[1], 136u);
    // Box 0 cyan, box 80 the palette flag's orange, box 140 cyan again (cubes: boxes
    // whose index mod 5 is 0, 1 or 2, in order).
    EXPECT_EQ(blast.instances[0][0].colour, (Float4{0, 1, 1, 1}));
    const std::size_t cube80 = 80 / 5 * 3, cube140 = 140 / 5 * 3;
    EXPECT_EQ(blast.instances[0][cube80].colour, (Float4{1, 0.0595f, 0, 1}));
    EXPECT_EQ(blast.instances[0][cube140].colour, (Float4{0, 1, 1, 1}));
    // Box 1: first + (second - first) / 4 of the palette-flag palette, clamped.
    const float grey = std::clamp(2.2159f + (-1.0869f - 2.2159f) * 0.25f, 0.0f, 1.0f);
    EXPECT_NEAR(blast.instances[0][1].colour.x, grey, 1e-6f);
    // Robot blasts, without the flag: magenta fixed boxes; faded at phase 0.5.
    blast.UpdateBoxInstances(0, 0.5, false, true);
    EXPECT_EQ(blast.instances[0][cube80].colour, (Float4{0.75f, 0, 0.75f, 0.75f}));
    BlastPhysics = PhysicsBlastBoxSets();
}

TEST(BlastUnit, ElevenBlastsReuseSlotsAndDriftWithoutABody)
{
    QRXBlast blast(nullptr, nullptr);
    const std::uint64_t first = BlastCounter;
    for (int i = 0; i < 11; ++i)
        blast.Add({static_cast<float>(i), 0, 0, 0}, true, i);
    const std::size_t reused = first % 10;
    EXPECT_EQ(blast.records[reused].position.x, 10.0f) << "the eleventh restarts the first slot";
    EXPECT_FALSE(blast.records[reused].velocityValid);
    EXPECT_TRUE(blast.active);
}

TEST(HudUnit, TheLineBatchTakesTheArrowsOfAFrameInOneDraw)
{
    // 2048 vertices and 6144 indices: 512 arrows (quads) before the batch must draw.
    EffectsFixture fx(Gfx::Backend::Null);
    HudResources hud(fx.Device());
    const Toolkit::VertexPositionColor v{{0, 0, 0}, {1, 1, 1, 1}};
    fx.Device().BeginPass({.target = fx.Device().BackBuffer()});
    fx.Device().SetInputLayout(hud.lineLayout);
    hud.lineEffect.Apply(fx.Device());
    hud.lineBatch.Begin();
    for (int i = 0; i < 512; ++i)
        hud.lineBatch.DrawQuad(v, v, v, v);
    EXPECT_EQ(hud.lineBatch.DrawCalls(), 0u);
    hud.lineBatch.DrawQuad(v, v, v, v);
    EXPECT_EQ(hud.lineBatch.DrawCalls(), 1u);
    hud.lineBatch.End();
    fx.Device().EndPass();
    EXPECT_EQ(hud.lineBatch.DrawCalls(), 2u);
}

TEST(LaserUnit, HitsShowBehindMissesAheadTwiceAsWide)
{
    Shot shot;
    shot.ship = &ShipModels[0];
    shot.progress = 0.5;
    shot.isLocal = true;
    LaserSpan s = LaserSpanOf(shot);
    EXPECT_FLOAT_EQ(s.start, 249.0f - LaserStretch);
    EXPECT_FLOAT_EQ(s.end, 249.0f);
    EXPECT_FLOAT_EQ(s.width, 0.3f);
    shot.progress = 0.1;
    EXPECT_FLOAT_EQ(LaserSpanOf(shot).start, 0.0f);
    shot.isLocal = false;
    shot.progress = 0.95;
    s = LaserSpanOf(shot);
    EXPECT_FLOAT_EQ(s.end, ShotRange);
    EXPECT_FLOAT_EQ(s.width, 0.6f);
    const auto quads = LaserQuads(s, {1, 0, 0, 1});
    EXPECT_FLOAT_EQ(quads[2].position.x, 0.3f);
    EXPECT_FLOAT_EQ(quads[6].position.y, 0.3f);
}

class IconsUnit : public ::testing::Test
{
protected:
    void SetUp() override { BenchSelection = {}; }
    void TearDown() override { BenchSelection = {}; }
};

TEST_F(IconsUnit, ZeroLengthFramesAndRunawayStepsKeepEverythingFinite)
{
    QRXModelBenchIcons icons(nullptr);
    icons.iconMode = 4;
    icons.iconModeTime = 0;
    icons.Update(0.1, 0, 0, true);
    // A frame of no time must not divide the spin rate by zero.
    icons.Update(0.0, 0, 0, true);
    icons.Update(0.1, 0, 0, true);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_TRUE(std::isfinite((&icons.groupWorld.r[r].x)[c]));
    // Free spin with the mouse moving away from the centre, then a frame of no time.
    icons.iconMode = 0;
    icons.iconModeTime = 0;
    float x = 0;
    for (int i = 0; i < 120; ++i)
    {
        x += 0.004f;
        icons.Update(1.0 / 60, x, x * 0.5f, true);
    }
    icons.Update(0.0, x, x * 0.5f, true);
    icons.Update(1.0 / 60, x, x * 0.5f, true);
    EXPECT_TRUE(std::isfinite(IconTurnsAboutY) && std::isfinite(IconTurnsAboutX));
    EXPECT_GT(IconTurnsAboutY, 0.0f);
    EXPECT_TRUE(std::isfinite(icons.plumeTint.w));
    EXPECT_TRUE(std::isfinite(icons.plumePosition.x));
    const std::string turns = FormatIconTurns();
    EXPECT_EQ(turns.rfind('X', 0), 0u) << turns;
}

TEST_F(IconsUnit, ModeDurationsHoldTheFinalPoseAndExplosionOffScalesByFive)
{
    QRXModelBenchIcons icons(nullptr);
    icons.iconMode = 2;
    icons.iconModeTime = 0;
    for (int i = 0; i < 3; ++i)
        icons.Update(0.5, 0, 0, false);
    // Explosion off: scale 5 about the cube's orientation, placed at -179.
    EXPECT_FLOAT_EQ(icons.groupWorld.r[3].z, -179.0f);
    const Float3 row0{icons.groupWorld.r[0].x, icons.groupWorld.r[0].y, icons.groupWorld.r[0].z};
    EXPECT_NEAR(Length(row0), 5.0f, 1e-4f);
    EXPECT_EQ(icons.arrSpin, 0.0f);
    const Float4 plume = icons.plumePosition;
    icons.Update(0.5, 0, 0, false);
    EXPECT_EQ(icons.plumePosition, plume) << "without the explosion the plume stays";
}

TEST(RecordedShips, TypesOutOfRangeKeepTheRecordsShipAndAreLogged)
{
    const auto logPath = std::filesystem::temp_directory_path() / fmt::format("qrx-recorded-ships-{}.log", ::getpid());
    ASSERT_TRUE(OpenLogFile(logPath));
    PlayerHistory.clear();
    StateSnapshot s;
    s.time = 1;
    s.poses[0] = {QuaternionIdentity(), {}, false, 5}; // the recordings' sentinel
    s.poses[7] = {QuaternionIdentity(), {}, false, 200};
    s.poses[8] = {QuaternionIdentity(), {}, false, 1};
    PlayerHistory.push_back(s);
    std::string text;
    RestoreSnapshot(0, 0, 0, false, text);
    ASSERT_EQ(PlayerMap.count(7), 1u);
    EXPECT_EQ(PlayerMap[7].ship, DefaultShip) << "a new record keeps the ship it was made with";
    EXPECT_EQ(PlayerMap[8].ship, &ShipModels[1]);
    EXPECT_EQ(PlayerMap[0].ship, DefaultShip);
    LogFile.close();
    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("W: Ship type 200 of pid:7 out of range"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("W: Ship type 5 of pid:0 out of range"), std::string::npos);
    std::filesystem::remove(logPath);
    PlayerHistory.clear();
    PlayerMap.clear();
}
} // namespace
