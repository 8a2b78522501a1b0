// The arena's tunnel lattice: the 1514 power rings (TunnelRings), the 35 junction
// nodes (TunnelNodes), the 14 link directions between nodes, the nearest-ring query
// and the ship's test against a ring's eight panels.
//
//     auto [ring, d2] = NearestTunnelRing(position);
//     bool hit; Float3 normal;
//     ShipTunnelCollision(position, hit, normal);
//     const TunnelNode& next = NeighbourNode(0, 4);      // from the centre along +x
//
// The tables are built on first use by whoever asks first (the tunnel drawing, the
// flight, the roboships), so headless play sees the same world as drawn play.
// Main thread only.
#pragma once

#include "Platform/Math.h"

#include <cstdint>
#include <utility>
#include <vector>

struct TunnelRingInstance
{
    QRX::Math::Float4 orientation; // the ring axis is this applied to (0, 0, 1)
    QRX::Math::Float4 position;    // w 0
    QRX::Math::Float4 colour;
};
static_assert(sizeof(TunnelRingInstance) == 48);

struct TunnelNode
{
    std::int32_t index = 0;
    QRX::Math::Float4 position;  // w 0
    std::int32_t kind = 0;       // 0 centre, 1 octant centre, 2 face centre, 3 edge midpoint, 4 corner
    std::int32_t direction = 14; // outward direction id, 14 none
    std::int32_t edge = 12;      // lattice edge 0-11 of a midpoint, 12 none
};

struct JunctionLink
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    bool diagonal = false;
};

inline constexpr float NodeSpacing = 1025.0f;
inline constexpr float RingRadius = 17.5f;
inline constexpr float RingRadiusSquared = 306.25f;
// (distance from a ring's centre to a panel's outer corner + the ship's radius)^2.
inline constexpr float PanelReachSquared = 537.82688f;

const std::vector<TunnelRingInstance>& TunnelRings();
const std::vector<TunnelNode>& TunnelNodes();

inline constexpr QRX::Math::Float3 PanelOffset{0.0f, 20.0f, 0.0f};
// -45 degrees about z.
QRX::Math::Quaternion PanelRoll();

struct RingQuery
{
    std::int32_t ring = -1;
    float distanceSquared = 0.0f;
};
// The ring whose centre is nearest to the point.
RingQuery NearestTunnelRing(QRX::Math::Float3 point);
// The nearest ring, and whether the ship's sphere (radius 2) touches one of its
// panels; `normal` is then the touched face's outward axis (the last panel wins).
RingQuery ShipTunnelCollision(QRX::Math::Float3 position, bool& hit, QRX::Math::Float3& normal);

// ---- Links between nodes --------------------------------------------------------

// Unit vector of direction id 0-13 (0 +z, 1 -z, 2 +y, 3 -y, 4 +x, 5 -x, 6-13 diagonals).
QRX::Math::Float4 JunctionDirection(int id);
int OppositeDirection(int id);
std::vector<int> LinkDirections(const TunnelNode& node);
std::vector<JunctionLink> LinkVectors(const TunnelNode& node);
// The node reached from node `index` along direction `id`.
const TunnelNode& NeighbourNode(int index, int id);
