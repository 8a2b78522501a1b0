// The scenes' tables without drawing (a null device): cube colours and the hit
// order, mirror placements, the road, and our DDS subset.
#include "Core/QRXMath.h"
#include "Core/World/Scenes.h"
#include "Core/World/Tunnel.h"
#include "Platform/Toolkit/DdsDx10.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace
{
using namespace QRX::Math;

class SceneTablesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_folder = std::filesystem::current_path();
        std::filesystem::current_path(QRX_TEST_BIN_DIR);
        Gfx::DeviceDesc desc{};
        desc.backend = Gfx::Backend::Null;
        device = Gfx::CreateDevice(desc);
    }
    void TearDown() override
    {
        device.reset();
        std::filesystem::current_path(m_folder);
    }
    std::unique_ptr<Gfx::Device> device;

private:
    std::filesystem::path m_folder;
};

TEST_F(SceneTablesTest, TargetsAreHitInIndexOrderAndLeaveTheField)
{
    QRXCubeScene cubes(device.get());
    // All targets sit at the origin after Randomize: a ray through it hits the lowest
    // index still in the field, nearest or not. The ray runs along the z axis from the
    // cockpit's reset pose, and so through (0, 0, 1000), where hit targets wait with
    // size 0: they are not hit again.
    const Float3 origin{0, 0, -187.5f}, forward{0, 0, 1};
    std::vector<int> classes;
    for (int i = 0; i < 61; ++i)
        classes.push_back(cubes.HitTest(origin, forward));
    std::vector<int> expected(5, 1);
    expected.insert(expected.end(), 10, 2);
    expected.insert(expected.end(), 45, 3);
    expected.push_back(0);
    EXPECT_EQ(classes, expected) << "each target once, then none left";
    const CubeInstance& hit = cubes.Cubes()[1];
    EXPECT_EQ(hit.position, (Float3{0, 0, 1000}));
    EXPECT_EQ(hit.size, 0.0f);
    EXPECT_EQ(cubes.Constants().targetColour[0], (Float4{0, 0, 0, 1}));
    // A miss changes nothing.
    const std::vector<CubeInstance> before = cubes.Cubes();
    EXPECT_EQ(cubes.HitTest({0, 50, -10}, {0, 0, 1}), 0);
    EXPECT_EQ(cubes.Cubes().size(), before.size());
    EXPECT_EQ(cubes.Cubes()[17].size, before[17].size);
    // A hit target stays out while the others move; Randomize brings it back.
    cubes.Update(0.02);
    EXPECT_EQ(cubes.Cubes()[1].position, (Float3{0, 0, 1000}));
    cubes.Randomize();
    EXPECT_EQ(cubes.Cubes()[1].size, 1.53f);
    EXPECT_EQ(cubes.Constants().targetColour[0], (Float4{0, 0, 0, 1})) << "stays black in the constants";
}

TEST_F(SceneTablesTest, CubeColoursAndTheBurst)
{
    QRXCubeScene cubes(device.get());
    // Red 1, green 6, blue 16, after the contrast of 0.85; stream B one blue.
    EXPECT_EQ(cubes.Colours(false)[1], 0xFF1313ECu);
    EXPECT_EQ(cubes.Colours(false)[6], 0xFF13EC13u);
    EXPECT_EQ(cubes.Colours(true)[1], cubes.Colours(true)[60]);
    EXPECT_EQ(cubes.Colours(true)[1], 0xFFB36004u);
    EXPECT_EQ(cubes.Colours(false)[61], cubes.Colours(true)[61]) << "scenery alike in both";
    EXPECT_EQ(cubes.Colours(false)[61] >> 24, 0u);
    EXPECT_EQ(cubes.BurstTimer(), 3.0);
    // Targets fly out at up to 2 x 2000 times their velocity during the burst, and
    // stay within the bounce box afterwards.
    for (int i = 0; i < 500; ++i)
        cubes.Update(0.02);
    EXPECT_LT(cubes.BurstTimer(), 0.0);
    for (int i = 1; i < QRXCubeScene::Count; ++i)
    {
        const Float3 p = cubes.Cubes()[static_cast<std::size_t>(i)].position;
        EXPECT_LT(std::fabs(p.x), 100 + 2 * 2000 * 0.015f * 0.02f * 2) << i;
    }
}

