/*
 * Builds the five ship records during static initialisation and tests rays against them. MakeShip
 * joins a row of tuning values, the gun mounts and the hull from GenerateShipHull, and derives the
 * bounding box and the triangle list from that hull. RayHit uses the box as a cheap first test and
 * goes through the triangles only when the ray enters it.
 */
#include "Core/World/Ships.h"

#include <algorithm>
#include <limits>

using namespace QRX::Math;

const std::array<std::string_view, 5> ShipNames{"Trunkship", "Jetship", "Destroyer", "Battleship", "Gunship"};
const std::array<std::string_view, 5> WeaponNames{"Single laser", "Twin lasers", "Triple lasers", "Quad lasers",
                                                  "Triple lasers"};

namespace
{
// nose, tail, widths and span are entered as positive lengths and get their signs in
// GenerateShipHull; wingRoot and wingTip are z coordinates with their own sign. Row 0 reaches from
// z = 5.6 to z = -4.0, a hull 9.6 long.
struct HullShape
{
    float nose, tail, halfWidth, halfHeight, wingSpan, wingRoot, wingTip;
};

// Per type: nose and tail reach, body half width and height, wing span and the
// wing's leading edge at the body and at the tip.
constexpr std::array<HullShape, 5> HullShapes{{
    {5.6f, 4.0f, 1.5f, 1.2f, 3.0f, 1.0f, -2.5f},
    {4.6f, 4.0f, 1.2f, 1.0f, 3.6f, 1.5f, -2.0f},
    {4.0f, 4.5f, 1.6f, 1.0f, 4.0f, 0.5f, -3.0f},
    {4.5f, 5.0f, 2.0f, 1.5f, 3.6f, 1.0f, -3.5f},
    {5.0f, 4.5f, 1.6f, 1.2f, 4.2f, 1.5f, -2.5f},
}};

// `type` must be 0 to 4: it indexes ShipNames and the tuning table unchecked.
ShipModel MakeShip(std::uint8_t type)
{
    ShipModel m;
    m.type = type;
    m.name = std::string(ShipNames[type]);
    struct Tuning
    {
        float depth, height, sx, sy, sz;
        std::int32_t guns;
        float speed;
        std::int32_t sound;
        Float4 colour;
        float width;
    };
    static constexpr std::array<Tuning, 5> tunings{{
        {0.5f, -0.55f, 0.45f, 0.45f, 0.375f, 1, 20.0f, 10, {1.0f, 1.0f, 1.0f, 1.0f}, 0.3f},
        {0.0f, -0.2f, 0.65f, 0.5f, 0.275f, 2, 30.0f, 10, {1.0f, 0.3762622f, 0.0f, 1.0f}, 0.225f},
        {0.0f, -0.1f, 0.5f, 0.5f, 0.275f, 3, 60.0f, 10, {1.0f, 0.2622507f, 0.0f, 1.0f}, 0.15f},
        {0.25f, 0.0f, 0.75f, 0.5f, 0.5f, 4, 70.0f, 10, {1.0f, 0.0595112f, 0.0f, 1.0f}, 0.15f},
        {-0.1f, -0.2f, 0.725f, 0.5f, 0.5f, 3, 80.0f, 11, {1.0f, 0.0f, 1.0f, 1.0f}, 0.15f},
    }};
    const Tuning& t = tunings[type];
    m.viewDepthOffset = t.depth;
    m.viewHeightOffset = t.height;
    m.modelScale = MatrixScaling(t.sx, t.sy, t.sz);
    m.gunCount = t.guns;
    m.speed = t.speed;
    m.laserSound = t.sound;
    m.laserColor = t.colour;
    m.laserWidth = t.width;

    const auto gun = [&](float x, float y, float z, float roll) { m.guns.push_back({{x, y, z, 0.0f}, roll}); };
    // Mirrors a mount across the ship's middle plane, negating the roll with x. Type 1 gets x =
    // -2.88 with roll -0.05, then x = 2.88 with roll 0.05.
    const auto pair = [&](float x, float y, float z, float roll) {
        gun(x, y, z, roll);
        gun(-x, y, z, -roll);
    };
    // The number of mounts added per case has to match `guns` in the table above: 1, 2, 3, 4 and
    // 3. BuildLaserBeams makes its beams from the mounts, in this order.
    switch (type)
    {
    case 0:
        gun(0.0f, 0.26f, 5.22f, 0.7853982f);
        break;
    case 1:
        pair(-2.88f, -1.42f, 2.37f, -0.05f);
        break;
    case 2:
        pair(-3.3f, -0.08f, -0.31f, -0.23f);
        gun(0.0f, 0.02f, 3.33f, 0.7853982f);
        break;
    case 3:
        pair(-2.93f, 0.65f, -0.02f, -0.5f);
        pair(-2.0f, -0.51f, 0.21f, -0.15f);
        break;
    default:
        pair(-3.56f, -1.03f, 2.35f, -0.15f);
        gun(0.0f, 0.03f, 4.16f, 0.7853982f);
        break;
    }

    const ShipHull hull = GenerateShipHull(type);
    m.vertices = hull.vertices;
    m.indices = hull.indices;
    // Starting at the opposite extremes lets the first vertex replace both corners. Type 0 ends
    // with x within 4.5, y within 1.2 and z from -4.0 to 5.6, so its centre is (0, 0, 0.8) and its
    // extents are (4.5, 1.2, 4.8).
    Float3 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
              std::numeric_limits<float>::max()};
    Float3 hi = -lo;
    for (const Float3& v : m.vertices)
    {
        lo = {std::min(lo.x, v.x), std::min(lo.y, v.y), std::min(lo.z, v.z)};
        hi = {std::max(hi.x, v.x), std::max(hi.y, v.y), std::max(hi.z, v.z)};
    }
    m.boundsCentre = (lo + hi) * 0.5f;
    m.boundsExtents = (hi - lo) * 0.5f;
    // The bound i + 2 ignores an incomplete triangle at the end of the indices.
    for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3)
    {
        MeshTriangle triangle;
        for (std::size_t k = 0; k < 3; ++k)
        {
            const Float3& v = m.vertices[m.indices[i + k]];
            triangle[k] = {v.x, v.y, v.z, 0.0f};
        }
        m.triangles.push_back(triangle);
    }
    return m;
}
} // namespace

