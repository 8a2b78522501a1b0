// The world's physics over Bullet: one discrete dynamics world (DBVT broad phase,
// sequential-impulse solver, one thread, no gravity), six static walls, the debris
// box sets and the players' kinematic bodies.
#include "Core/World/Physics.h"

#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Platform/SourceLocation.h"

#include <btBulletDynamicsCommon.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

// Shared with the drawing side. The body pointers here own nothing; Physics.boxes does.
std::array<BoxSet, BoxSetCount> BoxSets;

namespace
{
using namespace QRX::Math;

// Collision groups: debris meets walls and players, players meet debris, and
// debris never meets debris.
constexpr int PlayerGroup = 1;
constexpr int BoxGroup = 2;
constexpr int WallGroup = 4;
// Bullet lets a pair collide only when each one's group is in the other's mask. Debris against
// debris is 2 & 5 = 0, and a player against a wall is 1 & 2 = 0, so neither pair meets.
constexpr int BoxMask = PlayerGroup | WallGroup;
constexpr int PlayerMask = BoxGroup;
constexpr int WallMask = BoxGroup;

constexpr btScalar BoxMass = 0.1f;
// Damping per second as Bullet applies it, (1 - c)^dt, matching e^(-k dt).
const btScalar LinearDamping = 1.0f - std::exp(-0.5f);
// Over one second debris keeps about 95 percent of its spin and, by the line above, about 61
// percent of its speed.
const btScalar AngularDamping = 1.0f - std::exp(-0.05f);
constexpr btScalar SleepSpeed = 0.1f;

// Error codes of our refusals.
constexpr int InvalidParameter = 4;
constexpr int InvalidOperation = 8;

// The default argument is evaluated at the call, so the log names the line that refused and not
// this function.
void ReportError(int code, const std::string& message,
                 QRX::source_location where = QRX::source_location::current())
{
    LogLine("E: code:{} msg:{} file:{} line:{}", code, message, where.file_name(), where.line());
}

// A player's body follows the target its motion state hands Bullet every step.
class PlayerMotion final : public btMotionState
{
public:
    explicit PlayerMotion(const btTransform& start) : target(start) {}
    // Bullet asks for this in each step of a kinematic body and works out the body's velocity from
    // the change of pose, which LaunchBoxSet later reads.
    void getWorldTransform(btTransform& out) const override { out = target; }
    // Empty because the pose only travels from the game to Bullet.
    void setWorldTransform(const btTransform&) override {}
    btTransform target;
    bool refusedLast = false; // a non-finite pose was logged and not yet followed by a finite one
};

// The body points at the motion state and the shape, so it is declared last and freed first.
struct PlayerRecord
{
    std::unique_ptr<btBoxShape> shape;
    std::unique_ptr<PlayerMotion> motion;
    std::unique_ptr<btRigidBody> body;
};

// Everything Bullet holds, freed in reverse order at the end of the process.
struct PhysicsWorld
{
    std::unique_ptr<btDefaultCollisionConfiguration> configuration;
    std::unique_ptr<btCollisionDispatcher> dispatcher;
    std::unique_ptr<btDbvtBroadphase> broadphase;
    std::unique_ptr<btSequentialImpulseConstraintSolver> solver;
    // Declared after the four parts it points to, so that it is freed before them.
    std::unique_ptr<btDiscreteDynamicsWorld> world;
    std::vector<std::unique_ptr<btStaticPlaneShape>> wallShapes;
    std::vector<std::unique_ptr<btRigidBody>> walls;
    std::unique_ptr<btBoxShape> boxShape;
    std::vector<std::unique_ptr<btRigidBody>> boxes;
    std::map<int, PlayerRecord> players;
    bool capacityLogged = false;

