// Build-time tool: writes MOXEN's four mesh files (scanner room, monitors, arm and
// the reflective sphere) into the folder given on its command line.
//
//     MeshGen <folder>   ->  <folder>/Scanner/ScannerRoom.mesh, ...
//
// Model units: the room spans x and z from -3 to 3 and y from 0 to 3 (MOXEN scales
// it by 3.7); the sphere has radius 1. Front faces are clockwise seen from the side
// their normal points to (left-handed, as the renderer expects).
#include "Benchmarks/Gpu/MeshFile.h"
#include "Platform/Math.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>

namespace
{

using MeshFile::MeshVertex;
using QRX::Math::Float3;

// Collects vertices in one shared list and triangles per material, then Finish joins them into a
// mesh. The shapes build on each other: Box calls Grid, and Grid calls Vertex and Triangle.
// Whoever uses it fills materials, and each material number passed in must be an index into that
// list, or ParseMesh will refuse the file.
struct Builder
{
    std::vector<MeshFile::MeshMaterial> materials;
    std::vector<MeshVertex> vertices;
    // Being a map, it yields the materials in ascending order, which fixes the order of the
    // subsets.
    std::map<std::uint32_t, std::vector<std::uint32_t>> triangles; // per material

    std::uint32_t Vertex(Float3 p, Float3 n, float u, float v)
    {
        vertices.push_back({{p.x, p.y, p.z}, {n.x, n.y, n.z}, {u, v}});
        return static_cast<std::uint32_t>(vertices.size() - 1);
    }

    // Orders the triangle so that it is clockwise seen from the side of its normal.
    void Triangle(std::uint32_t material, std::uint32_t a, std::uint32_t b, std::uint32_t c)
    {
        auto pos = [&](std::uint32_t i)
        {
            const float* p = vertices[i].position;
            return Float3{p[0], p[1], p[2]};
        };
        // The normal of the first corner alone decides the side, so it must point roughly the way
        // the face does.
        const float* n = vertices[a].normal;
        const Float3 cross = QRX::Math::Cross(pos(b) - pos(a), pos(c) - pos(a));
        // For corners (0,0,0), (1,0,0), (0,1,0) and normal (0,0,-1) the cross product is (0,0,1)
        // and the dot product -1, so the last two are swapped. A triangle without area gives 0 and
        // keeps its order, whatever its normal.
        if (QRX::Math::Dot(cross, {n[0], n[1], n[2]}) < 0) std::swap(b, c);
        auto& list = triangles[material];
        list.insert(list.end(), {a, b, c});
    }

    // A grid of cols x rows quads spanning origin + s*u + t*v (s, t in 0..1).
    void Grid(std::uint32_t material, Float3 origin, Float3 u, Float3 v, Float3 normal, int cols, int rows,
              float uvScale)
    {
        // Earlier shapes already fill the list, so the grid's indices count from here.
        const std::uint32_t first = static_cast<std::uint32_t>(vertices.size());
        // Both loops include their upper end, since n quads in a row need n + 1 vertices. The 24 x
        // 24 floor has 625 vertices and 1152 triangles.
        for (int j = 0; j <= rows; ++j)
            for (int i = 0; i <= cols; ++i)
            {
                const float s = static_cast<float>(i) / cols, t = static_cast<float>(j) / rows;
                Vertex({origin.x + s * u.x + t * v.x, origin.y + s * u.y + t * v.y,
                        origin.z + s * u.z + t * v.z},
                       normal, s * uvScale, t * uvScale);
            }
        // Vertices lie row by row, cols + 1 to a row: with 24 columns, at(1, 2) is first + 51.
        const auto at = [&](int i, int j) { return first + static_cast<std::uint32_t>(j * (cols + 1) + i); };
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < cols; ++i)
            {
                // Both halves share the diagonal from (i, j) to (i + 1, j + 1). Their order here
                // does not matter, as Triangle turns them to suit the normal.
                Triangle(material, at(i, j), at(i + 1, j), at(i + 1, j + 1));
                Triangle(material, at(i, j), at(i + 1, j + 1), at(i, j + 1));
            }
    }