// A type above 4 gets the shape of type 4. The result has 12 vertices and 12 triangles: eight for
// the body and two for each wing.
ShipHull GenerateShipHull(std::uint8_t type)
{
    const HullShape& s = HullShapes[std::min<std::size_t>(type, 4)];
    ShipHull hull;
    // Body: a stretched octahedron.
    hull.vertices = {
        {0.0f, 0.0f, s.nose},        // 0 nose
        {0.0f, 0.0f, -s.tail},       // 1 tail
        {-s.halfWidth, 0.0f, 0.0f},  // 2 left
        {s.halfWidth, 0.0f, 0.0f},   // 3 right
        {0.0f, s.halfHeight, 0.0f},  // 4 top
        {0.0f, -s.halfHeight, 0.0f}, // 5 bottom
    };
    // The first four faces meet at the nose, the last four at the tail.
    hull.indices = {0, 4, 3, 0, 3, 5, 0, 5, 2, 0, 2, 4, 1, 3, 4, 1, 5, 3, 1, 2, 5, 1, 4, 2};
    // Wings: flat plates from the body's sides out to the span, both faces.
    for (const float side : {-1.0f, 1.0f})
    {
        // Taken before the pushes, so it is the index of this wing's first vertex: 6 for the left
        // wing, 9 for the right. Type 0's left wing has its corners at (-0.75, 0, 1), (-4.5, 0,
        // -2.5) and (-0.75, 0, -2.4).
        const auto base = static_cast<std::uint16_t>(hull.vertices.size());
        hull.vertices.push_back({side * s.halfWidth * 0.5f, 0.0f, s.wingRoot});
        hull.vertices.push_back({side * (s.halfWidth + s.wingSpan), 0.0f, s.wingTip});
        hull.vertices.push_back({side * s.halfWidth * 0.5f, 0.0f, -s.tail * 0.6f});
        const std::uint16_t a = base, b = static_cast<std::uint16_t>(base + 1),
                            c = static_cast<std::uint16_t>(base + 2);
        // Listing both windings gives the plate a front face above and below, so the mirrored side
        // needs no index order of its own.
        hull.indices.insert(hull.indices.end(), {a, b, c, a, c, b});
    }
    return hull;
}

// Filled at run time before main, so a static initialiser in another source file cannot count on
// finding the records ready.
std::array<ShipModel, 5> ShipModels{MakeShip(0), MakeShip(1), MakeShip(2), MakeShip(3), MakeShip(4)};
const ShipModel* const DefaultShip = &ShipModels[4];

const ShipModel& ShipModelFor(std::uint8_t type)
{
    return IsShipType(type) ? ShipModels[type] : *DefaultShip;
}

// On a hit, `distance` is where the ray enters the posed box, not where it meets the triangle. It
// is also written when the box is entered but no triangle is met, so use it only when the result
// is true.
bool ShipModel::RayHit(Quaternion orientation, Float3 position, Float3 origin, Float3 direction,
                       float& distance) const
{
    const AxisBox posed = TransformBox({boundsCentre, boundsExtents}, orientation, position);
    float entry = 0.0f;
    if (!RayIntersectsBox(origin, direction, posed, entry))
    {
        distance = 0.0f;
        return false;
    }
    distance = entry;
    // Moves the ray into model space once instead of posing every triangle. The conjugate equals
    // the inverse only for a unit quaternion, so `orientation` must be normalised.
    const Quaternion inverse = QuaternionConjugate(orientation);
    const Float3 localOrigin = Vector3Rotate(origin - position, inverse);
    const Float3 localDirection = Normalize(Vector3Rotate(direction, inverse));
    for (const MeshTriangle& t : triangles)
    {
        float along = 0.0f;
        // Any triangle will do, since `along` is not reported; the order of the triangles does not
        // matter.
        if (RayIntersectsTriangle(localOrigin, localDirection, XYZ(t[0]), XYZ(t[1]), XYZ(t[2]), along))
            return true;
    }
    return false;
}
