// The world's scenes, each drawn through the graphics layer with its own shaders
// ("App/<Name>VS.glsl", "App/<Name>PS.glsl") and the media textures:
//
//     QRXCubeScene   the 999 cubes of the cubes and ships games (60 are targets)
//     QRXTunnel      every tunnel ring of the arena in one instanced draw
//     QRXSkybox      the meteor sky around the camera
//     QRXSatellite   the turning satellite and its three light markers
//     QRXRoad        the road markings on the six arena walls
//     QRXMirrors     the mirror slots and their panels around the screen centre
//     QRXJunction    the junction network (spheres and cones; never drawn by the frame)
//
// Each object makes its device objects when constructed and frees them with itself,
// which must happen before its device goes (ReleaseWorldObjects). Render sets what
// the scene needs of the pipeline but no blend, depth or rasteriser state: the world
// pass does (QRX::QRXCommonStates). Matrices go to the shaders as they are (row
// vectors, row-major blocks), where Direct3D transposed them. Main thread only.
#pragma once

#include "Core/World/SceneCommon.h"
#include "Platform/Gfx.h"
#include "Platform/Math.h"

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

// ---- cubes

// Set while the ships game runs: the cubes draw with colour stream B (every target
// in one blue, still hittable).
extern bool ShipsSceneActive;

// One cube: also the layout of the instance stream.
struct CubeInstance
{
    QRX::Math::Quaternion rotation{0, 0, 0, 1};
    QRX::Math::Float3 position;
    float size = 0; // half extent
};
static_assert(sizeof(CubeInstance) == 32);

struct CubeSceneConstants
{
    QRX::Math::Float4 lightDirection;
    std::array<QRX::Math::Float4, 60> targetPosSize; // target j at [j - 1]
    std::array<QRX::Math::Float4, 60> targetColour;
};
static_assert(sizeof(CubeSceneConstants) == 1936);

class QRXCubeScene
{
public:
    static constexpr int Count = 1000; // cube 0 is a placeholder, never drawn
    static constexpr int Targets = 60;

    explicit QRXCubeScene(Gfx::Device* device);
    // Cubes 1-999 gathered at the origin with new sizes, spins and velocities; the
    // 3-second burst starts.
    void Randomize();
    // Uploads the poses of the last update, then moves, bounces and spins the cubes;
    // a cube found beyond a face of the field (+-100) heads back in.
    void Update(double dt);
    // The colour class of the first target (by index) the ray meets: 1 red, 2 green,
    // 3 blue; 0 for none. A hit target leaves the field and cannot be hit again.
    int HitTest(QRX::Math::Float3 origin, QRX::Math::Float3 direction);
    void Render(Gfx::Device& device, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection);

    const std::vector<CubeInstance>& Cubes() const { return m_cubes; }
    const CubeSceneConstants& Constants() const { return m_constants; }
    double BurstTimer() const { return m_burst; }
    // Colour streams A (own colours) and B (targets in one blue), RGBA8.
    const std::vector<std::uint32_t>& Colours(bool streamB) const
    {
        return streamB ? m_coloursB : m_coloursA;
    }

private:
    SceneObjects m_objects;
    double m_burst = 3.0;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertices{}, m_indices{}, m_instances{}, m_streamA{}, m_streamB{}, m_viewProjection{},
        m_constantsBuffer{};
    Gfx::TextureId m_texture{};
    Gfx::SamplerId m_sampler{};
    std::vector<CubeInstance> m_cubes;
    std::vector<QRX::Math::Quaternion> m_spins;
    std::vector<QRX::Math::Float4> m_velocities;
    std::vector<std::uint32_t> m_coloursA, m_coloursB;
    CubeSceneConstants m_constants{};
    std::mt19937 m_engine;
};

// ---- tunnel

// One ring mesh vertex: position, normal, colour, texture coordinate.
struct TunnelVertex
{
    QRX::Math::Float3 position;
    QRX::Math::Float3 normal;
    QRX::Math::Float4 colour;
    QRX::Math::Float2 uv;
};
static_assert(sizeof(TunnelVertex) == 48);

// The ring: eight panels (orange between the axes, grey on them) and a centre marker.
void BuildTunnelMesh(std::vector<TunnelVertex>& vertices, std::vector<std::uint16_t>& indices);

class QRXTunnel
{
public:
    explicit QRXTunnel(Gfx::Device* device);
    void Render(Gfx::Device& device, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection);

private:
    SceneObjects m_objects;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertices{}, m_indices{}, m_instances{}, m_viewProjection{};
    Gfx::TextureId m_texture{};
    Gfx::SamplerId m_sampler{};
    std::uint32_t m_indexCount = 0, m_ringCount = 0;
};

// ---- sky

class QRXSkybox
{
public:
    // The cube map is "Media/QRX/<cubeMap>".
    explicit QRXSkybox(Gfx::Device* device, std::string_view cubeMap = "skybox_meteor.dds");
    // `view` already carries the sky's turn.
    void Render(Gfx::Device& device, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection);

private:
    SceneObjects m_objects;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertices{}, m_indices{}, m_viewProjection{};
    Gfx::TextureId m_texture{};
    Gfx::SamplerId m_sampler{};
};