TEST_F(SceneTablesTest, CubesCarriedOutByALongFrameComeBackIntoTheField)
{
    QRXCubeScene cubes(device.get());
    for (int i = 0; i < 200; ++i)
        cubes.Update(0.02); // past the burst
    // One frame of two seconds takes cubes near a face up to 60 beyond it.
    cubes.Update(2.0);
    const auto outside = [&]
    {
        int n = 0;
        for (int i = 1; i < QRXCubeScene::Count; ++i)
        {
            const Float3 p = cubes.Cubes()[static_cast<std::size_t>(i)].position;
            n += std::fabs(p.x) > 100.2f || std::fabs(p.y) > 100.2f || std::fabs(p.z) > 100.2f;
        }
        return n;
    };
    ASSERT_GT(outside(), 10);
    // At the usual frame rate they are back within two seconds, as fast as they went.
    for (int i = 0; i < 1200; ++i)
        cubes.Update(1.0 / 480);
    EXPECT_EQ(outside(), 0);
}

TEST_F(SceneTablesTest, MirrorPanelsSitAroundTheCentre)
{
    ComputeMirrorPlacements(1920, 1080);
    const Float3 expected[4] = {{0, 0.328f, 0}, {0.234f, 0, 0}, {0, -0.328f, 0}, {-0.234f, 0, 0}};
    for (std::size_t i = 0; i < 4; ++i)
    {
        const Float3 centre = Vector3TransformCoord({0, 0, -1}, MirrorPlacements[i]);
        EXPECT_NEAR(centre.x, expected[i].x, 0.001f) << i;
        EXPECT_NEAR(centre.y, expected[i].y, 0.001f) << i;
        EXPECT_EQ(centre.z, 0.0f);
        const Float3 corner = Vector3TransformCoord({1, 1, -1}, MirrorPlacements[i]);
        EXPECT_NEAR(corner.x - centre.x, 0.07f, 1e-6f);
    }
    QRXMirrors mirrors(device.get());
    mirrors.CreateWindowSizeDependentResources(device.get(), 960, 540);
    for (int m = 0; m < 4; ++m)
        EXPECT_NE(mirrors.SlotTarget(m).id, 0u) << "slot " << m << " made, drawn or not";
}

TEST_F(SceneTablesTest, RoadMarkingsAreBuiltOnceFromTheWalls)
{
    BuildArenaWalls();
    RoadVertices.clear();
    QRXRoad first(device.get());
    ASSERT_EQ(RoadVertices.size(), 144u);
    ASSERT_EQ(RoadIndices.size(), 216u);
    for (const std::uint16_t i : RoadIndices)
        EXPECT_LT(i, 144);
    const RoadVertex* keep = RoadVertices.data();
    QRXRoad second(device.get());
    EXPECT_EQ(RoadVertices.data(), keep) << "not built again";
    // The edge lines of wall "-z" (first in the list) reach its border: x = +-1050.5.
    float lo = 0, hi = 0;
    for (std::size_t v = 0; v < 24; ++v)
    {
        lo = std::min(lo, RoadVertices[v].position.x);
        hi = std::max(hi, RoadVertices[v].position.x);
        EXPECT_NEAR(RoadVertices[v].position.z, 1050.0f - 0.001f * 2101, 0.01f);
    }
    EXPECT_NEAR(lo, -1050.5f, 0.01f);
    EXPECT_NEAR(hi, 1050.5f, 0.01f);
    ArenaWalls.clear();
}

