#include "StandIns/GameServer/GameServerCore.h"

#include "Core/QRXMath.h"
#include "Core/World/GameSerial.h"
#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <stdexcept>

GameServerCore::GameServerCore(GameServerOptions options)
    : m_options(std::move(options)),
      // A login has as long to prove itself as a player has to answer.
      m_proving(std::min(m_options.silenceSeconds, ReliableQueue::LagLimitSeconds)),
      m_keys(m_options.guestSecret.empty() ? std::string(DefaultGuestSecret) : m_options.guestSecret),
      m_bot(m_options.script), m_faults(m_options.seed)
{
    if (m_options.slotsPerAddress == 0) throw std::invalid_argument("an address must have a slot at least");
}

void GameServerCore::Log(const std::string& line)
{
    if (log) log(line);
}

void GameServerCore::LogLimited(std::string_view kind, double now, const std::string& line)
{
    LogLimited(kind, now, [&] { return line; });
}

void GameServerCore::FlushLog()
{
    for (const std::string& line : m_logLimiter.Drain())
        Log(line);
}

GameServerCore::Client* GameServerCore::FindClient(const Endpoint& from)
{
    const auto at = m_playerAt.find(from);
    return at == m_playerAt.end() ? nullptr : &m_clients.at(at->second);
}

const GameServerCore::Client* GameServerCore::FindClient(const Endpoint& from) const
{
    const auto at = m_playerAt.find(from);
    return at == m_playerAt.end() ? nullptr : &m_clients.at(at->second);
}

std::size_t GameServerCore::KeptBytes() const
{
    std::size_t bytes = 0;
    for (const auto& [id, client] : m_clients)
        bytes += client.channel->KeptBytes();
    return bytes;
}

std::size_t GameServerCore::MissingCount() const
{
    std::size_t missing = 0;
    for (const auto& [id, client] : m_clients)
        missing += client.channel->MissingCount();
    return missing;
}

std::vector<GameServerCore::Outgoing> GameServerCore::TakeOutgoing()
{
    return std::exchange(m_outgoing, {});
}

std::vector<PlayerListEntry> GameServerCore::Players(std::uint8_t except) const
{
    std::vector<PlayerListEntry> list;
    for (const auto& [id, client] : m_clients)
        if (id != except) list.push_back({id, client.name, {}, client.shipType});
    if (m_bot.Present()) list.push_back({m_bot.Id(), m_bot.Name(), {}, m_bot.ShipType()});
    return list;
}

void GameServerCore::HandleDatagram(const Endpoint& from, std::span<const std::uint8_t> datagram, double now,
                                    std::size_t copies)
{
    if (m_startTime < 0) m_startTime = now;
    m_now = now;
    if (datagram.size() < MinimumDatagramSize || datagram.size() > MaximumDatagramSize) return;
    const QRXSeriC::MessageHeader header = HeaderOf(datagram);
    Client* client = FindClient(from);
    if (!client)
    {
        client = HandleProving(from, datagram, header, copies, now);
        if (!client) return;
    }
    else
    {
        if (CheckDatagram(datagram, client->key) != DatagramCheck::Ok)
        {
            LogBadTag(header, datagram.size(), now);
            return;
        }
        if (const std::size_t missing = client->channel->OwnMissingAfter(header, m_socketDrops);
            missing > MaxMissing)
        {
            DropPeer(*client, fmt::format("{} of its datagrams missing", missing));
            DropMarked(now);
            return;
        }
    }
    const bool repeat = client->channel->Receive(header, now, m_socketDrops);
    if (client->channel->IntroductionsInFlight() > 0 || !client->toIntroduce.empty() ||
        client->botToIntroduce)
        SendIntroductions(*client, now);
    const bool read = !repeat && !client->channel->Closed();
    const auto body = datagram.first(datagram.size() - DatagramTagSize);
    if (read && !BodyIsWhole(body))
        LogLimited("message cut short", now,
                   fmt::format("W: pid:{} {} cut short, ignored", client->id, FormatHeaderBrief(header)));
    else if (read)
        Dispatch(*client, header, body, now);
    if (!relayInRounds && RelayWork() > 0)
    {
        RelayPart(0, 1, now, nullptr);
        EndRelayRound(now);
    }
    DropMarked(now);
}

void GameServerCore::LogBadTag(const QRXSeriC::MessageHeader& header, std::size_t bytes, double now)
{
    LogLimited("hmac check failed", now,
               [&] { return fmt::format("E: hmac check failed mh:{} {}b", FormatHeader(header), bytes); });
}

