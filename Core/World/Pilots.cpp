#include "Core/World/Pilots.h"

#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/World/Players.h"
#include "Core/World/Roboships.h"
#include "Core/World/ShadowReplay.h"
#include "Core/World/Ships.h"
#include "Core/World/Shots.h"
#include "Network/Dictionary.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fmt/format.h>

using namespace QRX::Math;

namespace
{
// Half-open, so windows that meet don't overlap: at t = 15.0 the tutorial's left roll (12 to 15)
// has ended and its right roll (15 to 18) holds.
bool Between(double t, double from, double to)
{
    return t >= from && t < to;
}

// True on exactly one frame per time, which suits presses and releases. Rounding to the nearest
// frame absorbs the inexact product of a time such as 10.1 s, which becomes frame 4848.
bool At(int frame, double seconds)
{
    return frame == static_cast<int>(std::lround(seconds * 480.0));
}

// Positions a shadow replay is fed with, as a game server would relay them.
class CountingLink : public GameServerLink
{
public:
    // The link writes into the caller's run, so the run has to outlive it; FlyShipsLevel declares
    // the run first.
    explicit CountingLink(PilotRun& run) : m_run(run) {}
    void SendPosition(const WirePose&, const std::vector<InputBlock>&, double) override {}
    void SendKill(int, std::uint16_t, std::uint16_t, double, double) override {}
    void SendShadowStatus(std::uint8_t, int status, std::uint16_t, const std::vector<std::uint8_t>&) override
    {
        (status == 0 ? m_run.shadowOk : m_run.shadowFailed)++;
    }
    void SendPing() override {}
    void SendInfo(const std::string& text) override { m_run.shadowTexts.push_back(text); }
    bool TakeResend(double) override { return false; }
    void RequestSpawn(bool) override {}
    void Logout() override {}
    bool Connected() const override { return true; }
    // Same id as the source under which FlyShipsLevel feeds the replay.
    int OwnId() const override { return 1; }
    void FreezeCredentials() override {}
    void ResetPositionSequence() override {}

private:
    PilotRun& m_run;
};
} // namespace

// Depends on the frame number alone, so frames can be asked for in any order. Held keys are
// repeated on each frame of their window, while presses and releases appear on a single frame.
InputBlock TutorialInput(int frame)
{
    const double t = frame / 480.0;
    InputBlock b;
    b.frameTime = PilotFrameTime;
    // Speed: start cruising, slide forward, brake, cruise again.
    if (At(frame, 0.0) || At(frame, 10.0)) b.pressed.push_back(MouseBoost);
    // Ends a tap of 48 frames: pressed at frame 0 and released at 48, then again at 4800 and 4848.
    if (At(frame, 0.1) || At(frame, 10.1)) b.released.push_back(MouseBoost);
    if (Between(t, 4.0, 8.0)) b.held.push_back(SlideForward);
    if (At(frame, 8.0)) b.pressed.push_back(MouseBrake);
    if (Between(t, 8.0, 9.0)) b.held.push_back(KeyBrake);
    if (At(frame, 9.0)) b.released.push_back(MouseBrake);
    // Roll.
    if (Between(t, 12.0, 15.0)) b.held.push_back(RollLeft);
    if (Between(t, 15.0, 18.0)) b.held.push_back(RollRight);
    // Boost, twice.
    for (const double start : {19.0, 26.0})
    {
        if (At(frame, start)) b.pressed.push_back(MouseBoost);
        if (Between(t, start, start + 2.5)) b.held.push_back(KeyBoost);
        if (At(frame, start + 2.5)) b.released.push_back(MouseBoost);
    }
    // A gentle turn between the boosts keeps the ship inside the arena.
    if (Between(t, 22.0, 25.0)) b.mouseDx = 3;
    // Aim and look around.
    if (Between(t, 34.0, 43.0))
    {
        b.held.push_back(KeyAim);
        // Three seconds of 2 counts per frame add up to 2880 counts sideways; the next two seconds
        // give -1920 vertically.
        b.mouseDx = static_cast<std::int16_t>(Between(t, 36.0, 39.0) ? 2 : 0);
        b.mouseDy = static_cast<std::int16_t>(Between(t, 39.0, 41.0) ? -2 : 0);
    }
    // Shoot, then engage: boost and shoot.
    if (t >= 46.0 && frame % 240 == 0) b.pressed.push_back(MouseShoot);
    // The half-second shots go on through this boost, so frame 23520 carries both a shoot press
    // and a boost press.
    if (At(frame, 49.0)) b.pressed.push_back(MouseBoost);
    if (Between(t, 49.0, 51.0)) b.held.push_back(KeyBoost);
    if (At(frame, 51.0)) b.released.push_back(MouseBoost);
    if (Between(t, 51.0, 53.0)) b.mouseDy = 2;
    return b;
}