    // An axis-aligned box; `inward` turns its faces to the inside.
    void Box(std::uint32_t material, Float3 c, Float3 h, bool inward = false, int divisions = 1)
    {
        // c is the centre and h the half size along each axis. Only the normals change sign for an
        // inward box; Triangle then reverses the winding to match.
        const float s = inward ? -1.0f : 1.0f;
        const Float3 lo{c.x - h.x, c.y - h.y, c.z - h.z};
        // Each of the six faces is a grid with its own vertices, because a corner shared by three
        // faces could hold only one normal. An undivided box therefore has 24 vertices, not 8.
        Grid(material, {lo.x, lo.y, lo.z}, {2 * h.x, 0, 0}, {0, 2 * h.y, 0}, {0, 0, -s}, divisions, divisions,
             1);
        Grid(material, {lo.x, lo.y, c.z + h.z}, {2 * h.x, 0, 0}, {0, 2 * h.y, 0}, {0, 0, s}, divisions,
             divisions, 1);
        Grid(material, {lo.x, lo.y, lo.z}, {0, 0, 2 * h.z}, {0, 2 * h.y, 0}, {-s, 0, 0}, divisions, divisions,
             1);
        Grid(material, {c.x + h.x, lo.y, lo.z}, {0, 0, 2 * h.z}, {0, 2 * h.y, 0}, {s, 0, 0}, divisions,
             divisions, 1);
        Grid(material, {lo.x, lo.y, lo.z}, {2 * h.x, 0, 0}, {0, 0, 2 * h.z}, {0, -s, 0}, divisions, divisions,
             1);
        Grid(material, {lo.x, c.y + h.y, lo.z}, {2 * h.x, 0, 0}, {0, 0, 2 * h.z}, {0, s, 0}, divisions,
             divisions, 1);
    }

    // Makes one subset per material, so a mesh takes one draw for each material however many
    // shapes it holds.
    MeshFile::Mesh Finish()
    {
        MeshFile::Mesh mesh;
        mesh.materials = materials;
        mesh.vertices = vertices;
        for (const auto& [material, list] : triangles)
        {
            // The start is taken before the list is appended. Primitive type 0 is a triangle list,
            // and vertexStart is 0 because the indices already refer to the whole vertex list.
            mesh.subsets.push_back({0, static_cast<std::uint32_t>(mesh.indices.size()),
                                    static_cast<std::uint32_t>(list.size()), 0, material});
            mesh.indices.insert(mesh.indices.end(), list.begin(), list.end());
        }
        // With 65535 vertices the highest index is 65534, so 16 bits are enough; from 65536
        // vertices on the file uses 32.
        mesh.wideIndices = vertices.size() > 0xFFFF;
        return mesh;
    }
};

MeshFile::MeshMaterial Material(float r, float g, float b, float spec)
{
    return {{r, g, b, 1}, {spec, spec, spec, 1}};
}

