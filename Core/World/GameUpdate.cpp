/*
 * Runs the game's frame update and answers the game server's messages about spawns and kills.
 * UpdateGame takes the data along one path: remote poses are extrapolated, the session and its
 * commands run, input becomes a flight step, a shot is scored, a position message may go out, and
 * playback, scenes and physics follow. Hits on other players are reported and count when
 * HandleKillMessage brings the server's answer, while roboship hits count at once; both end in
 * ConfirmOwnKill. The handlers and the update share PlayerMap, RemoteMotionMap, Session, Cockpit
 * and the app's pending input, with no locking. In PlayerMap the own ship is id 0 whatever id the
 * server gave it.
 */
#include "Core/World/GameUpdate.h"

#include "Core/Log.h"
#include "Core/QRXGPUBench.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Core/World/ShadowReplay.h"
#include "Core/World/World.h"
#include "Flow/InterfaceState.h"
#include "Flow/SessionFlow.h"
#include "Network/NetClient.h"

#include <array>
#include <cmath>
#include <fmt/format.h>

using namespace QRX::Math;

// True while the own ship flies without the mouse. UpdateGame sets it when the capture ends with a
// spawned ship, and TakePendingClick or LeaveArena clears it.
bool FlightClickPending = false;
// When set, it writes the frame's input in place of the auto-pilot, which UpdateGame then keeps
// off.
std::function<void(InputState&)> ScriptedPilot;

namespace
{
// The mouse was captured in the previous game update.
bool CapturedBefore = false;

// A ring of the last 30 send intervals with a running sum, so the average needs no loop.
struct SendPacing
{
    double lastSend = 0.0;
    std::array<double, 30> intervals{};
    double sum = 0.0;
    // Counts all intervals added, not just those held; it gives both the next slot and, capped at
    // 30, the divisor of the average.
    std::size_t count = 0;

    void Add(double interval)
    {
        const std::size_t slot = count % intervals.size();
        // The slot's old value leaves the sum as the new one enters. Unused slots hold 0, so this
        // also works while the ring fills; the 31st interval (count 30) lands in slot 0 and
        // replaces the first.
        sum += interval - intervals[slot];
        intervals[slot] = interval;
        ++count;
    }
};
SendPacing Pacing;

// Falls back to DefaultShip when the own player has no entry or no ship yet, so DefaultShip must
// be set before the first flight step.
const ShipModel& OwnShipModel()
{
    const auto own = PlayerMap.find(0);
    return own != PlayerMap.end() && own->second.ship ? *own->second.ship : *DefaultShip;
}

// False without a session, so code behind a true result may use Session unchecked.
bool InMode(SessionMode mode)
{
    return Session && Session->mode == mode;
}

void SetOwnPose()
{
    // An existing entry is reused, which keeps its name, ship and kill value; just the pose and
    // the active flag are overwritten.
    PlayerInfo& own = PlayerMap.contains(0) ? PlayerMap[0] : AddPlayer(0);
    own.orientation = Cockpit->orientation;
    own.position = Cockpit->position;
    own.active = true;
}

// Copies the playback fields out of the app for PlaybackStep, and StoreSettings copies them back.
// The two must list the same fields: one missing there would lose what the step changed.
PlaybackSettings SettingsOf(const QRXGPUBench& app)
{
    PlaybackSettings s;
    s.playing = app.m_playbackActive;
    s.running = app.m_playbackRunning;
    s.followHistory = app.m_playbackFlag;
    s.blockIndex = app.m_playbackIndex;
    s.playerId = app.m_playbackPlayerId;
    s.lag = app.m_playbackAux;
    s.infoText = app.m_playbackText;
    return s;
}

void StoreSettings(QRXGPUBench& app, const PlaybackSettings& s)
{
    app.m_playbackActive = s.playing;
    app.m_playbackRunning = s.running;
    app.m_playbackFlag = s.followHistory;
    app.m_playbackIndex = s.blockIndex;
    app.m_playbackPlayerId = s.playerId;
    app.m_playbackAux = s.lag;
    app.m_playbackText = s.infoText;
}
} // namespace

// Mean of the intervals held, at most 30, in seconds; 0 before the first one, which also avoids
// dividing by zero.
double AverageSendInterval()
{
    const std::size_t n = std::min<std::size_t>(Pacing.count, Pacing.intervals.size());
    return n == 0 ? 0.0 : Pacing.sum / static_cast<double>(n);
}

void ClearRemoteSamples()
{
    RemoteMotionMap.clear();
}

