// The laser beams of the shots in flight: per gun two crossed textured quads along the
// beam's +z, the visible stretch of the 498-unit beam moving out as the shot ages.
//
//     DrawLasers(device, effect, batch, layout, states, view, projection, dt);  // after the walls
//
// A shot that hit (the local player's) shows the stretch behind its progress point;
// a miss shows the stretch ahead of it, twice as wide. Main thread only.
#pragma once

#include "Core/World/WorldTypes.h"
#include "Platform/Toolkit/BasicEffect.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/PrimitiveBatch.h"
#include "Platform/Toolkit/VertexTypes.h"

#include <array>

// Length of the visible stretch of a beam.
inline constexpr float LaserStretch = 99.6f;

struct LaserSpan
{
    float start = 0, end = 0, width = 0;
};
// The stretch and width of one shot's beams.
LaserSpan LaserSpanOf(const Shot& shot);
// The eight vertices of the two crossed quads of one beam (x then y plane), in the
// beam's own space.
std::array<Toolkit::VertexPositionColorTexture, 8> LaserQuads(const LaserSpan& span, QRX::Math::Float4 colour);

// Draws the beams of the shots still showing (life above BeamLife; the game update
// ages them once a frame); nothing when none is. Returns the number of beams drawn.
int DrawLasers(Gfx::Device& context, Toolkit::BasicEffect& effect,
               Toolkit::PrimitiveBatch<Toolkit::VertexPositionColorTexture>& batch, Gfx::InputLayoutId layout,
               const Toolkit::CommonStates& states, const QRX::Math::Matrix& view,
               const QRX::Math::Matrix& projection, double dt);
