// The toolkit's pieces for the 3-D world: DDS textures with mips and cube faces,
// SDKMESH files, primitives and the model loader, through the null device.
#include "Platform/Toolkit/DdsDx10.h"
#include "Platform/Toolkit/GeometricPrimitive.h"
#include "Platform/Toolkit/Model.h"
#include "Platform/Toolkit/SdkMesh.h"

#include <bit>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
// Gives each caller its own 16x16 device on the null backend, so calls recorded on one device
// never mix with those of another test.
std::unique_ptr<Gfx::Device> NullDevice()
{
    Gfx::DeviceDesc desc{};
    desc.backend = Gfx::Backend::Null;
    desc.width = desc.height = 16;
    return Gfx::CreateDevice(desc);
}

// Builds a cube texture with its levels stored face by face, each face holding its whole mip
// chain. Size 4 gives 6 x 3 = 18 levels of 64, 16 and 4 bytes per face. Every level is filled with
// face * 16 + mip, so face 5 mip 2 is all 82 and no two levels look alike.
Toolkit::DdsDx10Texture Cube(std::uint32_t size)
{
    Toolkit::DdsDx10Texture t;
    t.width = t.height = size;
    t.cube = true;
    // bit_width counts the halvings down to 1x1: 4 is 100 in binary, hence 3 mips of 4, 2 and 1.
    t.mipLevels = static_cast<std::uint32_t>(std::bit_width(size));
    for (int face = 0; face < 6; ++face)
        for (std::uint32_t mip = 0; mip < t.mipLevels; ++mip)
        {
            const std::uint32_t s = std::max(1u, size >> mip);
            t.levels.emplace_back(s * s * 4, static_cast<std::uint8_t>(face * 16 + mip));
        }
    return t;
}

TEST(WorldDds, ShortOrInconsistentFilesThrowNamingTheFile)
{
    const std::vector<std::uint8_t> good = Toolkit::WriteDdsDx10(Cube(4));
    struct Case
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // Offsets of the form 4 + n skip the DDS magic and index into the header. Byte 24 is the low
    // byte of the mip count, which goes from 3 to 9. Byte 15 is the top byte of the little-endian
    // width, so 4 becomes 0x7F000004. The cut at 60 falls inside the 124-byte header.
    const Case cases[] = {
        {"cut in the header", [](auto& b) { b.resize(60); }},
        {"cut in the image", [](auto& b) { b.resize(b.size() - 1); }},
        {"longer than its image", [](auto& b) { b.push_back(0); }},
        {"more mips than the size allows", [](auto& b) { b[4 + 24] = 9; }},
        {"huge width", [](auto& b) { b[4 + 15] = 0x7F; }},
    };
    auto d = NullDevice();
    // The process id keeps test runs going on at the same time from overwriting each other's file.
    const auto path = std::filesystem::temp_directory_path() / ("qrx-bad-" + std::to_string(::getpid()) + ".dds");
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> bytes = good;
        c.damage(bytes);
        // The unnamed stream closes at the end of the statement, so the bytes are on disk before
        // the loader opens the file. Opening also truncates, so a short case keeps no tail of a
        // longer one.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        try
        {
            Toolkit::LoadDdsTexture(*d, path.string(), {.cube = true});
            ADD_FAILURE() << c.what;
        }
        catch (const std::runtime_error& e)
        {
            // Only a runtime_error is caught; another exception type would leave the loop and fail
            // the test.
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << c.what << ": " << e.what();
        }
    }
    std::filesystem::remove(path);
    // The intact file makes a cube with its mips.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(good.data()),
                                                static_cast<std::streamsize>(good.size()));
    const Gfx::TextureId t = Toolkit::LoadDdsTexture(*d, path.string(), {.cube = true, .forceSrgb = true});
    EXPECT_EQ(d->Describe(t).type, Gfx::TextureType::TextureCube);
    EXPECT_EQ(d->Describe(t).mipLevels, 3u);
    std::filesystem::remove(path);
}

// A cube of edge 2 spans -1 to 1 on each axis, which is where the extents of 1 and the radius of
// sqrt(3) expected below come from.
Toolkit::SdkMesh OneCube()
{
    Toolkit::SdkMeshPart part;
    part.name = "cube";
    Toolkit::ComputeCube(part.vertices, part.indices, 2.0f, false);
    Toolkit::BoundingBoxOf(part.vertices, part.boxCentre, part.boxExtents);
    return {{part}};
}