void GameServerCore::ListRecipients()
{
    m_recipients.clear();
    for (auto& [id, client] : m_clients)
        m_recipients.push_back({id, client.channel.get(), client.endpoint, client.key});
}

void GameServerCore::RelayPart(std::size_t part, std::size_t parts, double now, std::vector<Outgoing>* out)
{
    // Each part touches its own recipients only: their channels and what they have had.
    m_positions.Fan(m_recipients, part, parts, now, out,
                    [&](const PositionRelay::Recipient& to, const SharedDatagram& datagram)
                    { m_faults.Emit(to.endpoint, to.key, datagram, m_outgoing); });
}

void GameServerCore::EndRelayRound(double now)
{
    m_positions.EndRound();
    DropMarked(now);
}

void GameServerCore::Emit(const Client& client, const SharedDatagram& datagram)
{
    m_faults.Emit(client.endpoint, client.key, datagram, m_outgoing);
}

void GameServerCore::DropLater(Client& client, std::string_view kind, std::string line)
{
    if (!client.dropKind.empty()) return;
    client.dropKind = kind;
    client.dropLine = std::move(line);
    client.channel->Close();
}

void GameServerCore::DropPeer(Client& client, const std::string& why)
{
    DropLater(client, "dropped", fmt::format("W: pid:{} dropped: {}", client.id, why));
}

void GameServerCore::DropMarked(double now)
{
    // Dropping tells the others, which may mark one of them in turn.
    for (;;)
    {
        const auto marked =
            std::find_if(m_clients.begin(), m_clients.end(),
                         [](const auto& entry)
                         { return !entry.second.dropKind.empty() || entry.second.channel->Failed(); });
        if (marked == m_clients.end()) return;
        Client& client = marked->second;
        if (client.dropKind.empty()) DropPeer(client, client.channel->Failure());
        const std::string kind = client.dropKind;
        const std::string line = client.dropLine;
        Drop(marked->first, kind, line, now);
    }
}

void GameServerCore::Drop(std::uint8_t id, std::string_view kind, const std::string& line, double now)
{
    const auto gone = m_clients.find(id);
    if (gone == m_clients.end()) return;
    LogLimited(kind, now, line);
    if (const auto at = m_playerAt.find(gone->second.endpoint); at != m_playerAt.end() && at->second == id)
        m_playerAt.erase(at);
    m_clients.erase(gone);
    m_shares.Release(id, now);
    m_positions.Leave(id);
    ListRecipients();
    m_answerReady = false;
    QRXSeriC::MLogout bye;
    bye.header.mtype = SCLogout;
    bye.header.mpid = id;
    for (auto& [other, client] : m_clients)
        SendTo(client, bye, {}, now);
}

void GameServerCore::SendStateHistory(Client& client, double now)
{
    StateSnapshot snapshot;
    snapshot.time = now - m_startTime;
    for (const auto& [id, other] : m_clients)
        if (other.spawned)
            snapshot.spawns[id] = {static_cast<std::int32_t>(id % SpawnLocations), other.shipType};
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
    m.index = client.historyIndex++;
    m.payloadLength = static_cast<std::uint16_t>(payload.size());
    SendTo(client, m, payload, now);
    // Without a payload: when the next entry is due.
    m.value = snapshot.time + 1.0;
    m.payloadLength = 0;
    SendTo(client, m, {}, now);
}

