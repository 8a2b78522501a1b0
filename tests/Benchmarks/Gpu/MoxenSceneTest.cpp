// MOXEN's load: the passes and draws of one frame on the null device, counted
// against the meshes it loads, and one off-screen frame that shows the scene.
#include "Benchmarks/Gpu/MeshFile.h"
#include "Benchmarks/Gpu/MoxenScene.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

namespace
{
namespace fs = std::filesystem;
const fs::path EngineFolder = fs::path(QRX_TEST_BIN_DIR) / "App" / "RunEngine";

std::size_t Subsets(const char* name)
{
    MeshFile::Mesh mesh;
    std::string error;
    EXPECT_TRUE(MeshFile::ReadMesh(EngineFolder / name, mesh, error)) << error;
    return mesh.subsets.size();
}

std::size_t CountStarting(const std::vector<std::string>& calls, const std::string& prefix)
{
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}
} // namespace

TEST(MoxenScene, OneFrameIsOneCubePassAnd48ScenePasses)
{
    Gfx::DeviceDesc desc{};
    desc.backend = Gfx::Backend::Null;
    desc.width = 64;
    desc.height = 64;
    const auto device = Gfx::CreateDevice(desc);
    const auto scene = MakeMoxenScene();
    scene->OnCreateDevice(*device, EngineFolder);
    scene->OnResized(64, 64);
    scene->OnFrameMove(0.5, 0.5);
    device->ClearRecordedCalls();
    scene->OnFrameRender(*device, 0.5, 0.5);
    const std::vector<std::string> calls = device->RecordedCalls();

    const std::size_t room = Subsets("Scanner/ScannerRoom.mesh");
    const std::size_t monitors = Subsets("Scanner/ScannerMonitors.mesh");
    const std::size_t arm = Subsets("Scanner/ScannerArm.mesh");
    const std::size_t sphere = Subsets("misc/ReflectSphere.mesh");
    ASSERT_GT(room * monitors * arm * sphere, 0u);

    // The cube map and the back buffer: one pass each; the back buffer's 48 scene
    // passes each start from their own clear.
    EXPECT_EQ(CountStarting(calls, "BeginPass"), 2u);
    EXPECT_EQ(CountStarting(calls, "ClearColour 0 0 1 0 0"), 1u); // the cube map
    EXPECT_EQ(CountStarting(calls, "ClearColour 0 0 1 1 0"), 1u); // the back buffer
    EXPECT_EQ(CountStarting(calls, "ClearColour 0 0 0 0 0"), 48u);
    EXPECT_EQ(CountStarting(calls, "GenerateMips"), 1u);
    // Room, monitors and arm: every subset as six instances, in the cube pass and
    // in each scene pass; the sphere once per subset in the scene passes only.
    std::size_t instanced = 0, single = 0;
    for (const std::string& c : calls)
    {
        if (!c.starts_with("Draw ")) continue;
        EXPECT_THAT(c, ::testing::HasSubstr("indexed=true"));
        if (c.find("instances=6") != std::string::npos) ++instanced;
        if (c.find("instances=1") != std::string::npos) ++single;
    }
    EXPECT_EQ(instanced, (room + monitors + arm) * 49);
    EXPECT_EQ(single, sphere * 48);
    scene->OnDestroyDevice();
}

TEST(MoxenScene, AnOffScreenFrameShowsMoreThanTheClearColour)
{
    Gfx::DeviceDesc desc{};
    desc.width = 96;
    desc.height = 64;
    desc.headless = true;
    const auto device = Gfx::CreateDevice(desc);
    const auto scene = MakeMoxenScene();
    scene->OnCreateDevice(*device, EngineFolder);
    scene->OnResized(96, 64);
    scene->OnFrameMove(1.0, 1.0);
    scene->OnFrameRender(*device, 1.0, 1.0);
    device->Present();
    std::vector<std::uint8_t> pixels;
    device->ReadPixels(device->BackBufferColour(), pixels);
    scene->OnDestroyDevice();

    ASSERT_EQ(pixels.size(), 96u * 64u * 4u);
    std::size_t drawn = 0;
    std::set<std::uint32_t> colours;
    for (std::size_t at = 0; at < pixels.size(); at += 4)
    {
        if (pixels[at] || pixels[at + 1] || pixels[at + 2]) ++drawn; // the last clear is black
        colours.insert(pixels[at] | pixels[at + 1] << 8 | pixels[at + 2] << 16);
    }
    // The room surrounds the camera: nearly every pixel is covered, in many shades.
    EXPECT_GT(drawn, pixels.size() / 4 * 9 / 10);
    EXPECT_GT(colours.size(), 20u);
}
