// What the world's scenes share: the 24-vertex cube, our own left-handed
// primitives (box, sphere, cone), loading the installed shaders and textures, and a
// holder that frees a scene's device objects with the scene.
//
//     SceneObjects objects(device);
//     Gfx::ShaderId shader = objects.Add(LoadSceneShader(*device, "SkyboxVS", "SkyboxPS"));
//     Gfx::TextureId metal = objects.Add(LoadSceneTexture(*device, "metal.dds"));
//
// Shaders are "App/<Name>.glsl" (GLSL 4.50, one stage a file); textures are
// "Media/QRX/<name>". A missing file throws std::runtime_error naming it.
// Primitives face outwards with clockwise fronts, as the graphics layer draws them.
#pragma once

#include "Platform/Gfx.h"
#include "Platform/Math.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Position, normal, texture coordinate: the cube's and the primitives' vertex.
struct SceneVertex
{
    QRX::Math::Float3 position;
    QRX::Math::Float3 normal;
    QRX::Math::Float2 uv;
};
static_assert(sizeof(SceneVertex) == 32);

// The unit cube (corners at plus or minus 1) shared by the satellite and the sky.
extern const std::array<SceneVertex, 24> CubeVertices;
// Twelve triangles, clockwise seen from outside.
extern const std::array<std::uint16_t, 36> CubeIndices;

struct Primitive
{
    std::vector<SceneVertex> vertices;
    std::vector<std::uint16_t> indices;
};
// A box of the given full size about the origin, four vertices a face.
Primitive MakeBox(QRX::Math::Float3 size);
// A UV sphere of the given diameter; tessellation = segments around (at least 3).
Primitive MakeSphere(float diameter, int tessellation);
// A cone along +y from -height/2 (the base) to +height/2 (the tip).
Primitive MakeCone(float diameter, float height, int tessellation);

// Linear filtering, wrapping on every axis: the scenes' own sampler.
Gfx::SamplerDesc SceneLinearWrap();

// The vertex shader "App/<vs>.glsl" with the fragment shader "App/<ps>.glsl".
Gfx::ShaderId LoadSceneShader(Gfx::Device& device, std::string_view vs, std::string_view ps);
// "Media/QRX/<name>" (our DDS files), cube when asked, sampled as sRGB.
Gfx::TextureId LoadSceneTexture(Gfx::Device& device, std::string_view name, bool cube = false);

// Device objects freed in reverse order when the holder goes (before the device).
class SceneObjects
{
public:
    explicit SceneObjects(Gfx::Device* device) : m_device(device) {}
    ~SceneObjects();
    SceneObjects(const SceneObjects&) = delete;
    SceneObjects& operator=(const SceneObjects&) = delete;

    template <typename Id> Id Add(Id id)
    {
        m_frees.push_back([device = m_device, id] { device->Destroy(id); });
        return id;
    }
    Gfx::Device& Device() const { return *m_device; }

private:
    Gfx::Device* m_device;
    std::vector<std::function<void()>> m_frees;
};

// An immutable buffer of `data`.
template <typename T>
Gfx::BufferId MakeImmutableBuffer(SceneObjects& objects, std::uint32_t bind, const std::vector<T>& data,
                                  const char* label)
{
    return objects.Add(
        objects.Device().CreateBuffer({.size = static_cast<std::uint32_t>(data.size() * sizeof(T)),
                                       .bindFlags = bind,
                                       .usage = Gfx::Usage::Immutable,
                                       .initialData = data.data(),
                                       .label = label}));
}
