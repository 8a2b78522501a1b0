// The toolkit on the null graphics device: what reaches the device, what the files
// hold, and that every object gives back what it made.
#include "Platform/Toolkit/BasicEffect.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/PrimitiveBatch.h"
#include "Platform/Toolkit/SpriteBatch.h"
#include "Platform/Toolkit/SpriteFont.h"
#include "Platform/Toolkit/Textures.h"
#include "Platform/Toolkit/VertexTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace
{
using namespace Toolkit;

// Holds a fresh null device for each test. As a fixture member it outlives the toolkit objects a
// test body creates from it, so their destructors still find it.
class ToolkitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_device = Gfx::CreateDevice({.backend = Gfx::Backend::Null, .width = 640, .height = 480});
        // Taken once the device exists, so whatever the device itself keeps alive is not mistaken
        // for a leak.
        m_baseline = m_device->LiveResourceCount();
    }

    // rfind with position 0 can match only at the start, so this counts the recorded calls that
    // begin with the prefix. The space in "Draw " matters: a call whose name merely starts with
    // Draw is not counted.
    int Count(const std::string& prefix) const
    {
        const auto& calls = m_device->RecordedCalls();
        return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    Gfx::TextureId Texture(std::uint32_t w, std::uint32_t h)
    {
        return m_device->CreateTexture({.width = w, .height = h, .mipLevels = 1});
    }

    std::unique_ptr<Gfx::Device> m_device;
    std::uint32_t m_baseline = 0;
};

// A two-glyph font: "A" 4 x 6 pixels with one pixel of advance beyond it, and a blank space.
SpriteFontData SmallFont()
{
    SpriteFontData data;
    data.lineSpacing = 10;
    data.defaultCharacter = 'A';
    // The records are sorted by character, as the parser demands. For 'A' the box from (1, 1) to
    // (5, 7) gives 4 x 6 pixels, followed by a horizontal offset of 0, a vertical offset of 2 and
    // an advance of 1.
    data.glyphs = {{' ', 0, 0, 0, 0, 0, 0, 3}, {'A', 1, 1, 5, 7, 0, 2, 1}};
    data.width = 8;
    data.height = 8;
    data.rgba.assign(8 * 8 * 4, 255);
    return data;
}

TEST_F(ToolkitTest, EveryObjectGivesBackWhatItMade)
{
    {
        CommonStates states(*m_device);
        SpriteBatch sprites(*m_device);
        PrimitiveBatch<VertexPositionColor> lines(*m_device, 6144, 2048);
        BasicEffect effect(*m_device);
        SpriteFont font(*m_device, WriteSpriteFont(SmallFont()));
        // Shows that the objects did create resources; otherwise the equality after the scope
        // would hold without proving anything.
        EXPECT_GT(m_device->LiveResourceCount(), m_baseline);
    }
    EXPECT_EQ(m_device->LiveResourceCount(), m_baseline);
}

TEST_F(ToolkitTest, SpritesDrawInRunsOfOneTexture)
{
    SpriteBatch batch(*m_device);
    const Gfx::TextureId a = Texture(16, 16), b = Texture(8, 8);
    struct Case
    {
        SpriteSortMode mode;
        int draws;
    };
    // a b a: call order needs three runs, sorting by texture two, Immediate one a sprite.
    for (const Case& c : {Case{SpriteSortMode::Deferred, 3}, Case{SpriteSortMode::Texture, 2},
                          Case{SpriteSortMode::Immediate, 3}})
    {
        m_device->BeginPass({.target = m_device->BackBuffer()});
        // Drops what earlier rounds and BeginPass recorded, so the count covers this mode alone.
        m_device->ClearRecordedCalls();
        batch.Begin(c.mode);
        batch.Draw(a, Float2{0, 0});
        batch.Draw(b, Float2{10, 10});
        batch.Draw(a, Gfx::Rect{0, 0, 32, 32});
        batch.End();
        m_device->EndPass();
        EXPECT_EQ(Count("Draw "), c.draws) << static_cast<int>(c.mode);
    }
}

TEST_F(ToolkitTest, SpriteBatchRefusesMisuse)
{
    SpriteBatch batch(*m_device);
    EXPECT_THROW(batch.End(), std::logic_error);
    EXPECT_THROW(batch.Draw(Texture(4, 4), Float2{0, 0}), std::logic_error);
    batch.Begin();
    EXPECT_THROW(batch.Begin(), std::logic_error);
    // The batch is open here, so the refusal is about the empty texture id and not the missing
    // Begin. The exact type matters: invalid_argument is itself a logic_error, but a plain
    // logic_error would not pass.
    EXPECT_THROW(batch.Draw(Gfx::TextureId{}, Float2{0, 0}), std::invalid_argument);
}

