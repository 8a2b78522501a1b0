/*
 * Loads a player and a robot model for each of the five ship types, then each frame turns
 * PlayerMap into a constant block and a draw list, and draws that list.
 * CreateDeviceDependentResources has to succeed first: without it RenderPlayerShips returns at
 * once and UpdatePlayerInstances fills its data but uploads nothing. The main view and the mirror
 * views read the same list, so it is rebuilt once and drawn several times. The local ship takes
 * its own path, through localShipType and localShipWorld, and is used up by the first pass that is
 * not a mirror.
 */
#include "Core/World/ShipRenderer.h"

#include "Core/Assets.h"
#include "Core/Log.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"
#include "Platform/Toolkit/DdsDx10.h"

#include <fmt/format.h>

QRXShipRenderer ShipRenderer;

namespace
{
using namespace QRX::Math;

// Records each texture in `owned` as soon as it is loaded, so a later failure still lets
// ReleaseDevice destroy those already made. Colour textures (albedo, emissive) pass srgb true;
// normal, surface and lighting maps hold linear data and pass false.
Gfx::TextureId Load(Gfx::Device& device, std::vector<Gfx::TextureId>& owned, const char* name, bool srgb)
{
    owned.push_back(Toolkit::LoadDdsTexture(device, MediaPath(std::string_view(name)), {.forceSrgb = srgb}));
    return owned.back();
}
} // namespace

// Works on a half-built renderer as well as a full one, and a second call finds m_device null and
// skips the destroying. Models and factory go first because their effects refer to the textures
// destroyed after them.
void QRXShipRenderer::ReleaseDevice()
{
    for (auto& m : m_player)
        m.reset();
    for (auto& m : m_robot)
        m.reset();
    m_factory.reset();
    if (m_device)
    {
        for (Gfx::TextureId t : m_textures)
            m_device->Destroy(t);
        m_device->Destroy(constantBuffer);
    }
    m_textures.clear();
    constantBuffer = {};
    m_device = nullptr;
}

// Null for a type above 4 and for a type not loaded, so callers check the result. The "none" value
// 5 of localShipType relies on this bound.
Toolkit::Model* QRXShipRenderer::PlayerModel(std::uint8_t type) const
{
    return type < 5 ? m_player[type].get() : nullptr;
}
Toolkit::Model* QRXShipRenderer::RobotModel(std::uint8_t type) const
{
    return type < 5 ? m_robot[type].get() : nullptr;
}

void QRXShipRenderer::CreateDeviceDependentResources(Gfx::Device& device)
{
    // Makes a repeated call start from empty lists instead of adding a second set of textures to
    // the first.
    ReleaseDevice();
    m_device = &device;
    try
    {
        constantBuffer = device.CreateBuffer({.size = sizeof(PlayersConstants),
                                              .bindFlags = Gfx::BindConstantBuffer,
                                              .usage = Gfx::Usage::Dynamic,
                                              .label = "PlayersConstants"});
        const Gfx::TextureId radiance = Load(device, m_textures, "PBR/specularIBL_B1.dds", false);
        const Gfx::TextureId irradiance = Load(device, m_textures, "PBR/diffuseIBL_B1.dds", false);
        const Gfx::TextureId emissive = Load(device, m_textures, "PBR/SS/ss_u_emissive.dds", true);
        const Gfx::TextureId ssNormal = Load(device, m_textures, "PBR/SS/ss_u_normal.dds", false);
        const Gfx::TextureId ssRma = Load(device, m_textures, "PBR/SS/ss_u_orm.dds", false);
        const Gfx::TextureId ooNormal = Load(device, m_textures, "PBR/OO/oo_normal_baked.dds", false);
        const Gfx::TextureId ooRma = Load(device, m_textures, "PBR/OO/oo_orm.dds", false);
        const Gfx::TextureId robotAlbedo = Load(device, m_textures, "PBR/1x1/red.dds", true);
        std::array<Gfx::TextureId, 5> albedo{};
        // Types 0 to 3 all use the same white albedo file; only type 4 has its own albedo, normal
        // and surface maps.
        for (int t = 0; t < 4; ++t)
            albedo[static_cast<std::size_t>(t)] = Load(device, m_textures, "PBR/SS/ss_u_albedo_white.dds", true);
        albedo[4] = Load(device, m_textures, "PBR/OO/oo_base.dds", true);
        const std::uint32_t radianceMips = device.Describe(radiance).mipLevels;

        m_factory = std::make_unique<Toolkit::PBREffectFactory>(device);
        // With sharing on, the factory would hand out one effect per material name. The player and
        // robot models come from the same bytes, so the robot's red albedo would then overwrite
        // the player's.
        m_factory->SetSharing(false);
        for (std::uint8_t type = 0; type < 5; ++type)
        {
            ShipModel& m = ShipModels[type];
            const std::string path = MediaPath(std::string(ShipNames[type]) + ".sdkmesh");
            const std::vector<std::uint8_t> bytes = ReadFile(path);
            // The records already hold the hull generated at startup, or the mesh of an earlier
            // load. Both must go before the file's mesh is collected.
            m.vertices.clear();
            m.indices.clear();
            m.triangles.clear();
            CollectMeshTriangles(bytes, m.vertices, m.indices, m.triangles);
            const Gfx::TextureId normal = type == 4 ? ooNormal : ssNormal, rma = type == 4 ? ooRma : ssRma;
            for (bool robot : {false, true})
            {
                auto model = Toolkit::Model::CreateFromSDKMESH(device, bytes, path, *m_factory,
                                                               Toolkit::ModelLoader_CounterClockwise |
                                                                   Toolkit::ModelLoader_MaterialColorsSRGB);
                model->name = m.name + (robot ? "Robot" : "");
                model->UpdateEffects(
                    [&](Toolkit::IEffect* e)
                    {
                        // Effects of another kind are left as the loader made them.
                        if (auto* pbr = dynamic_cast<Toolkit::PBREffect*>(e))
                        {
                            pbr->SetIBLTextures(radiance, radianceMips, irradiance);
                            pbr->SetSurfaceTextures(robot ? robotAlbedo : albedo[type], normal, rma);
                            pbr->SetEmissiveTexture(emissive);
                        }
                    });
                (robot ? m_robot : m_player)[type] = std::move(model);
            }
            const Toolkit::BoundingSphere& sphere = m_player[type]->meshes.front().boundingSphere;
            // Argument 3 of the inner format is the precision, here 1, so a centre x of 2.34 is
            // logged as "x=2.3".
            LogLine("D: Build ship:{} v:{} t:{} c:{} r:{:.2f} ok", m.name, m.vertices.size(), m.indices.size() / 3,
                    fmt::format("x={0:.{3}f} y={1:.{3}f} z={2:.{3}f}", sphere.center.x, sphere.center.y,
                                sphere.center.z, 1),
                    sphere.radius);
        }
    }
    catch (...)
    {
        // m_device was set before loading began, so without this release Ready() would report true
        // for a partly loaded set.
        ReleaseDevice();
        throw;
    }
}

