/*
 * Keeps at most one shot per shooter and builds the laser beams that show it. HitScan checks the
 * local trigger against the active players and, unless it is suppressed, starts the shot through
 * FireShot. FireShot files the shot and its sound under the shooter's id, and UpdateShots ages the
 * shots and removes both entries together. For the first moments of a local shot UpdateShots
 * rebuilds the beams, so they leave the moving ship's guns but still run to the fixed
 * LocalAimPoint.
 */
#include "Core/World/Shots.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/World/Players.h"
#include "Core/World/Ships.h"

#include <cfloat>
#include <cmath>

using namespace QRX::Math;

std::map<int, Shot> ShotMap;
std::map<int, int> ShotSoundMap;
Float3 LocalAimPoint;
Matrix LocalGunMatrix = MatrixIdentity();

float SafeAcos(float cosine)
{
    return std::acos(std::clamp(cosine, -1.0f, 1.0f));
}

std::vector<Matrix> BuildLaserBeams(const ShipModel& ship, Quaternion q, Float3 p, Float3 target, bool local)
{
    const Matrix m = local ? LocalGunMatrix : MatrixIdentity();
    const Float3 shipUp = Vector3Rotate({0, 1, 0}, q);
    const Float3 shipRight = Vector3Rotate({1, 0, 0}, q);
    float localRoll = 0.0f;
    if (local)
    {
        const Float3 v = Normalize(XYZ(m.r[1]));
        // acos gives only the size of the angle; the sign comes from the lean towards +x. An up
        // axis leaning 0.5 rad towards +x gives +0.5.
        localRoll = std::copysign(SafeAcos(Dot(v, {0, 1, 0})), Dot(v, {1, 0, 0}));
    }
    std::vector<Matrix> beams;
    beams.reserve(ship.guns.size());
    for (const Gun& gun : ship.guns)
    {
        const Float3 g = XYZ(Vector3Transform(XYZ(gun.offset), m));
        const Float3 muzzle = p + Vector3Rotate(g, q);
        const Float3 dir = Normalize(target - muzzle);
        // Turning +z onto `dir` leaves the roll about `dir` unrelated to the ship, so it is
        // measured against the ship's up and right axes and corrected below.
        const Quaternion qd = QuaternionFromTo({0, 0, 1}, dir);
        const Float3 u = Vector3Rotate({0, 1, 0}, qd);
        const float roll = std::copysign(SafeAcos(Dot(u, shipUp)), Dot(u, shipRight));
        // Halved because a quaternion holds the sine and cosine of half its angle: a total roll of
        // -0.5 gives -0.25.
        const float half = (roll + gun.roll - localRoll) * 0.5f;
        const Quaternion qr{dir.x * std::sin(half), dir.y * std::sin(half), dir.z * std::sin(half), std::cos(half)};
        Matrix beam = MatrixRotationQuaternion(QuaternionMultiply(qd, qr));
        beam.r[3] = {muzzle.x, muzzle.y, muzzle.z, 1.0f};
        beams.push_back(beam);
    }
    return beams;
}

void FireShot(int shooterId)
{
    const PlayerInfo& rec = FindPlayer(shooterId);
    if (!rec.active)
    {
        LogLine("E: Unable to fire shot for pid:{}", shooterId);
        return;
    }
    const Float3 target = rec.position + Vector3Rotate({0, 0, 1}, rec.orientation) * ShotRange;
    if (shooterId == 0) LocalAimPoint = target;
    const ShipModel& ship = rec.ship ? *rec.ship : *DefaultShip;
    // Firing again before the old shot has ended replaces it, with its life back at full.
    ShotMap[shooterId] =
        Shot{&ship, ShotLife, 0.0, shooterId == 0,
             BuildLaserBeams(ship, rec.orientation, rec.position, target, shooterId == 0)};
    ShotSoundMap[shooterId] = ship.laserSound;
}

// The pointers lead into ShotMap and stay valid until their entry is erased, which a later call
// does, so use them within the frame.
std::vector<Shot*> UpdateShots(double dt)
{
    std::vector<Shot*> listed;
    for (auto it = ShotMap.begin(); it != ShotMap.end();)
    {
        Shot& shot = it->second;
        shot.life -= dt;
        if (shot.life > BeamLife)
        {
            // Runs from 0 to 1 while the beams show: at life 1.9 it is (2.0 - 1.9) * 5 = 0.5. The
            // limit of 0.2 below is therefore reached 0.04 s after firing, and from then on the
            // beams stay where they are.
            shot.progress = (2.0 - shot.life) * 10.0 * 0.5;
            if (shot.isLocal && shot.progress < 0.2)
            {
                const auto player = PlayerMap.find(it->first);
                if (player != PlayerMap.end() && player->second.active)
                    shot.beams = BuildLaserBeams(*shot.ship, player->second.orientation, player->second.position,
                                                 LocalAimPoint, true);
                else
                    LogLine("E: Unable to update shot for pid:{}", it->first);
            }
            listed.push_back(&shot);
            ++it;
        }
        else if (shot.life > 0.0)
        {
            ++it;
        }
        else
        {
            // Must come before the erase below, which invalidates `it`.
            ShotSoundMap.erase(it->first);
            it = ShotMap.erase(it);
        }
    }
    return listed;
}

HitScanResult HitScan(Quaternion q, Float3 origin)
{
    const Float3 f = Vector3Rotate({0, 0, 1}, q);
    float best = FLT_MAX;
    HitScanResult result;
    bool invalid = false;
    const auto local = PlayerMap.find(0);
    const bool localGunship = local != PlayerMap.end() && local->second.ship && local->second.ship->type == 4;
    for (const auto& [id, target] : PlayerMap)
    {
        if (id == 0 || !target.active) continue;
        const ShipModel& ship = target.ship ? *target.ship : *DefaultShip;
        float d = 0.0f;
        if (ship.RayHit(target.orientation, target.position, origin, f, d))
        {
            // A ship met at 498 or beyond counts as invalid rather than as a miss, so it can
            // suppress the shot.
            if (!(d < ShotRange))
                invalid = true;
            else if (d < best)
            {
                // Robots can always be hit; other players only if the shooter or the target flies
                // type 4. Between two Jetships the trigger is suppressed.
                if (target.isRobot || localGunship || ship.type == 4)
                {
                    result.hitId = id;
                    best = d;
                }
                else
                    invalid = true;
            }
        }
        // The cosine 0.9993 is a cone of about 2.1 degrees around the forward axis. No hit or
        // range is required.
        if (Dot(f, Normalize(target.position - origin)) > AimConeCosine) result.aimedId = id;
    }
    // An invalid ship matters only when nothing was hit: with one at 100 and a robot at 300 on the
    // same line, the robot is hit and the shot fires.
    if (result.hitId == -1 && invalid)
    {
        result.suppressed = true;
        return result;
    }
    FireShot(0);
    return result;
}