TEST_F(ToolkitTest, SpriteFontMeasuresLinesAndFallsBack)
{
    SpriteFont font(*m_device, WriteSpriteFont(SmallFont()));
    struct Case
    {
        const char* text;
        float width, height;
    };
    // "A" is 4 wide plus 1 of advance; a space advances 3; "\n" moves down 10.
    for (const Case& c : {Case{"A", 4, 10}, Case{"AA", 9, 10}, Case{"A A", 12, 10}, Case{"A\nAA", 9, 20},
                          Case{"A ", 4, 10}, Case{"\xC3\xA9", 4, 10}})
    {
        // "AA" is 4 + 1 + 4 = 9, since the advance after the last glyph is left out, and "A A" is
        // 4 + 1 + 3 + 4 = 12. A trailing space adds nothing. With several lines the widest one
        // counts. The two bytes C3 A9 are one UTF-8 character: read as two they would measure 9,
        // not 4.
        const Float2 size = font.MeasureString(c.text);
        EXPECT_FLOAT_EQ(size.x, c.width) << c.text;
        EXPECT_FLOAT_EQ(size.y, c.height) << c.text;
    }
    EXPECT_EQ(font.FindGlyph(U'é')->character, U'A'); // the default character
    // Zero switches the fallback off, so a missing character now yields a null pointer that
    // callers must check.
    font.SetDefaultCharacter(0);
    EXPECT_EQ(font.FindGlyph(U'é'), nullptr);
    // Position plus offset gives the corner (10 + 0, 20 + 2); adding the 4 x 6 box gives (14, 28).
    EXPECT_EQ(font.MeasureDrawBounds("A", {10, 20}), (Gfx::Rect{10, 22, 14, 28}));
}

TEST_F(ToolkitTest, SpriteFontFilesRoundTripAndBadOnesAreRefused)
{
    const std::vector<std::uint8_t> good = WriteSpriteFont(SmallFont());
    const SpriteFontData back = ParseSpriteFont(good);
    EXPECT_EQ(back.glyphs.size(), 2u);
    EXPECT_EQ(back.glyphs[1].right, 5);
    EXPECT_EQ(back.rgba.size(), 8u * 8 * 4);

    struct Case
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    // Byte offsets into the written file: the glyph records start at 20 with the count in the four
    // bytes before them, and two records of 32 bytes put the sheet at 84. A change to the file
    // layout must be followed here, or the cases spoil the wrong field.
    const std::size_t glyphs = 8 + 4 + 4 + 4;
    const std::size_t sheet = glyphs + 2 * 32;
    const Case cases[] = {
        {"magic", [](auto& b) { b[0] = 'X'; }},
        {"truncated header", [](auto& b) { b.resize(10); }},
        {"truncated pixels", [](auto& b) { b.pop_back(); }},
        {"trailing bytes", [](auto& b) { b.push_back(0); }},
        {"glyph count", [&](auto& b) { b[glyphs - 4] = 200; }},
        {"glyph outside", [&](auto& b) { b[glyphs + 32 + 12] = 9; }}, // right of the second glyph
        {"glyph order", [&](auto& b) { b[glyphs + 32] = ' '; }},
        {"sheet size", [&](auto& b) { b[sheet] = 0; }},
    };
    for (const Case& c : cases)
    {
        // Starts from the good bytes again, so a case is refused for its own damage and not for
        // that of the one before.
        std::vector<std::uint8_t> bytes = good;
        c.spoil(bytes);
        EXPECT_THROW(ParseSpriteFont(bytes), std::runtime_error) << c.what;
    }
}

TEST_F(ToolkitTest, DdsSubsetRoundTripsAndEverythingElseIsRefused)
{
    Image image;
    image.width = 3;
    image.height = 2;
    // 3 x 2 pixels of 4 bytes, all different, so swapped channels, pixels or rows would show in
    // the comparison.
    for (int i = 0; i < 24; ++i)
        image.rgba.push_back(static_cast<std::uint8_t>(i));
    const std::vector<std::uint8_t> good = WriteDds(image);
    // 4 bytes of magic, 124 of header and 24 of pixels. The cases below write at fixed offsets, so
    // the test stops if this layout does not hold.
    ASSERT_EQ(good.size(), 4u + 124 + 24);
    const Image back = ReadDds(good);
    EXPECT_EQ(back.width, 3u);
    EXPECT_EQ(back.height, 2u);
    EXPECT_EQ(back.rgba, image.rgba);

    const auto word = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
    struct Case
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    // Offsets are written as 4 + n, n counting from the start of the header behind the magic. A
    // width of 4 would need 4 * 2 * 4 = 32 bytes where 24 exist, and a pitch of 16 contradicts 3 *
    // 4 = 12.
    const Case cases[] = {
        {"magic", [](auto& b) { b[0] = 'X'; }},
        {"header size", [&](auto& b) { word(b, 4, 100); }},
        {"short file", [](auto& b) { b.resize(64); }},
        {"pixels short", [](auto& b) { b.pop_back(); }},
        {"pixels long", [](auto& b) { b.push_back(0); }},
        {"width beyond data", [&](auto& b) { word(b, 4 + 12, 4); }},
        {"pitch", [&](auto& b) { word(b, 4 + 16, 16); }},
        {"mip chain", [&](auto& b) { word(b, 4 + 4, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000 | 0x20000); word(b, 4 + 24, 2); }},
        {"compressed", [&](auto& b) { word(b, 4 + 72 + 4, 0x4); }},
        {"bit count", [&](auto& b) { word(b, 4 + 72 + 12, 24); }},
        {"cube map", [&](auto& b) { word(b, 4 + 108, 0x200); }},
        {"zero size", [&](auto& b) { word(b, 4 + 8, 0); }},
    };
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> bytes = good;
        c.spoil(bytes);
        EXPECT_THROW(ReadDds(bytes), std::runtime_error) << c.what;
    }
}

