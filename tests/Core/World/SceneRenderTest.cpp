// The scenes drawn off-screen (llvmpipe where there is no GPU) into the scene
// target and read back: what each must show, from its own camera. Frames are kept
// as PNG under screenshots/world/ when QRX_SAVE_FRAMES is set.
#include "Core/QRXMath.h"
#include "Core/World/Scenes.h"
#include "Platform/Toolkit/DdsDx10.h"
#include "RenderTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>

namespace
{
using namespace QRX::Math;
using WorldTest::Pixel;
using WorldTest::Rgba;

// A left-handed orthographic projection of width x height, depth near to far.
Matrix Orthographic(float width, float height, float nearZ, float farZ)
{
    // Vectors are rows here, so the depth offset sits in the last row: z becomes (z - nearZ) /
    // (farZ - nearZ), which is 0 at the near plane and 1 at the far plane. With a width of 4, x =
    // 1.53 becomes 0.765, or 98 of the 128 pixels from the centre to the edge.
    Matrix m = MatrixIdentity();
    m.r[0].x = 2 / width;
    m.r[1].y = 2 / height;
    m.r[2].z = 1 / (farZ - nearZ);
    m.r[3].z = -nearZ / (farZ - nearZ);
    return m;
}

// Gives each test its own device, scene target and render states, with the working directory moved
// to the test folder for as long as they exist. Tests draw through Render, which runs the given
// lambda inside the scene pass and returns the resolved frame.
class SceneRenderTest : public ::testing::Test
{
protected:
    void SetUp() override { Open(256, 256); }
    void TearDown() override { Close(); }

    void Open(std::uint32_t width, std::uint32_t height)
    {
        // The installed layout: App/ for shaders, Media/QRX/ for textures.
        m_folder = std::filesystem::current_path();
        // Shaders and textures are found by relative path, so the directory changes before
        // anything is created. It belongs to the whole process, which is why Close puts it back.
        std::filesystem::current_path(QRX_TEST_BIN_DIR);
        device = WorldTest::MakeGlDevice(width, height);
        screen.emplace(FormatR8G8B8A8Typeless, FormatR8G8B8A8UnormSrgb, FormatD32Float, 8);
        // The screen needs its device before it can create the targets that depend on the window
        // size.
        screen->SetDevice(device.get());
        screen->CreateWindowSizeDependentResources(width, height);
        states = QRX::MakeCommonStates(device.get());
    }
    void Close()
    {
        // States and screen were made from the device, so they are released before it.
        states.reset();
        screen.reset();
        device.reset();
        std::filesystem::current_path(m_folder);
    }

    // The world pass's starting state: opaque, depth test and write, back faces culled.
    void Opaque()
    {
        device->SetBlendState(states->Opaque());
        device->SetDepthStencilState(states->DepthDefault());
        device->SetRasterizerState(states->CullCounterClockwise());
    }

    // The lambda runs between BeginPass and EndPass, so it must set its own render states before
    // drawing. The name only matters when frames are being saved.
    template <typename Draw> Toolkit::Image Render(const char* name, Draw&& draw)
    {
        Toolkit::Image image = WorldTest::RenderScene(*device, *screen, draw);
        WorldTest::SaveFrame(image, name);
        return image;
    }

    // Allows for slight rounding: (4, 4, 3) sums to 11 and still counts as black, (4, 4, 4) does
    // not.
    static bool Black(Rgba p) { return p.r + p.g + p.b < 12; }