void GameServerCore::Dispatch(Client& client, const QRXSeriC::MessageHeader& header,
                              std::span<const std::uint8_t> body, double now)
{
    using namespace QRXSeriC;
    // What the server relays for the player takes from its share: what finds it empty is
    // read and acknowledged, and changes nothing. Spawns and kills, which go to every
    // player as they are, take from its events too.
    const auto shared = [&](RelayShares::Relayed what)
    {
        if (m_shares.Take(client.id, body.size() + DatagramTagSize, now, what)) return true;
        ++m_overShare;
        return false;
    };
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
        if (m.shipType >= ShipTypeCount || !shared(RelayShares::Event)) break;
        const bool despawn = m.despawn != 0;
        client.spawned = !despawn;
        // A position read before it must not come after it.
        m_positions.Withdraw(client.id);
        if (!despawn)
        {
            client.shipType = m.shipType;
            m_answerReady = false;
            m_lastSpawned = client.id;
            m_bot.Start(now);
        }
        const MSpawn spawn = ServerSpawn(client.id, client.name, client.shipType, despawn,
                                         static_cast<std::int32_t>(client.id % SpawnLocations));
        LogLimited(fmt::format("spawn pid:{}", client.id), now,
                   fmt::format("I: pid:{} {}", client.id, despawn ? "despawned" : "spawned"));
        for (auto& [id, other] : m_clients)
            SendTo(other, spawn, {}, now);
        if (!despawn)
        {
            if (m_bot.Spawned()) SendTo(client, m_bot.Introduction(), {}, now);
            SendStateHistory(client, now);
        }
        break;
    }
    case CSPos:
    {
        if (!shared(RelayShares::Thinned)) break;
        MPosition m = MessageAs<MPosition>(body);
        m.header = {SCPos, client.id};
        m_positions.Put(client.id, m, PayloadOf(body));
        break;
    }
    case CSKill:
    {
        MKill m = MessageAs<MKill>(body);
        const bool victimIsBot = m_bot.Spawned() && m.victim == m_bot.Id();
        // Only a logged-in player spawns.
        const auto victim = m.victim >= 1 && m.victim <= 255
                                ? m_clients.find(static_cast<std::uint8_t>(m.victim))
                                : m_clients.end();
        if (!victimIsBot && (victim == m_clients.end() || !victim->second.spawned))
        {
            LogLimited(
                fmt::format("kill pid:{}", client.id), now,
                fmt::format("W: pid:{} kill of pid:{} not confirmed", client.id, static_cast<int>(m.victim)));
            break;
        }
        if (!shared(RelayShares::Event)) break;
        if (victimIsBot)
            m_bot.Killed();
        else
            victim->second.spawned = false;
        m.header = {SCKill, client.id};
        m.killer = client.id;
        m.killTime = static_cast<float>(now - m_startTime);
        LogLimited(fmt::format("kill pid:{}", client.id), now,
                   fmt::format("I: pid:{} killed pid:{}", client.id, static_cast<int>(m.victim)));
        for (auto& [id, other] : m_clients)
            SendTo(other, m, {}, now);
        break;
    }
    case CSShdSta:
    {
        const MShadowStatus m = MessageAs<MShadowStatus>(body);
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

void GameServerCore::Tick(double now)
{
    if (m_startTime < 0) m_startTime = now;
    m_now = now;
    // What waits unread in the owner's socket counts against no player.
    const double heard = std::min(now, m_heardUpTo);
    for (auto& [id, client] : m_clients)
    {
        if (heard - client.channel->LastHeard() > m_options.silenceSeconds)
            DropLater(client, "silent, logged out", fmt::format("I: pid:{} silent, logged out", id));
        else if (const std::string lag = client.channel->Lagging(heard, now); !lag.empty())
            DropPeer(client, lag);
    }
    DropMarked(now);
    m_proving.Sweep(
        now, [&](ProvingLogin& login) { EndProving(login, "did not answer in time", now); },
        [&](ProvingLogin& login)
        {
            // Its answer may have been lost on the way: it goes again, with the probe.
            if (login.heard || login.answerOwed || login.answers >= AnswersAtMost ||
                now - login.answerTime < AnswerAgainSeconds)
                return;
            login.answerOwed = login.probeOwed = true;
            ServeProving(login, now);
        });
    for (auto& entry : m_clients)
    {
        Client& client = entry.second;
        const auto emit = [&](const SharedDatagram& datagram) { Emit(client, datagram); };
        if (SharedDatagram again = client.channel->TakeResend(now)) emit(again);
        client.channel->ResendOverdue(now, emit);
    }
    DropMarked(now);
    RunBot(now);
    DropMarked(now);
    // To the newcomers still there once the tick's drops are done.
    for (auto& entry : m_clients)
    {
        Client& client = entry.second;
        client.channel->ResendOverdueIntroductions(now, [&](const SharedDatagram& datagram)
                                                   { Emit(client, datagram); });
        SendIntroductions(client, now);
    }
    DropMarked(now);
    m_shares.Sweep(now);
    for (const std::string& line : m_logLimiter.Due(now))
        Log(line);
}

void GameServerCore::RunBot(double now)
{
    ScriptedBot::Players players;
    players.send = [&](const std::vector<std::uint8_t>& message, bool spawnedOnly)
    {
        for (auto& [id, client] : m_clients)
            if (!spawnedOnly || client.spawned)
                if (SharedDatagram datagram = client.channel->KeepMessage(message, now))
                    Emit(client, datagram);
    };
    players.killNewest = [&]() -> std::uint8_t
    {
        const auto victim = m_clients.find(m_lastSpawned);
        if (victim == m_clients.end() || !victim->second.spawned) return 0;
        victim->second.spawned = false;
        return victim->first;
    };
    players.left = [&] { m_answerReady = false; };
    players.log = [&](const std::string& line) { Log(line); };
    m_bot.Run(now, now - m_startTime, m_faults, players);
}