void UpdatePlayerInstances(Gfx::Device& context)
{
    QRXShipRenderer& r = ShipRenderer;
    r.drawList.clear();
    int i = 0;
    for (const auto& [id, p] : PlayerMap)
    {
        // Skipped players take no slot, which keeps the filled slots contiguous from 0.
        if (!p.active) continue;
        r.constants.positions[i] = {p.position.x, p.position.y, p.position.z, 1};
        r.constants.orientations[i] = p.orientation;
        if (id != 0)
        {
            Matrix world = MatrixRotationQuaternion(p.orientation);
            world.r[3] = {p.position.x, p.position.y, p.position.z, 1};
            // The scale stands on the left and so acts in model space: the mirror ship is ten
            // times larger but stays at the same position. A player without a ship record is drawn
            // as type 4, and a negative id marks a robot.
            r.drawList.push_back({p.ship ? p.ship->type : std::uint8_t{4}, world, MirrorShipScale * world, id < 0});
        }
        // Both arrays have 101 entries. Writing slot 100 raises i to 101 and ends the loop before
        // a write past the end.
        if (++i == 101) break;
    }
    // Slots from this count on keep values of earlier frames, so only the first `count` entries
    // are valid.
    r.constants.count = static_cast<float>(i);
    if (!r.constantBuffer.id) return;
    context.UpdateBuffer(r.constantBuffer, &r.constants, sizeof r.constants);
    context.SetConstantBuffer(2, r.constantBuffer);
}

void RenderPlayerShips(Gfx::Device& context, const Matrix& view, const Matrix& projection,
                       const Toolkit::CommonStates& states, bool mirror)
{
    QRXShipRenderer& r = ShipRenderer;
    if (!r.Ready()) return;
    context.SetSampler(0, states.LinearWrap());
    context.SetSampler(1, states.LinearWrap());
    for (const PlayerDrawItem& item : r.drawList)
    {
        const Toolkit::Model* model = item.robot ? r.RobotModel(item.shipType) : r.PlayerModel(item.shipType);
        if (!model || model->meshes.empty()) continue;
        model->meshes.front().Draw(context, states, mirror ? item.mirrorWorld : item.world, view, projection);
    }
    if (!mirror && r.localShipType != 5)
    {
        if (const Toolkit::Model* model = r.PlayerModel(r.localShipType); model && !model->meshes.empty())
            model->meshes.front().Draw(context, states, r.localShipWorld, view, projection);
        // Consumes the local ship, so it is not drawn again until its type is set anew. Mirror
        // passes skip this block and may run before or after the main view.
        r.localShipType = 5;
    }
    // The scenes drawn next expect the default states back.
    context.SetBlendState(states.Opaque());
    context.SetDepthStencilState(states.DepthDefault());
    context.SetRasterizerState(states.CullCounterClockwise());
}
