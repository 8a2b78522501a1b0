/*
 * Builds the GPU resources of the scene, animates the camera and the arm, and draws each frame
 * through one shared constant block. OnCreateDevice must come first, and OnResized must set the
 * projection before a frame is drawn. OnFrameMove leaves a view and an arm matrix that
 * OnFrameRender combines with that projection. Both kinds of pass go through DrawScenePass, which
 * fills m_c, uploads it and then draws, so a field changed after an upload has no effect until the
 * next one. The cube map links the two halves of a frame: it is the target of the first and a
 * texture of the second.
 */
#include "Benchmarks/Gpu/MoxenScene.h"

#include "Benchmarks/Gpu/MeshFile.h"
#include "Platform/Math.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace
{

using namespace QRX::Math;
constexpr float Pi = std::numbers::pi_v<float>;

// The effect's constant block, byte for byte (std140, row-major matrices).
struct MoxenConstants
{
    Matrix mWorldViewProj;
    // Written only for the sphere; the other draws carry whatever value the last sphere draw left
    // here.
    Matrix mWorldView;
    Matrix mWorld;
    Matrix mView;
    Matrix mProj;
    // One view per cube face, filled once a frame by DrawCubeMapPass and sent along with every
    // later upload.
    Matrix g_mViewCM[6];
    // The two material colours are set from the subsets of the sphere only; the room, monitors and
    // arm get their colour from a texture.
    float vMaterialDiff[4];
    float vMaterialSpec[4];
    float vEye[4];
};
// Five single matrices and six face views make 11 * 64 = 704 bytes, and three four-float vectors
// add 48, so the block is 752 bytes. Padding or a new field that shifts the layout stops the build
// here instead of feeding the shaders displaced values.
static_assert(sizeof(Matrix) == 64 && sizeof(MoxenConstants) == 11 * 64 + 48);

// The values index both Techniques and m_techniques, so their order must match the table, and a
// new one goes before TechniqueCount.
enum Technique
{
    RenderScene,
    RenderCubeMap,
    RenderCubeMapInst,
    RenderEnvMappedScene,
    RenderEnvMappedSceneNoTexture,
    RenderEnvMappedGlass,
    TechniqueCount
};

// The symbol goes to StageSource together with a stage symbol, and also labels the shader. Without
// the geometry flag the shader is created with no geometry stage.
struct TechniqueInfo
{
    const char* symbol;
    bool geometry;
};

// Every technique of the effect is built at start, as an effect file is compiled
// whole; the run draws with RenderCubeMapInst, RenderScene and
// RenderEnvMappedSceneNoTexture.
constexpr TechniqueInfo Techniques[TechniqueCount] = {
    {"RENDER_SCENE", false},
    {"RENDER_CUBEMAP", true},
    {"RENDER_CUBEMAP_INST", true},
    {"RENDER_ENVMAPPED_SCENE", false},
    {"RENDER_ENVMAPPED_SCENE_NOTEXTURE", false},
    {"RENDER_ENVMAPPED_GLASS", false},
};

// Handles without a destructor: OnDestroyDevice has to release them. A subset's material number
// indexes both materials and textures, so the two lists must keep the same length and order.
struct GpuMesh
{
    Gfx::BufferId vertices{}, indices{};
    bool wideIndices = false;
    std::vector<MeshFile::MeshSubset> subsets;
    std::vector<MeshFile::MeshMaterial> materials;
    std::vector<Gfx::TextureId> textures; // one per material
};

// Translates the primitive number stored in a mesh file. 0 has no case of its own and, like any
// number above 8, becomes a triangle list.
Gfx::Topology TopologyOf(std::uint32_t primitiveType)
{
    switch (primitiveType)
    {
    case 1:
        return Gfx::Topology::TriangleStrip;
    case 2:
        return Gfx::Topology::LineList;
    case 3:
        return Gfx::Topology::LineStrip;
    case 4:
        return Gfx::Topology::PointList;
    case 5:
        return Gfx::Topology::TriangleListAdj;
    case 6:
        return Gfx::Topology::TriangleStripAdj;
    case 7:
        return Gfx::Topology::LineListAdj;
    case 8:
        return Gfx::Topology::LineStripAdj;
    default:
        return Gfx::Topology::TriangleList;
    }
}

class MoxenScene final : public GpuTest::Scene
{
public:
    void OnCreateDevice(Gfx::Device& device, const std::filesystem::path& folder) override
    {
        // Set before anything else because LoadMesh and MaterialTexture reach the device through
        // it, and OnDestroyDevice does nothing while it is null.
        m_device = &device;
        const std::string effect = GpuTest::ReadEffectFile(folder / "MOXEN.glsl");

        m_room = MatrixScaling(3.7f, 3.7f, 3.7f) * MatrixTranslation(0, 0, 0);
        m_arm = m_room;
        // In a product of matrices the left one applies first, so the sphere is turned, then
        // scaled, then lifted to y = 3.2. DrawCubeMapPass reads that translation back from row 3.
        m_sphere = MatrixRotationY(Pi / 2) * MatrixScaling(1, 1, 1) * MatrixTranslation(0, 3.2f, 0);
        const Float3 eye{0, 1.5f, 0};
        // Each entry is a look-at point and an up vector, in the order +X, -X, +Y, -Y, +Z, -Z. The
        // two vertical faces take their up vector along Z, because one along Y would be parallel
        // to the view direction and leave the look-at matrix undefined.
        const Float3 faces[6][2] = {{{1, 1.5f, 0}, {0, 1, 0}},  {{-1, 1.5f, 0}, {0, 1, 0}},
                                    {{0, 2.5f, 0}, {0, 0, -1}}, {{0, 0.5f, 0}, {0, 0, 1}},
                                    {{0, 1.5f, 1}, {0, 1, 0}},  {{0, 1.5f, -1}, {0, 1, 0}}};
        for (int i = 0; i < 6; ++i)
            m_faceViews[i] = MatrixLookAtLH(eye, faces[i][0], faces[i][1]);
        // A 90 degree field of view with a square aspect makes the six faces meet exactly at their
        // edges, with neither gaps nor overlap.
        m_cubeProj = MatrixPerspectiveFovLH(Pi / 2, 1.0f, 0.5f, 1000.0f);

        // The source of the geometry stage is assembled for each technique but passed on only
        // where the table asks for it. The strings must live until CreateShader returns, as the
        // description holds bare pointers into them.
        for (int t = 0; t < TechniqueCount; ++t)
        {
            const std::string vs = GpuTest::StageSource(effect, {"VERTEX_SHADER", Techniques[t].symbol});
            const std::string gs = GpuTest::StageSource(effect, {"GEOMETRY_SHADER", Techniques[t].symbol});
            const std::string fs = GpuTest::StageSource(effect, {"FRAGMENT_SHADER", Techniques[t].symbol});
            m_techniques[t] =
                device.CreateShader({.vertexSource = vs.c_str(),
                                     .geometrySource = Techniques[t].geometry ? gs.c_str() : nullptr,
                                     .fragmentSource = fs.c_str(),
                                     .label = Techniques[t].symbol});
        }
        m_constants = device.CreateBuffer({.size = sizeof(MoxenConstants),
                                           .bindFlags = Gfx::BindConstantBuffer,
                                           .usage = Gfx::Usage::Dynamic,
                                           .label = "MoxenConstants"});

        // Nine levels are the full chain for a 256 texel face: 256, 128, 64, 32, 16, 8, 4, 2, 1.
        // It needs both bind flags, being drawn into and then sampled in the same frame.
        m_cubeColour = device.CreateTexture({.type = Gfx::TextureType::TextureCube,
                                             .width = 256,
                                             .mipLevels = 9,
                                             .format = Gfx::Format::RGBA8_UNorm,
                                             .bindFlags = Gfx::BindRenderTarget | Gfx::BindShaderResource,
                                             .generateMips = true,
                                             .label = "cube map"});
        // Depth is a cube too, so that each face has its own depth values while all six are drawn
        // in a single pass.
        m_cubeDepth = device.CreateTexture({.type = Gfx::TextureType::TextureCube,
                                            .width = 256,
                                            .mipLevels = 1,
                                            .format = Gfx::Format::D32_Float,
                                            .bindFlags = Gfx::BindDepthStencil,
                                            .label = "cube map depth"});
        Gfx::RenderTargetDesc rt{};
        // Attaching all slices lets the geometry shader choose the face; with one slice attached,
        // only that face could be reached.
        rt.colour[0] = {.texture = m_cubeColour, .allSlices = true};
        rt.depthStencil = {.texture = m_cubeDepth, .allSlices = true};
        rt.label = "cube map";
        m_cubeTarget = device.CreateRenderTarget(rt);

        Gfx::InputLayoutDesc layout{};
        // Position, normal and texture coordinate follow each other without gaps: 12 + 12 + 8
        // bytes. The offsets must agree with MeshFile::MeshVertex, whose size is the stride at
        // every SetVertexBuffer.
        layout.elements[0] = {.location = 0, .format = Gfx::VertexFormat::Float3, .offset = 0};
        layout.elements[1] = {.location = 1, .format = Gfx::VertexFormat::Float3, .offset = 12};
        layout.elements[2] = {.location = 2, .format = Gfx::VertexFormat::Float2, .offset = 24};
        layout.label = "POSITION NORMAL TEXCOORD";
        m_layout = device.CreateInputLayout(layout);

        m_depthState = device.CreateDepthStencilState({.depthEnable = true, .depthWrite = true});
        m_wrap = device.CreateSampler({.filter = Gfx::Filter::Anisotropic,
                                       .addressU = Gfx::AddressMode::Wrap,
                                       .addressV = Gfx::AddressMode::Wrap,
                                       .addressW = Gfx::AddressMode::Wrap,
                                       .maxAnisotropy = 4});
        m_clamp = device.CreateSampler({});

        LoadMesh(folder, "Scanner/ScannerRoom.mesh", m_meshRoom);
        LoadMesh(folder, "Scanner/ScannerMonitors.mesh", m_meshMonitors);
        LoadMesh(folder, "Scanner/ScannerArm.mesh", m_meshArm);
        LoadMesh(folder, "misc/ReflectSphere.mesh", m_meshSphere);

        // Holds only until the first OnFrameMove, which computes the eye afresh.
        SetCamera({0, 5.7f, -6.5f});
    }

    // The vertical field of view is fixed at 60 degrees and the width follows the aspect: 1920 x
    // 1080 gives 1.78. The height is a divisor and must not be zero.
    void OnResized(std::uint32_t width, std::uint32_t height) override
    {
        m_proj = MatrixPerspectiveFovLH(Pi / 3, static_cast<float>(width) / static_cast<float>(height), 0.5f,
                                        1000.0f);
    }

    void OnFrameMove(double totalSeconds, float elapsedSeconds) override
    {
        // The camera runs on the sum of the frame times, while the arm below uses the total time
        // it is given.
        m_t += elapsedSeconds;
        // The eye starts at (0, 5.7, 6.5) and moves by -1 in x and -1.625 in z each second, so
        // after four seconds it is at (-4, 5.7, 0).
        SetCamera({-m_t, 5.7f, 6.5f - m_t * 6.5f * 0.25f});
        // The arm makes half a turn per second. The rotation stands left of m_room, so it turns
        // about the mesh's own Y axis before the room's scale applies.
        m_arm = MatrixRotationY(static_cast<float>(totalSeconds) * Pi) * m_room;
    }

    void OnFrameRender(Gfx::Device& device, double, float) override
    {
        // Set ahead of both passes, so the first upload of the frame already carries it.
        m_c.vEye[0] = m_eye.x, m_c.vEye[1] = m_eye.y, m_c.vEye[2] = m_eye.z, m_c.vEye[3] = 1;
        device.SetInputLayout(m_layout);
        device.SetDepthStencilState(m_depthState);
        device.SetConstantBuffer(0, m_constants);
        device.SetSampler(0, m_wrap);
        device.SetSampler(1, m_clamp);
        device.SetSampler(2, m_clamp);
        DrawCubeMapPass(device);
        UnbindTextures(device);

        Gfx::PassDesc pass{};
        pass.target = device.BackBuffer();
        device.BeginPass(pass);
        // This colour does not survive: DrawScenePass clears the target again before it draws.
        device.ClearColour(0, {0, 1, 1, 0});
        device.ClearDepthStencil(Gfx::ClearDepth, 1.0f);
        // The passes are identical and each clears the one before, so the repetition adds GPU work
        // without changing the picture.
        for (int i = 0; i < 48; ++i)
            DrawScenePass(device, m_view, m_proj, false, RenderScene);
        device.EndPass();
        // The last sphere draw leaves the cube map in slot 1. It must be unbound before the next
        // frame renders into it, since a texture cannot be reliably sampled while it is the
        // target.
        UnbindTextures(device);
    }

    void OnDestroyDevice() override
    {
        // A second call, or one without a device, ends here.
        if (!m_device) return;
        Gfx::Device& d = *m_device;
        // Resetting the whole mesh also empties its texture list. LoadMesh appends to that list,
        // so leftovers would shift every material number after the device is created again.
        for (GpuMesh* mesh : {&m_meshRoom, &m_meshMonitors, &m_meshArm, &m_meshSphere})
        {
            d.Destroy(mesh->vertices);
            d.Destroy(mesh->indices);
            for (Gfx::TextureId t : mesh->textures)
                d.Destroy(t);
            *mesh = {};
        }
        for (Gfx::ShaderId& s : m_techniques)
            d.Destroy(std::exchange(s, {}));
        // The render target goes before the two textures it refers to. Each exchange leaves an
        // empty handle behind, so no member keeps a destroyed one.
        d.Destroy(std::exchange(m_cubeTarget, {}));
        d.Destroy(std::exchange(m_cubeColour, {}));
        d.Destroy(std::exchange(m_cubeDepth, {}));
        d.Destroy(std::exchange(m_constants, {}));
        d.Destroy(std::exchange(m_layout, {}));
        d.Destroy(std::exchange(m_depthState, {}));
        d.Destroy(std::exchange(m_wrap, {}));
        d.Destroy(std::exchange(m_clamp, {}));
        m_device = nullptr;
    }

private:
    // The target (0, 4.7, 0) is also the point from which the cube map is rendered; see
    // DrawCubeMapPass.
    void SetCamera(Float3 eye)
    {
        m_eye = eye;
        m_view = MatrixLookAtLH(eye, {0, 4.7f, 0}, {0, 1, 0});
    }

    // Reads one mesh file and turns it into GPU buffers plus one texture per material. The mesh
    // must arrive empty, and m_device must be set. A missing file and an unreadable one throw
    // different exceptions, which keeps the two failures apart for the caller.
    void LoadMesh(const std::filesystem::path& folder, const char* name, GpuMesh& out)
    {
        const std::filesystem::path path = folder / name;
        std::error_code ec;
        // With an error code the check does not throw: a failed lookup, or a directory of that
        // name, counts as missing.
        if (!std::filesystem::is_regular_file(path, ec)) throw GpuTest::MediaNotFound(name);
        MeshFile::Mesh mesh;
        std::string error;
        if (!MeshFile::ReadMesh(path, mesh, error)) throw std::runtime_error("Failed to load mesh " + error);
        Gfx::Device& d = *m_device;
        out.vertices = d.CreateBuffer(
            {.size = static_cast<std::uint32_t>(mesh.vertices.size() * sizeof(MeshFile::MeshVertex)),
             .bindFlags = Gfx::BindVertexBuffer,
             .usage = Gfx::Usage::Immutable,
             .initialData = mesh.vertices.data(),
             .label = name});
        // Declared outside the branch because indexData may point into it until CreateBuffer has
        // run.
        std::vector<std::uint16_t> narrow;
        const void* indexData = mesh.indices.data();
        std::uint32_t indexBytes = static_cast<std::uint32_t>(mesh.indices.size() * 4);
        // Indices are held in memory as 32 bits and narrowed here, so 36 of them shrink from 144
        // to 72 bytes. This relies on every index of such a mesh being at most 65535, as the
        // conversion drops higher bits.
        if (!mesh.wideIndices)
        {
            narrow.assign(mesh.indices.begin(), mesh.indices.end());
            indexData = narrow.data();
            indexBytes = static_cast<std::uint32_t>(narrow.size() * 2);
        }
        out.indices = d.CreateBuffer({.size = indexBytes,
                                      .bindFlags = Gfx::BindIndexBuffer,
                                      .usage = Gfx::Usage::Immutable,
                                      .initialData = indexData,
                                      .label = name});
        out.wideIndices = mesh.wideIndices;
        out.subsets = mesh.subsets;
        out.materials = mesh.materials;
        for (const MeshFile::MeshMaterial& m : mesh.materials)
            out.textures.push_back(MaterialTexture(m));
    }

    // The diffuse texture of a material: its colour over a panel pattern with seams
    // and a little noise, so that sampling and filtering do real work.
    Gfx::TextureId MaterialTexture(const MeshFile::MeshMaterial& m)
    {
        constexpr std::uint32_t Size = 128;
        std::vector<std::uint8_t> texels(Size * Size * 4);
        // A fixed start value gives every material the same noise in every run, so the texture
        // content does not vary between measurements.
        std::uint32_t noise = 0x9E3779B9u;
        for (std::uint32_t y = 0; y < Size; ++y)
            for (std::uint32_t x = 0; x < Size; ++x)
            {
                noise = noise * 1664525u + 1013904223u;
                // Seams are two texels wide and repeat every 64, so x = 0, 1, 64 and 65 are seam
                // columns, and rows likewise.
                const bool seam = (x % 64) < 2 || (y % 64) < 2;
                // The top eight bits of the noise add 0 to 0.1, giving 0.45 to 0.55 on a seam and
                // 0.9 to 1.0 elsewhere. A diffuse value of 0.8 with no noise becomes 91 on a seam
                // and 183 off it.
                const float shade = (seam ? 0.45f : 0.9f) + static_cast<float>(noise >> 24) / 255.0f * 0.1f;
                for (int c = 0; c < 3; ++c)
                    texels[(y * Size + x) * 4 + static_cast<std::uint32_t>(c)] =
                        static_cast<std::uint8_t>(std::min(1.0f, m.diffuse[c] * shade) * 255.0f);
                texels[(y * Size + x) * 4 + 3] = 255;
            }
        Gfx::TextureId t =
            m_device->CreateTexture({.width = Size,
                                     .height = Size,
                                     .format = Gfx::Format::RGBA8_UNorm,
                                     .bindFlags = Gfx::BindShaderResource | Gfx::BindRenderTarget,
                                     .generateMips = true,
                                     .label = "material"});
        // Only level 0 is supplied; GenerateMips must follow to fill the smaller levels from it.
        m_device->UpdateTexture(t, 0, 0, texels.data());
        m_device->GenerateMips(t);
        return t;
    }

    void UnbindTextures(Gfx::Device& device)
    {
        for (std::uint32_t slot = 0; slot < 4; ++slot)
            device.SetTexture(slot, {});
    }

    // Sends the whole block. Call it after the last change to m_c and before the draw that needs
    // the change.
    void Upload(Gfx::Device& device) { device.UpdateBuffer(m_constants, &m_c, sizeof(m_c)); }

    void DrawCubeMapPass(Gfx::Device& device)
    {
        // The face views look out from (0, 1.5, 0). Moving the world down by the sphere's 3.2
        // first puts their real centre at (0, 4.7, 0).
        const Matrix toSphere = MatrixTranslation(-m_sphere.r[3].x, -m_sphere.r[3].y, -m_sphere.r[3].z);
        Matrix viewCM[6];
        for (int i = 0; i < 6; ++i)
            viewCM[i] = toSphere * m_faceViews[i];
        Gfx::PassDesc pass{};
        pass.target = m_cubeTarget;
        device.BeginPass(pass);
        device.ClearColour(0, {0, 1, 0, 0});
        device.ClearDepthStencil(Gfx::ClearDepth, 1.0f);
        // Must precede DrawScenePass, whose first upload delivers these views.
        for (int i = 0; i < 6; ++i)
            m_c.g_mViewCM[i] = viewCM[i];
        // viewCM[0] only fills the single-view fields; the views for all six faces travel in
        // g_mViewCM.
        DrawScenePass(device, viewCM[0], m_cubeProj, true, RenderCubeMapInst);
        device.EndPass();
        // The smaller levels are derived from the finished faces, so this waits for the end of the
        // pass and comes before the sphere samples the map.
        device.GenerateMips(m_cubeColour);
    }

    // Draws room, monitors and arm with the given technique, then the sphere with its own. The
    // caller must have begun the pass on the right target.
    void DrawScenePass(Gfx::Device& device, const Matrix& view, const Matrix& proj, bool cubePass,
                       Technique technique)
    {
        // The cube pass was cleared by its caller; the back-buffer passes clear here, so that each
        // starts with empty depth and has to shade the scene again.
        if (!cubePass)
        {
            device.ClearColour(0, {0, 0, 0, 0});
            device.ClearDepthStencil(Gfx::ClearDepth, 1.0f);
        }
        m_c.mView = view;
        m_c.mProj = proj;
        m_c.mWorldViewProj = m_room * view * proj;
        m_c.mWorld = m_room;
        // Room and monitors share one world matrix and therefore one upload; the arm needs its
        // own.
        Upload(device);
        DrawMeshInstanced(device, m_meshRoom, technique);
        DrawMeshInstanced(device, m_meshMonitors, technique);
        m_c.mWorldViewProj = m_arm * view * proj;
        m_c.mWorld = m_arm;
        Upload(device);
        DrawMeshInstanced(device, m_meshArm, technique);
        if (cubePass) return; // the sphere is never drawn into its own cube map

        m_c.mWorldView = m_sphere * view;
        m_c.mWorldViewProj = m_sphere * view * proj;
        m_c.mWorld = m_sphere;
        device.SetShader(m_techniques[RenderEnvMappedSceneNoTexture]);
        device.SetTexture(2, {});
        device.SetTexture(1, m_cubeColour);
        device.SetVertexBuffer(0, m_meshSphere.vertices, sizeof(MeshFile::MeshVertex));
        device.SetIndexBuffer(m_meshSphere.indices,
                              m_meshSphere.wideIndices ? Gfx::IndexFormat::UInt32 : Gfx::IndexFormat::UInt16);
        for (const MeshFile::MeshSubset& s : m_meshSphere.subsets)
        {
            const MeshFile::MeshMaterial& m = m_meshSphere.materials[s.material];
            std::copy(std::begin(m.diffuse), std::end(m.diffuse), m_c.vMaterialDiff);
            std::copy(std::begin(m.specular), std::end(m.specular), m_c.vMaterialSpec);
            // Inside the loop because the colours change with each subset. It also delivers the
            // sphere's matrices set above.
            Upload(device);
            device.SetTopology(TopologyOf(s.primitiveType));
            device.DrawIndexed(s.indexCount, s.indexStart, static_cast<std::int32_t>(s.vertexStart));
        }
    }

    // Expects the matrices to be uploaded already. The instance count is six in both kinds of
    // pass; in the cube pass that is one instance per face.
    void DrawMeshInstanced(Gfx::Device& device, const GpuMesh& mesh, Technique technique)
    {
        device.SetShader(m_techniques[technique]);
        device.SetVertexBuffer(0, mesh.vertices, sizeof(MeshFile::MeshVertex));
        device.SetIndexBuffer(mesh.indices,
                              mesh.wideIndices ? Gfx::IndexFormat::UInt32 : Gfx::IndexFormat::UInt16);
        for (const MeshFile::MeshSubset& s : mesh.subsets)
        {
            device.SetTopology(TopologyOf(s.primitiveType));
            device.SetTexture(0, mesh.textures[s.material]);
            device.DrawIndexedInstanced(s.indexCount, 6, s.indexStart,
                                        static_cast<std::int32_t>(s.vertexStart), 0);
        }
    }

    // Borrowed from the caller of OnCreateDevice and never deleted here.
    Gfx::Device* m_device = nullptr;
    Gfx::ShaderId m_techniques[TechniqueCount]{};
    Gfx::BufferId m_constants{};
    Gfx::TextureId m_cubeColour{}, m_cubeDepth{};
    Gfx::RenderTargetId m_cubeTarget{};
    Gfx::InputLayoutId m_layout{};
    Gfx::DepthStencilStateId m_depthState{};
    Gfx::SamplerId m_wrap{}, m_clamp{};
    GpuMesh m_meshRoom, m_meshMonitors, m_meshArm, m_meshSphere;
    // The CPU copy of the constant block. Fields keep their values from draw to draw, so each draw
    // sets only what differs.
    MoxenConstants m_c{};
    Matrix m_room = MatrixIdentity(), m_arm = MatrixIdentity(), m_sphere = MatrixIdentity();
    Matrix m_faceViews[6]{}, m_cubeProj{}, m_view{}, m_proj{};
    Float3 m_eye;
    float m_t = 0;
};

} // namespace

// The class is local to this file, so this is the only way to obtain a scene; the caller owns it.
std::unique_ptr<GpuTest::Scene> MakeMoxenScene()
{
    return std::make_unique<MoxenScene>();
}