    // The bodies are declared after the world and so freed before it; each has to leave the world
    // here first, or the world would hold dangling pointers while it is torn down. Sets that are
    // not active were never added or have been removed already.
    ~PhysicsWorld()
    {
        if (!world) return;
        for (auto& [id, player] : players)
            world->removeRigidBody(player.body.get());
        for (auto& set : BoxSets)
        {
            if (set.active)
                for (btRigidBody* body : set.bodies)
                    world->removeRigidBody(body);
            set.active = false;
            // BoxSets outlives this object, so its pointers are cleared before the bodies they
            // lead to are freed.
            set.bodies.fill(nullptr);
        }
        for (auto& wall : walls)
            world->removeRigidBody(wall.get());
    }
};
PhysicsWorld Physics;

// Logs how long its scope took when it ends, by a clock that does not jump with the system time.
// An empty name logs nothing.
class ScopedTimer
{
public:
    explicit ScopedTimer(std::string name)
        : m_name(std::move(name)), m_start(std::chrono::steady_clock::now())
    {
    }
    ~ScopedTimer()
    {
        if (m_name.empty()) return;
        const auto end = std::chrono::steady_clock::now();
        const double ns =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - m_start).count());
        LogLine("D: {} {:.3f} ms", m_name, ns / 1e9 * 1000);
    }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    std::string m_name;
    std::chrono::steady_clock::time_point m_start;
};

// Bullet multiplies the values of the two bodies in a contact, so both sides need them: 1 times 1
// keeps a bounce lossless and 0 times 0 leaves no friction to turn it into spin.
void SetMaterial(btRigidBody& body)
{
    body.setFriction(0);
    body.setRollingFriction(0);
    body.setSpinningFriction(0);
    body.setRestitution(1);
}

void BuildBoxScene()
{
    btDiscreteDynamicsWorld& world = *Physics.world;
    // Walls: n.x = -1050 is PhysX's plane (n, 1050), normals pointing inwards.
    for (const btVector3 n : {btVector3(0, 1, 0), btVector3(0, -1, 0), btVector3(1, 0, 0),
                              btVector3(-1, 0, 0), btVector3(0, 0, -1), btVector3(0, 0, 1)})
    {
        // The plane keeps bodies on the side its normal points to: (0, 1, 0) bounds y from below
        // at -1050, and (0, -1, 0) bounds it from above at 1050. Mass 0 makes the wall static.
        auto shape = std::make_unique<btStaticPlaneShape>(n, -ArenaWallDistance);
        auto wall =
            std::make_unique<btRigidBody>(btRigidBody::btRigidBodyConstructionInfo(0, nullptr, shape.get()));
        SetMaterial(*wall);
        world.addRigidBody(wall.get(), WallGroup, WallMask);
        Physics.wallShapes.push_back(std::move(shape));
        Physics.walls.push_back(std::move(wall));
    }

    // Half extents, so each box is a unit cube, and the grid below, spaced by 1, packs them face
    // to face. One shape and one inertia serve all debris bodies.
    Physics.boxShape = std::make_unique<btBoxShape>(btVector3(0.5f, 0.5f, 0.5f));
    btVector3 inertia(0, 0, 0);
    Physics.boxShape->calculateLocalInertia(BoxMass, inertia);
    for (BoxSet& set : BoxSets)
        for (int I = 0, n = 0; I < 7; ++I)
            for (int i = 0; i < 7; ++i)
                for (int j = 0; j < 7; ++j, ++n)
                {
                    // n runs on through all three loops, so it equals I * 49 + i * 7 + j; the
                    // middle box at (0, 0, 0) is 171.
                    BoxRecord& record = set.records[static_cast<std::size_t>(n)];
                    record.localRotation = {0, 0, 0, 1};
                    record.localPosition = {static_cast<float>(I - 3), static_cast<float>(i - 3),
                                            static_cast<float>(j - 3)};
                    // Debris has no motion state, so Bullet takes the start transform from this
                    // info, and readers ask the body itself for its pose.
                    btRigidBody::btRigidBodyConstructionInfo info(BoxMass, nullptr, Physics.boxShape.get(),
                                                                  inertia);
                    info.m_startWorldTransform.setIdentity();
                    info.m_startWorldTransform.setOrigin(
                        btVector3(record.localPosition.x, record.localPosition.y, record.localPosition.z));
                    info.m_linearDamping = LinearDamping;
                    info.m_angularDamping = AngularDamping;
                    info.m_linearSleepingThreshold = SleepSpeed;
                    info.m_angularSleepingThreshold = SleepSpeed;
                    auto body = std::make_unique<btRigidBody>(info);
                    SetMaterial(*body);
                    set.bodies[static_cast<std::size_t>(n)] = body.get();
                    Physics.boxes.push_back(std::move(body));

                    const float x = static_cast<float>(RandomNormal(0, 17));
                    const float y = static_cast<float>(RandomNormal(0, 17));
                    const float z = static_cast<float>(RandomNormal(0, 17));
                    // The same random vector gives the box its size below and its launch velocity
                    // in LaunchBoxSet, so larger pieces also fly faster.
                    record.r = {x, y, z};
                    constexpr float k = 0.07058824f; // 1.2 / 17
                    // A component of 17 gives 1.2 + 0.25 = 1.45, and 0 still leaves a sliver of
                    // 0.25. Only the record is scaled; the colliding shape stays a unit cube.
                    record.scale = {std::fabs(x * k) + 0.25f, std::fabs(y * k) + 0.25f,
                                    std::fabs(z * k) + 0.25f, 1.0f};
                    record.scaleMatrix = MatrixScaling(record.scale.x, record.scale.y, record.scale.z);
                }
    // The sets wait outside the world until a blast places them.
    for (BoxSet& set : BoxSets)
        set.active = false;
}