Recording FlyTutorialScript()
{
    // Remembered instead of assumed false, so a caller that had already muted audio stays muted.
    const bool wasOff = AudioOff;
    AudioOff = true;
    QRXCockpit cockpit;
    cockpit.SpawnAt(TutorialSpawn, 0.0);
    const ShipModel& ship = ShipModels[TutorialShip];
    Recording recording;
    recording.playerId = 0;
    const int frames = static_cast<int>(std::lround(TutorialSeconds * 480.0));
    RecordingFileBlock block;
    bool firedInBlock = false;
    for (int frame = 0; frame < frames; ++frame)
    {
        InputState input;
        input.block = TutorialInput(frame);
        input.ExpandFlags();
        // The step runs on each frame because |= doesn't short-circuit; the flag collects a shot
        // from any frame of the block, since the block stores one pose.
        firedInBlock |= cockpit.FlightStep(input.block.frameTime, input, ship);
        block.inputs.push_back(input.block);
        // Sixteen frames make 1/30 s. The second test closes a shorter last block when the frame
        // count isn't a multiple of 16.
        if (block.inputs.size() == 16 || frame + 1 == frames)
        {
            // Time at the end of the block, matching the pose reached: the first block closes on
            // frame 15 with 16/480 s.
            block.snapshot.time = (frame + 1) / 480.0;
            block.snapshot.poses[0] = PlayerPose{cockpit.orientation, cockpit.position, firedInBlock, TutorialShip};
            // Must be tested before the push below, which makes the list non-empty.
            if (recording.blocks.empty()) block.snapshot.spawns[0] = SpawnRecord{TutorialSpawn, TutorialShip};
            recording.blocks.push_back(std::move(block));
            // The block was moved from, so it is reset before the next inputs are appended.
            block = {};
            firedInBlock = false;
        }
    }
    AudioOff = wasOff;
    return recording;
}

void HuntNearestRoboship(const QRXCockpit& c, InputState& input)
{
    InputBlock& b = input.block;
    // Discards whatever the caller left in the block. Without a target, just the cruise input
    // below remains.
    b = InputBlock{};
    b.frameTime = PilotFrameTime;
    // Cruise: a boost tap leaves the thrust factor at 1.
    if (c.state.boosting)
        b.released.push_back(MouseBoost);
    else if (c.state.thrustFactor == 0.0f)
        b.pressed.push_back(MouseBoost);

    const PlayerInfo* target = nullptr;
    float best = FLT_MAX;
    for (const auto& [id, player] : PlayerMap)
    {
        // Roboship ids are -2 and below; the player's own id 0 and positive ids are passed over.
        if (id >= -1 || !player.active) continue;
        const float d = LengthSquared(player.position - c.position);
        if (d < best)
        {
            best = d;
            target = &player;
        }
    }
    if (target)
    {
        const Float3 d = target->position - c.position;
        const Float3 dir = Normalize(d);
        const float x = Dot(c.right, dir), y = Dot(c.up, dir), f = Dot(c.forward, dir);
        // atan2 keeps the sign of f, so a target behind gives an angle beyond 90 degrees and the
        // ship turns round the shorter way.
        const float yaw = std::atan2(x, f), pitch = std::atan2(y, f);
        // A yaw of 0.1 rad gives 161 counts; from 0.31 rad on, the clamp holds the turn at 500
        // counts per frame.
        b.mouseDx = static_cast<std::int16_t>(std::clamp(std::lround(yaw / 0.00062f), -500L, 500L));
        b.mouseDy = static_cast<std::int16_t>(std::clamp(std::lround(-pitch / 0.00062f / 1.25f), -500L, 500L));
        const float distance = Length(d);
        // f is the cosine of the angle off the nose, so 0.9995 is a cone of about 1.8 degrees. The
        // press is repeated while the target stays inside; FlightStep's result tells whether a
        // shot went off.
        if (f > 0.9995f && distance < 450.0f) b.pressed.push_back(MouseShoot);
    }
    input.ExpandFlags();
}

