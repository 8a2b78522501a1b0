// The explosion's passes as the graphics layer receives them (null back-end): their
// order, the ten Jacobi dispatches, the group counts, the volumes and when the source
// pass runs.
#include "Core/World/Explosion.h"
#include "EffectsFixture.h"
#include "Platform/Toolkit/CommonStates.h"

#include <map>
#include <regex>
#include <unistd.h>

namespace
{

class ExplosionNull : public ::testing::Test
{
protected:
    EffectsFixture fx{Gfx::Backend::Null};

    // Shader handle -> file name, from the recorded creations.
    std::map<std::string, std::string> Programs()
    {
        std::map<std::string, std::string> names;
        const std::regex made(R"(CreateShader cs (\S+) -> (\d+))");
        for (const std::string& c : fx.Device().RecordedCalls())
            if (std::smatch m; std::regex_match(c, m, made)) names[m[2]] = m[1];
        return names;
    }
    // The passes dispatched since the last clear, as "<file> <groups>".
    std::vector<std::string> Dispatches(const std::map<std::string, std::string>& names)
    {
        std::vector<std::string> out;
        const std::regex dispatch(R"(Dispatch (\d+) (\S+))");
        for (const std::string& c : fx.Device().RecordedCalls())
            if (std::smatch m; std::regex_match(c, m, dispatch)) out.push_back(names.at(m[1]) + " " + m[2].str());
        return out;
    }
};

std::vector<std::string> Step(bool source, const char* groups)
{
    const std::string g = std::string(" ") + groups;
    std::vector<std::string> s = {"E_AdvectCS.glsl" + g, "E_AdvectBackCS.glsl" + g, "E_MacCormackCS.glsl" + g};
    if (source) s.push_back("E_ForceCS.glsl" + g);
    s.push_back("E_DivergenceCS.glsl" + g);
    for (int i = 0; i < 10; ++i)
        s.push_back("E_JaccobiCS.glsl" + g);
    s.push_back("E_ProjectCS.glsl" + g);
    return s;
}

TEST_F(ExplosionNull, OneStepRunsThePassesInOrderWithTheirGroupsAndRanges)
{
    auto programs = std::make_shared<ExplosionPrograms>(fx.Device());
    const auto names = Programs();
    QRXExplosion e(fx.resources.get(), programs, {32, 16, 64}, 1);
    ASSERT_EQ(e.Cells(), (std::array<std::uint32_t, 3>{32, 16, 64}));
    EXPECT_EQ(fx.Device().Describe(e.VolumeTexture(QRXExplosion::Divergence)).width, 8u);
    EXPECT_EQ(fx.Device().Describe(e.VolumeTexture(QRXExplosion::Display)).format, Gfx::Format::R16_Float);
    EXPECT_EQ(fx.Device().Describe(e.VolumeTexture(QRXExplosion::VelocityC)).arraySize, 64u);
    e.Restart();
    fx.Device().BeginPass({.target = fx.Device().BackBuffer()});
    fx.Device().ClearRecordedCalls();
    fx.annotations.clear();
    const QRX::Math::Matrix I = QRX::Math::MatrixIdentity();
    ASSERT_TRUE(e.Render(fx.Device(), I, I, {}, 0.05, {30, 30, 30}));
    EXPECT_EQ(Dispatches(names), Step(true, "4x2x8"));
    EXPECT_EQ(fx.annotations,
              (std::vector<std::string>{"ExplosionAdvect", "ExplosionMaccormack", "ExplosionSource",
                                        "ExplosionDivergence", "ExplosionJaccobi", "ExplosionProject",
                                        "RenderExplosionIntoWorld"}));
    // Every dispatch is followed by a barrier before anything reads what it wrote.
    const auto& calls = fx.Device().RecordedCalls();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].rfind("Dispatch", 0) == 0)
        {
            EXPECT_EQ(calls.at(i + 1), "Barrier");
        }
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("Draw ", 0) == 0; }),
              1);
    // Ranges reach the device as debug groups, balanced.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "PopDebugGroup"), 7);
    fx.Device().EndPass();
}

TEST_F(ExplosionNull, SourceRunsOnlyAtItsAgesAndStepsAtMostThirtyTimesASecond)
{
    auto programs = std::make_shared<ExplosionPrograms>(fx.Device());
    const auto names = Programs();
    QRXExplosion e(fx.resources.get(), programs, {16, 16, 16}, 0);
    const QRX::Math::Matrix I = QRX::Math::MatrixIdentity();
    EXPECT_FALSE(e.Render(fx.Device(), I, I, {}, 0.1, {1, 1, 1})) << "idle";
    fx.Device().BeginPass({.target = fx.Device().BackBuffer()});
    e.Restart();
    // Ages after each call with steps of 1/16 s: the source runs below 0.75 s and in
    // 1.0-1.25 s (the age tested is the advanced one).
    int withSource = 0, steps = 0;
    std::vector<double> sourceAges;
    while (e.age < 1.6)
    {
        fx.Device().ClearRecordedCalls();
        ASSERT_TRUE(e.Render(fx.Device(), I, I, {}, 0.0625, {1, 1, 1}));
        const auto d = Dispatches(names);
        if (d.empty()) continue;
        ++steps;
        const bool source = d == Step(true, "2x2x2");
        EXPECT_TRUE(source || d == Step(false, "2x2x2")) << e.age;
        if (source)
        {
            ++withSource;
            sourceAges.push_back(e.age);
        }
    }
    EXPECT_EQ(steps, 26); // every such frame exceeds 1/30 s
    for (double age : sourceAges)
        EXPECT_TRUE(age < 0.75 || (age >= 1.0 && age < 1.25)) << age;
    EXPECT_EQ(withSource, 11 + 4);

    // Frames of a little over 1/60 s: a step every second call (two frames of exactly
    // 1/60 s add up to 1/30 s, which does not exceed it).
    e.Restart();
    int stepped = 0;
    for (int i = 0; i < 10; ++i)
    {
        fx.Device().ClearRecordedCalls();
        e.Render(fx.Device(), I, I, {}, 0.017, {1, 1, 1});
        stepped += !Dispatches(names).empty();
    }
    EXPECT_EQ(stepped, 5);

    // A kind-0 explosion expires: 7.99 s draws and passes 8 s; the next call does not.
    e.age = 7.99;
    EXPECT_TRUE(e.Render(fx.Device(), I, I, {}, 0.02, {1, 1, 1}));
    EXPECT_FALSE(e.Render(fx.Device(), I, I, {}, 0.02, {1, 1, 1}));
    fx.Device().EndPass();
}

