/*
 * Exercises path lookup, whole-file reading and mesh collection with real files in a throwaway
 * folder and with mesh images assembled in memory. The fixture makes that folder's install
 * directory the working directory, so relative names such as App/both.cso resolve inside it. The
 * mesh tests need no disk: MeshImage lays out the bytes, and CollectMeshTriangles appends what it
 * parses to the caller's vectors, so a test clears them when it wants a fresh result. The last
 * test goes through the global SharedSourceVertexList, which it fills and empties itself.
 */
#include "Core/Assets.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{
class AssetsTest : public ::testing::Test
{
protected:
    // The process id in the folder name keeps test processes that run at the same time apart, and
    // remove_all clears what an earlier process with the same id may have left behind.
    void SetUp() override
    {
        m_old = std::filesystem::current_path();
        m_dir = std::filesystem::temp_directory_path() / ("qrx-assets-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "install" / "App");
        std::filesystem::create_directories(m_dir / "program");
        std::filesystem::current_path(m_dir / "install");
    }
    void TearDown() override
    {
        // The working directory lies inside m_dir, so it is left first; otherwise the process
        // would stay in a deleted directory, and some platforms refuse to delete one in use.
        std::filesystem::current_path(m_old);
        std::filesystem::remove_all(m_dir);
    }
    static void Write(const std::filesystem::path& p, const std::string& text)
    {
        // Binary mode keeps bytes such as \r\n untouched on platforms that translate line ends.
        // The temporary stream closes at the end of the statement, so the data can be read back at
        // once.
        std::ofstream(p, std::ios::binary) << text;
    }
    std::filesystem::path m_old;
    std::filesystem::path m_dir;
};
} // namespace

TEST(MediaPath, PrefixesTheMediaFolder)
{
    EXPECT_EQ(MediaPath(u"wbank.xwb"), u"Media/QRX/wbank.xwb");
    EXPECT_EQ(MediaPath(std::string_view("laser.png")), "Media/QRX/laser.png");
}

TEST_F(AssetsTest, BinaryPathPrefersTheAppFolderThenTheProgramFolder)
{
    Write("App/both.cso", "a");
    Write(m_dir / "program" / "both.cso", "b");
    Write("App/app.cso", "a");
    Write(m_dir / "program" / "beside.cso", "b");
    const auto program = m_dir / "program";

    // A hit in App comes back as the relative path, while a hit in the program folder carries that
    // folder in front.
    EXPECT_EQ(FindBinaryPath("both.cso", program), "App/both.cso");
    EXPECT_EQ(FindBinaryPath("app.cso", program), "App/app.cso");
    EXPECT_EQ(FindBinaryPath("beside.cso", program), (program / "beside.cso").string());
    try
    {
        FindBinaryPath("missing.cso", program);
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "BinaryPath file not found:missing.cso");
    }
}

TEST_F(AssetsTest, ReadFileReadsWholeFilesAndNamesThePathOnFailure)
{
    Write("empty.bin", "");
    // The explicit length is needed because the first byte is zero, where a plain C string would
    // end. The 7 bytes run from that zero to the n of "end".
    const std::string bytes("\x00\x01\xff\r\nend", 7);
    Write("data.bin", bytes);

    EXPECT_TRUE(ReadFile("empty.bin").empty());
    const auto data = ReadFile("data.bin");
    EXPECT_EQ(std::string(data.begin(), data.end()), bytes);

    // App exists but is a directory, so opening it as a file has to fail with the same message as
    // a missing name.
    for (const std::string path : {"missing.bin", "App"})
    {
        try
        {
            ReadFile(path);
            FAIL() << "no exception for " << path;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "ReadFile failed on:" + path);
        }
    }
}

namespace
{
// An SDKMESH image with the given vertex buffers (positions, stride) and 16-bit index
// buffers, laid out header, vertex headers, index headers, data.
std::vector<std::uint8_t>
MeshImage(const std::vector<std::pair<std::vector<QRX::Math::Float3>, std::uint64_t>>& vbs,
          const std::vector<std::vector<std::uint16_t>>& ibs)
{
    std::vector<std::uint8_t> image(72, 0);
    // Writes a value at a byte offset and grows the image with zeros when it is too short. The
    // copy by memcpy puts no alignment demand on the offset.
    const auto put = [&](std::uint64_t at, auto value)
    {
        if (image.size() < at + sizeof value) image.resize(at + sizeof value, 0);
        std::memcpy(image.data() + at, &value, sizeof value);
    };
    const std::uint64_t vertexHeaders = 72;
    const std::uint64_t indexHeaders = vertexHeaders + 288 * vbs.size();
    // With two vertex and two index buffers the index headers start at 72 + 2 x 288 = 648 and the
    // data at 648 + 2 x 32 = 712.
    std::uint64_t data = indexHeaders + 32 * ibs.size();
    put(32, static_cast<std::uint32_t>(vbs.size()));
    put(36, static_cast<std::uint32_t>(ibs.size()));
    put(56, vertexHeaders);
    put(64, indexHeaders);
    image.resize(data, 0);
    for (std::size_t b = 0; b < vbs.size(); ++b)
    {
        const auto& [points, stride] = vbs[b];
        put(vertexHeaders + 288 * b, static_cast<std::uint64_t>(points.size()));
        put(vertexHeaders + 288 * b + 16, stride);
        put(vertexHeaders + 288 * b + 280, data);
        for (const auto& p : points)
        {
            put(data, p);
            data += stride;
        }
        // The position takes 12 bytes of the stride. For stride 32 this fills the last vertex's
        // other 20 bytes with 0xEE and makes the buffer end on a full stride; for stride 12 it
        // adds nothing.
        image.resize(data, 0xEE);
    }
    for (std::size_t b = 0; b < ibs.size(); ++b)
    {
        put(indexHeaders + 32 * b, static_cast<std::uint64_t>(ibs[b].size()));
        put(indexHeaders + 32 * b + 24, data);
        for (auto i : ibs[b])
        {
            put(data, i);
            data += 2;
        }
    }
    return image;
}
} // namespace