std::vector<std::string> PilotRun::Lines() const
{
    return {fmt::format("kills {}", kills), fmt::format("score {}", score), fmt::format("digest {:016x}", digest),
            fmt::format("shadow ok {} failed {}", shadowOk, shadowFailed)};
}

PilotRun FlyShipsLevel(std::uint32_t seed, double seconds, int level)
{
    PilotRun run;
    const bool wasOff = AudioOff;
    AudioOff = true;
    GameServerLink* const previousLink = GameServer;
    CountingLink link(run);
    GameServer = &link;

    // Seeded before the world is filled, so draws from the program generator during set-up follow
    // the seed too.
    SeedProgramRand(seed);
    PlayerMap.clear();
    ShotMap.clear();
    ShotSoundMap.clear();
    PendingSpawnSet.clear();
    const auto shipType = static_cast<std::uint8_t>(std::min(level, 3));
    AddPlayer(0).ship = &ShipModels[shipType];
    RoboshipType = 4;
    LastRoboshipSpawn = -10.0;
    // The count argument is 20 at level 0, then 10, 15 and 20 at levels 1, 2 and 3.
    ResetRoboships(true, level == 0 ? 20 : 5 * (level + 1));

    QRXCockpit cockpit;
    cockpit.SpawnAt(TutorialSpawn, 0.0);
    constexpr std::uint8_t source = 1;
    ShadowReplayMap.erase(source);
    // Same spawn point and ship type as the cockpit, so the replay starts where the flight does.
    ShadowReplayMap[source].Spawn(TutorialSpawn, source, {}, 0, shipType);

    const int frames = static_cast<int>(std::lround(seconds * 480.0));
    ShadowData pending;
    std::uint16_t pseq = 0;
    int sinceSend = 0;
    double now = 0.0;
    for (int frame = 0; frame < frames; ++frame)
    {
        now += PilotFrameTime;
        UpdateRoboships(PilotFrameTime, now);
        InputState input;
        HuntNearestRoboship(cockpit, input);
        const bool fired = cockpit.FlightStep(input.block.frameTime, input, *FindPlayer(0).ship);
        PlayerInfo& own = FindPlayer(0);
        // Copies the flown pose into the player table, where code that looks up player 0 finds it.
        own.orientation = cockpit.orientation;
        own.position = cockpit.position;
        own.active = true;
        pending.blocks.push_back(InputBlockBytes(input.block));
        if (fired)
        {
            const HitScanResult r = HitScan(cockpit.orientation, cockpit.position);
            if (r.hitId < -1)
            {
                RoboshipMap.erase(r.hitId);
                // For a negative id this just removes the player record, so the hunter stops
                // choosing it; no spawn block is entered.
                BlockPendingSpawn(r.hitId);
                ++run.kills;
                run.score += 5;
            }
        }
        // A shot sends its block at once, so a shot on the fifth frame sends five inputs and the
        // count starts again. A block therefore holds at most 16 inputs.
        if (fired || ++sinceSend >= 16)
        {
            const WirePose pose{cockpit.packedOrientation, cockpit.position, fired};
            HandleShadowInputBlock(source, pseq++, WriteShadowData(pending), pose);
            pending = {};
            sinceSend = 0;
        }
        UpdateShots(PilotFrameTime);
    }

    std::uint64_t hash = 1469598103934665603ull;
    // Each byte changes the hash before the multiplication, so the order of the bytes matters;
    // unsigned overflow wraps by definition.
    const auto mix = [&](std::uint8_t byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (const std::uint8_t byte : cockpit.StateBytes())
        mix(byte);
    for (const int value : {run.kills, run.score, frames})
        for (int i = 0; i < 4; ++i)
            mix(static_cast<std::uint8_t>(value >> (8 * i)));
    run.digest = hash;

    ShadowReplayMap.erase(source);
    ResetRoboships(false);
    // The link is a local object, so the global must stop pointing at it before the function
    // returns.
    GameServer = previousLink;
    AudioOff = wasOff;
    return run;
}
