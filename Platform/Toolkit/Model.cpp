/*
 * Builds models from SDKMESH data and draws them. Loading parses the bytes, then gives every mesh
 * its buffers, a layout and one part with an effect from the factory; the Model destroys the
 * buffers and layouts at its end. Drawing goes from the model through its meshes to their parts,
 * where the effect takes the matrices and binds itself before the states and geometry are set.
 */
#include "Platform/Toolkit/Model.h"

#include "Platform/Toolkit/SdkMesh.h"

#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace Toolkit
{
// Meshes hold bare ids and do not free them, so a ModelMesh copied out must not be drawn after its
// model is gone. Effects go with their last shared_ptr.
Model::~Model()
{
    for (ModelMesh& m : meshes)
    {
        m_device.Destroy(m.m_layout);
        m_device.Destroy(m.m_indices);
        m_device.Destroy(m.m_vertices);
    }
}

std::unique_ptr<Model> Model::CreateFromSDKMESH(Gfx::Device& device, std::span<const std::uint8_t> bytes,
                                                const std::string& name, IEffectFactory& factory,
                                                std::uint32_t flags)
{
    // Parsing comes first, so a rejected file creates nothing on the device.
    const SdkMesh file = ReadSdkMesh(bytes, name);
    std::unique_ptr<Model> model(new Model(device));
    model->name = name;
    for (const SdkMeshPart& part : file.meshes)
    {
        ModelMesh mesh;
        mesh.name = part.name;
        mesh.ccw = (flags & ModelLoader_CounterClockwise) != 0;
        mesh.boundingBox = {part.boxCentre, part.boxExtents};
        // The radius is the half diagonal of the box: extents (1, 2, 2) give 3.
        mesh.boundingSphere = {part.boxCentre, QRX::Math::Length(part.boxExtents)};
        mesh.m_vertices = device.CreateBuffer({.size = static_cast<std::uint32_t>(part.vertices.size() * 32),
                                               .bindFlags = Gfx::BindVertexBuffer,
                                               .usage = Gfx::Usage::Immutable,
                                               .initialData = part.vertices.data(),
                                               .label = "model"});
        // The size is rounded up to whole 4-byte units: 3 indices take 6 bytes and get 8. The
        // buffer can thus be longer than the vector, so the data follows in a separate upload of
        // the exact byte count.
        mesh.m_indices = device.CreateBuffer({.size = static_cast<std::uint32_t>((part.indices.size() * 2 + 3) / 4 * 4),
                                              .bindFlags = Gfx::BindIndexBuffer,
                                              .usage = Gfx::Usage::Default,
                                              .label = "model"});
        device.UpdateBuffer(mesh.m_indices, part.indices.data(), static_cast<std::uint32_t>(part.indices.size() * 2));
        mesh.m_layout = device.CreateInputLayout(VertexPositionNormalTexture::InputLayout());
        // Only the name is passed, so the colour stays white and alpha 1. With a sharing factory,
        // meshes of equal name get the same effect.
        mesh.meshParts.push_back({static_cast<std::uint32_t>(part.indices.size()), factory.CreateEffect({part.name})});
        model->meshes.push_back(std::move(mesh));
    }
    return model;
}

std::unique_ptr<Model> Model::CreateFromSDKMESH(Gfx::Device& device, const std::string& path,
                                                IEffectFactory& factory, std::uint32_t flags)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("SDKMESH {}: cannot open", path));
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return CreateFromSDKMESH(device, bytes, path, factory, flags);
}

void Model::UpdateEffects(const std::function<void(IEffect*)>& setup)
{
    std::set<IEffect*> seen;
    for (ModelMesh& m : meshes)
        for (ModelMeshPart& p : m.meshParts)
            if (p.effect && seen.insert(p.effect.get()).second) setup(p.effect.get());
}

void ModelMesh::Draw(Gfx::Device& context, const CommonStates& states, const QRX::Math::Matrix& world,
                     const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection, bool alpha, bool wireframe,
                     const std::function<void()>& customState) const
{
    for (const ModelMeshPart& part : meshParts)
    {
        if (!part.effect) continue;
        // A shared effect still holds the matrices of its last draw, so they are set again for
        // each part.
        part.effect->SetMatrices(world, view, projection);
        part.effect->Apply(context);
        context.SetBlendState(alpha ? states.AlphaBlend() : states.Opaque());
        context.SetDepthStencilState(alpha ? states.DepthRead() : states.DepthDefault());
        context.SetRasterizerState(wireframe ? states.Wireframe()
                                   : ccw     ? states.CullClockwise()
                                             : states.CullCounterClockwise());
        // Runs after the effect and the states so that it can override them, for instance a
        // sampler. Layout, buffers and topology follow and replace whatever it set there.
        if (customState) customState();
        context.SetInputLayout(m_layout);
        context.SetVertexBuffer(0, m_vertices, 32);
        context.SetIndexBuffer(m_indices, Gfx::IndexFormat::UInt16);
        context.SetTopology(Gfx::Topology::TriangleList);
        context.DrawIndexed(part.indexCount);
    }
}

void Model::Draw(Gfx::Device& context, const CommonStates& states, const QRX::Math::Matrix& world,
                 const QRX::Math::Matrix& view, const QRX::Math::Matrix& projection, bool wireframe,
                 const std::function<void()>& customState) const
{
    // Draws each mesh as opaque; blending needs ModelMesh::Draw with alpha set.
    for (const ModelMesh& m : meshes)
        m.Draw(context, states, world, view, projection, false, wireframe, customState);
}
} // namespace Toolkit