    std::unique_ptr<Gfx::Device> device;
    std::optional<QRXScreen> screen;
    std::unique_ptr<QRX::QRXCommonStates> states;

private:
    std::filesystem::path m_folder;
};

// ---- the scene target

TEST(ScreenGlTest, LlvmpipeGivesFourSamplesAndLinearGreyResolvesEncoded)
{
    // Nothing is drawn here but a clear, so the test does without the fixture and its change of
    // directory.
    auto device = WorldTest::MakeGlDevice(256, 256);
    QRXScreen screen(FormatR8G8B8A8Typeless, FormatR8G8B8A8UnormSrgb, FormatD32Float, 8);
    screen.SetDevice(device.get());
    screen.CreateWindowSizeDependentResources(256, 256);
    if (device->Info().software)
    {
        EXPECT_EQ(screen.SampleCount(), 4u);
    }
    EXPECT_GE(screen.SampleCount(), 2u);

    // A clear through the sRGB view encodes linear 0.5 as 188 in the storage.
    Gfx::PassDesc pass{};
    // The sRGB curve gives 1.055 * 0.5^(1/2.4) - 0.055 = 0.735, and 0.735 * 255 is about 187.5,
    // hence 188 with a tolerance of 1. Alpha is not encoded and stays 255.
    pass.target = screen.Target();
    pass.colourLoad[0] = Gfx::LoadAction::Clear;
    pass.clearColour[0] = {0.5f, 0.5f, 0.5f, 1.0f};
    device->BeginPass(pass);
    device->EndPass();
    device->ResolveTexture(device->BackBufferColour(), screen.ColourTexture());
    Toolkit::Image image{256, 256, {}};
    device->ReadPixels(device->BackBufferColour(), image.rgba);
    WorldTest::SaveFrame(image, "screen-grey.png");
    const WorldTest::Rgba p = WorldTest::Pixel(image, 128, 128);
    EXPECT_NEAR(p.r, 188, 1);
    EXPECT_NEAR(p.g, 188, 1);
    EXPECT_NEAR(p.b, 188, 1);
    EXPECT_EQ(p.a, 255);
    screen.ReleaseDevice();
}
// ---- cubes

TEST_F(SceneRenderTest, GatheredCubesShowTheTargetSquareInBlueDownEachAxis)
{
    QRXCubeScene cubes(device.get());
    cubes.Randomize();
    cubes.Update(0);
    // 256 pixels over 4 units: the 1.53 half extent covers 98 pixels each side of the centre.
    const Matrix projection = Orthographic(4, 4, 0.1f, 100);
    const struct
    {
        // The view along y needs z as its up vector, because an up vector parallel to the line of
        // sight gives no usable view matrix.
        Float3 eye, up;
        const char* name;
    } views[] = {{{0, 0, -10}, {0, 1, 0}, "cubes-z.png"},
                 {{10, 0, 0}, {0, 1, 0}, "cubes-x.png"},
                 {{0, 10, 0}, {0, 0, 1}, "cubes-y.png"}};
    for (const auto& v : views)
    {
        const Matrix view = MatrixLookAtLH(v.eye, {0, 0, 0}, v.up);
        const Toolkit::Image image = Render(v.name,
                                            [&]
                                            {
                                                Opaque();
                                                cubes.Render(*device, view, projection);
                                            });
        int covered = 0, blue = 0, outside = 0;
        for (std::uint32_t y = 0; y < 256; ++y)
            for (std::uint32_t x = 0; x < 256; ++x)
            {
                const Rgba p = Pixel(image, x, y);
                // Twice the distance from the image centre at 127.5, which keeps the arithmetic in
                // whole numbers: x = 0 gives 255, x = 127 gives 1.
                const int dx = std::abs(static_cast<int>(x) * 2 - 255),
                          dy = std::abs(static_cast<int>(y) * 2 - 255);
                // Columns 33 to 222 pass, which is 190 of them, and the same goes for rows, so
                // full coverage is 190 * 190. The square's edge lies near 98 pixels; the band
                // between 95 and 101 is left unchecked, so edge samples cannot upset the counts.
                if (dx < 2 * 95 && dy < 2 * 95)
                {
                    covered += !Black(p);
                    blue += p.b > p.r + 30 && p.b > p.g;
                }
                else if (dx > 2 * 101 || dy > 2 * 101)
                    outside += !Black(p);
            }
        EXPECT_EQ(covered, 190 * 190) << v.name;
        // Nine tenths is enough, since parts of the target square may be drawn in other colours.
        EXPECT_GT(blue, 190 * 190 * 9 / 10) << v.name;
        EXPECT_EQ(outside, 0) << v.name;
    }

    // Stream B recolours the targets.
    const Matrix view = MatrixLookAtLH({0, 0, -10}, {0, 0, 0}, {0, 1, 0});
    const Rgba a = Pixel(Render("cubes-a.png",
                                [&]
                                {
                                    Opaque();
                                    cubes.Render(*device, view, projection);
                                }),
                         100, 128);
    // A global switch that changes the colours the same cubes are drawn with. It is set back right
    // after the frame so that later tests see the usual ones.
    ShipsSceneActive = true;
    const Rgba b = Pixel(Render("cubes-b.png",
                                [&]
                                {
                                    Opaque();
                                    cubes.Render(*device, view, projection);
                                }),
                         100, 128);
    ShipsSceneActive = false;
    EXPECT_NE(a, b);
    EXPECT_GT(b.b, b.r + 30);
}

// ---- tunnel

TEST_F(SceneRenderTest, TheTunnelSeenFromTheSideShowsRingsApartAndBrighterEndRings)
{
    QRXTunnel tunnel(device.get());
    // Looking along +z at the first x line's rings, 100 units across: ring 13 at
    // x = -233.93 and ring 14 (an end ring) at -187.5.
    const float centreX = -210.714f;
    const Matrix view = MatrixLookAtLH({centreX, 0, -100}, {centreX, 0, 0}, {0, 1, 0});
    const Matrix projection = Orthographic(100, 100, 1, 200);
    const Toolkit::Image image = Render("tunnel-side.png",
                                        [&]
                                        {
                                            Opaque();
                                            tunnel.Render(*device, view, projection);
                                        });
    auto column = [&](float worldX)
    {
        // 100 units span 256 pixels: ring 13 lies 23.2 units left of the centre, so 128 - 59.4
        // gives column 68. Only x values within 50 units of centreX land inside the image.
        const auto x = static_cast<std::uint32_t>((worldX - centreX) / 100 * 256 + 128);
        // The brightest pixel of the column (the panels above the axis).
        int best = 0;
        for (std::uint32_t y = 0; y < 256; ++y)
        {
            const Rgba p = Pixel(image, x, y);
            best = std::max(best, p.r + p.g + p.b);
        }
        return best;
    };
    const float ring13 = -837.5f + 46.42857f * 13, ring14 = -837.5f + 46.42857f * 14;
    EXPECT_GT(column(ring13), 60) << "ring 13";
    EXPECT_GT(column(ring14), 60) << "ring 14";
    EXPECT_LT(column((ring13 + ring14) / 2), 12) << "background between";
    // Half a spacing before ring 13 is column 9, still inside the image.
    EXPECT_LT(column(ring13 - 46.42857f / 2), 12) << "background before";
    EXPECT_GT(column(ring14), column(ring13) + 60) << "the end ring is white, the others dark";
}

// ---- sky

TEST_F(SceneRenderTest, TheSkyCoversEveryPixelAndKeepsItsFacesOnTheirAxes)
{
    // A test cube: one flat colour a face, written as our DDS into a media folder.
    const std::array<std::array<std::uint8_t, 4>, 6> colours{{{255, 0, 0, 255},
                                                              {0, 255, 255, 255},
                                                              {0, 255, 0, 255},
                                                              {255, 0, 255, 255},
                                                              {0, 0, 255, 255},
                                                              {255, 255, 0, 255}}};
    Toolkit::DdsDx10Texture cube;
    cube.width = cube.height = 4;
    cube.cube = true;
    for (const auto& c : colours)
    {
        std::vector<std::uint8_t> level;
        // Sixteen texels of four bytes fill the single 4 x 4 level of one face. The faces are
        // added in the order +x, -x, +y, -y, +z, -z, which the face numbers in the looks table
        // rely on.
        for (int i = 0; i < 16; ++i)
            level.insert(level.end(), c.begin(), c.end());
        cube.levels.push_back(level);
    }
    const std::vector<std::uint8_t> bytes = Toolkit::WriteDdsDx10(cube);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the sky opens it.
    std::ofstream("Media/QRX/test_faces.dds", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    QRXSkybox sky(device.get(), "test_faces.dds");
    // The file can go at once because the constructor has already loaded it; the frames below are
    // drawn without it.
    std::filesystem::remove("Media/QRX/test_faces.dds");

    // A 90 degree view with a square image takes in exactly one face of a cube seen from its
    // centre, so the whole frame should have that face's colour.
    const Matrix projection = MatrixPerspectiveFovLH(std::numbers::pi_v<float> / 2, 1, 0.5f, 5000);
    const struct
    {
        // Looking straight up or down needs an up vector along z, since y would be parallel to the
        // view direction.
        Float3 at, up;
        std::size_t face;
    } looks[] = {{{1, 0, 0}, {0, 1, 0}, 0},  {{-1, 0, 0}, {0, 1, 0}, 1}, {{0, 1, 0}, {0, 0, -1}, 2},
                 {{0, -1, 0}, {0, 0, 1}, 3}, {{0, 0, 1}, {0, 1, 0}, 4},  {{0, 0, -1}, {0, 1, 0}, 5}};
    for (const auto& look : looks)
    {
        // From the origin, and from far away: the sky ignores where the camera is.
        for (const Float3 eye : {Float3{0, 0, 0}, Float3{500, -300, 200}})
        {
            const Matrix view = MatrixLookAtLH(eye, eye + look.at, look.up);
            const Toolkit::Image image = Render("sky.png",
                                                [&]
                                                {
                                                    Opaque();
                                                    sky.Render(*device, view, projection);
                                                });
            const Rgba centre = Pixel(image, 128, 128);
            const auto& c = colours[look.face];
            // The face colours use only 0 and 255, which sRGB encoding leaves unchanged, so the
            // comparison can be exact.
            EXPECT_EQ(centre, (Rgba{c[0], c[1], c[2], 255})) << "face " << look.face;
            int uncovered = 0;
            // Every third pixel in both directions, 86 * 86 samples, keeps the twelve frames quick
            // to check. None of the six face colours counts as black.
            for (std::uint32_t y = 0; y < 256; y += 3)
                for (std::uint32_t x = 0; x < 256; x += 3)
                    uncovered += Black(Pixel(image, x, y));
            EXPECT_EQ(uncovered, 0) << "face " << look.face;
        }
    }

    // The generated meteor sky covers every pixel too; and an opaque draw made before
    // the sky stays in front of it (the sky lies at the far plane).
    QRXSkybox meteors(device.get());
    QRXCubeScene cubes(device.get());
    cubes.Update(0);
    const Matrix view = MatrixLookAtLH({0, 0, -8}, {0, 0, 0}, {0, 1, 0});
    const Toolkit::Image image = Render("sky-meteors.png",
                                        [&]
                                        {
                                            // The cubes go first and fill the depth buffer; the
                                            // sky, at the far plane, may then show only where
                                            // nothing nearer was drawn.
                                            Opaque();
                                            cubes.Render(*device, view, projection);
                                            meteors.Render(*device, SkyView(view, false, 0), projection);
                                        });
    const Rgba front = Pixel(image, 128, 128);
    EXPECT_GT(front.b, front.r + 30) << "the blue target cube, not the sky";
}

// ---- satellite

TEST_F(SceneRenderTest, TheSatelliteMarkersCircleAndHangAboveAndBelow)
{
    QRXSatellite satellite(device.get());
    const Float3 at = SatellitePosition;
    // The camera stands on the -z side and looks along +z, so +x is to the right and a marker on
    // the near side hides the satellite's centre.
    const Matrix view = MatrixLookAtLH(at + Float3{0, 0, -300}, at, {0, 1, 0});
    const Matrix projection = Orthographic(200, 200, 1, 1000);
    auto orange = [](Rgba p) { return p.r > 200 && p.g > 120 && p.g < 220 && p.b < 60; };
    // 200 units over 256 pixels: a marker 75 units off the centre sits 96 pixels away.
    const Toolkit::Image start = Render("satellite-0.png",
                                        [&]
                                        {
                                            Opaque();
                                            satellite.Render(0, *device, view, projection);
                                        });
    EXPECT_TRUE(orange(Pixel(start, 128, 128))) << "the circling marker in front at t = 0";
    // 56 units at 1.28 pixels per unit come to about 72 pixels, and image rows count downwards, so
    // above means a smaller row.
    EXPECT_TRUE(orange(Pixel(start, 128, 128 - 72))) << "the marker above (56 units up)";
    EXPECT_TRUE(orange(Pixel(start, 128, 128 + 72))) << "the marker below";
    const Toolkit::Image later = Render("satellite-quarter.png",
                                        [&]
                                        {
                                            Opaque();
                                            // From t = 0 to pi/4 the marker goes a quarter of the
                                            // way round, from the front to the right-hand side.
                                            satellite.Render(std::numbers::pi / 4, *device, view, projection);
                                        });
    EXPECT_TRUE(orange(Pixel(later, 128 + 96, 128))) << "on the right (+x) at t = pi/4";
    EXPECT_FALSE(orange(Pixel(later, 128, 128))) << "the satellite itself at the centre";
    // With the marker moved aside the satellite's own body must be visible at the centre: neither
    // orange nor background.
    EXPECT_FALSE(Black(Pixel(later, 128, 128)));
}

// ---- road

TEST_F(SceneRenderTest, TheRoadOnTheFacingWallShowsItsCentreLines)
{
    // The walls have to exist before the road is constructed, since the constructor builds its
    // geometry on them. RoadVertices is a global, so it is emptied first to keep the count below
    // to this road alone.
    BuildArenaWalls();
    RoadVertices.clear();
    QRXRoad road(device.get());
    // 144 vertices and 216 indices fit 36 quads of four vertices and six indices each.
    EXPECT_EQ(RoadVertices.size(), 144u);
    EXPECT_EQ(RoadIndices.size(), 216u);
    const Matrix view = MatrixLookAtLH({0, 0, 0}, {0, 0, 1}, {0, 1, 0}); // facing wall "-z" at z = 1050
    // 2200 units over 256 pixels are about 8.6 units per pixel.
    const Matrix projection = Orthographic(2200, 2200, 1, 2000);
    const Toolkit::Image image = Render("road.png",
                                        [&]
                                        {
                                            // The road is blended over what lies behind it, and it
                                            // reads the depth buffer without writing to it.
                                            device->SetBlendState(states->AlphaBlend());
                                            device->SetDepthStencilState(states->DepthRead());
                                            road.Render(*device, view, projection);
                                        });
    // The centre lines cross at the centre; along each, most pixels are marked.
    int vertical = 0, horizontal = 0;
    // Pixels 20 to 235 give 216 samples along each line. More than half must be marked, which
    // leaves room for gaps in the line.
    for (std::uint32_t i = 20; i < 236; ++i)
    {
        vertical += !Black(Pixel(image, 128, i));
        horizontal += !Black(Pixel(image, i, 128));
    }
    EXPECT_GT(vertical, 216 / 2);
    EXPECT_GT(horizontal, 216 / 2);
    // Taken 30 pixels below the centre, on the vertical line but away from the crossing.
    const Rgba centre = Pixel(image, 128, 128 + 30);
    EXPECT_GT(centre.r, centre.b) << "amber";
    // Halfway between the centre line and the edge line: the background.
    EXPECT_TRUE(Black(Pixel(image, 128 + 61, 128 + 61)));
    EXPECT_TRUE(Black(Pixel(image, 128 - 61, 128 + 40)));
    // The walls are a global too, and are emptied so that later tests do not start with them.
    ArenaWalls.clear();
}

// ---- junction

TEST_F(SceneRenderTest, TheJunctionShowsARedSphereAndOrangeCones)
{
    QRXJunction junction(device.get());
    // The arena centre's sphere (radius 0.625) close up, from a direction no link takes.
    const Matrix close = MatrixLookAtLH({13, 29, -100}, {0, 0, 0}, {0, 1, 0});
    // 12 units over 256 pixels make the sphere about 13 pixels in radius, so the centre pixel lies
    // well inside it.
    const Toolkit::Image sphere = Render("junction-sphere.png",
                                         [&]
                                         {
                                             Opaque();
                                             junction.Render(*device, close, Orthographic(12, 12, 1, 200));
                                         });
    const Rgba centre = Pixel(sphere, 128, 128);
    EXPECT_GT(centre.r, 150);
    EXPECT_LT(centre.g, 60);
    EXPECT_LT(centre.b, 60);
    // From the front, 100 units across: the cone along +x, 40 units out, 102 pixels right.
    const Matrix view = MatrixLookAtLH({0, 0, -100}, {0, 0, 0}, {0, 1, 0});
    const Toolkit::Image image = Render("junction.png",
                                        [&]
                                        {
                                            Opaque();
                                            junction.Render(*device, view, Orthographic(100, 100, 1, 200));
                                        });
    // 100 units over 256 pixels are 2.56 pixels per unit, so 40 units come to 102.
    const Rgba cone = Pixel(image, 128 + 102, 128);
    EXPECT_GT(cone.r, 150);
    EXPECT_GT(cone.g, 80);
    EXPECT_LT(cone.b, 60);
}

// ---- mirrors

class MirrorRenderTest : public SceneRenderTest
{
protected:
    void SetUp() override { Open(960, 540); }
};

TEST_F(MirrorRenderTest, SlotImagesLandOnTheirPanelsAndTheRearOneIsFlipped)
{
    QRXMirrors mirrors(device.get());
    mirrors.CreateWindowSizeDependentResources(device.get(), 960, 540);
    // Each slot: its left half in one colour, its right half in another.
    const std::array<std::array<float, 4>, 4> left{{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}}};
    const std::array<std::array<float, 4>, 4> right{{{0, 0, 0, 1}, {1, 1, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}}};
    for (int m = 1; m <= 3; ++m)
    {
        // The slot cleared and resolved as the frame does it, then the test image
        // written over the resolved copy.
        Gfx::PassDesc pass{};
        pass.target = mirrors.SlotTarget(m);
        pass.colourLoad[0] = Gfx::LoadAction::Clear;
        pass.clearColour[0] = right[static_cast<std::size_t>(m)];
        device->BeginPass(pass);
        device->EndPass();
        // The resolve must come before UpdateTexture, or it would overwrite the test image with
        // the plain clear colour.
        mirrors.ResolveSlot(*device, m);
        std::vector<std::uint8_t> pixels(960 * 540 * 4);
        for (std::size_t y = 0; y < 540; ++y)
            for (std::size_t x = 0; x < 960; ++x)
            {
                const auto& c =
                    x < 480 ? left[static_cast<std::size_t>(m)] : right[static_cast<std::size_t>(m)];
                // The components are 0 or 1 and become exactly 0 or 255, which allows exact
                // comparisons at the end.
                for (std::size_t k = 0; k < 4; ++k)
                    pixels[(y * 960 + x) * 4 + k] = static_cast<std::uint8_t>(c[k] * 255);
            }
        device->UpdateTexture(mirrors.SlotResolve(m), 0, 0, pixels.data());
    }
    // The panels are drawn straight into the back buffer, not into the scene target, so no resolve
    // is needed before reading it.
    device->BeginPass({.target = device->BackBuffer(),
                       .colourLoad = {Gfx::LoadAction::Clear},
                       .clearColour = {{{0, 0, 0, 1}}}});
    device->SetBlendState(states->AlphaBlend());
    device->SetDepthStencilState(states->DepthNone());
    device->SetRasterizerState(states->CullNone());
    for (int m = 1; m <= 3; ++m)
        mirrors.DrawPanel(*device, m);
    device->EndPass();
    Toolkit::Image image{960, 540, {}};
    device->ReadPixels(device->BackBufferColour(), image.rgba);
    WorldTest::SaveFrame(image, "mirrors.png");

    // Panel centres at (0.356, 0), (0, -0.545), (-0.356, 0) in clip space; 33 pixels
    // wide each side.
    auto at = [&](float nx, float ny, int dx)
    {
        // Clip space runs from -1 to 1 with y upwards, pixels from the top left. For slot 1, 1.356
        // / 2 * 960 = 650.9, and dx = -15 gives column 635. Fifteen pixels either side stays
        // within the half width of about 16, so each sample falls on one half of the panel.
        return Pixel(image, static_cast<std::uint32_t>((nx + 1) / 2 * 960 + dx),
                     static_cast<std::uint32_t>((1 - ny) / 2 * 540));
    };
    EXPECT_EQ(at(0.356f, 0, -15), (Rgba{255, 0, 0, 255})) << "slot 1, left half on the left";
    EXPECT_EQ(at(0.356f, 0, 15), (Rgba{255, 255, 0, 255}));
    EXPECT_EQ(at(0, -0.545f, -15), (Rgba{255, 0, 255, 255})) << "slot 2 flipped: its right half on the left";
    EXPECT_EQ(at(0, -0.545f, 15), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(at(-0.356f, 0, -15), (Rgba{0, 0, 255, 255})) << "slot 3";
    EXPECT_EQ(at(-0.356f, 0, 15), (Rgba{0, 255, 255, 255}));
    EXPECT_EQ(at(0, 0.545f, 0), (Rgba{0, 0, 0, 255})) << "slot 0 is not drawn";
    // The middle of the screen belongs to no panel and must keep the clear colour.
    EXPECT_EQ(Pixel(image, 480, 270), (Rgba{0, 0, 0, 255}));
}
} // namespace