MeshFile::Mesh Room()
{
    Builder b;
    b.materials = {Material(0.55f, 0.57f, 0.6f, 0.2f), Material(0.85f, 0.86f, 0.9f, 0.1f),
                   Material(0.35f, 0.45f, 0.6f, 0.3f), Material(0.25f, 0.25f, 0.28f, 0.5f)};
    // The last argument repeats the texture 12 times across the 6 units of floor, once every half
    // unit.
    b.Grid(0, {-3, 0, -3}, {6, 0, 0}, {0, 0, 6}, {0, 1, 0}, 24, 24, 12); // floor
    b.Grid(1, {-3, 3, -3}, {6, 0, 0}, {0, 0, 6}, {0, -1, 0}, 12, 12, 6); // ceiling
    b.Grid(2, {-3, 0, 3}, {6, 0, 0}, {0, 3, 0}, {0, 0, -1}, 24, 12, 6);  // walls, facing in
    b.Grid(2, {-3, 0, -3}, {6, 0, 0}, {0, 3, 0}, {0, 0, 1}, 24, 12, 6);
    b.Grid(2, {-3, 0, -3}, {0, 0, 6}, {0, 3, 0}, {1, 0, 0}, 24, 12, 6);
    b.Grid(2, {3, 0, -3}, {0, 0, 6}, {0, 3, 0}, {-1, 0, 0}, 24, 12, 6);
    // Centred at height 1.5 with a half height of 1.5, the pillars reach exactly from floor to
    // ceiling.
    for (float x : {-2.6f, 2.6f})
        for (float z : {-2.6f, 2.6f})
            b.Box(3, {x, 1.5f, z}, {0.15f, 1.5f, 0.15f}, false, 4); // pillars
    // The top lies at y = 0.1, where the hub in Arm begins; move both together.
    b.Box(3, {0, 0.05f, 0}, {0.8f, 0.05f, 0.8f}, false, 4);         // platform
    for (float z : {-1.2f, 0.0f, 1.2f})
    {
        b.Box(3, {-2.9f, 2.2f, z}, {0.05f, 0.08f, 0.5f}); // light rails
        b.Box(3, {2.9f, 2.2f, z}, {0.05f, 0.08f, 0.5f});
    }
    return b.Finish();
}

MeshFile::Mesh Monitors()
{
    Builder b;
    b.materials = {Material(0.15f, 0.15f, 0.17f, 0.6f), Material(0.3f, 0.9f, 1.0f, 0.9f)};
    for (int i = 0; i < 10; ++i)
    {
        // Ten monitors stand 36 degrees apart on a circle of radius 2.6. At angle 0 the centre is
        // (2.6, 1.4, 0) and the quarter turn takes the front from -z to -x, towards the middle of
        // the room.
        const float angle = static_cast<float>(i) * 2 * std::numbers::pi_v<float> / 10;
        const float c = std::cos(angle), s = std::sin(angle);
        const Float3 centre{2.6f * c, 1.4f, 2.6f * s};
        // Each monitor is built at the origin facing -z, then turned to face the centre.
        const QRX::Math::Matrix place = QRX::Math::MatrixRotationY(std::numbers::pi_v<float> / 2 - angle) *
                                        QRX::Math::MatrixTranslation(centre);
        // Remembers where this monitor begins, so that the loop below moves its vertices and
        // leaves the earlier monitors in place.
        const std::size_t first = b.vertices.size();
        b.Box(0, {0, 0, 0.05f}, {0.5f, 0.3f, 0.05f}, false, 2);                               // casing
        b.Box(0, {0, -0.7f, 0.12f}, {0.05f, 0.4f, 0.05f});                                    // stand
        // Sits 0.01 in front of the casing, whose front face is at z = 0; in the same plane the
        // two would flicker through each other.
        b.Grid(1, {-0.45f, -0.25f, -0.01f}, {0.9f, 0, 0}, {0, 0.5f, 0}, {0, 0, -1}, 8, 6, 1); // screen
        // Moving the vertices after the triangles are made is fine: a rotation and a shift mirror
        // nothing, so the winding still agrees with the turned normals.
        for (std::size_t k = first; k < b.vertices.size(); ++k)
        {
            float* p = b.vertices[k].position;
            float* n = b.vertices[k].normal;
            const Float3 q = QRX::Math::Vector3TransformCoord({p[0], p[1], p[2]}, place);
            // Normals take the rotation but not the translation, which would bend them towards the
            // monitor's position.
            const Float3 m = QRX::Math::Vector3TransformNormal({n[0], n[1], n[2]}, place);
            p[0] = q.x, p[1] = q.y, p[2] = q.z;
            n[0] = m.x, n[1] = m.y, n[2] = m.z;
        }
    }
    return b.Finish();
}

