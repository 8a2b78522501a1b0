// The volumetric explosions: a fluid simulated on the GPU in a 3-D grid by seven
// compute passes and drawn as a cube whose pixel shader marches the density, and the
// set that starts, moves and draws them (pooled kills, the own death, the stress load).
//
//     ExplosionSet = std::make_unique<QRXExplosionSet>(resources);   // every device restore
//     ExplosionSet->StartStressExplosion(resources, 1);              // 256 cells a side
//     if (ExplosionsEnabled && ExplosionSet->active > 0)
//         ExplosionSet->Render(context, view, projection, states, eye, dt, tint);
//
// Shaders are installed files ("App/ExplosionVS.glsl", "App/E_AdvectCS.glsl", ...),
// read through BinaryPath; the set compiles them once and its explosions share them.
// Velocities are in cells per simulation step; a step runs at most 30 times a second.
// The velocity volumes carry the burning gas's density in their fourth channel; the
// quarter-width volumes hold four cells in their four channels.
//
// Main thread only.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace QRX
{
class DeviceResources;
}
namespace Toolkit
{
class CommonStates;
}

// True when the device has compute (feature level 11_0 and up); set by the set's
// constructor, cleared when the exploding-cubes phase measures too low a frame rate.
extern bool ExplosionsEnabled;

// The constant block of the draw and the passes (272 bytes, matrices row-major).
struct ExplosionConstants
{
    QRX::Math::Matrix worldViewProjection;
    QRX::Math::Matrix world;
    QRX::Math::Float4 eye;
    QRX::Math::Float4 gridSize;
    QRX::Math::Float4 scale;
    QRX::Math::Float4 position;
    QRX::Math::Matrix rotation;
    QRX::Math::Float4 tint;
};
static_assert(sizeof(ExplosionConstants) == 272);

// The compiled shaders and shared geometry of every explosion of one device.
struct ExplosionPrograms
{
    explicit ExplosionPrograms(Gfx::Device& device);
    ~ExplosionPrograms();
    ExplosionPrograms(const ExplosionPrograms&) = delete;
    ExplosionPrograms& operator=(const ExplosionPrograms&) = delete;

    Gfx::Device& device;
    Gfx::ShaderId draw{};
    Gfx::InputLayoutId layout{};
    Gfx::BufferId vertices{}, indices{};
    // advect, advect-back, MacCormack, force, divergence, Jacobi, project
    std::array<Gfx::ShaderId, 7> passes{};
    Gfx::SamplerId drawSampler{}, simulationSampler{};

private:
    void Free();
};

// The shared index count of the volume cube (36).
extern std::uint32_t ExplosionIndexCount;

class QRXExplosion
{
public:
    // Throws QRX::com_exception (a grid of 0 cells, a volume the device cannot hold).
    QRXExplosion(QRX::DeviceResources* resources, std::shared_ptr<ExplosionPrograms> programs,
                 QRX::Math::Float3 size, std::uint8_t kind);
    ~QRXExplosion();
    QRXExplosion(QRXExplosion&& other) noexcept;
    QRXExplosion& operator=(QRXExplosion&&) = delete;
    QRXExplosion(const QRXExplosion&) = delete;

    // Advances, simulates (at most one step per call) and draws; false, touching
    // nothing, when idle or expired.
    bool Render(Gfx::Device& context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                QRX::Math::Float3 eye, double elapsed, QRX::Math::Float3 scale);
    // Starts anew: age 0, velocity A and the display cleared on the GPU.
    void Restart();
    // One simulation step (seven passes, ten Jacobi dispatches) with the constants as
    // they are.
    void Simulate(Gfx::Device& context);
    void UploadConstants(Gfx::Device& context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                         QRX::Math::Float3 eye, QRX::Math::Float3 scale);

    // The seven volumes, in the order of the fields.
    enum Volume
    {
        Display,
        VelocityA,
        VelocityB,
        VelocityC,
        Divergence,
        PressureA,
        PressureB,
        VolumeCount
    };
    Gfx::TextureId VolumeTexture(Volume v) const { return m_volumes[v]; }
    std::array<std::uint32_t, 3> Cells() const { return m_cells; }

    QRX::Math::Float4 tint{};
    QRX::Math::Quaternion orientation = QRX::Math::QuaternionIdentity();
    QRX::Math::Float4 position{};
    QRX::Math::Float3 size{};
    std::uint8_t kind = 0;
    QRX::Math::Float4 velocity{};
    double age = -1.0;
    double accumulator = 0.0;

private:
    void RunPass(Gfx::Device& context, int shader, int input1, int input2, int output1, int output2);
    void Release();

    QRX::DeviceResources* m_resources = nullptr;
    std::shared_ptr<ExplosionPrograms> m_programs;
    Gfx::BufferId m_constants{};
    std::array<std::uint32_t, 3> m_cells{};
    std::array<Gfx::TextureId, VolumeCount> m_volumes{};
};

class QRXExplosionSet
{
public:
    // Logs "I: Detected DirectX:<level>, explosions enabled:<flag>". Shaders that
    // cannot be read or built switch explosions off (logged), as a device without
    // compute does.
    explicit QRXExplosionSet(QRX::DeviceResources* resources);
    ~QRXExplosionSet();

    // A kill by the local player, the local player's own death, the stress load.
    void Start(QRX::Math::Quaternion cockpit, QRX::Math::Float3 forward, QRX::Math::Float3 up,
               QRX::Math::Float3 right, QRX::Math::Quaternion target, QRX::Math::Float3 targetPosition);
    void StartMain(QRX::Math::Float3 position, QRX::Math::Float3 forward, QRX::Math::Float3 up,
                   QRX::Math::Quaternion orientation);
    // Level 0-3: 128, 256, 384 or 512 cells a side; any other level throws (0 cells).
    void StartStressExplosion(QRX::DeviceResources* resources, int level);
    // The bench scene's own stress explosion of 128 cells when none runs.
    void EnsureStressExplosion(QRX::DeviceResources* resources);
    void Reset();
    void Render(Gfx::Device& context, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection,
                const Toolkit::CommonStates& states, QRX::Math::Float3 eye, double elapsed, QRX::Math::Float4 tint);

    QRXExplosion* Stress() { return m_stress.get(); }
    QRXExplosion* Main() { return m_main.get(); }
    std::vector<QRXExplosion>& Pool() { return m_pool; }

    int started = 0;
    int active = 0;
    int poolSize = 1;

private:
    std::shared_ptr<ExplosionPrograms> m_programs;
    std::vector<QRXExplosion> m_pool;
    std::unique_ptr<QRXExplosion> m_main;
    QRX::Math::Float3 m_driftPosition{}, m_driftDirection{0, 0, 1}, m_up{0, 1, 0};
    std::unique_ptr<QRXExplosion> m_stress;
};

// Render scales of the set's explosions.
inline constexpr float PoolExplosionScale = 140.0f;
inline constexpr float StressExplosionScale = 30.0f;
