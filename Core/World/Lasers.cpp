/*
 * Draws the beams of the shots in ShotMap that still have enough life. DrawLasers takes each
 * shot's stretch from LaserSpanOf, turns it into two crossed quads with LaserQuads and draws them
 * once per beam matrix. It changes no shot, so the aging in the game update has to come first.
 */
#include "Core/World/Lasers.h"

#include "Core/World/Shots.h"

#include <algorithm>

using namespace QRX::Math;

LaserSpan LaserSpanOf(const Shot& shot)
{
    // At progress 0.1 of a 498-unit range s is 49.8: a local shot shows 0 to 49.8, any other 49.8
    // to 149.4. The clamps keep both stretches inside the beam.
    const float s = static_cast<float>(shot.progress) * ShotRange;
    const float width = shot.ship ? shot.ship->laserWidth : 0.15f;
    if (shot.isLocal) return {std::max(0.0f, s - LaserStretch), s, width};
    return {s, std::min(s + LaserStretch, ShotRange), width * 2.0f};
}

std::array<Toolkit::VertexPositionColorTexture, 8> LaserQuads(const LaserSpan& span, Float4 colour)
{
    const float h = span.width * 0.5f;
    // Texture u across the beam, v along it.
    return {{{{-h, 0, span.start}, colour, {0, 0}},
             {{-h, 0, span.end}, colour, {0, 1}},
             {{h, 0, span.end}, colour, {1, 1}},
             {{h, 0, span.start}, colour, {1, 0}},
             {{0, -h, span.start}, colour, {0, 0}},
             {{0, -h, span.end}, colour, {0, 1}},
             {{0, h, span.end}, colour, {1, 1}},
             {{0, h, span.start}, colour, {1, 0}}}};
}

int DrawLasers(Gfx::Device& context, Toolkit::BasicEffect& effect,
               Toolkit::PrimitiveBatch<Toolkit::VertexPositionColorTexture>& batch, Gfx::InputLayoutId layout,
               const Toolkit::CommonStates& states, const Matrix& view, const Matrix& projection, double dt)
{
    // The game update has aged the shots this frame (UpdateShots): aging them here
    // again would halve their life, so the drawing only lists those still showing.
    (void)dt;
    // These pointers lead into ShotMap, so nothing may remove a shot before the loop ends.
    std::vector<const Shot*> shots;
    for (const auto& [id, shot] : ShotMap)
        if (shot.life > BeamLife) shots.push_back(&shot);
    if (shots.empty()) return 0;
    context.SetInputLayout(layout);
    // Beams are flat and seen from either side, so culling is off until they are drawn.
    context.SetRasterizerState(states.CullNone());
    int beams = 0;
    for (const Shot* shot : shots)
    {
        const LaserSpan span = LaserSpanOf(*shot);
        const Float4 colour = shot->ship ? shot->ship->laserColor : Float4{1, 1, 1, 1};
        const auto v = LaserQuads(span, colour);
        for (const Matrix& beam : shot->beams)
        {
            effect.SetMatrices(beam, view, projection);
            effect.Apply(context);
            batch.Begin();
            batch.DrawQuad(v[0], v[1], v[2], v[3]);
            batch.DrawQuad(v[4], v[5], v[6], v[7]);
            batch.End();
            ++beams;
        }
    }
    context.SetRasterizerState(states.CullCounterClockwise());
    return beams;
}