TEST_F(ToolkitTest, PngRoundTrips)
{
    Image image;
    image.width = 2;
    image.height = 2;
    // The third pixel is blue with alpha 0 and must come back blue: colour may not be multiplied
    // by alpha or dropped on the way.
    image.rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 9, 9, 9};
    EXPECT_EQ(ReadPng(WritePng(image)).rgba, image.rgba);
    EXPECT_THROW(ReadPng(std::vector<std::uint8_t>{1, 2, 3}), std::runtime_error);

    // Bytes after the end chunk are no concern. What would make the decoder size a
    // buffer from a stated length it cannot fill is refused before it is asked.
    std::vector<std::uint8_t> png = WritePng(image);
    png.insert(png.end(), {1, 2, 3});
    EXPECT_EQ(ReadPng(png).rgba, image.rgba);
    // Finds a chunk by its type letters. In a PNG the four bytes before them are the chunk's
    // length and the data follows them, so IHDR + 4 is the width. The search runs on the unspoiled
    // file, whose offsets also hold for the copy being spoiled.
    const auto at = [&](const char* type)
    { return std::search(png.begin(), png.end(), type, type + 4) - png.begin(); };
    // PNG numbers are big-endian, so the shifts run 24, 16, 8, 0: 20000 is stored as 0, 0, 0x4E,
    // 0x20.
    const auto put = [](std::vector<std::uint8_t>& bytes, std::ptrdiff_t where, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<std::size_t>(where + i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    const struct
    {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
        const char* error;
    } cases[] = {
        {"compressed data of a gigabyte", [&](auto& b) { put(b, at("IDAT") - 4, 0x3FFFFFFF); },
         "PNG: chunk longer than the file"},
        {"20,000 pixels wide", [&](auto& b) { put(b, at("IHDR") + 4, 20000); }, "PNG: bad image size"},
        // Bytes the library reads as another format, stating 18,505 x 21,060 pixels.
        {"no PNG signature", [](auto& b) { b[0] = 0; b[1] = 0; b[2] = 2; b[3] = 0x47; }, "PNG: not a PNG file"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::uint8_t> bytes = png;
        c.spoil(bytes);
        try
        {
            // The message is compared too, because it tells which check refused the file. The new
            // width also leaves the chunk's checksum stale, so an exception alone would not prove
            // that the size was checked.
            ReadPng(bytes);
            ADD_FAILURE() << c.what << ": read";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ(error.what(), c.error) << c.what;
        }
    }
}

TEST_F(ToolkitTest, PrimitiveBatchMergesListsAndSplitsOnTopology)
{
    PrimitiveBatch<VertexPositionColor> batch(*m_device, 30, 10);
    BasicEffect effect(*m_device);
    const VertexPositionColor v{};
    m_device->BeginPass({.target = m_device->BackBuffer()});
    effect.Apply(*m_device);
    m_device->SetInputLayout(CreateInputLayout<VertexPositionColor>(*m_device));
    batch.Begin();
    batch.DrawLine(v, v);
    batch.DrawLine(v, v);               // merged with the first line
    batch.DrawTriangle(v, v, v);        // new topology
    batch.DrawQuad(v, v, v, v);         // indexed: a draw of its own kind
    for (int i = 0; i < 3; ++i)
        batch.DrawQuad(v, v, v, v);     // 16 vertices > 10: splits once
    batch.End();
    m_device->EndPass();
    // One draw for the merged lines, one for the triangle, two for the quads. Two quads take 8 of
    // the 10 vertices and a third would need 12, so the four quads go out as two pairs. Read after
    // End, when nothing is pending.
    EXPECT_EQ(batch.DrawCalls(), 4u);
    batch.Begin();
    // Index 5 points past the three vertices, whose valid indices are 0 to 2. The batch is begun
    // first so that only the index can be at fault.
    const std::uint16_t bad[3] = {0, 1, 5};
    const VertexPositionColor three[3] = {v, v, v};
    EXPECT_THROW(batch.DrawIndexed(Gfx::Topology::TriangleList, bad, three), std::invalid_argument);
}
} // namespace