TEST(WorldSdkMesh, RoundTripsAndLoadsAModel)
{
    const auto bytes = Toolkit::WriteSdkMesh(OneCube());
    const Toolkit::SdkMesh back = Toolkit::ReadSdkMesh(bytes, "cube.sdkmesh");
    ASSERT_EQ(back.meshes.size(), 1u);
    // Corners are not shared between faces because their normals differ: 6 faces x 4 corners make
    // 24 vertices, and 6 x 2 triangles x 3 make 36 indices.
    EXPECT_EQ(back.meshes[0].vertices.size(), 24u);
    EXPECT_EQ(back.meshes[0].indices.size(), 36u);
    EXPECT_EQ(back.meshes[0].boxExtents, (QRX::Math::Float3{1, 1, 1}));
    auto d = NullDevice();
    Toolkit::PBREffectFactory factory(*d);
    factory.SetSharing(false);
    auto model = Toolkit::Model::CreateFromSDKMESH(*d, bytes, "cube.sdkmesh", factory,
                                                   Toolkit::ModelLoader_CounterClockwise);
    ASSERT_EQ(model->meshes.size(), 1u);
    EXPECT_EQ(model->meshes[0].meshParts[0].indexCount, 36u);
    // The sphere has to reach the box's corners: the length of (1, 1, 1) is sqrt(3), about 1.732.
    EXPECT_NEAR(model->meshes[0].boundingSphere.radius, std::sqrt(3.0f), 1e-6f);
    int effects = 0;
    // The cast gives null for an effect of another class, so only PBR effects are counted.
    model->UpdateEffects([&](Toolkit::IEffect* e) { effects += dynamic_cast<Toolkit::PBREffect*>(e) != nullptr; });
    EXPECT_EQ(effects, 1);
    Toolkit::CommonStates states(*d);
    d->BeginPass({.target = d->BackBuffer()});
    // Cleared after BeginPass, so the list searched below starts with what Draw itself records.
    d->ClearRecordedCalls();
    bool custom = false;
    model->Draw(*d, states, QRX::Math::MatrixIdentity(), QRX::Math::MatrixIdentity(), QRX::Math::MatrixIdentity(),
                false, [&] { custom = true; });
    d->EndPass();
    EXPECT_TRUE(custom);
    const auto& calls = d->RecordedCalls();
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
        return c.find("Draw topology=0 indexed=true count=36") != std::string::npos;
    }));
    // Counter-clockwise meshes cull clockwise faces (cull=2: front).
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.find("ApplyRasterizer") == 0 && c.find("cull=2") != std::string::npos; }));
}

TEST(WorldSdkMesh, ShortOrInconsistentFilesThrowNamingTheFile)
{
    const auto good = Toolkit::WriteSdkMesh(OneCube());
    // memcpy writes at any offset without regard to alignment; the caller must keep the whole
    // value inside the buffer.
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto put64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); };
    struct Case
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // The offsets follow the file's layout for one cube: a 104-byte header, one 288-byte vertex
    // buffer record, one 32-byte index buffer record, then the mesh. The 64-bit values 1 << 40 and
    // 1 << 33 do not fit 32 bits, so a reader that narrowed them to 32 bits would see 0 and miss
    // the damage.
    const Case cases[] = {
        {"cut in the header", [](auto& b) { b.resize(50); }},
        {"cut in the data", [](auto& b) { b.resize(b.size() - 40); }},
        {"another version", [&](auto& b) { put32(b, 0, 100); }},
        {"mesh count past the file", [&](auto& b) { put32(b, 40, 100000); }},
        {"vertex data offset past the end", [&](auto& b) { put64(b, 104 + 280, 1ull << 40); }},
        {"index count past the end", [&](auto& b) { put64(b, 104 + 288, 1ull << 33); }},
        {"vertex stride", [&](auto& b) { put64(b, 104 + 16, 24); }},
        {"32-bit indices", [&](auto& b) { put32(b, 104 + 288 + 16, 1); }},
        {"index past its vertices", [&](auto& b) {
             std::uint64_t at;
             // The index data's position is read from the file itself. The first 16-bit index then
             // becomes 0x00FF = 255, while the cube has only 24 vertices.
             std::memcpy(&at, &b[104 + 288 + 24], 8);
             b[at] = 0xFF, b[at + 1] = 0x00;
         }},
        {"mesh naming a missing buffer", [&](auto& b) { put32(b, 104 + 288 + 32 + 104, 7); }},
    };
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> bytes = good;
        c.damage(bytes);
        try
        {
            Toolkit::ReadSdkMesh(bytes, "Media/QRX/bad.sdkmesh");
            ADD_FAILURE() << c.what;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find("Media/QRX/bad.sdkmesh"), std::string::npos) << c.what;
        }
    }
}

TEST(WorldPrimitives, CountsAndWinding)
{
    Toolkit::MeshVertices v;
    Toolkit::MeshIndices i;
    Toolkit::ComputeCube(v, i, 1, false);
    EXPECT_EQ(v.size(), 24u);
    EXPECT_EQ(i.size(), 36u);
    // Left-handed: clockwise seen from outside, where the triangle's cross product
    // points out along the face normal.
    const auto& a = v[i[0]].position;
    const auto& b = v[i[1]].position;
    const auto& c = v[i[2]].position;
    // Only the first triangle is checked; swapping two of its corners would flip the cross product
    // and make the dot product negative.
    const QRX::Math::Float3 ccwNormal = QRX::Math::Cross(b - a, c - a);
    EXPECT_GT(QRX::Math::Dot(ccwNormal, v[i[0]].normal), 0.0f);
    Toolkit::ComputeSphere(v, i, 1, 10, true, false);
    // Tessellation 10 gives 11 rings of 21 vertices, the 21st repeating the first position at the
    // texture seam: 231 in all.
    EXPECT_EQ(v.size(), 11u * 21);
    EXPECT_EQ(i.size(), 10u * 21 * 6);
    // The size argument is a diameter, so every vertex lies 0.5 from the centre.
    for (const auto& vertex : v)
        EXPECT_NEAR(QRX::Math::Length(vertex.position), 0.5f, 1e-5f);
    Toolkit::ComputeTetrahedron(v, i, 1, false);
    EXPECT_EQ(i.size(), 12u);
    EXPECT_THROW(Toolkit::ComputeSphere(v, i, 1, 2, true, false), std::invalid_argument);
    auto d = NullDevice();
    // Index 99 lies past the end of v, and the call throws instead of making a primitive that
    // would read beyond its vertices.
    EXPECT_THROW(Toolkit::GeometricPrimitive::CreateCustom(*d, v, {0, 1, 99}), std::out_of_range);
}
} // namespace