void PlayMissSound()
{
    PlayWaveSound(20, 0.75f, -1.0f, 0.0f);
}

// Runs from b to b + c over duration d as a decaying sine that overshoots. With b = 0, c = 1, d =
// 1 the period p is 0.3 and s is 0.075, so t = 0.15 gives 2^-1.5 * sin(pi / 2) + 1, about 1.35.
// Both ends are returned directly, so they are exact; d must not be 0.
float EaseOutElastic(float t, float b, float c, float d)
{
    if (t == 0.0f) return b;
    const float u = t / d;
    if (u == 1.0f) return b + c;
    const float p = 0.3f * d;
    const float s = p / 4.0f;
    return c * std::pow(2.0f, -10.0f * u) * std::sin((u * d - s) * 6.2831855f / p) + c + b;
}

// A blast where a ship was destroyed; a gunship's blast keeps the plain palette.
void AddBlast(int id, const PlayerInfo& player)
{
    if (!Blast) return;
    const bool gunship = player.ship != nullptr && player.ship->type == 4;
    Blast->Add(QRX::Math::Float4{player.position.x, player.position.y, player.position.z, 1.0f}, !gunship, id);
}

void PlayHitEffect(bool local, int id)
{
    const auto player = PlayerMap.find(id);
    if (player == PlayerMap.end() || !player->second.active) return;
    if (local)
    {
        PlayWaveSound(7, 0.75f, -0.375f, 0.0f);
        PlayWaveSound(8, 0.75f, 0.0f, 0.0f);
    }
    else if (Cockpit)
    {
        const Float3 d = player->second.position - Cockpit->position;
        // Falls linearly with the squared distance: 1.0 at the cockpit, 0.25 at about 3637 units
        // (the root of 13230000) and 0 at 4200.
        const float volume = (13230000.0f - LengthSquared(d)) / 13230000.0f * 0.75f + 0.25f;
        PlayWaveSound(9, volume, 0.0f, Dot(Normalize(d), Cockpit->right));
    }
    AddBlast(id, player->second);
}

// Reached from ShootAt for roboships and from HandleKillMessage for players. Nothing is scored
// unless the session is in a shooting phase. With current false the kill still scores and shows
// its text, but has no sound, blast or explosion.
void ConfirmOwnKill(QRXGPUBench& app, int victim, bool current)
{
    if (!Session || !Session->IsShootingActive())
    {
        LogLine("D: P0 killed remote pid:{}, blocked by flow", victim);
        return;
    }
    const auto player = PlayerMap.find(victim);
    // The later uses of player->second depend on this flag, since it is true only when the lookup
    // found an entry.
    const bool active = current && player != PlayerMap.end() && player->second.active;
    if (active)
    {
        PlayWaveSound(7, 0.75f, -0.375f, 0.0f);
        PlayWaveSound(8, 0.75f, 0.0f, 0.0f);
        AddBlast(victim, player->second);
    }
    const std::string name = PlayerName(victim, false);
    if (Cockpit) Cockpit->hudMessage = fmt::format("Destroyed   {}", name);
    if (victim >= 0) app.ShowConsoleText(fmt::format("Destroyed {}", name), true);
    SessionFlow& s = *Session;
    if (s.mode == SessionMode::CubesGame)
    {
        // A destroyed player counts in the score as hit counter 5 (the "P" of the
        // score text, ten points each) and as a hit of the current second's row.
        ++s.hitCounters[5];
        ++s.currentRow.hits;
        s.currentRow.pointsGained += 10;
        s.currentRow.cumulativeScore += 10;
        s.lastPoints = 10;
        s.lastPointsTime = s.sessionTime;
    }
    else if (s.mode == SessionMode::ShipsGame && s.shipsState == ShipsState::Playing)
    {
        // Ids below -1 are roboships and pass 0; a player passes 4.
        s.AddShipsScore(victim < -1 ? 0 : 4);
    }
    else if (s.mode == SessionMode::EngineRun && s.state == SessionState::Captcha)
    {
        s.lastPoints = 1;
        s.lastPointsTime = s.sessionTime;
        ++s.levelStats.hits;
    }
    // Explosions cost frames: they start only while the game keeps above 99 fps.
    if (s.mode != SessionMode::CubesGame && app.m_lowFps > 99.0 && active && ExplosionSet && Cockpit)
        ExplosionSet->Start(Cockpit->orientation, Cockpit->forward, Cockpit->up, Cockpit->right,
                            player->second.orientation, player->second.position);
}

