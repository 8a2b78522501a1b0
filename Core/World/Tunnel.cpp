/*
 * Builds the arena's rings and nodes once, then answers questions about them. BuildTables fills
 * both lists behind TheTables, and TunnelRings and TunnelNodes hand out references into that one
 * static copy. NearestTunnelRing searches a k-d tree over the ring centres, and
 * ShipTunnelCollision starts from its answer before testing panels. The link functions work on
 * direction ids: LinkDirections picks the ids open at a node, JunctionDirection turns an id into a
 * vector, and NeighbourNode follows that vector to a node.
 */
#include "Core/World/Tunnel.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <memory>
#include <nanoflann.hpp>
#include <numbers>

using namespace QRX::Math;

namespace
{
constexpr Float4 White{1.0f, 1.0f, 1.0f, 1.0f};
constexpr Float4 DarkGrey{0.1412633f, 0.1412633f, 0.1412633f, 1.0f};

// A row's place in NodeTable becomes the node's index, so reordering rows renumbers the nodes.
// Rows 0 to 26 are the 3 by 3 by 3 lattice and rows 27 to 34 the octant centres, which BuildTables
// handles apart.
struct NodeRow
{
    float x, y, z;
    std::int32_t kind, direction, edge;
};

// Positions in units of the node spacing.
constexpr std::array<NodeRow, 35> NodeTable{{
    {0, 0, 0, 0, 14, 12},        {-1, -1, -1, 4, 7, 12},      {-1, -1, 0, 3, 14, 2},
    {-1, -1, 1, 4, 9, 12},       {-1, 0, -1, 3, 14, 8},       {-1, 0, 1, 3, 14, 9},
    {-1, 1, -1, 4, 10, 12},      {-1, 1, 0, 3, 14, 3},        {-1, 1, 1, 4, 12, 12},
    {0, -1, -1, 3, 14, 5},       {0, -1, 1, 3, 14, 6},        {0, 1, -1, 3, 14, 4},
    {0, 1, 1, 3, 14, 7},         {1, -1, -1, 4, 13, 12},      {1, -1, 0, 3, 14, 1},
    {1, -1, 1, 4, 11, 12},       {1, 0, -1, 3, 14, 11},       {1, 0, 1, 3, 14, 10},
    {1, 1, -1, 4, 8, 12},        {1, 1, 0, 3, 14, 0},         {1, 1, 1, 4, 6, 12},
    {0, 0, -1, 2, 1, 12},        {0, 0, 1, 2, 0, 12},         {0, -1, 0, 2, 3, 12},
    {0, 1, 0, 2, 2, 12},         {-1, 0, 0, 2, 5, 12},        {1, 0, 0, 2, 4, 12},
    {-0.5, -0.5, -0.5, 1, 7, 12}, {0.5, -0.5, -0.5, 1, 13, 12}, {-0.5, 0.5, -0.5, 1, 10, 12},
    {0.5, 0.5, -0.5, 1, 8, 12},  {-0.5, -0.5, 0.5, 1, 9, 12},  {0.5, -0.5, 0.5, 1, 11, 12},
    {-0.5, 0.5, 0.5, 1, 12, 12}, {0.5, 0.5, 0.5, 1, 6, 12},
}};

struct Tables
{
    std::vector<TunnelRingInstance> rings;
    std::vector<TunnelNode> nodes;
};

Tables BuildTables()
{
    Tables t;
    // Axis tunnels: 27 lines of 30 rings.
    constexpr std::array<std::pair<float, float>, 9> pairs{
        {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
    // A run of 15 rings has 14 gaps over 650 units. It covers 187.5 to 837.5, which leaves 187.5
    // clear of the nodes at 0 and 1025.
    constexpr double axisStep = 650.0 / 14.0;
    const float halfPi = std::numbers::pi_v<float> / 2;
    const Quaternion alongX = QuaternionRotationNormal({0, 1, 0}, halfPi);
    const Quaternion alongY = QuaternionRotationNormal({1, 0, 0}, halfPi);
    const Quaternion alongZ = QuaternionRotationNormal({0, 0, 1}, halfPi);
    // j / 9 picks the axis and j % 9 the line's place across it. For j = 10 the line runs along y,
    // with a = 1025 as its z and b = 0 as its x.
    for (int j = 0; j < 27; ++j)
    {
        const float a = NodeSpacing * pairs[static_cast<std::size_t>(j % 9)].first;
        const float b = NodeSpacing * pairs[static_cast<std::size_t>(j % 9)].second;
        float running = -837.5f;
        for (int e = 0; e < 30; ++e)
        {
            // Jumps over the middle node: the first run ends near -187.5, and the second starts at
            // 187.5 instead of one step further on.
            if (e == 15) running = 187.5f;
            const float s = running;
            // The sum is rounded back to float at every ring, so positions carry the rounding of
            // the whole chain. Computing them as start plus e steps could change the last bits.
            running = static_cast<float>(static_cast<double>(running) + axisStep);
            TunnelRingInstance ring;
            if (j < 9)
            {
                ring.orientation = alongX;
                ring.position = {s, a, b, 0.0f};
            }
            else if (j < 18)
            {
                ring.orientation = alongY;
                ring.position = {b, s, a, 0.0f};
            }
            else
            {
                ring.orientation = alongZ;
                ring.position = {a, b, s, 0.0f};
            }
            ring.colour = (e % 15 == 0 || e % 15 == 14) ? White : DarkGrey;
            t.rings.push_back(ring);
        }
    }

    const auto addNode = [&](std::size_t row) {
        const NodeRow& r = NodeTable[row];
        TunnelNode node;
        // The size before push_back is the node's own place in the list, so nodes[i].index equals
        // i.
        node.index = static_cast<std::int32_t>(t.nodes.size());
        node.position = {r.x * NodeSpacing, r.y * NodeSpacing, r.z * NodeSpacing, 0.0f};
        node.kind = r.kind;
        node.direction = r.direction;
        node.edge = r.edge;
        t.nodes.push_back(node);
    };
    for (std::size_t row = 0; row < 27; ++row)
        addNode(row);

    // Diagonal tunnels: four through each octant centre, 22 rings each.
    const float diagonalStep = (std::sqrt(3151875.0f) - 375.0f - 375.0f) * 0.5f / 10.0f;
    // directions[k] points from the cell corner at offsets[k] through the octant centre to the
    // opposite corner, so the two arrays must stay in step. For k = 1 the line starts at +x, -y,
    // -z and runs along (-1, 1, 1).
    constexpr std::array<Float3, 4> directions{{{1, 1, 1}, {-1, 1, 1}, {-1, 1, -1}, {1, 1, -1}}};
    constexpr std::array<Float3, 4> offsets{
        {{-512.5f, -512.5f, -512.5f}, {512.5f, -512.5f, -512.5f}, {512.5f, -512.5f, 512.5f}, {-512.5f, -512.5f, 512.5f}}};
    for (std::size_t row = 27; row < 35; ++row)
    {
        addNode(row);
        const Float3 centre = XYZ(t.nodes.back().position);
        for (std::size_t k = 0; k < 4; ++k)
        {
            const Float3 d = Normalize(directions[k]);
            const Float3 start = centre + offsets[k];
            const Quaternion q = QuaternionFromTo({0, 0, 1}, d);
            // 3151875 is 3 * 1025 squared, so a diagonal is about 1775.35 long with the octant
            // centre at 887.676. The runs cover 187.5 to 700.176 and 1075.176 to about 1587.85,
            // each ending 187.5 short of a node.
            for (const float first : {187.5f, 1075.176f})
            {
                for (int s = 0; s <= 10; ++s)
                {
                    const float along = first + static_cast<float>(s) * diagonalStep;
                    const Float3 p = start + d * along;
                    t.rings.push_back({q, {p.x, p.y, p.z, 0.0f}, (s == 0 || s == 10) ? White : DarkGrey});
                }
            }
        }
    }
    return t;
}

const Tables& TheTables()
{
    // Built on the first call and not changed afterwards, so references and indices into the lists
    // stay valid.
    static const Tables tables = BuildTables();
    return tables;
}

// Lets nanoflann read the ring centres in place. It holds only a pointer, so the list must outlive
// the tree and keep its contents once the tree is built.
struct RingCloud
{
    const std::vector<TunnelRingInstance>* rings;
    std::size_t kdtree_get_point_count() const { return rings->size(); }
    float kdtree_get_pt(std::size_t i, std::size_t dim) const
    {
        const Float4& p = (*rings)[i].position;
        return dim == 0 ? p.x : dim == 1 ? p.y : p.z;
    }
    // False tells nanoflann to work out the bounding box from the points itself.
    template <class Box> bool kdtree_get_bbox(Box&) const { return false; }
};

using RingTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, RingCloud>, RingCloud, 3>;
} // namespace

const std::vector<TunnelRingInstance>& TunnelRings()
{
    return TheTables().rings;
}

const std::vector<TunnelNode>& TunnelNodes()
{
    return TheTables().nodes;
}

Quaternion PanelRoll()
{
    return QuaternionRotationNormal({0, 0, 1}, -std::numbers::pi_v<float> / 4);
}

RingQuery NearestTunnelRing(Float3 point)
{
    // The tree keeps a reference to the cloud, so both are static and the cloud comes first.
    static const RingCloud cloud{&TunnelRings()};
    static const RingTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    std::uint32_t index = 0;
    float distance = FLT_MAX;
    const float query[3] = {point.x, point.y, point.z};
    // The L2 adaptor gives squared distances, so callers must compare with squared radii.
    if (tree.knnSearch(query, 1, &index, &distance) == 0) return {-1, FLT_MAX};
    return {static_cast<std::int32_t>(index), distance};
}

RingQuery ShipTunnelCollision(Float3 position, bool& hit, Float3& normal)
{
    // hit is cleared on every call, but normal keeps the caller's value unless a touched face is
    // found.
    hit = false;
    const RingQuery n = NearestTunnelRing(position);
    // A panel's inner face lies 20 - 0.5 = 19.5 from the ring's centre, so a ship of radius 2
    // nearer than 17.5 cannot reach it. Beyond about 23.19 it clears the outer corners too. An
    // answer with ring -1 carries FLT_MAX and also leaves here, before ring serves as an index.
    if (!(n.distanceSquared > RingRadiusSquared && n.distanceSquared < PanelReachSquared)) return n;

    const TunnelRingInstance& ring = TunnelRings()[static_cast<std::size_t>(n.ring)];
    const Float3 c = XYZ(ring.position);
    const Float3 extents{4.75f, 0.5f, 2.5f};
    const Quaternion roll = PanelRoll();
    Quaternion r = roll;
    // r starts at one roll and gains another each pass, so k = 0 tests the panel at -45 degrees
    // and k = 7 the one at -360, a full turn.
    for (int k = 0; k < 8; ++k, r = QuaternionMultiply(r, roll))
    {
        const Quaternion j = QuaternionMultiply(r, ring.orientation);
        const Float3 centre = Vector3Rotate(PanelOffset, j) + c;
        // 4 is the ship's radius squared. This box test spares the twelve triangle tests for
        // panels out of reach.
        if (DistanceSquaredToOrientedBox(position, centre, extents, j) > 4.0f) continue;
        hit = true;

        // Faces in the order +z, -z, +y, -y, -x, +x, in box space.
        const Float3 local = Vector3Rotate(position - centre, QuaternionConjugate(j));
        // The first face that passes wins, so this order decides the normal when the sphere
        // overlaps several faces.
        constexpr std::array<Float3, 6> axes{{{0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, -1, 0}, {-1, 0, 0}, {1, 0, 0}}};
        bool found = false;
        for (const Float3& axis : axes)
        {
            // The face's two other axes, spanned by the extents.
            const Float3 u = axis.x != 0.0f ? Float3{0, extents.y, 0} : Float3{extents.x, 0, 0};
            // For +y, f is (0, 0.5, 0), u is (4.75, 0, 0) and v is (0, 0, 2.5), so a is (-4.75,
            // 0.5, -2.5) and cc is the opposite corner (4.75, 0.5, 2.5). The two triangles share
            // that diagonal.
            const Float3 v = axis.z != 0.0f ? Float3{0, extents.y, 0} : Float3{0, 0, extents.z};
            const Float3 f{axis.x * extents.x, axis.y * extents.y, axis.z * extents.z};
            const Float3 a = f - u - v, b = f + u - v, cc = f + u + v, d = f - u + v;
            if (SphereIntersectsTriangle(local, 2.0f, a, b, cc) || SphereIntersectsTriangle(local, 2.0f, a, cc, d))
            {
                normal = Vector3Rotate(axis, j);
                found = true;
                break;
            }
        }
        if (!found) LogLine("Logical error, normal not found");
    }
    return n;
}

// ---- Links ----------------------------------------------------------------------

Float4 JunctionDirection(int id)
{
    // Opposite directions sit side by side, an even id and the odd one after it, and
    // OppositeDirection depends on this. d is 1 / sqrt(3), which gives the diagonals length 1.
    static const std::array<Float4, 14> vectors = [] {
        const float d = std::sqrt(3.0f) / 3.0f;
        return std::array<Float4, 14>{{{0, 0, 1, 0},
                                       {0, 0, -1, 0},
                                       {0, 1, 0, 0},
                                       {0, -1, 0, 0},
                                       {1, 0, 0, 0},
                                       {-1, 0, 0, 0},
                                       {d, d, d, 0},
                                       {-d, -d, -d, 0},
                                       {d, d, -d, 0},
                                       {-d, -d, d, 0},
                                       {-d, d, -d, 0},
                                       {d, -d, d, 0},
                                       {-d, d, d, 0},
                                       {d, -d, -d, 0}}};
    }();
    // at() throws std::out_of_range for ids outside 0-13, including the 14 that means no
    // direction; a negative id becomes a huge index.
    return vectors.at(static_cast<std::size_t>(id));
}

int OppositeDirection(int id)
{
    // Flipping the lowest bit swaps the two ids of a pair: 4 becomes 5 and 13 becomes 12.
    return id ^ 1;
}

// The lists hold only ids that stay inside the lattice. The +z face (direction 0) drops 0 and the
// diagonals with positive z, which leaves 9; an edge midpoint keeps 6 and a corner 4. An unknown
// kind, or an index outside its table, gives an empty list.
std::vector<int> LinkDirections(const TunnelNode& node)
{
    static const std::array<std::vector<int>, 6> faces{{{1, 2, 3, 4, 5, 7, 8, 10, 13},
                                                        {0, 2, 3, 4, 5, 6, 9, 11, 12},
                                                        {0, 1, 3, 4, 5, 7, 9, 11, 13},
                                                        {0, 1, 2, 4, 5, 6, 8, 10, 12},
                                                        {0, 1, 2, 3, 5, 7, 9, 10, 12},
                                                        {0, 1, 2, 3, 4, 6, 8, 11, 13}}};
    static const std::array<std::vector<int>, 12> edges{{{0, 1, 3, 5, 7, 9},
                                                         {0, 1, 2, 5, 10, 12},
                                                         {0, 1, 2, 4, 6, 8},
                                                         {0, 1, 3, 4, 11, 13},
                                                         {0, 3, 4, 5, 9, 11},
                                                         {0, 2, 4, 5, 6, 12},
                                                         {1, 2, 4, 5, 8, 10},
                                                         {1, 3, 4, 5, 7, 13},
                                                         {0, 2, 3, 4, 6, 11},
                                                         {1, 2, 3, 4, 8, 13},
                                                         {1, 2, 3, 5, 7, 10},
                                                         {0, 2, 3, 5, 9, 12}}};
    static const std::array<std::vector<int>, 8> corners{{{1, 3, 5, 7},
                                                          {0, 2, 4, 6},
                                                          {0, 3, 5, 9},
                                                          {1, 2, 4, 8},
                                                          {0, 3, 4, 11},
                                                          {1, 2, 5, 10},
                                                          {1, 3, 4, 13},
                                                          {0, 2, 5, 12}}};
    switch (node.kind)
    {
    case 0:
        return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    case 1:
        // Only diagonal tunnels pass through an octant centre.
        return {6, 7, 8, 9, 10, 11, 12, 13};
    case 2:
        if (node.direction >= 0 && node.direction < 6) return faces[static_cast<std::size_t>(node.direction)];
        return {};
    case 3:
        if (node.edge >= 0 && node.edge < 12) return edges[static_cast<std::size_t>(node.edge)];
        return {};
    case 4:
        if (node.direction >= 6 && node.direction < 14) return corners[static_cast<std::size_t>(node.direction - 6)];
        return {};
    default:
        return {};
    }
}

// Links come in the order of LinkDirections, so position k in both lists means the same link.
std::vector<JunctionLink> LinkVectors(const TunnelNode& node)
{
    std::vector<JunctionLink> links;
    for (const int id : LinkDirections(node))
    {
        const Float4 v = JunctionDirection(id);
        links.push_back({v.x, v.y, v.z, id >= 6});
    }
    return links;
}

const TunnelNode& NeighbourNode(int index, int id)
{
    const auto& nodes = TunnelNodes();
    // The point 700 along the link lies nearer the wanted node than the start: an axis neighbour
    // is 1025 away, so 325 from the point, and a diagonal one about 888, so 188. Where no link
    // exists, as for +x from the +x face, the start node itself is nearest and is returned.
    const Float3 target = XYZ(nodes.at(static_cast<std::size_t>(index)).position) + XYZ(JunctionDirection(id)) * 700.0f;
    float best = FLT_MAX;
    std::size_t winner = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i)
    {
        const float d = LengthSquared(XYZ(nodes[i].position) - target);
        // The strict comparison keeps the lower index on a tie.
        if (d < best)
        {
            best = d;
            winner = i;
        }
    }
    return nodes[static_cast<std::size_t>(nodes[winner].index)];
}
