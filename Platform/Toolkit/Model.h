// Models from SDKMESH files (our subset, SdkMesh.h): one mesh part per mesh of the
// file, each with its buffers and an effect from the caller's factory.
//
//     Toolkit::PBREffectFactory factory(device);
//     auto model = Toolkit::Model::CreateFromSDKMESH(device, "Media/QRX/BenchCPU.sdkmesh", factory,
//                                                    Toolkit::ModelLoader_CounterClockwise);
//     model->UpdateEffects([&](Toolkit::IEffect* e) { ... });
//     model->Draw(device, states, world, view, projection, false, [&] { device.SetSampler(0, s); });
//
// Counter-clockwise models cull clockwise faces, the others counter-clockwise ones.
// The bounding box of a mesh is the file's; its sphere is the box's. Loading throws
// std::runtime_error naming the file (missing, short, inconsistent). A model holds
// device objects: destroy it before its device. Main thread only.
#pragma once

#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/LitEffects.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace Toolkit
{
enum ModelLoaderFlags : std::uint32_t
{
    ModelLoader_Clockwise = 0,
    ModelLoader_CounterClockwise = 1,
    ModelLoader_MaterialColorsSRGB = 4,
};

struct BoundingBox
{
    QRX::Math::Float3 center, extents;
};
struct BoundingSphere
{
    QRX::Math::Float3 center;
    float radius = 0;
};

struct ModelMeshPart
{
    std::uint32_t indexCount = 0;
    std::shared_ptr<IEffect> effect;
};

class ModelMesh
{
public:
    std::string name;
    BoundingBox boundingBox;
    BoundingSphere boundingSphere;
    bool ccw = true;
    std::vector<ModelMeshPart> meshParts;

    // Sets the matrices on each part's effect, applies it and draws.
    void Draw(Gfx::Device& context, const CommonStates& states, const QRX::Math::Matrix& world,
              const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection, bool alpha = false,
              bool wireframe = false, const std::function<void()>& customState = {}) const;

private:
    friend class Model;
    Gfx::BufferId m_vertices{}, m_indices{};
    Gfx::InputLayoutId m_layout{};
};

class Model
{
public:
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    static std::unique_ptr<Model> CreateFromSDKMESH(Gfx::Device& device, std::span<const std::uint8_t> bytes,
                                                    const std::string& name, IEffectFactory& factory,
                                                    std::uint32_t flags = ModelLoader_Clockwise);
    static std::unique_ptr<Model> CreateFromSDKMESH(Gfx::Device& device, const std::string& path,
                                                    IEffectFactory& factory,
                                                    std::uint32_t flags = ModelLoader_Clockwise);

    // Calls `setup` once for every distinct effect of the model.
    void UpdateEffects(const std::function<void(IEffect*)>& setup);
    void Draw(Gfx::Device& context, const CommonStates& states, const QRX::Math::Matrix& world,
              const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection, bool wireframe = false,
              const std::function<void()>& customState = {}) const;

    std::string name;
    std::vector<ModelMesh> meshes;

private:
    explicit Model(Gfx::Device& device) : m_device(device) {}
    Gfx::Device& m_device;
};
} // namespace Toolkit