// Tests the cockpit's line of fire and handles what it meets: -1 is no hit, below -1 a roboship, 0
// or above a player. The result tells the caller whether to play the laser sound, so a plain miss
// returns true and only a suppressed shot returns false.
bool ShootAt(QRXGPUBench& app, bool replay)
{
    const HitScanResult r = HitScan(Cockpit->orientation, Cockpit->position);
    if (r.hitId == -1 || !Session || !Session->IsShootingActive())
    {
        // A shot that hits nothing, or comes outside a shooting phase, still hands the aimed id to
        // the target lock.
        Cockpit->LockTarget(r.aimedId, false);
        return !r.suppressed;
    }
    if (r.hitId < -1)
    {
        RoboshipMap.erase(r.hitId);
        ConfirmOwnKill(app, r.hitId);
        BlockPendingSpawn(r.hitId);
    }
    else if (!replay)
    {
        // A hit on a player changes no score here. The kill is sent with the sequences and clock
        // values of the motion that was aimed at, and ConfirmOwnKill waits for the server's
        // message. A replayed shot skips this, so playback sends no kills.
        const auto motion = RemoteMotionMap.find(r.hitId);
        if (motion == RemoteMotionMap.end())
        {
            LogLine("E: remote pid:{} hit, unable to confirm", r.hitId);
        }
        else if (motion->second.reliableSequence != motion->second.previousReliableSequence)
        {
            if (GameServer)
                GameServer->SendKill(r.hitId, motion->second.reliableSequence, motion->second.previousReliableSequence,
                                     motion->second.baseTime, motion->second.clockOffset);
            LogLine("D: P0 hit remote pid:{}, waiting for confirm", r.hitId);
        }
    }
    return !r.suppressed;
}

// Ends the own stay in the arena without telling the server; callers send what is needed. The
// cockpit's position and axes are not reset, which HandleKillMessage uses for its explosion
// afterwards.
void LeaveArena(QRXGPUBench& /*app*/)
{
    FlightClickPending = false;
    RemoteMotionMap.clear();
    PendingSpawnSet.clear();
    // Remote players keep their entries, and so their names, but turn inactive. The own ship (0)
    // and the roboships (negative ids) are left alone.
    for (auto& [id, player] : PlayerMap)
        if (id > 0) player.active = false;
    if (Cockpit)
    {
        Cockpit->spawned = false;
        Cockpit->spawnIndex = -1;
        Cockpit->startTime = 0.0;
        Cockpit->state = CockpitState{};
    }
    LogLine("I: P0 left the remote 2x2 cage");
}

void ForgetRemotePlayer(int id)
{
    BlockPendingSpawn(id);
    // The replay map is keyed by one byte. Without the range check id 256 would become key 0 and
    // erase another player's replay.
    if (id >= 0 && id <= 255) ShadowReplayMap.erase(static_cast<std::uint8_t>(id));
}

// Does nothing unless connected. It leaves the arena, logs out, and in the ships game also ends
// the session, whereas other modes go on.
void ContinueOffline(QRXGPUBench& app)
{
    const bool connected = GameServer ? GameServer->Connected() : NetClient && NetClient->connected;
    if (!connected) return;
    LeaveArena(app);
    if (GameServer)
    {
        GameServer->FreezeCredentials();
        GameServer->Logout();
    }
    else
    {
        // Without GameServer, connected can be true only if NetClient is set, so it needs no check
        // here.
        NetClient->Logout();
    }
    app.ShowConsoleText("Continue offline: network unstable", true);
    if (InMode(SessionMode::ShipsGame))
    {
        app.ShowConsoleText("Exit Aimtrix ships", true);
        app.RunCommands({AppCommand::EndShipsSession});
    }
}

