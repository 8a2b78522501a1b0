/*
 * Joins the network client to the game in both directions through one static object. Messages from
 * the server arrive as GameEvents calls, are checked here, and go on to the player table, the
 * cockpit's remote poses, the shadow replays or the session state. The game sends through the
 * GameServerLink half, which packs its data and hands it to NetClient. AttachGameServer has to run
 * before any callback, because the handlers reach the application through the pointer it sets.
 */
#include "Core/GameServerGlue.h"

#include "Core/Log.h"
#include "Core/UserFiles.h"
#include "Core/QRXGPUBench.h"
#include "Core/QRXMath.h"
#include "Core/World/Cockpit.h"
#include "Core/World/GameUpdate.h"
#include "Core/World/Players.h"
#include "Core/World/ShadowReplay.h"
#include "Core/World/Ships.h"
#include "Core/World/World.h"
#include "Flow/SessionFlow.h"
#include "Network/Dictionary.h"
#include "Network/NetClient.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace
{
// A single NaN or infinite component is enough to reject the orientation.
bool FiniteOrientation(const QRX::Math::Quaternion& q)
{
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// Whether a file can be made at `path` (its folder created first).
bool CanCreate(const std::filesystem::path& path)
{
    // A failure here needs no handling of its own: without the folder, the open below fails and
    // gives the answer.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // Opened without O_TRUNC, so the contents of an existing log survive the test. A file that did
    // not exist stays behind, empty.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class GameServerGlue final : public GameEvents, public GameServerLink
{
public:
    QRXGPUBench* app = nullptr;

    // ---- GameEvents ----
    double Now() override { return app->m_elapsedSeconds; }
    bool Headless() override { return app->m_headless; }
    bool CockpitSpawned() override { return Cockpit && Cockpit->spawned; }
    std::uint8_t OwnShipType() override { return LocalShipType; }
    // The leading :: picks the free function; without it the name would resolve to this method.
    void ContinueOffline() override { ::ContinueOffline(*app); }

    void LoggedIn(std::int32_t loginId, const std::vector<PlayerListEntry>& players) override
    {
        const int ownId = NetClient->playerId;
        // Done before anything else is logged, so that the login lines below land in the bot's own
        // log when the move succeeds.
        if (Headless()) MoveHeadlessLog(ownId);
        if (loginId < 0)
            LogLine("D: Guest loginid:{}", loginId);
        else
            app->ShowConsoleText(fmt::format("You logged into the game server as P{}", ownId), true);
        for (const PlayerListEntry& entry : players)
        {
            PlayerInfo& player = AddPlayer(entry.id);
            player.name = entry.name;
            // Copies the raw bytes without conversion, so entry.killValue must hold at least as
            // many bytes as player.killValue.
            std::memcpy(&player.killValue, entry.killValue.data(), sizeof player.killValue);
            player.ship = &ShipModelFor(entry.shipType);
        }
        // The player table is filled by now, so the roster is known even when no session exists.
        if (!Session) return;
        SessionFlow& session = *Session;
        if (session.mode == SessionMode::CubesGame || session.mode == SessionMode::ShipsGame)
        {
            // An answer that comes after the game went on offline must not pull it
            // back online: the session moves only while it waits for this answer.
            if (session.netState != NetSessionState::ConnectingGS || NetClient->credentialsFrozen)
            {
                LogLine("W: GS login answer after the connection was given up");
                NetClient->Logout();
                return;
            }
            // A cubes game checks its ping first, while a ships game goes straight to spawning.
            session.SetNetState(session.mode == SessionMode::CubesGame ? NetSessionState::CheckingPing
                                                                        : NetSessionState::Spawning);
        }
        else if (Headless())
        {
            // A headless session in neither game mode has no state to advance here, so it asks for
            // its spawn directly.
            NetClient->RequestSpawn(true);
        }
    }

    void Position(const PositionFields& p) override
    {
        const QRX::Math::Quaternion orientation = UnpackQuaternion(p.packedOrientation);
        // Drops the whole message, including any shadow payload, before the orientation can reach
        // a pose.
        if (!FiniteOrientation(orientation)) return;
        const WirePose pose{p.packedOrientation, {p.x, p.y, p.z}, p.fired};
        // The player's own position is not applied as a remote one. The cockpit must be spawned
        // because its clock supplies the local time of the sample. Shadow input below depends on
        // neither condition.
        if (p.id != NetClient->playerId && Cockpit && Cockpit->spawned)
        {
            const double now = Cockpit->clock;
            ApplyRemotePosition(p.id, PoseSample{orientation, pose.position, p.fired}, p.pseq, p.senderSeconds, now,
                                p.mrqseq);
        }
        if (!p.payload.empty()) HandleShadowInputBlock(p.id, p.pseq, p.payload, pose);
    }

    void PlayerLoggedOut(std::uint8_t id) override { ForgetRemotePlayer(id); }
    void Kill(int victim, int killer, float time) override { HandleKillMessage(*app, victim, killer, time); }
    void OwnKillOfALifeOver(int victim) override { ConfirmOwnKill(*app, victim, false); }

    void Spawn(const SpawnFields& s) override
    {
        // A spawn's location must be an index into SpawnPoints(): with 8 points, 0 to 7 pass,
        // while -1 and 8 are logged and ignored. A despawn is let through whatever its location.
        if (!s.despawn && (s.location < 0 || static_cast<std::size_t>(s.location) >= SpawnPoints().size()))
        {
            LogLine("W: GS spawn of pid:{} at unknown location:{} ignored", s.id, s.location);
            return;
        }
        if (s.shadow)
        {
            // try_emplace builds a replay only for a new id; a repeated shadow spawn restarts the
            // existing one through Spawn. Shadow spawns end here and never reach
            // HandleSpawnMessage.
            auto [replay, added] = ShadowReplayMap.try_emplace(s.id, s.id);
            replay->second.Spawn(s.location, s.id, s.blob, s.pseq, s.shipType);
            return;
        }
        SpawnMessage m;
        m.id = s.id;
        m.despawn = s.despawn;
        m.killValue = s.killValue;
        m.name = s.name;
        m.shipType = s.shipType;
        m.location = s.location;
        m.mrqseq = s.mrqseq;
        HandleSpawnMessage(*app, m);
    }

    void StateHistory(const std::vector<std::uint8_t>& snapshot, double value, std::int32_t index) override
    {
        HandleStateHistory(snapshot, value, index);
    }

    void LoggedOut(std::uint8_t ownId) override
    {
        ForgetRemotePlayer(ownId);
        // Empties the map for all players, so a shadow spawn after the next login starts from a
        // new replay.
        ShadowReplayMap.clear();
    }

    // ---- GameServerLink ----
    void SendPosition(const WirePose& pose, const std::vector<InputBlock>& blocks, double timeSinceSpawn) override
    {
        // Checked first, so that no time goes into packing and compressing input that cannot be
        // sent.
        if (!NetClient->connected) return;
        // An exception while packing or sending costs this one update: it is logged and does not
        // travel up into the caller.
        try
        {
            ShadowData data;
            data.blocks.reserve(blocks.size());
            for (const InputBlock& block : blocks)
                data.blocks.push_back(InputBlockBytes(block));
            const std::vector<std::uint8_t> payload = CompressPayload(WriteShadowData(data));
            QRXSeriC::WirePoseFields fields;
            fields.packedOrientation = pose.packedOrientation;
            fields.x = pose.position.x;
            fields.y = pose.position.y;
            fields.z = pose.position.z;
            fields.fired = pose.fired ? 1 : 0;
            NetClient->SendPosition(fields, payload, timeSinceSpawn);
        }
        catch (const std::exception& e)
        {
            LogLine("E: CS send pos exception: {}", e.what());
        }
    }
    void SendKill(int victim, std::uint16_t a, std::uint16_t b, double timeA, double timeB) override
    {
        NetClient->SendKill(victim, a, b, timeA, timeB);
    }
    void SendShadowStatus(std::uint8_t source, int status, std::uint16_t pseq,
                          const std::vector<std::uint8_t>& payload) override
    {
        // The status travels as one byte, so only 0 to 255 arrive unchanged; 256 would become 0.
        NetClient->SendShadowStatus(source, static_cast<std::uint8_t>(status), pseq, payload);
    }
    void SendPing() override { NetClient->SendPing(); }
    void SendInfo(const std::string& text) override { NetClient->SendInfo(text); }
    bool TakeResend(double now) override { return NetClient->TakeResend(now); }
    void RequestSpawn(bool spawn) override { NetClient->RequestSpawn(spawn); }
    void Logout() override { NetClient->Logout(); }
    // This and OwnId can be asked before a client exists, answering false and 0. The sending calls
    // use NetClient directly and need it to be set.
    bool Connected() const override { return NetClient && NetClient->connected; }
    int OwnId() const override { return NetClient ? NetClient->playerId : 0; }
    void FreezeCredentials() override { NetClient->credentialsFrozen = true; }
    void ResetPositionSequence() override { NetClient->positionSequence = 0; }

private:
    void MoveHeadlessLog(int ownId)
    {
        // The id is padded to three digits, so player 7 writes to Tarvoset_007.log.
        const std::string path = UserFile(fmt::format("User/Headless/Tarvoset_{:03}.log", ownId));
        LogLine("I: Moving logfile for headless bot pid:{} to:{}", ownId, path);
        // The old log stays open unless the new one can be made.
        if (!CanCreate(path))
        {
            LogLine("E: Unable to open logfile for headless bot at:{}", path);
            return;
        }
        // The old log is closed only after its farewell line is written and the new path has
        // proved usable.
        LogFile.close();
        LogFile.clear();
        OpenLogFile(path);
        LogLine("I: Opened logfile for headless bot pid:{} at:{}", ownId, path);
    }
};

GameServerGlue Glue;
} // namespace

void AttachGameServer(QRXGPUBench& application)
{
    // Set before the object is published below, since its handlers use app without a null check.
    // If there is no NetClient yet, only the GameServer side is connected by this call.
    Glue.app = &application;
    if (NetClient) NetClient->events = &Glue;
    GameServer = &Glue;
}

void DetachGameServer()
{
    // Clears the link only while it still points here, so a different link installed since then
    // stays in place.
    if (GameServer == &Glue) GameServer = nullptr;
}
