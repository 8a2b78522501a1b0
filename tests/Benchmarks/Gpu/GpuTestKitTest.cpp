// The GPU test kit's command line, adapter choice and frame-rate count, and the
// mesh file reader.
#include "Benchmarks/Gpu/GpuTestKit.h"
#include "Benchmarks/Gpu/MeshFile.h"
#include "tests/Benchmarks/Gpu/RunProgram.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>

namespace
{

TEST(GpuTestKit, CommandLine)
{
    struct Case
    {
        std::vector<std::string> args;
        std::optional<int> adapter;
        std::uint32_t width, height;
    };
    // A row without a usable size expects 1280 by 720. A side of 16384 is taken and 16385 is not,
    // so that row falls back to 1280. Names match in upper or lower case and after a slash as well
    // as a dash, while "adapter:3" without either sets nothing. An adapter number too large for an
    // int becomes -1 instead of wrapping: 4294967296 cut to 32 bits would be 0, a real display.
    const Case cases[] = {
        {{"MOXEN", "-forcehal", "-width:1280", "-height:720", "-adapter:1"}, 1, 1280, 720},
        {{"MOXEN", "/ADAPTER:2", "-Width:640"}, 2, 640, 720},
        {{"MOXEN", "-adapter"}, std::nullopt, 1280, 720}, // no colon: no value
        {{"MOXEN", "-adapter:abc"}, 0, 1280, 720},        // read as atoi reads it
        {{"MOXEN", "adapter:3", "-width:0"}, std::nullopt, 1280, 720},
        // Numbers atoi would overflow: no display, no giant window.
        {{"MOXEN", "-adapter:4294967296", "-width:4294967295", "-height:99999999999999999999"},
         -1,
         1280,
         720},
        {{"MOXEN", "-adapter:-2147483649", "-width:16385", "-height:-720"}, -1, 1280, 720},
        {{"MOXEN", "-adapter:2147483647", "-width:16384", "-height:+480x"}, 2147483647, 16384, 480},
    };
    for (const Case& c : cases)
    {
        const GpuTest::CommandLine cl = GpuTest::ParseCommandLine(c.args);
        EXPECT_EQ(cl.adapter, c.adapter) << c.args[1];
        EXPECT_EQ(cl.width, c.width) << c.args[1];
        EXPECT_EQ(cl.height, c.height) << c.args[1];
    }
    EXPECT_EQ(GpuTest::ParseCommandLine({"MOXEN", "-forcehal", "-adapter:0"}).text,
              "MOXEN -forcehal -adapter:0");
    // What the run engine sends is all known; anything else is named.
    EXPECT_TRUE(GpuTest::ParseCommandLine({"KALVOR", "-forcehal", "-width:1280", "-height:720", "-adapter:0"})
                    .unknown.empty());
    EXPECT_TRUE(GpuTest::ParseCommandLine({"KALVOR", "/FORCEHAL", "-Adapter:1"}).unknown.empty());
    // Unknown words come back in the order given, without the program name. A bare "-adapter" is
    // among them because it has no colon, even though the adapter name itself is known.
    EXPECT_EQ(GpuTest::ParseCommandLine({"KALVOR", "-adapter", "adapter:3", "-fullscreen", "-vsync:1", "x"}).unknown,
              (std::vector<std::string>{"-adapter", "adapter:3", "-fullscreen", "-vsync:1", "x"}));
}

TEST(GpuTestKit, AProgramStartedWithoutEvenItsNameIsRefused)
{
    // execve may pass an empty argument vector: no name, no adapter, no window.
    struct NoScene final : GpuTest::Scene
    {
        // A refused start must not get as far as making a device, so this is the one callback that
        // fails the test.
        void OnCreateDevice(Gfx::Device&, const std::filesystem::path&) override { ADD_FAILURE(); }
        void OnResized(std::uint32_t, std::uint32_t) override {}
        void OnFrameMove(double, float) override {}
        void OnFrameRender(Gfx::Device&, double, float) override {}
        void OnDestroyDevice() override {}
    } scene;
    // With a count of zero the vector holds only its closing null, so element 0 cannot be read as
    // a name.
    char* none[] = {nullptr};
    EXPECT_NE(GpuTest::Run(0, none, {"KALVOR", "KALVOR"}, scene), 0);
}

TEST(GpuTestKit, AdapterChoice)
{
    // Two cards; the first display of the numbering is the primary one on card 1.
    Display::DisplaySet set;
    set.adapters.resize(2);
    set.adapters[0].outputs = {{.deviceName = "card0-DP-1"}, {.deviceName = "card0-DP-2"}};
    set.adapters[1].outputs = {{.deviceName = "card1-HDMI-A-1", .primary = true}};
    // Each entry is a card and one of its outputs, and the adapter number is an index into this
    // list. Adapter 0 is therefore {1, 0}, the display on card 1, although card 0 comes first in
    // set.adapters.
    set.displays = {{1, 0}, {0, 0}, {0, 1}};
    struct Case
    {
        std::optional<int> adapter;
        bool ok;
        std::uint32_t card, output;
        const char* error;
    };
    // The numbers 0 to 2 exist, so 3 is one past the end; -1 is what the parser gives for an
    // overflowing number. Both get the same message, a missing number its own. Card and output in
    // the refused rows are fillers that the loop does not compare.
    const Case cases[] = {
        {0, true, 1, 0, ""},
        {1, true, 0, 0, ""},
        {2, true, 0, 1, ""},
        {3, false, 0, 0, "Failed to find monitor"},
        {-1, false, 0, 0, "Failed to find monitor"},
        {std::nullopt, false, 0, 0, "Adapter required"},
    };
    for (const Case& c : cases)
    {
        GpuTest::CommandLine cl;
        cl.adapter = c.adapter;
        GpuTest::AdapterChoice choice;
        std::string error;
        EXPECT_EQ(GpuTest::ResolveAdapterOutput(cl, set, choice, error), c.ok) << c.adapter.value_or(-99);
        EXPECT_EQ(error, c.error);
        if (c.ok)
        {
            EXPECT_EQ(std::make_pair(choice.adapter, choice.output), std::make_pair(c.card, c.output));
        }
    }
}

TEST(GpuTestKit, FrameRateOverWholeSeconds)
{
    GpuTest::FrameStats stats;
    stats.Start(0);
    std::int64_t now = 0;
    for (int i = 0; i < 10; ++i)
        stats.FrameDone(now += 100'000'000); // 10 frames in 1.0 s: not yet past a second
    EXPECT_EQ(stats.Fps(), 0.0f);
    stats.FrameDone(now += 100'000'000); // 11 frames in 1.1 s
    // The rate divides by the time that really passed, not by one second: 11 frames / 1.1 s =
    // 10.0, where the bare frame count would give 11.
    EXPECT_FLOAT_EQ(stats.Fps(), 10.0f);
}

TEST(MeshFile, RoundTripAndDamage)
{
    const auto folder = MakeTestFolder("qrx-mesh");
    MeshFile::Mesh mesh;
    mesh.materials = {{{1, 0, 0, 1}, {1, 1, 1, 1}}};
    mesh.vertices.resize(3);
    mesh.vertices[2].position[1] = 5;
    mesh.indices = {0, 1, 2};
    mesh.subsets = {{0, 0, 3, 0, 0}};
    std::string error;
    ASSERT_TRUE(MeshFile::WriteMesh(folder / "a.mesh", mesh, error)) << error;
    MeshFile::Mesh back;
    ASSERT_TRUE(MeshFile::ReadMesh(folder / "a.mesh", back, error)) << error;
    EXPECT_EQ(back.indices, mesh.indices);
    EXPECT_EQ(back.vertices[2].position[1], 5);
    EXPECT_FALSE(back.wideIndices);

    struct Case
    {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    // Each change breaks one rule of the format. The indices take two bytes each here and end the
    // file, so size - 2 is the low byte of the last index, which turns from 2 into 7 with only
    // three vertices present. Byte 72 becomes 9, which makes a subset reach beyond the three
    // indices.
    const Case cases[] = {
        {"cut short", [](std::string& b) { b.resize(b.size() - 1); }},
        {"wrong magic", [](std::string& b) { b[0] = 'X'; }},
        {"index past the vertices", [](std::string& b) { b[b.size() - 2] = 7; }},
        {"subset past the indices", [](std::string& b) { b[32 + 32 + 8] = 9; }},
    };
    std::ifstream in(folder / "a.mesh", std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const Case& c : cases)
    {
        std::string bytes = good;
        c.damage(bytes);
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before ReadMesh opens it.
        std::ofstream(folder / "b.mesh", std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_FALSE(MeshFile::ReadMesh(folder / "b.mesh", back, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    EXPECT_FALSE(MeshFile::ReadMesh(folder / "missing.mesh", back, error));
    std::filesystem::remove_all(folder);
}

TEST(MeshFile, SubsetBoundsFromBytes)
{
    // Four vertices; each case is the subsets over the indices {0, 1, 2, 3}.
    const auto bytesOf = [](const MeshFile::Mesh& mesh)
    {
        const auto folder = MakeTestFolder("qrx-mesh-bytes");
        std::string error;
        EXPECT_TRUE(MeshFile::WriteMesh(folder / "m.mesh", mesh, error)) << error;
        std::ifstream in(folder / "m.mesh", std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::filesystem::remove_all(folder);
        return bytes;
    };
    struct Case
    {
        const char* what;
        std::vector<MeshFile::MeshSubset> subsets;
        std::vector<std::uint32_t> indices;
        bool ok;
    };
    // In a subset the second number is its first index, the third the count, and the fourth is
    // added to each index. {0, 2, 2, 2, 0} raises the last two entries by 2: 0 and 1 become 2 and
    // 3, within four vertices, but a 2 becomes 4 and is refused. Where subsets overlap each one
    // must hold: {0, 1, 2, 3, 0} turns the 1 of {3, 0, 1, 3} into 4.
    const Case cases[] = {
        {"whole range", {{0, 0, 4, 0, 0}}, {0, 1, 2, 3}, true},
        {"offset subset within the vertices", {{0, 0, 2, 0, 0}, {0, 2, 2, 2, 0}}, {3, 0, 0, 1}, true},
        {"offset pushes an index out", {{0, 0, 2, 0, 0}, {0, 2, 2, 2, 0}}, {0, 1, 2, 0}, false},
        {"overlapping: the tighter one counts", {{0, 0, 4, 0, 0}, {0, 1, 2, 3, 0}}, {3, 0, 1, 3}, false},
        {"overlapping, all within", {{0, 0, 4, 0, 0}, {0, 1, 2, 3, 0}, {0, 0, 4, 1, 0}}, {2, 0, 0, 1}, true},
        {"an index outside every subset is not checked", {{0, 0, 1, 0, 0}}, {0, 9, 9, 9}, true},
        {"start past the vertices", {{0, 3, 1, 4, 0}}, {0, 0, 0, 0}, false},
        {"empty subset with a wild start", {{0, 4, 0, 99, 0}, {0, 0, 4, 0, 0}}, {0, 1, 2, 3}, true},
        // No indices at all: nothing to copy (no memcpy from a null pointer).
        {"no indices", {{0, 0, 0, 0, 0}}, {}, true},
    };
    for (const Case& c : cases)
    {
        MeshFile::Mesh mesh;
        mesh.materials = {{{1, 0, 0, 1}, {1, 1, 1, 1}}};
        mesh.vertices.resize(4);
        mesh.subsets = c.subsets;
        mesh.indices = c.indices;
        mesh.wideIndices = true;
        MeshFile::Mesh back;
        std::string error;
        EXPECT_EQ(MeshFile::ParseMesh(bytesOf(mesh), back, error), c.ok) << c.what << ": " << error;
        if (!c.ok)
        {
            // The exact message shows that the row failed on its bounds and not on some earlier
            // check.
            EXPECT_EQ(error, "an index points past the vertices") << c.what;
        }
    }
    std::string error;
    MeshFile::Mesh back;
    EXPECT_FALSE(MeshFile::ParseMesh("", back, error));
    EXPECT_EQ(error, "shorter than its header");
}

} // namespace
