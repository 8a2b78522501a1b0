// The five ship types of the Aimtrix game and the one generator of their hulls.
//
//     const ShipModel& ship = ShipModelFor(QRX::Gunship);   // tuning, guns, hull
//     float d;
//     if (ship.RayHit(q, p, origin, forward, d)) { ... }
//
// ShipModels is filled during static initialisation and never moves, so players
// and shots keep plain pointers to its entries. The hull triangles come from
// GenerateShipHull, which the ship drawing uses too, so what is hit is what is
// drawn. Main thread only.
#pragma once

#include "Core/World/WorldTypes.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

// "Trunkship", "Jetship", "Destroyer", "Battleship", "Gunship".
extern const std::array<std::string_view, 5> ShipNames;
// "Single laser", "Twin lasers", "Triple lasers", "Quad lasers", "Triple lasers".
extern const std::array<std::string_view, 5> WeaponNames;

extern std::array<ShipModel, 5> ShipModels;
// The Gunship: the ship of a new player record.
extern const ShipModel* const DefaultShip;

// The record of ship type 0-4; a type above 4 gives the Gunship.
const ShipModel& ShipModelFor(std::uint8_t type);
// The type is one of the five.
inline bool IsShipType(std::uint8_t type)
{
    return type < 5;
}

// A closed hull in model space (+z forward, +y up), about ten units long.
struct ShipHull
{
    std::vector<QRX::Math::Float3> vertices;
    std::vector<std::uint16_t> indices; // triangles, clockwise seen from outside
};
ShipHull GenerateShipHull(std::uint8_t type);