TEST(MeshData, CollectMeshTrianglesReadsEveryBufferAtItsOwnStride)
{
    using QRX::Math::Float3;
    // Indices count through both vertex buffers: 2 names the first vertex of the second buffer.
    // The second triangle, 3 2 1, takes its last corner from the second index buffer, and the
    // seventh index is left without a triangle.
    const auto image =
        MeshImage({{{{0, 0, 0}, {1, 0, 0}}, 32}, {{{0, 1, 0}, {0, 0, 1}}, 12}}, {{0, 1, 2, 3, 2}, {1, 0}});
    std::vector<Float3> positions;
    std::vector<std::uint16_t> indices;
    std::vector<MeshTriangle> triangles;
    CollectMeshTriangles(image, positions, indices, triangles);

    EXPECT_EQ(positions, (std::vector<Float3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    EXPECT_EQ(indices, (std::vector<std::uint16_t>{0, 1, 2, 3, 2, 1, 0})); // 7 indices
    ASSERT_EQ(triangles.size(), 2u);
    EXPECT_EQ(triangles[1][0], (QRX::Math::Float4{0, 0, 1, 0}));
    EXPECT_EQ(triangles[1][2], (QRX::Math::Float4{1, 0, 0, 0}));

    positions.clear();
    indices.clear();
    triangles.clear();
    CollectMeshTriangles(MeshImage({}, {}), positions, indices, triangles);
    EXPECT_TRUE(positions.empty());
    EXPECT_TRUE(triangles.empty());
}

TEST(MeshData, CollectMeshTrianglesOffsetsIndicesPastEarlierMeshes)
{
    using QRX::Math::Float3;
    const auto image = MeshImage({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 12}}, {{0, 1, 2}});
    // 65533 earlier positions plus 3 new ones make 65536, so the highest index is 65535, the last
    // that fits in 16 bits.
    std::vector<Float3> positions(65533); // earlier meshes
    std::vector<std::uint16_t> indices{7};
    std::vector<MeshTriangle> triangles;
    CollectMeshTriangles(image, positions, indices, triangles);
    EXPECT_EQ(indices, (std::vector<std::uint16_t>{7, 65533, 65534, 65535}));
    ASSERT_EQ(triangles.size(), 1u);
    EXPECT_EQ(triangles[0][1], (QRX::Math::Float4{1, 0, 0, 0}));
    EXPECT_EQ(triangles[0][2], (QRX::Math::Float4{0, 1, 0, 0}));

    // One position further on, the indices would pass 16 bits: none are added.
    CollectMeshTriangles(image, positions, indices, triangles);
    // The positions are still appended, 65536 + 3, although their indices and triangle are not.
    EXPECT_EQ(positions.size(), 65539u);
    EXPECT_EQ(indices.size(), 4u);
    EXPECT_EQ(triangles.size(), 1u);
}

TEST(MeshData, CollectMeshTrianglesStaysInsideTheImage)
{
    using QRX::Math::Float3;
    auto image = MeshImage({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 12}}, {{0, 1, 9}, {0, 1, 2}});
    std::vector<Float3> positions;
    std::vector<std::uint16_t> indices;
    std::vector<MeshTriangle> triangles;
    CollectMeshTriangles(image, positions, indices, triangles);
    EXPECT_EQ(triangles.size(), 1u); // the triangle naming position 9 is left out

    // A vertex count far beyond the image, and a truncated image.
    const std::uint64_t huge = 1ull << 40;
    // Offset 72 is the vertex count of the first vertex header, which follows the 72-byte file
    // header.
    std::memcpy(image.data() + 72, &huge, sizeof huge);
    positions.clear();
    CollectMeshTriangles(image, positions, indices, triangles);
    EXPECT_TRUE(positions.empty());
    // 40 bytes end inside the file header, before the header offsets stored at 56 and 64.
    CollectMeshTriangles(std::span(image).first(40), positions, indices, triangles);
    EXPECT_TRUE(positions.empty());
}

TEST(MeshData, AppendTransformedMeshPlacesCopiesOfTheSharedMesh)
{
    SharedSourceVertexList = {{{1, 2, 3}, {0, 1, 0}, {0.5f, 0.25f}}, {{0, 0, 0}, {1, 0, 0}, {1, 1}}};
    const std::uint16_t source[] = {0, 1, 1};
    std::vector<MeshVertex> vertices;
    std::vector<std::uint16_t> indices;
    AppendTransformedMesh(source, QRX::Math::MatrixIdentity(), vertices, indices);
    // The second copy lands behind the two vertices of the first, so its indices 0 1 1 become 2 3
    // 3. The translation moves positions, 1 + 10 = 11, and leaves normals as they are.
    AppendTransformedMesh(source, QRX::Math::MatrixTranslation(10, 0, 0), vertices, indices);

    ASSERT_EQ(vertices.size(), 4u);
    EXPECT_EQ(indices, (std::vector<std::uint16_t>{0, 1, 1, 2, 3, 3}));
    EXPECT_EQ(vertices[2].position, (QRX::Math::Float3{11, 2, 3}));
    EXPECT_EQ(vertices[2].normal, (QRX::Math::Float3{0, 1, 0}));
    EXPECT_EQ(vertices[3].texcoord, (QRX::Math::Float2{1, 1}));
    SharedSourceVertexList.clear();
}
