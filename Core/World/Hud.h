// The cockpit HUD over the ships game: speed and power gauges, brake and boost
// icons, the radar, lock, attack and ring markers, the crosshair with its aim
// message, the HUD message, the aimed or locked player's name and distance, junction
// arrows, and the ring tube, boost tube and ring spheres; with its sounds (power
// chime, pass-by lasers, proximity hum) and the upkeep of the cockpit's attackers.
//
//     HudResources hud(device);                         // tube, sphere, effects, line batch
//     RenderHUD(hud, cockpit, view, projection, dt, width, height, device, sprites, states,
//               small, large, sheet, captcha);
//
// Sprites come from the HUD sheet's table (HudSpriteRects, the application's table);
// every sprite goes through one deferred sprite batch pass and the arrows through one
// line batch. The distance texts group digits by the "en_US.UTF-8" locale when the
// machine has it, else they are plain. Main thread only.
#pragma once

#include "Core/Assets.h"
#include "Core/World/Cockpit.h"
#include "Platform/Toolkit/BasicEffect.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/GeometricPrimitive.h"
#include "Platform/Toolkit/PrimitiveBatch.h"
#include "Platform/Toolkit/SpriteBatch.h"
#include "Platform/Toolkit/SpriteFont.h"
#include "Platform/Toolkit/VertexTypes.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

// One sprite of the HUD sheet: its rectangle and the sheet.
struct HudSheetSprite
{
    Gfx::Rect source{};
    QRX::Math::Float2 size{};
    Gfx::TextureId texture{};
};

// The tube's mesh: four strips 9.5 wide and 150 long along z, 20 from the z axis
// below, above, left and right of it, each facing the axis; texture coordinates run
// across (u) and along (v) each strip.
void BuildTubeMesh(std::vector<MeshVertex>& vertices, std::vector<std::uint16_t>& indices);
inline constexpr const char* TubeTextureName = "fire/fire_color256bw_round_lr.dds";

// The cockpit's drawing resources, made with the device's other world objects: the
// line batch with its effect and layout (screen-space arrows), the tube with its
// textured basic effect, the sphere (diameter 2, tessellation 6) with its effect.
// A tube texture that cannot be read is logged and the tube drawn plain.
class HudResources
{
public:
    explicit HudResources(Gfx::Device& device);
    ~HudResources();
    HudResources(const HudResources&) = delete;
    HudResources& operator=(const HudResources&) = delete;

    // Draws the tube with `world` in the given colour (premultiplied by `alpha` here)
    // over its texture, blended, reading depth without writing it.
    void DrawTube(Gfx::Device& context, const Toolkit::CommonStates& states, const QRX::Math::Matrix& world,
                  const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection, QRX::Math::Float3 colour,
                  float alpha);

    Toolkit::BasicEffect lineEffect;
    Toolkit::PrimitiveBatch<Toolkit::VertexPositionColor> lineBatch;
    Gfx::InputLayoutId lineLayout{};
    std::unique_ptr<Toolkit::GeometricPrimitive> sphere;
    Toolkit::BasicEffect tubeEffect;
    Toolkit::NormalMapEffect sphereEffect;
    Gfx::InputLayoutId meshLayout{};
    Gfx::BufferId tubeVertices{}, tubeIndices{};
    std::uint32_t tubeIndexCount = 0;
    Gfx::TextureId tubeTexture{};

private:
    Gfx::Device& m_device;
};

// The cockpit's HUD resources, made with the device's other world objects.
extern std::unique_ptr<HudResources> CockpitHud;

// What the HUD drew in its last call (tests and diagnostics).
struct HudFrame
{
    int sprites = 0;
    int blips = 0;
    int arrows = 0;
    std::string attackText, aimName, lockText;
    bool crosshairRed = false;
};

// The HUD's own state between frames (message timers, power rate); reset by tests.
void ResetHudState();

HudFrame RenderHUD(HudResources& hud, QRXCockpit& cockpit, const QRX::Math::Matrix& view,
                   const QRX::Math::Matrix& projection, double dt, int width, int height, Gfx::Device& context,
                   Toolkit::SpriteBatch& sprites, const Toolkit::CommonStates& states, const Toolkit::SpriteFont* small,
                   const Toolkit::SpriteFont* large, const std::array<HudSheetSprite, 7>& sheet, bool captcha);
