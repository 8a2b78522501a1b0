// The ships as drawn: per ship type a player look and a robot look loaded from the
// build's meshes ("Media/QRX/<ship name>.sdkmesh") with PBR effects over the shared
// textures, the players' constant block (pixel-shader binding 2) and the frame's
// list of ships to draw.
//
//     ShipRenderer.CreateDeviceDependentResources(device);     // logs "D: Build ship:..." x5
//     UpdatePlayerInstances(device);                            // from PlayerMap, once a frame
//     RenderPlayerShips(device, view, projection, states, false);
//
// Loading also refills the ShipModels records' mesh data (vertices, indices,
// triangles) from the files, so hit tests see what is drawn. Main thread only.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/Model.h"

#include <array>
#include <memory>
#include <vector>

struct PlayerDrawItem
{
    std::uint8_t shipType = 0;
    QRX::Math::Matrix world;
    QRX::Math::Matrix mirrorWorld;
    bool robot = false;
};

// The players' positions and orientations as the ship shaders read them.
struct PlayersConstants
{
    float count = 0;
    float unused[3]{};
    QRX::Math::Float4 positions[101];
    QRX::Math::Float4 orientations[101];
};
static_assert(sizeof(PlayersConstants) == 3248);

class QRXShipRenderer
{
public:
    // Throws std::runtime_error naming a texture or mesh file that cannot be read.
    void CreateDeviceDependentResources(Gfx::Device& device);
    void ReleaseDevice();
    bool Ready() const { return m_device != nullptr; }
    Toolkit::Model* PlayerModel(std::uint8_t type) const;
    Toolkit::Model* RobotModel(std::uint8_t type) const;

    std::vector<PlayerDrawItem> drawList;
    std::uint8_t localShipType = 5; // 5: none to draw
    QRX::Math::Matrix localShipWorld = QRX::Math::MatrixIdentity();
    PlayersConstants constants;
    Gfx::BufferId constantBuffer{};

private:
    Gfx::Device* m_device = nullptr;
    std::unique_ptr<Toolkit::PBREffectFactory> m_factory;
    std::array<std::unique_ptr<Toolkit::Model>, 5> m_player, m_robot;
    std::vector<Gfx::TextureId> m_textures;
};

extern QRXShipRenderer ShipRenderer;
inline const QRX::Math::Matrix MirrorShipScale = QRX::Math::MatrixScaling(10, 10, 10);

// Fills the players' constants and the draw list from PlayerMap (active players,
// at most 101; the local player is written but not listed) and binds the constants.
void UpdatePlayerInstances(Gfx::Device& context);
// Draws the listed ships (mirror worlds for the mirror views), then the local ship
// once after its pose update (not in mirrors).
void RenderPlayerShips(Gfx::Device& context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                       const Toolkit::CommonStates& states, bool mirror);