TEST_F(ExplosionNull, DriftFollowsVelocityAndFadesByAgeEight)
{
    auto programs = std::make_shared<ExplosionPrograms>(fx.Device());
    QRXExplosion e(fx.resources.get(), programs, {16, 16, 16}, 1);
    e.Restart();
    fx.Device().BeginPass({.target = fx.Device().BackBuffer()});
    const QRX::Math::Matrix I = QRX::Math::MatrixIdentity();
    e.Render(fx.Device(), I, I, {}, 0.05, {1, 1, 1});
    EXPECT_EQ(e.position, (QRX::Math::Float4{})) << "no velocity, no drift";
    e.velocity = {1, 0, 0, 0};
    e.age = 7.95;
    e.Render(fx.Device(), I, I, {}, 0.05, {1, 1, 1});
    EXPECT_NEAR(e.position.x, 0.0f, 1e-6f) << "at age 8 the drift factor is 0";
    e.age = 0.0;
    e.Render(fx.Device(), I, I, {}, 0.05, {1, 1, 1});
    const double fade = 1.0 - 0.05 * 0.125;
    EXPECT_NEAR(e.position.x, 0.05 * 200 * fade * fade * fade, 1e-4);
    fx.Device().EndPass();
}

TEST_F(ExplosionNull, SetStartsResetsAndRefusesBadLevels)
{
    QRXExplosionSet set(fx.resources.get());
    ASSERT_TRUE(ExplosionsEnabled);
    ASSERT_NE(set.Main(), nullptr);
    ASSERT_EQ(set.Pool().size(), 1u);
    using namespace QRX::Math;
    // A hit straight ahead: no turn, drift forward at speed factor 1; straight behind:
    // d = 0.4 F, factor 0.16. Two hits restart the one pool explosion.
    set.Start(QuaternionIdentity(), {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, QuaternionIdentity(), {1, 2, 3});
    QRXExplosion& pooled = set.Pool()[0];
    EXPECT_EQ(pooled.position, (Float4{1, 2, 3, 0}));
    EXPECT_NEAR(pooled.velocity.z, 1.0f, 1e-6f);
    const Quaternion behind = QuaternionRotationNormal({0, 1, 0}, 3.14159265f);
    set.Start(QuaternionIdentity(), {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, behind, {0, 0, 0});
    EXPECT_NEAR(pooled.velocity.z, 0.16f, 1e-5f);
    EXPECT_EQ(set.started, 2);
    EXPECT_EQ(set.active, 2);

    EXPECT_THROW(set.StartStressExplosion(fx.resources.get(), 4), QRX::com_exception);
    EXPECT_EQ(set.Stress(), nullptr);
    set.StartStressExplosion(fx.resources.get(), 1);
    ASSERT_NE(set.Stress(), nullptr);
    EXPECT_EQ(set.Stress()->Cells()[2], 256u);
    EXPECT_EQ(set.started, 2) << "the stress explosion is not counted as started";
    set.Reset();
    EXPECT_EQ(set.Stress(), nullptr);
    EXPECT_EQ(set.active, 0);
    EXPECT_EQ(pooled.age, -1.0);

    // Switched off (the exploding cubes ran too slowly): starts do nothing.
    ExplosionsEnabled = false;
    set.StartStressExplosion(fx.resources.get(), 0);
    set.Start(QuaternionIdentity(), {0, 0, 1}, {0, 1, 0}, {1, 0, 0}, QuaternionIdentity(), {});
    EXPECT_EQ(set.Stress(), nullptr);
    EXPECT_EQ(set.started, 2);
}

TEST(ExplosionSetWithoutShaders, TurnsExplosionsOffAndSaysSo)
{
    // An empty program folder: no shaders to read.
    const auto folder = std::filesystem::temp_directory_path() / ("qrx-explosion-noshaders-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    {
        QRX::DeviceResources r;
        r.SetBackend(Gfx::Backend::Null);
        r.SetWindow(nullptr, 16, 16);
        r.CreateDeviceResources();
        QRXExplosionSet set(&r);
        EXPECT_FALSE(ExplosionsEnabled);
        set.Reset();
        EXPECT_EQ(set.active, 0);
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
}

} // namespace