bool Finite(Quaternion q, Float4 p)
{
    // The position's w is not checked, since Pose does not use it.
    for (float v : {q.x, q.y, q.z, q.w, p.x, p.y, p.z})
        if (!std::isfinite(v)) return false;
    return true;
}

btTransform Pose(Quaternion q, Float4 p)
{
    return btTransform(btQuaternion(q.x, q.y, q.z, q.w), btVector3(p.x, p.y, p.z));
}

// Also refuses, and logs, when InitializePhysics has not run yet.
bool ValidSlot(int slot)
{
    if (slot >= 0 && slot < BoxSetCount && Physics.world) return true;
    ReportError(InvalidParameter, "box set " + std::to_string(slot) + " does not exist");
    return false;
}
} // namespace

void InitializePhysics()
{
    // Starts before the check below, so a repeated call, which changes nothing else, still logs
    // its time.
    ScopedTimer timer("Initialize physics");
    if (Physics.world) return;
    Physics.configuration = std::make_unique<btDefaultCollisionConfiguration>();
    // A box meeting a wall flat gets all its corner contacts at once; one contact at
    // a time would turn part of a straight bounce into spin.
    Physics.configuration->setPlaneConvexMultipointIterations(4, 4);
    Physics.configuration->setConvexConvexMultipointIterations(4, 4);
    Physics.dispatcher = std::make_unique<btCollisionDispatcher>(Physics.configuration.get());
    Physics.broadphase = std::make_unique<btDbvtBroadphase>();
    Physics.solver = std::make_unique<btSequentialImpulseConstraintSolver>();
    Physics.world =
        std::make_unique<btDiscreteDynamicsWorld>(Physics.dispatcher.get(), Physics.broadphase.get(),
                                                  Physics.solver.get(), Physics.configuration.get());
    Physics.world->setGravity(btVector3(0, 0, 0));
    BuildBoxScene();
}

