// The blast where a ship dies: three growing, spinning, fading fire spheres around a
// centre that drifts with the ship's motion, and a cloud of 343 cubes and tetrahedra
// flying apart (one box set of the physics scene, drawn instanced from its poses).
// Up to ten blasts run at once, four seconds each.
//
//     Blast = std::make_unique<QRXBlast>(device, context);
//     Blast->Add(position, shipType != 4, id);                        // a ship destroyed
//     if (Blast->active) Blast->Render(context, view, projection, states, dt);
//
// The box sets are the physics scene's; BlastBoxSets is how the blast reaches them
// (launch, read the poses, take them out): the physics scene's own unless a test
// puts sets of its own in.
// Shaders "App/BlastVS.glsl" and "App/BlastPS.glsl"; textures "fire/fire_color256.dds"
// and "fire/fire_normal256.dds". Main thread only.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/GeometricPrimitive.h"
#include "Platform/Toolkit/LitEffects.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

inline constexpr std::size_t BlastBoxCount = 343;

// One box of a box set as the blast reads it.
struct BlastBox
{
    QRX::Math::Quaternion rotation = QRX::Math::QuaternionIdentity();
    QRX::Math::Float3 position;
    QRX::Math::Float4 scale{1, 1, 1, 1};
    QRX::Math::Float3 random; // the box's random launch vector
};

struct BlastBoxSets
{
    // Places set `slot` at the position and launches it; the velocity of player `id`'s
    // body, and whether it has one.
    std::function<std::pair<QRX::Math::Float4, bool>(int slot, QRX::Math::Float4 position, int id)> launch;
    // The set's 343 boxes, or null when there is none.
    std::function<const std::vector<BlastBox>*(int slot)> boxes;
    // Takes the set's bodies out of the scene.
    std::function<void(int slot)> remove;
};
// The physics scene's sets (Physics.h), the default of BlastPhysics.
BlastBoxSets PhysicsBlastBoxSets();
extern BlastBoxSets BlastPhysics;

// GPU records shared with the blast shaders.
struct BlastInstance
{
    QRX::Math::Float4 rotation, posScale, colour, scale;
};
static_assert(sizeof(BlastInstance) == 64);

struct BlastFrameConstants
{
    QRX::Math::Float4 diffuse, emissive, specular;
    QRX::Math::Float4 lightDirection[3], lightDiffuse[3], lightSpecular[3];
    QRX::Math::Float4 eye, fogColour, fogVector;
    QRX::Math::Matrix world;
    QRX::Math::Float4 worldInverseTranspose[3];
    QRX::Math::Matrix worldViewProjection;
};
static_assert(sizeof(BlastFrameConstants) == 416);

struct BlastRecord
{
    int slot = 0;
    double time = -1.0; // -1: idle
    QRX::Math::Float4 position;
    QRX::Math::Float4 velocity;
    bool velocityValid = false;
    bool paletteFlag = false;
    bool robot = false;
};

class QRXBlast
{
public:
    // Throws (std::runtime_error, QRX::com_exception) when a shader or texture
    // cannot be read or made.
    QRXBlast(Gfx::Device* device, Gfx::Device* context);
    ~QRXBlast();
    QRXBlast(const QRXBlast&) = delete;
    QRXBlast& operator=(const QRXBlast&) = delete;

    void Add(QRX::Math::Float4 position, bool paletteFlag, int id);
    void Render(Gfx::Device& context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                const Toolkit::CommonStates& states, double elapsed);

    // Fills the two instance lists from box set `slot`; counts per shape.
    void UpdateBoxInstances(int slot, double phase, bool paletteFlag, bool robot);
    // The ring's effects for a phase (0 to 1 over the blast's life) and centre.
    void SetupRing(double phase, QRX::Math::Float4 centre);

    bool active = false;
    std::array<BlastRecord, 10> records;
    std::array<std::vector<BlastInstance>, 2> instances; // cubes, tetrahedra
    std::array<std::uint32_t, 2> instanceCounts{};
    std::array<std::unique_ptr<Toolkit::NormalMapEffect>, 3> effects;

private:
    void DrawBoxes(Gfx::Device& context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                   const Toolkit::CommonStates& states);
    void Release();

    Gfx::Device* m_device;
    std::unique_ptr<Toolkit::GeometricPrimitive> m_sphere;
    Gfx::InputLayoutId m_sphereLayout{};
    Gfx::TextureId m_colour{}, m_normal{};
    Gfx::BufferId m_constants{}, m_instanceBuffer{};
    std::array<Gfx::BufferId, 2> m_shapeVertices{}, m_shapeIndices{};
    std::array<std::uint32_t, 2> m_indexCounts{};
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
};

// The blasts started in this program run.
extern std::uint64_t BlastCounter;
