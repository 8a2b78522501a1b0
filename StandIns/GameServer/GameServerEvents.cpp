// The core's players at play: what each datagram of a player asks, the spawns, kills and
// messages every player is told in order, the spawns that wait for their share and what
// waits to be told (GameServerCore.h: Players, Told).
#include "StandIns/GameServer/GameServerCore.h"

#include "Core/QRXMath.h"
#include "Core/World/GameSerial.h"
#include "Network/Dictionary.h"

#include <fmt/format.h>

// Carries out what players ask and queues what they are told. Dispatch sorts each datagram by
// type: a spawn passes through RequestSpawn to TellSpawn, at once or later from SendWaiting when
// the player's share allows it, and a kill goes to Kill. Tell and SendTold share client.told, a
// first-in first-out queue that keeps each player's messages in order when its channel has no
// room. Whenever client.spawned changes here, the player's stored position is withdrawn from
// m_positions too.
void GameServerCore::Tell(Client& client, const SharedMessage& message, double now)
{
    if (client.channel->Closed()) return;
    // Sent directly only while nothing waits; otherwise this message would overtake older ones
    // still in the queue.
    if (client.told.empty())
    {
        // SendTold weighs a message by this same sum, so a change to one must be made to both.
        const std::size_t kept = message->size() + DatagramTagSize + KeptDatagramOverhead;
        if (client.channel->KeptBytes() + kept <= ToldRoom)
        {
            if (SharedDatagram datagram = client.channel->KeepMessage(*message, now)) Emit(client, datagram);
            return;
        }
    }
    client.told.push_back({message, now, client.channel->PausesAt(now)});
}

void GameServerCore::SendTold(Client& client, double now)
{
    while (!client.told.empty() && !client.channel->Closed())
    {
        const SharedMessage& message = client.told.front().message;
        // Stops at the first message that does not fit, even if a smaller one behind it would,
        // because skipping ahead would break the order.
        if (client.channel->KeptBytes() + message->size() + DatagramTagSize + KeptDatagramOverhead > ToldRoom)
            return;
        if (SharedDatagram datagram = client.channel->KeepMessage(*message, now)) Emit(client, datagram);
        // Popped last, since message refers into the front entry.
        client.told.pop_front();
    }
}

void GameServerCore::SendWaiting(double now)
{
    for (auto& entry : m_clients)
    {
        Client& client = entry.second;
        // TakeSpawn is asked last, so no share is drawn for a player with nothing waiting or one
        // being dropped.
        while (!client.waitingSpawns.empty() && client.dropKind.empty() && m_shares.TakeSpawn(client.id, now))
        {
            // Copied, because the pop below destroys the entry.
            const QRXSeriC::MSpawn request = client.waitingSpawns.front();
            client.waitingSpawns.pop_front();
            TellSpawn(client, request, now);
        }
    }
    // A second pass, as a spawn told above can add messages to the queues of players already
    // visited.
    for (auto& entry : m_clients)
        SendTold(entry.second, now);
}

void GameServerCore::RequestSpawn(Client& client, const QRXSeriC::MSpawn& request, double now)
{
    // With an earlier spawn waiting, a new one must queue even if the share would cover it, or the
    // two would be told in reverse.
    if (client.waitingSpawns.empty() && m_shares.TakeSpawn(client.id, now))
    {
        TellSpawn(client, request, now);
        return;
    }
    // Counts requests, not entries: one merged or overwritten below is counted as well.
    ++m_spawnsWaited;
    std::deque<QRXSeriC::MSpawn>& waiting = client.waitingSpawns;
    // One that repeats the last one waiting is answered by it.
    if (!waiting.empty() && waiting.back().despawn == request.despawn &&
        waiting.back().shipType == request.shipType)
        return;
    // When full, the newest request replaces the last one. With room for two, A and B waiting and
    // C arriving leaves A, C, so the player still ends in the state it asked for last.
    if (waiting.size() < SpawnsWaiting)
        waiting.push_back(request);
    else
        waiting.back() = request;
}

void GameServerCore::TellSpawn(Client& client, const QRXSeriC::MSpawn& request, double now)
{
    const bool despawn = request.despawn != 0;
    client.spawned = !despawn;
    // A position read before it must not come after it.
    m_positions.Withdraw(client.id);
    // A despawn leaves shipType alone, so the message below names the ship last spawned.
    if (!despawn)
    {
        client.shipType = request.shipType;
        m_answerReady = false;
        // The player that killNewest in RunBot picks as its victim.
        m_lastSpawned = client.id;
        m_bot.Start(now);
    }
    // Ids that differ by a multiple of SpawnLocations share a location. SendStateHistory derives
    // it the same way, and the two must agree.
    const QRXSeriC::MSpawn spawn = ServerSpawn(client.id, client.name, client.shipType, despawn,
                                               static_cast<std::int32_t>(client.id % SpawnLocations));
    LogLimited(fmt::format("spawn pid:{}", client.id), now,
               fmt::format("I: pid:{} {}", client.id, despawn ? "despawned" : "spawned"));
    TellAll(spawn, now);
    // Follows the spawn's own message; client.spawned is already set, so the history includes this
    // player.
    if (!despawn)
    {
        if (m_bot.Spawned()) Tell(client, m_bot.Introduction(), {}, now);
        SendStateHistory(client, now);
    }
}