void HandleSpawnMessage(QRXGPUBench& app, const SpawnMessage& m)
{
    const int ownId = GameServer ? GameServer->OwnId() : -1;
    const bool own = m.id == ownId;
    if (m.despawn)
    {
        if (own)
        {
            LeaveArena(app);
            // Outside the two games the ship is simply asked for again. Within them a despawn is
            // expected only while netState is Despawning, when it moves the logout on; at another
            // time it is taken as a lost arena and play goes on offline.
            if (!InMode(SessionMode::CubesGame) && !InMode(SessionMode::ShipsGame))
            {
                if (GameServer) GameServer->RequestSpawn(true);
            }
            else if (Session->netState == NetSessionState::Despawning)
            {
                Session->SetNetState(NetSessionState::Disconnnecting);
            }
            else
            {
                LogLine("E: P0 despawned unexpectedly");
                ContinueOffline(app);
            }
        }
        else
        {
            BlockPendingSpawn(m.id);
            if (m.id >= 0 && m.id <= 255) ShadowReplayMap.erase(static_cast<std::uint8_t>(m.id));
        }
        return;
    }
    PlayerInfo& player = AddPlayer(own ? 0 : m.id);
    player.killValue = m.killValue;
    player.name = m.name;
    // An unknown type keeps the default ship.
    player.ship = &ShipModelFor(m.shipType);
    if (own)
    {
        if (Cockpit) Cockpit->SpawnAt(m.location, app.m_elapsedSeconds);
        app.ShowConsoleText(fmt::format("You spawned as {}", PlayerName(m.id, true)), true);
        LogLine("I: P0 spawned pid:{} location:{}, clientS:{:.3f} ship:{}", m.id, m.location, app.m_elapsedSeconds,
                player.ship->name);
        if (GameServer) GameServer->ResetPositionSequence();
        // Input flown before this spawn must not go out with the first position of the new life,
        // whose sequence has just restarted.
        app.m_pendingInput.clear();
        if (Session && Session->netState == NetSessionState::Spawning) Session->SetNetState(NetSessionState::Spawned);
    }
    else
    {
        // A new life, whose positions its sender counts from the start again: the motion
        // kept of the last one would hold them back, were that life's end not told first
        // (its kill came late, after this spawn, and counts no more).
        RemoteMotionMap.erase(m.id);
        if (PendingSpawnSet.erase(m.id) > 0)
            LogLine("I: pid:{} No longer pending spawn, mrqSeq:{}", m.id, m.mrqseq);
    }
}

void HandleKillMessage(QRXGPUBench& app, int victim, int killer, float time)
{
    const int ownId = GameServer ? GameServer->OwnId() : -1;
    // Maps the server's id for this client to 0, the own key in PlayerMap. The comparisons with
    // ownId below use the raw ids, so the two kinds must not be mixed.
    const auto local = [&](int id) { return id == ownId ? 0 : id; };
    FindPlayer(local(killer)).killValue = time;
    if (killer == ownId)
    {
        ConfirmOwnKill(app, local(victim));
    }
    else
    {
        const std::string killerName = PlayerName(killer, killer == ownId);
        if (victim == ownId)
        {
            if (Cockpit) Cockpit->hudMessage = fmt::format("Destroyed   by    {}", killerName);
            app.m_killText = fmt::format("Destroyed by {}", killerName);
            app.ShowConsoleText(app.m_killText, true);
            RemoteMotionMap.clear();
            LogLine("I: Cleared all remote player state");
            LogLine("I: {}", fmt::format("Info: P0 confirmed killed by {} at {:.2f}", killerName, app.m_elapsedSeconds));
            PlayWaveSound(7, 1.0f, 0.0f, 0.0f);
            app.m_deathTime = 4.0;
            LeaveArena(app);
            // The ships game enters its Spawning state and sends no request here; in other modes
            // the new spawn is requested at once.
            if (InMode(SessionMode::ShipsGame) && Session->shipsState == ShipsState::Playing)
            {
                PlayWaveSound(26, 1.0f, 0.0f, 0.0f);
                Session->SetShipsState(ShipsState::Spawning);
            }
            else
            {
                PlayWaveSound(14, 1.0f, 0.0f, 0.0f);
                if (GameServer) GameServer->RequestSpawn(true);
            }
            if (!InMode(SessionMode::CubesGame) && ExplosionSet && Cockpit)
                ExplosionSet->StartMain(Cockpit->position, Cockpit->forward, Cockpit->up, Cockpit->orientation);
        }
        else
        {
            app.ShowConsoleText(fmt::format("{} killed {}", killerName, PlayerName(victim, false)), true);
            PlayHitEffect(false, victim);
        }
    }
    BlockPendingSpawn(local(victim));
    if (victim >= 0 && victim <= 255) ShadowReplayMap.erase(static_cast<std::uint8_t>(victim));
}