// Puts the whole grid back in its starting arrangement around the position. It works for a set
// that is already flying as well, and leaves the velocities as they were; LaunchBoxSet sets those
// afterwards.
void PlaceBoxSet(int slot, Float4 position)
{
    if (!ValidSlot(slot)) return;
    BoxSet& set = BoxSets[static_cast<std::size_t>(slot)];
    for (std::size_t n = 0; n < set.bodies.size(); ++n)
    {
        const BoxRecord& record = set.records[n];
        btTransform pose(btQuaternion(record.localRotation.x, record.localRotation.y, record.localRotation.z,
                                      record.localRotation.w),
                         btVector3(record.localPosition.x + position.x, record.localPosition.y + position.y,
                                   record.localPosition.z + position.z));
        btRigidBody* body = set.bodies[n];
        body->setWorldTransform(pose);
        // Bullet keeps a second pose for interpolation; it moves along, so no trace of the old
        // place remains.
        body->setInterpolationWorldTransform(pose);
        // Boxes may have gone to sleep where they last came to rest, and a sleeping body would not
        // move.
        body->activate(true);
    }
    // A body may be in the world only once, so a set still in use is moved without being added
    // again.
    if (!set.active)
    {
        for (btRigidBody* body : set.bodies)
            Physics.world->addRigidBody(body, BoxGroup, BoxMask);
        set.active = true;
    }
}

// Blows a set apart from the position: each box gets the player's velocity plus its own random
// vector. Without a body for the player, `valid` stays false and the boxes fly by the random part
// alone.
BoxLaunch LaunchBoxSet(int slot, Float4 position, int playerId)
{
    BoxLaunch launch;
    if (!ValidSlot(slot)) return launch;
    PlaceBoxSet(slot, position);
    btVector3 v(0, 0, 0);
    if (auto it = Physics.players.find(playerId); it != Physics.players.end())
    {
        // The velocity comes from the last physics step: a player moved 2 units in a step of 0.02
        // seconds has 100 units a second.
        v = it->second.body->getLinearVelocity();
        launch.velocity = {v.x(), v.y(), v.z(), 0};
        launch.valid = true;
    }
    BoxSet& set = BoxSets[static_cast<std::size_t>(slot)];
    for (std::size_t n = 0; n < set.bodies.size(); ++n)
    {
        const Float3 r = set.records[n].r;
        // A random component of 17 gives 1.7 radians a second of spin beside 17 units a second of
        // speed.
        set.bodies[n]->setAngularVelocity(btVector3(r.x, r.y, r.z) * 0.1f);
        set.bodies[n]->setLinearVelocity(v + btVector3(r.x, r.y, r.z));
        set.bodies[n]->activate(true);
    }
    return launch;
}

// Takes the set out of the world but keeps its bodies for the next launch. Retiring an inactive
// set does nothing.
void RetireBoxSet(int slot)
{
    if (!ValidSlot(slot)) return;
    BoxSet& set = BoxSets[static_cast<std::size_t>(slot)];
    if (!set.active) return;
    for (btRigidBody* body : set.bodies)
        Physics.world->removeRigidBody(body);
    set.active = false;
}

// Takes the poses by value because it uses them up: each pose that has a body is applied and
// erased, and what is left belongs to new players and goes to AddPlayerBodies. A body whose player
// is not in the map is removed.
void SyncPlayerBodies(PlayerPoses players)
{
    if (!Physics.world) return;
    for (auto it = Physics.players.begin(); it != Physics.players.end();)
    {
        auto pose = players.find(it->first);
        if (pose == players.end())
        {
            // The world holds a plain pointer, so the body has to leave it before the erase frees
            // it.
            Physics.world->removeRigidBody(it->second.body.get());
            it = Physics.players.erase(it);
            continue;
        }
        PlayerMotion& motion = *it->second.motion;
        if (Finite(pose->second.first, pose->second.second))
        {
            motion.target = Pose(pose->second.first, pose->second.second);
            // Arms the log again, so a run of bad poses is reported once and a later run once
            // more.
            motion.refusedLast = false;
        }
        else if (!motion.refusedLast)
        {
            // A non-finite pose would corrupt the broad phase: the body keeps its last target.
            ReportError(InvalidParameter, "non-finite pose of player " + std::to_string(it->first));
            motion.refusedLast = true;
        }
        players.erase(pose);
        ++it;
    }
    AddPlayerBodies(players);
}