void GameServerCore::Kill(Client& killer, QRXSeriC::MKill m, double now)
{
    const bool victimIsBot = m_bot.Spawned() && m.victim == m_bot.Id();
    // Only a logged-in player spawns.
    const auto victim = m.victim >= 1 && m.victim <= 255 ? m_clients.find(static_cast<std::uint8_t>(m.victim))
                                                         : m_clients.end();
    // A repeated kill ends here too, because the first one cleared spawned.
    if (!victimIsBot && (victim == m_clients.end() || !victim->second.spawned))
    {
        LogLimited(
            fmt::format("kill pid:{}", killer.id), now,
            fmt::format("W: pid:{} kill of pid:{} not confirmed", killer.id, static_cast<int>(m.victim)));
        return;
    }
    if (victimIsBot)
        m_bot.Killed();
    else
    {
        victim->second.spawned = false;
        // Its positions read before its death must not come after it.
        m_positions.Withdraw(victim->first);
    }
    // Killer and time are the server's own, whatever the client wrote; the time counts seconds
    // from m_startTime, so 105.5 with a start of 100 gives 5.5.
    m.header = {SCKill, killer.id};
    m.killer = killer.id;
    m.killTime = static_cast<float>(now - m_startTime);
    LogLimited(fmt::format("kill pid:{}", killer.id), now,
               fmt::format("I: pid:{} killed pid:{}", killer.id, static_cast<int>(m.victim)));
    TellAll(m, now);
}

void GameServerCore::SendStateHistory(Client& client, double now)
{
    StateSnapshot snapshot;
    snapshot.time = now - m_startTime;
    for (const auto& [id, other] : m_clients)
        if (other.spawned)
            snapshot.spawns[id] = {static_cast<std::int32_t>(id % SpawnLocations), other.shipType};
    // The bot is not in m_clients, so it is added separately, as a pose rather than a spawn.
    if (m_bot.Spawned())
    {
        PlayerPose pose;
        pose.orientation = QRX::Math::QuaternionIdentity();
        pose.shipType = m_bot.ShipType();
        snapshot.poses[m_bot.Id()] = pose;
    }
    SerialWriter writer;
    WriteStateSnapshot(writer, snapshot);
    const std::vector<std::uint8_t> payload = CompressPayload(writer.Bytes());
    QRXSeriC::MStateHist m;
    m.header.mtype = SCStateHist;
    m.header.mpid = client.id;
    m.value = 1.0;
    // Both messages carry this index: with historyIndex at 3 they both say 3, and the next pair
    // says 4.
    m.index = client.historyIndex++;
    m.payloadLength = static_cast<std::uint16_t>(payload.size());
    Tell(client, m, payload, now);
    // Without a payload: when the next entry is due.
    m.value = snapshot.time + 1.0;
    m.payloadLength = 0;
    Tell(client, m, {}, now);
}

void GameServerCore::Dispatch(Client& client, const QRXSeriC::MessageHeader& header,
                              std::span<const std::uint8_t> body, double now)
{
    using namespace QRXSeriC;
    switch (header.mtype)
    {
    case CSPing:
    {
        MPing pong;
        pong.header.mtype = SCPing;
        pong.header.mpid = client.id;
        SendTo(client, pong, {}, now);
        break;
    }
    case CSSpawn:
    {
        const MSpawn m = MessageAs<MSpawn>(body);
        // An unknown ship type is dropped here without an answer, before it can take a share or a
        // place in the queue.
        if (m.shipType < ShipTypeCount) RequestSpawn(client, m, now);
        break;
    }
    case CSPos:
    {
        // Read and let go beyond its share, or while a spawn of its waits (it would come
        // before that spawn).
        if (!client.waitingSpawns.empty() || !m_shares.Take(client.id, body.size() + DatagramTagSize, now))
        {
            ++m_overShare;
            break;
        }
        MPosition m = MessageAs<MPosition>(body);
        // The sender's id is stamped by the server, so a client cannot move another player.
        m.header = {SCPos, client.id};
        m_positions.Put(client.id, m, PayloadOf(body));
        break;
    }
    case CSKill:
        Kill(client, MessageAs<MKill>(body), now);
        break;
    case CSShdSta:
    {
        const MShadowStatus m = MessageAs<MShadowStatus>(body);
        // Copied out of the packed message, since formatting takes its arguments by reference.
        const int source = m.source, status = m.status, pseq = m.pseq;
        const std::uint32_t length = m.payloadLength;
        LogLimited(fmt::format("CSShdSta pid:{}", client.id), now,
                   fmt::format("I: CSShdSta pid:{} source:{} status:{} pseq:{} payload:{}b", client.id,
                               source, status, pseq, length));
        break;
    }
    case CSInfo:
        LogLimited(fmt::format("CSInfo pid:{}", client.id), now,
                   fmt::format("I: CSInfo pid:{} {}", client.id, Printable(ReadInfoText(PayloadOf(body)))));
        break;
    case CSLogout:
        DropLater(client, "logged out", fmt::format("I: pid:{} logged out", client.id));
        break;
    default:
        break;
    }
}

void GameServerCore::RunBot(double now)
{
    ScriptedBot::Players players;
    players.send = [&](const std::vector<std::uint8_t>& message, bool spawnedOnly)
    {
        const auto shared = std::make_shared<const std::vector<std::uint8_t>>(message);
        for (auto& [id, client] : m_clients)
            if (!spawnedOnly || client.spawned) Tell(client, shared, now);
    };
    players.killNewest = [&]() -> std::uint8_t
    {
        // Looked up by id, as the newest player may have left or died since; 0 then means no
        // victim.
        const auto victim = m_clients.find(m_lastSpawned);
        if (victim == m_clients.end() || !victim->second.spawned) return 0;
        victim->second.spawned = false;
        m_positions.Withdraw(victim->first);
        return victim->first;
    };
    players.left = [&] { m_answerReady = false; };
    players.log = [&](const std::string& line) { Log(line); };
    // The callbacks capture locals such as now by reference, so they must not be kept beyond this
    // call.
    m_bot.Run(now, now - m_startTime, m_faults, players);
}