MeshFile::Mesh Arm()
{
    Builder b;
    b.materials = {Material(0.6f, 0.6f, 0.62f, 0.8f), Material(0.9f, 0.25f, 0.15f, 0.5f)};
    // The hub spans y from 0.1 to 0.4. The parts simply overlap where they meet, for example the
    // beam starting at x = 0.1 inside the hub that ends at 0.12.
    b.Box(0, {0, 0.25f, 0}, {0.12f, 0.15f, 0.12f}, false, 2);    // hub on the platform
    b.Box(0, {0.6f, 0.35f, 0}, {0.5f, 0.05f, 0.06f}, false, 4);  // beam out
    b.Box(0, {1.1f, 0.8f, 0}, {0.06f, 0.45f, 0.06f}, false, 4);  // upright
    b.Box(0, {0.85f, 1.22f, 0}, {0.3f, 0.04f, 0.05f}, false, 4); // beam in
    b.Box(1, {0.52f, 1.18f, 0}, {0.06f, 0.08f, 0.1f}, false, 2); // scanner head
    b.Box(0, {-0.6f, 0.35f, 0}, {0.5f, 0.05f, 0.06f}, false, 4); // counterweight beam
    b.Box(1, {-1.1f, 0.35f, 0}, {0.1f, 0.12f, 0.12f}, false, 2);
    return b.Finish();
}

MeshFile::Mesh Sphere()
{
    Builder b;
    b.materials = {Material(0.2f, 0.2f, 0.24f, 0.95f)};
    const int slices = 48, stacks = 32;
    const float pi = std::numbers::pi_v<float>;
    // Slice 48 repeats the positions of slice 0, but with u = 1 instead of 0; sharing them would
    // squeeze the whole texture backwards into the last slice. That makes 49 x 33 = 1617 vertices.
    for (int j = 0; j <= stacks; ++j)
        for (int i = 0; i <= slices; ++i)
        {
            const float theta = pi * static_cast<float>(j) / stacks,
                        phi = 2 * pi * static_cast<float>(i) / slices;
            // On a unit sphere around the origin the normal equals the position, so one vector
            // serves as both.
            const Float3 n{std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
            b.Vertex(n, n, static_cast<float>(i) / slices, static_cast<float>(j) / stacks);
        }
    // Needs no offset, unlike the one in Grid, because the sphere is alone in its builder.
    const auto at = [&](int i, int j) { return static_cast<std::uint32_t>(j * (slices + 1) + i); };
    for (int j = 0; j < stacks; ++j)
        for (int i = 0; i < slices; ++i)
        {
            // The poles' degenerate triangles are skipped; the winding test needs area.
            if (j != 0) b.Triangle(0, at(i, j), at(i + 1, j), at(i + 1, j + 1));
            // In the last stack both lower corners fall on the pole, as both upper ones do in the
            // first.
            if (j != stacks - 1) b.Triangle(0, at(i, j), at(i + 1, j + 1), at(i, j + 1));
        }
    return b.Finish();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: MeshGen <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    // The error code is not looked at here: if a folder could not be made, WriteMesh fails to open
    // its file and reports that.
    std::filesystem::create_directories(folder / "Scanner", ec);
    std::filesystem::create_directories(folder / "misc", ec);
    // The four meshes are all built before the first is written.
    const std::pair<const char*, MeshFile::Mesh> meshes[] = {{"Scanner/ScannerRoom.mesh", Room()},
                                                             {"Scanner/ScannerMonitors.mesh", Monitors()},
                                                             {"Scanner/ScannerArm.mesh", Arm()},
                                                             {"misc/ReflectSphere.mesh", Sphere()}};
    for (const auto& [name, mesh] : meshes)
    {
        std::string error;
        // The first failure ends the run with code 1, which stops a build step; files written
        // before it remain.
        if (!MeshFile::WriteMesh(folder / name, mesh, error))
        {
            std::fprintf(stderr, "MeshGen: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