// Adds a body for each id that has none and reads only the ids, not the poses. SyncPlayerBodies
// calls it after its removals, so places freed in the same call can be filled at once.
void AddPlayerBodies(const PlayerPoses& players)
{
    if (!Physics.world) return;
    for (const auto& [id, pose] : players)
    {
        if (Physics.players.count(id)) continue;
        if (Physics.players.size() >= static_cast<std::size_t>(PlayerBodyCapacity))
        {
            // Players beyond the capacity would be refused again in each call, so the refusal is
            // logged only the first time.
            if (!Physics.capacityLogged)
                ReportError(InvalidOperation, "no room for more than 101 player bodies");
            Physics.capacityLogged = true;
            continue;
        }
        PlayerRecord player;
        player.shape = std::make_unique<btBoxShape>(btVector3(4, 4, 4));
        // A new body waits at (100, 0, 0) until the next call gives it its first target.
        player.motion =
            std::make_unique<PlayerMotion>(btTransform(btQuaternion(0, 0, 0, 1), btVector3(100, 0, 0)));
        btRigidBody::btRigidBodyConstructionInfo info(0, player.motion.get(), player.shape.get());
        player.body = std::make_unique<btRigidBody>(info);
        player.body->setCollisionFlags(player.body->getCollisionFlags() |
                                       btCollisionObject::CF_KINEMATIC_OBJECT);
        // A sleeping kinematic body would no longer be asked for its pose. Set before the body is
        // added, because the world puts zero-mass bodies to sleep on adding and this state
        // withstands that.
        player.body->setActivationState(DISABLE_DEACTIVATION);
        player.body->setUserIndex(id);
        SetMaterial(*player.body);
        Physics.world->addRigidBody(player.body.get(), PlayerGroup, PlayerMask);
        // The move hands over the unique pointers only; the shape, motion state and body stay at
        // the addresses the world knows.
        Physics.players.emplace(id, std::move(player));
    }
}

bool HasPlayerBody(int playerId)
{
    return Physics.players.count(playerId) != 0;
}

std::size_t PlayerBodyCount()
{
    return Physics.players.size();
}

// Null for a player without a body. The pointer holds until SyncPlayerBodies drops that player, so
// look it up again rather than keep it.
const btRigidBody* PlayerBody(int playerId)
{
    auto it = Physics.players.find(playerId);
    return it == Physics.players.end() ? nullptr : it->second.body.get();
}

void StepPhysics(double seconds)
{
    // Written so that a NaN is turned away as well as zero and negative times.
    if (!Physics.world || !(seconds > 0)) return;
    // With 0 as the step limit Bullet makes a single step of exactly this length instead of
    // dividing it into fixed ones.
    Physics.world->stepSimulation(static_cast<btScalar>(seconds), 0);
}

// Reads the pose the last step or placement left. Like the functions below, it needs a body that
// is not null.
Float3 BodyPosition(const btRigidBody* body)
{
    const btVector3& p = body->getWorldTransform().getOrigin();
    return {p.x(), p.y(), p.z()};
}

Quaternion BodyRotation(const btRigidBody* body)
{
    const btQuaternion q = body->getWorldTransform().getRotation();
    return {q.x(), q.y(), q.z(), q.w()};
}

Float3 BodyVelocity(const btRigidBody* body)
{
    const btVector3& v = body->getLinearVelocity();
    return {v.x(), v.y(), v.z()};
}

void SetBodyVelocity(btRigidBody* body, Float3 velocity)
{
    body->setLinearVelocity(btVector3(velocity.x, velocity.y, velocity.z));
    // Setting a velocity does not wake a sleeping body, so it is woken here.
    body->activate(true);
}
