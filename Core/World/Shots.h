// Shots of the Aimtrix world: one live shot per shooter, its laser beams, and the
// instantaneous hit scan of the local trigger.
//
//     HitScanResult r = HitScan(cockpitOrientation, cockpitPosition);  // fires unless suppressed
//     for (Shot* shot : UpdateShots(dt)) DrawBeams(*shot);             // once a frame
//
// A shot lives 2 s: its beams are shown for the first 0.2 s, then it stays so the
// HUD can tell who is attacking. Main thread only.
#pragma once

#include "Core/World/WorldTypes.h"

#include <map>
#include <vector>

inline constexpr float ShotRange = 498.0f;
inline constexpr double ShotLife = 2.0;
inline constexpr double BeamLife = 1.8; // beams shown while life exceeds this
inline constexpr float AimConeCosine = 0.9993f;

extern std::map<int, Shot> ShotMap;
// Shooter id -> the laser sound the HUD plays when that shooter passes close by.
extern std::map<int, int> ShotSoundMap;
// Where the local player's last shot aims.
extern QRX::Math::Float3 LocalAimPoint;
// The local ship model's matrix relative to the cockpit, set by the pose update.
extern QRX::Math::Matrix LocalGunMatrix;

struct HitScanResult
{
    bool suppressed = false; // the trigger met only ships that cannot be hit: nothing fired
    int aimedId = -1;        // last player inside the aim cone
    int hitId = -1;          // the player hit
};

// Starts a shot of an active player; an inactive or missing one logs
// "E: Unable to fire shot for pid:<id>".
void FireShot(int shooterId);
// Ages every shot by dt; lists those whose beams show this frame.
std::vector<Shot*> UpdateShots(double dt);
// One beam matrix per gun, from the muzzle towards `target`.
std::vector<QRX::Math::Matrix> BuildLaserBeams(const ShipModel& ship, QRX::Math::Quaternion q, QRX::Math::Float3 p,
                                               QRX::Math::Float3 target, bool local);
// The local trigger along the ship's forward axis from `origin`.
HitScanResult HitScan(QRX::Math::Quaternion q, QRX::Math::Float3 origin);

// acos of a cosine that rounding may have pushed just past +-1.
float SafeAcos(float cosine);