void UpdateGame(QRXGPUBench& app, double dt, double now)
{
    // 1. Remote players where their samples say they are by now.
    if (!app.m_playbackActive && Cockpit)
    {
        for (auto& [id, motion] : RemoteMotionMap)
        {
            // Poses are worked out for the cockpit's own clock. Motion whose player has no entry
            // is skipped, so samples alone never create a player.
            const auto [q, p] = ExtrapolateRemote(motion, Cockpit->clock);
            const auto player = PlayerMap.find(id);
            if (player == PlayerMap.end()) continue;
            player->second.orientation = q;
            player->second.position = p;
            player->second.active = true;
        }
    }

    // 3-4. The session's per-mode update and its commands.
    if (Session) app.RunCommands(Session->RunFrame(dt, app.m_mouseCaptured));
    // Checked after the session's commands have run; everything below, ShootAt and SetOwnPose
    // included, uses Cockpit unchecked.
    if (!Cockpit) return;

    // 6. An own ship left in the arena when the mouse was let go flies on the
    // auto-pilot until the player's next click takes it back.
    const bool released = CapturedBefore && !app.m_mouseCaptured;
    // Must follow the comparison above, which needs last frame's value to catch the one frame
    // where the capture ends.
    CapturedBefore = app.m_mouseCaptured;
    if (released && Cockpit->spawned && !app.m_playbackActive) FlightClickPending = true;
    InputState& input = app.m_frameInput;
    // Comes before the cockpit's update, so the click that takes the ship back already switches
    // the auto-pilot off in this frame.
    TakePendingClick(FlightClickPending, app.m_mouseCaptured, Cockpit->state.braking != 0, input);

    // 7-8. Flight.
    double flightDt = dt;
    Cockpit->Update(flightDt, input, app.m_headless && !ScriptedPilot, FlightClickPending && !ScriptedPilot,
                    OwnShipModel());
    // Runs after Cockpit->Update and before the block is stored, so the recording, the position
    // message and the flight step all get the pilot's input.
    if (ScriptedPilot) ScriptedPilot(input);
    bool flew = false;
    bool fired = false;
    if (!app.m_playbackActive && (FlightClickPending || app.m_mouseCaptured))
    {
        flew = true;
        // The first input of a record: the cockpit's state is saved before the step that uses it,
        // so it is the state from which the record's inputs start. The very first record also
        // drops old player history.
        if (CurrentFrameRecord.inputs.empty())
        {
            if (FrameHistory.empty())
            {
                PlayerHistory.clear();
                RemovePlayers(true);
            }
            CurrentFrameRecord.cockpitState = Cockpit->StateBytes();
        }
        UpdateRoboships(flightDt, now);
        // The step below flies with this float, not the double, so the stored and sent time is
        // exactly the one flown.
        input.block.frameTime = static_cast<float>(flightDt);
        CurrentFrameRecord.inputs.push_back(input.block);
        // Blocks gather here between sends and are cleared after one, so a position message
        // carries the input flown since the previous one.
        if (Cockpit->spawned) app.m_pendingInput.push_back(input.block);
        fired = Cockpit->FlightStep(input.block.frameTime, input, OwnShipModel());
        SetOwnPose();
        if (fired)
        {
            const int used = Session ? Session->OnFireClick() : 0;
            RecordFrameHistory(0, now);
            if (Session && (Session->IsShootingActive() || Session->IsPlaying()))
            {
                if (ShootAt(app, false))
                    PlayWaveSound(OwnShipModel().laserSound, 1.0f, 0.0f, 0.0f);
                else
                    PlayMissSound();
            }
            else if (!InMode(SessionMode::StressTest))
            {
                if (used == 0)
                    PlayMissSound();
                else
                    PlayClickSound();
            }
            if (Session && Session->IsPlaying() && CubeScene)
            {
                // In the cubes game the result is passed on even when it is 0, while the ships
                // game scores nonzero results only.
                const int cube = CubeScene->HitTest(Cockpit->position, Cockpit->forward);
                if (InMode(SessionMode::CubesGame))
                    Session->AddCubeHit(cube);
                else if (cube != 0)
                    Session->AddShipsScore(cube);
            }
        }
    }

    // 9. Positions at most about thirty times a second; a shot goes at once.
    bool sentPosition = false;
    const double sinceSend = now - Pacing.lastSend;
    // Frames rarely end exactly on 1/30 s, so the average is tested too. At 144 fps five frames
    // make 34.7 ms; an average above 33.3 ms then lets the next send go early until it is back
    // under the limit.
    if (fired || sinceSend > 1.0 / 30.0 || AverageSendInterval() > 1.0 / 30.0)
    {
        Pacing.Add(sinceSend);
        Pacing.lastSend = now;
        if (flew)
        {
            if (Cockpit->spawned && GameServer)
            {
                GameServer->SendPosition(WirePose{Cockpit->packedOrientation, Cockpit->position, fired},
                                         app.m_pendingInput, Cockpit->clock);
                sentPosition = true;
            }
            if (Cockpit->spawned) app.m_pendingInput.clear();
            // Also runs offline, so the frame history is recorded at the send rate with or without
            // a server.
            RecordFrameHistory(-1, now);
        }
    }

    // 10. Resends and pings.
    if (GameServer && (GameServer->Connected() || GameServer->OwnId() != 0))
    {
        // At most one overdue datagram goes out per update. The ping is left out in a frame that
        // sent a position.
        GameServer->TakeResend(now);
        if (!sentPosition) GameServer->SendPing();
    }

    // 11. Playback.
    if (app.m_playbackActive)
    {
        // PlaybackStep works on this copy, and its changes take effect through StoreSettings. The
        // hooks hold app by reference and must not outlive this call.
        PlaybackSettings settings = SettingsOf(app);
        PlaybackHooks hooks;
        hooks.shootReplay = [&app] { return ShootAt(app, true); };
        hooks.setAudioOff = [&app](bool off) { app.SetAudioOff(off); };
        hooks.consoleText = [&app](const std::string& text) { app.ShowConsoleText(text, true); };
        PlaybackStep(*Cockpit, FrameHistory, settings, dt, hooks);
        StoreSettings(app, settings);
    }

    UpdateShots(dt);

    // 12. The cube scene of the games.
    if (CubeScene && (InMode(SessionMode::CubesGame) || InMode(SessionMode::ShipsGame))) CubeScene->Update(dt);

    // 13. The engine's screens and the stress tests but the GPU stress show the
    // benchmark icons, which the mouse may steer while it is free.
    const bool benchScreens = (InMode(SessionMode::EngineRun) && Session->state != SessionState::Captcha) ||
                              (InMode(SessionMode::StressTest) && Session->stressState != StressState::GPU);
    if (benchScreens)
    {
        if (ModelBenchIcons)
        {
            // When steering is off, a default mouse state is used, whose zero position
            // BenchIconMouseOffset turns into no offset.
            const bool steering = !app.m_mouseCaptured && !PrebenchWindowOpen && !BenchHistoryOpen &&
                                  !InMode(SessionMode::StressTest) && Session->state != SessionState::Welcome;
            const MouseState mouse = steering && app.m_mouse ? app.m_mouse->GetState() : MouseState{};
            const auto [x, y] = BenchIconMouseOffset(mouse, app.m_outputWidth, app.m_outputHeight);
            ModelBenchIcons->Update(dt, x, y, ExplosionsEnabled && ExplosionSet && ExplosionSet->active > 0);
        }
        // These screens skip the body sync and the physics step below.
        return;
    }

    // 14. Elsewhere the active players' bodies follow them and the physics steps.
    PlayerPoses poses;
    for (const auto& [id, player] : PlayerMap)
        if (player.active)
            poses[id] = {player.orientation, {player.position.x, player.position.y, player.position.z, 0}};
    // The bodies take this frame's poses before the step, so the physics meets the ships where
    // they are now.
    SyncPlayerBodies(std::move(poses));
    StepPhysics(dt);
}

