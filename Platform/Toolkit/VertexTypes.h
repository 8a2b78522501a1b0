// The vertex formats of the toolkit's batches and effects, with the input layouts
// the graphics layer needs for them. Locations: 0 position, 1 colour, 2 texture
// coordinate, as the basic effect's shader reads them.
//
//     Gfx::InputLayoutId layout = Toolkit::CreateInputLayout<Toolkit::VertexPositionColor>(device);
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"

namespace Toolkit
{
using QRX::Math::Float2;
using QRX::Math::Float3;
using QRX::Math::Float4;

// InputLayout describes this struct byte by byte, so a change to the fields needs matching
// offsets, formats and size check. The same holds for the other vertex types.
struct VertexPositionColor
{
    Float3 position;
    Float4 color;

    static Gfx::InputLayoutDesc InputLayout()
    {
        Gfx::InputLayoutDesc desc{};
        desc.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
        // Colour follows the three 4-byte floats of the position, hence 12.
        desc.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float4, .offset = 12};
        desc.label = "VertexPositionColor";
        return desc;
    }
};
// 12 + 16 bytes. Padding would break the build here instead of shifting what the shader reads.
static_assert(sizeof(VertexPositionColor) == 28);

struct VertexPositionTexture
{
    Float3 position;
    Float2 textureCoordinate;

    static Gfx::InputLayoutDesc InputLayout()
    {
        Gfx::InputLayoutDesc desc{};
        desc.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
        // Location 1 stays unused because this vertex has no colour; the texture coordinate keeps
        // 2 in each type that has one.
        desc.elements[1] = {.location = 2, .format = Gfx::VertexFormat::Float2, .offset = 12};
        desc.label = "VertexPositionTexture";
        return desc;
    }
};
static_assert(sizeof(VertexPositionTexture) == 20);

struct VertexPositionColorTexture
{
    Float3 position;
    Float4 color;
    Float2 textureCoordinate;

    static Gfx::InputLayoutDesc InputLayout()
    {
        Gfx::InputLayoutDesc desc{};
        desc.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
        desc.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float4, .offset = 12};
        // 12 bytes of position and 16 of colour come first.
        desc.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float2, .offset = 28};
        desc.label = "VertexPositionColorTexture";
        return desc;
    }
};
static_assert(sizeof(VertexPositionColorTexture) == 36);

// Works for any type with a static InputLayout() that returns a description, so a new vertex type
// needs no change here.
template <typename TVertex> Gfx::InputLayoutId CreateInputLayout(Gfx::Device& device)
{
    return device.CreateInputLayout(TVertex::InputLayout());
}
} // namespace Toolkit