// The sky's view: the camera's view without its translation, turned first by
// RotY(1 - time / 80) in the ships game and the captcha, else by RotX(pi / 2).
QRX::Math::Matrix SkyView(const QRX::Math::Matrix& view, bool turning, double time);

// ---- satellite

inline constexpr float SatelliteScale = 15.0f;
inline constexpr QRX::Math::Float3 SatellitePosition{-1000.0f, 900.0f, 3200.0f};

struct SatelliteConstants
{
    QRX::Math::Matrix world, view, projection;
    std::array<QRX::Math::Float4, 3> lightDirection;
    std::array<QRX::Math::Float4, 3> lightColour;
    QRX::Math::Float4 outputColour;
};
static_assert(sizeof(SatelliteConstants) == 304);

// The three lights in satellite space at `time`: above, circling, below.
std::array<QRX::Math::Float4, 3> SatelliteLights(double time);
// World matrix of marker i at `time`.
QRX::Math::Matrix SatelliteMarkerWorld(double time, int i);

class QRXSatellite
{
public:
    explicit QRXSatellite(Gfx::Device* device);
    void Render(double time, Gfx::Device& device, const QRX::Math::Matrix& view,
                const QRX::Math::Matrix& projection);

private:
    SceneObjects m_objects;
    Gfx::ShaderId m_lit{}, m_solid{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertices{}, m_indices{}, m_constants{};
    Gfx::TextureId m_texture{};
    Gfx::SamplerId m_sampler{};
};

// ---- road

struct RoadVertex
{
    QRX::Math::Float3 position;
    QRX::Math::Float3 normal;
    QRX::Math::Float2 uv;
};
static_assert(sizeof(RoadVertex) == 32);

// The markings of every arena wall (ArenaWalls, Core/QRXMath.h), built once.
extern std::vector<RoadVertex> RoadVertices;
extern std::vector<std::uint16_t> RoadIndices;
void BuildRoads();

class QRXRoad
{
public:
    explicit QRXRoad(Gfx::Device* device);
    void Render(Gfx::Device& device, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection);

private:
    SceneObjects m_objects;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertices{}, m_indices{}, m_constants{};
    std::uint32_t m_indexCount = 0;
};

// ---- mirrors

// Panel placements (slot 0 above, 1 right, 2 below, 3 left of the centre) for a
// target of width x height, as the last size change left them.
extern std::array<QRX::Math::Matrix, 4> MirrorPlacements;
void ComputeMirrorPlacements(std::uint32_t width, std::uint32_t height);

class QRXMirrors
{
public:
    static constexpr std::uint32_t SampleCount = 4;

    explicit QRXMirrors(Gfx::Device* device);
    ~QRXMirrors();
    // Remakes the four slots at the window's size and the placements.
    void CreateWindowSizeDependentResources(Gfx::Device* device, std::uint32_t width, std::uint32_t height);

    // Slot m's multisampled target (colour and depth) for the ships seen that way.
    Gfx::RenderTargetId SlotTarget(int m) const { return m_targets[static_cast<std::size_t>(m)]; }
    // Starts a pass on slot m, cleared as the frame clears it.
    void BeginSlot(Gfx::Device& device, int m) const;
    // Resolves slot m into its single-sampled copy (outside a pass).
    void ResolveSlot(Gfx::Device& device, int m) const;
    // Draws slot m's panel into the pass that is open (the back buffer), under the
    // blend the caller set.
    void DrawPanel(Gfx::Device& device, int m) const;
    Gfx::TextureId SlotResolve(int m) const { return m_resolve[static_cast<std::size_t>(m)]; }
    std::uint32_t Width() const { return m_width; }
    std::uint32_t Height() const { return m_height; }

private:
    void FreeSlots();

    SceneObjects m_objects;
    Gfx::Device* m_device;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_mirrored{}, m_plain{}, m_indices{}, m_constants{};
    Gfx::SamplerId m_sampler{};
    std::array<Gfx::TextureId, 4> m_colour{}, m_resolve{}, m_depth{};
    std::array<Gfx::RenderTargetId, 4> m_targets{};
    std::uint32_t m_width = 0, m_height = 0;
};
std::unique_ptr<QRXMirrors> MakeMirrors(Gfx::Device* device);

// ---- junction

void BuildJunctionMesh(std::vector<TunnelVertex>& vertices, std::vector<std::uint32_t>& indices);

class QRXJunction
{
public:
    explicit QRXJunction(Gfx::Device* device);
    // The frame never draws the network; tests and diagnostics do.
    void Render(Gfx::Device& device, const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection);
    std::uint32_t IndexCount() const { return m_indexCount; }

private:
    SceneObjects m_objects;
    Gfx::ShaderId m_shader{};
    Gfx::InputLayoutId m_layout{};
    Gfx::BufferId m_vertices{}, m_indices{}, m_constants{};
    Gfx::TextureId m_texture{};
    Gfx::SamplerId m_sampler{};
    std::uint32_t m_indexCount = 0;
};