// Gives the ship back to the player when three things meet: a pending click, a captured mouse and
// a shoot press in this frame. Otherwise nothing changes.
void TakePendingClick(bool& pending, bool mouseCaptured, bool braking, InputState& input)
{
    if (!pending || !mouseCaptured || !input.pressedFlags[MouseShoot]) return;
    PlayClickSound();
    pending = false;
    // The auto-pilot's brake ends with it.
    if (braking)
    {
        // The release goes into both the block, which is recorded and sent, and the flags, so the
        // two forms of the input agree.
        input.block.released.push_back(MouseBrake);
        input.releasedFlags[MouseBrake] = true;
    }
}

// Gives the mouse position as a share of the window measured from its centre, from -0.5 up to 0.5.
// At 1920 by 1080, the point (1440, 270) gives (0.25, -0.25). Relative mode, an empty window and
// the position (0, 0) give no offset, so the exact top left corner counts as centred.
std::pair<float, float> BenchIconMouseOffset(const MouseState& mouse, std::uint32_t width, std::uint32_t height)
{
    if (mouse.positionMode != MouseMode::Absolute || (mouse.x == 0 && mouse.y == 0) || width == 0 || height == 0)
        return {0.0f, 0.0f};
    return {static_cast<float>(mouse.x) / static_cast<float>(width) - 0.5f,
            static_cast<float>(mouse.y) / static_cast<float>(height) - 0.5f};
}
