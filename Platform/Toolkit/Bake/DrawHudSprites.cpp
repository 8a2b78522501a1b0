// Build tool: draws the HUD sprite sheet and the laser beam texture.
//
//     DrawHudSprites <HUDSprites.dds> <laser.png>
//
// The sheet is 512 x 512 premultiplied RGBA in our DDS subset, with the seven
// sprites at the rectangles the HUD reads (left, top, width, height):
//   0: 1,1,400,400 sight ring   1: 403,1,100,100 radar ring   2: 403,103,40,40 cross
//   3: 445,103,32,32 dot        4: 445,137,32,23 arrow        5: 403,145,32,32 frame
//   6: 437,145,1,1 white pixel
// All white, shaped by alpha, so the HUD tints them. The laser texture is a beam
// across its width: bright in the middle, fading to the sides.
#include "Platform/Toolkit/Textures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace
{
using Shape = std::function<float(float x, float y)>; // coverage 0..1 at a pixel centre

void Fill(Toolkit::Image& image, int left, int top, int width, int height, const Shape& shape)
{
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // Four samples a pixel smooth the edges.
            float sum = 0;
            for (float dy : {0.25f, 0.75f})
                for (float dx : {0.25f, 0.75f})
                    sum += std::clamp(shape(static_cast<float>(x) + dx, static_cast<float>(y) + dy), 0.0f, 1.0f);
            const auto a = static_cast<std::uint8_t>(std::lround(sum / 4.0f * 255.0f));
            std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(top + y) * image.width + static_cast<std::size_t>(left + x)) * 4];
            p[0] = p[1] = p[2] = p[3] = a;
        }
}

float Ring(float x, float y, float cx, float cy, float radius, float thickness)
{
    const float d = std::hypot(x - cx, y - cy);
    return std::abs(d - radius) <= thickness / 2 ? 1.0f : 0.0f;
}

bool Save(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: DrawHudSprites <HUDSprites.dds> <laser.png>\n");
        return 1;
    }
    Toolkit::Image sheet;
    sheet.width = sheet.height = 512;
    sheet.rgba.assign(512 * 512 * 4, 0);

    Fill(sheet, 1, 1, 400, 400,
         [](float x, float y)
         {
             float c = Ring(x, y, 200, 200, 196, 3) + Ring(x, y, 200, 200, 150, 1.5f);
             // Ticks every 30 degrees on the outer ring.
             const float angle = std::atan2(y - 200, x - 200);
             const float d = std::hypot(x - 200, y - 200);
             const float step = 3.14159265f / 6;
             const float off = std::abs(std::remainder(angle, step)) * d;
             if (d > 180 && d < 196 && off < 1.5f) c += 1;
             return c;
         });
    Fill(sheet, 403, 1, 100, 100, [](float x, float y) { return Ring(x, y, 50, 50, 47, 2) + Ring(x, y, 50, 50, 24, 1); });
    Fill(sheet, 403, 103, 40, 40,
         [](float x, float y)
         {
             const bool vertical = std::abs(x - 20) <= 1 && (y < 15 || y > 25);
             const bool horizontal = std::abs(y - 20) <= 1 && (x < 15 || x > 25);
             return vertical || horizontal ? 1.0f : 0.0f;
         });
    Fill(sheet, 445, 103, 32, 32, [](float x, float y) { return std::hypot(x - 16, y - 16) <= 14 ? 1.0f : 0.0f; });
    Fill(sheet, 445, 137, 32, 23,
         [](float x, float y)
         {
             // An arrow pointing up: apex at the top centre, base along the bottom.
             const float half = 16.0f * y / 23.0f;
             return std::abs(x - 16) <= half ? 1.0f : 0.0f;
         });
    Fill(sheet, 403, 145, 32, 32,
         [](float x, float y) { return (x < 2 || x > 30 || y < 2 || y > 30) ? 1.0f : 0.0f; });
    Fill(sheet, 437, 145, 1, 1, [](float, float) { return 1.0f; });

    Toolkit::Image laser;
    laser.width = 16;
    laser.height = 256;
    laser.rgba.resize(std::size_t{laser.width} * laser.height * 4);
    for (std::uint32_t y = 0; y < laser.height; ++y)
        for (std::uint32_t x = 0; x < laser.width; ++x)
        {
            const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(laser.width) * 2.0f - 1.0f;
            const float a = std::pow(std::max(0.0f, 1.0f - std::abs(u)), 2.0f);
            const auto v = static_cast<std::uint8_t>(std::lround(a * 255.0f));
            std::uint8_t* p = &laser.rgba[(std::size_t{y} * laser.width + x) * 4];
            p[0] = p[1] = p[2] = p[3] = v;
        }

    if (!Save(argv[1], Toolkit::WriteDds(sheet)) || !Save(argv[2], Toolkit::WritePng(laser)))
    {
        std::fprintf(stderr, "DrawHudSprites: cannot write the files\n");
        return 1;
    }
    return 0;
}