TEST_F(SceneTablesTest, JunctionMeshHasASphereANodeAndAConeALink)
{
    std::vector<TunnelVertex> vertices;
    std::vector<std::uint32_t> indices;
    BuildJunctionMesh(vertices, indices);
    const Primitive sphere = MakeSphere(0.5f, 6), cone = MakeCone(0.5f, 8, 8);
    std::size_t links = 0;
    for (const TunnelNode& node : TunnelNodes())
        links += LinkDirections(node).size();
    EXPECT_EQ(vertices.size(), TunnelNodes().size() * sphere.vertices.size() + links * cone.vertices.size());
    EXPECT_EQ(vertices.front().colour, (Float4{1, 0, 0, 1})) << "the arena centre's sphere";
    for (const std::uint32_t i : indices)
        ASSERT_LT(i, vertices.size());
}

TEST(DdsDx10Test, ReadsWhatItWritesAndRefusesTheRest)
{
    Toolkit::DdsDx10Texture t;
    t.width = 4;
    t.height = 2;
    t.srgb = true;
    std::vector<std::uint8_t> top(4 * 2 * 4);
    for (std::size_t i = 0; i < top.size(); ++i)
        top[i] = static_cast<std::uint8_t>(i);
    t.levels = Toolkit::MakeMipChain(top, 4, 2);
    t.mipLevels = static_cast<std::uint32_t>(t.levels.size());
    ASSERT_EQ(t.mipLevels, 3u);
    const std::vector<std::uint8_t> bytes = Toolkit::WriteDdsDx10(t);
    const Toolkit::DdsDx10Texture back = Toolkit::ReadDdsDx10(bytes);
    EXPECT_EQ(back.width, 4u);
    EXPECT_EQ(back.height, 2u);
    EXPECT_TRUE(back.srgb);
    EXPECT_FALSE(back.cube);
    EXPECT_EQ(back.levels, t.levels);

    // Each case: a byte offset and a new value, or a new length.
    struct Case
    {
        std::size_t at;
        std::uint8_t value;
        std::size_t length;
    };
    const Case cases[] = {
        {0, 0, bytes.size() - 1}, // short of its last level
        {0, 0, bytes.size() + 1}, // bytes after it
        {4 + 124, 71, 0},         // a compressed format
        {4 + 24, 9, 0},           // more levels than sizes
        {4 + 124 + 8, 4, 0},      // a cube without cube caps
        {4 + 13, 0x80, 0},        // 32772 wide
        {0, 0, 100},              // shorter than the headers
    };
    std::vector<std::vector<std::uint8_t>> refused;
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> b = bytes;
        if (c.length)
            b.resize(c.length);
        else
            b[c.at] = c.value;
        refused.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_THROW(Toolkit::ReadDdsDx10(refused[i]), std::runtime_error) << i;
}
} // namespace

namespace
{
TEST(DdsDx10Test, TheGeneratedTexturesAndTheFuzzSeedsAreOurSubset)
{
    auto read = [](const std::filesystem::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
        return Toolkit::ReadDdsDx10(bytes);
    };
    const std::filesystem::path media = std::filesystem::path(QRX_TEST_BIN_DIR) / "Media/QRX";
    const Toolkit::DdsDx10Texture sky = read(media / "skybox_meteor.dds");
    EXPECT_TRUE(sky.cube);
    EXPECT_EQ(sky.width, 512u);
    EXPECT_EQ(sky.mipLevels, 10u);
    EXPECT_TRUE(sky.srgb);
    for (const char* name : {"bench-speed_nt.dds", "metal.dds"})
    {
        const Toolkit::DdsDx10Texture t = read(media / name);
        EXPECT_FALSE(t.cube) << name;
        EXPECT_EQ(t.width, 256u) << name;
        EXPECT_EQ(t.mipLevels, 9u) << name;
    }
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QRX_TEST_SOURCE_DIR) /
                                                                 "fuzz/corpus/DdsDx10"))
    {
        EXPECT_NO_THROW(read(entry.path())) << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 3);
}
} // namespace
