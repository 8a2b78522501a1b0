// The core's newcomers: a login that proved itself made a player, in the place of those it
// replaces, and what a newcomer is told of the others (GameServerCore.h: Logins, Slots,
// Players).
#include "StandIns/GameServer/GameServerCore.h"

#include "Network/Dictionary.h"

#include <algorithm>
#include <fmt/format.h>

GameServerCore::Client* GameServerCore::Admit(ProvingLogin& login, std::uint16_t proof, double now)
{
    const std::uint8_t id = login.id;
    // Its answers' list and the spawns it asked for, as the login is forgotten before the
    // newcomer is told of the others.
    const std::bitset<256> named = login.named;
    const std::uint64_t answerArrivals = login.answerArrivals;
    const auto spawns = login.spawns;
    const std::size_t spawnCount = login.spawnCount;
    const std::size_t held = PlayersFrom(login.endpoint, login.key);
    if (held >= m_options.slotsPerAddress)
    {
        EndProving(login, fmt::format("its address holds {} slots", held), now, Refusal::Slots, held);
        return nullptr;
    }
    // Its leaving will be told to every player, and so are those of the players it
    // replaces: its peer and its address come and go at the pace of their comings.
    const std::vector<std::uint8_t> replaced = Replacing(login.endpoint, login.key);
    if (!m_shares.Admits(login.endpoint, now, replaced.size()))
    {
        EndProving(login, "it came and went more often than its comings let it", now, Refusal::Comings);
        return nullptr;
    }
    // A login's id is no other's (ProvingLogins.h: Ids); the bot's may have come meanwhile.
    if (m_clients.contains(id) || (m_bot.Present() && id == m_bot.Id()))
    {
        EndProving(login, fmt::format("pid:{} went to another login first", id), now, Refusal::Ids);
        return nullptr;
    }
    Client& client = m_clients[id];
    client.endpoint = login.endpoint;
    client.id = id;
    client.key = login.key;
    client.name = login.name.data();
    // The proof answers the last probe: the first measure of the round trip.
    client.channel = std::make_unique<ReliableChannel>(id, login.key, now, now - login.probeTime);
    // Its lines can come once per datagram: limited per peer.
    client.channel->SetLog([this, kind = fmt::format("queue pid:{}", id)](const std::string& line)
                           { LogLimited(kind, m_now, line); });
    // The channel starts where the login left it: what it took of that time was received
    // (its probes acknowledged it); the proof itself is read as a player's.
    client.channel->Open(login.loginTime, login.Taken(proof), now);
    // The player at its endpoint is replaced: its datagrams are the newcomer's from now on.
    m_playerAt[client.endpoint] = id;
    m_arrivedAt[id] = ++m_arrivals;
    // One credential one slot, one endpoint one player: the older player goes, its leaving
    // charged to the newcomer's peer, and leaves its share to be taken as it is (a login
    // again from its address finds it so).
    for (const std::uint8_t other : replaced)
    {
        DropLater(m_clients.at(other), "replaced by a new login",
                  fmt::format("I: pid:{} replaced by a new login", other));
        m_shares.Release(other, now, &client.endpoint);
    }
    m_shares.Hold(id, client.endpoint, now);
    m_positions.Join(id);
    ListRecipients();
    m_proving.Forget(login);
    m_answerReady = false;
    LogLimited("logged in", now,
               fmt::format("I: pid:{} logged in as {} from {}:{}", id, Printable(client.name),
                           client.endpoint.address().to_string(), client.endpoint.port()));
    TellGone(client, named, answerArrivals, now);
    Introduce(client, now);
    // The spawns it asked for while it proved itself, in order, as if asked for now.
    for (std::size_t i = 0; i < spawnCount && client.channel && !client.channel->Closed(); ++i)
    {
        QRXSeriC::MSpawn request;
        request.shipType = spawns[i].shipType;
        request.despawn = spawns[i].despawn ? 1 : 0;
        RequestSpawn(client, request, now);
    }
    return &client;
}

std::vector<std::uint8_t> GameServerCore::Replacing(const Endpoint& at,
                                                    std::span<const std::uint8_t> key) const
{
    std::vector<std::uint8_t> replaced;
    for (const auto& [other, player] : m_clients)
        if (player.dropKind.empty() &&
            (player.endpoint == at ||
             std::equal(player.key.begin(), player.key.end(), key.begin(), key.end())))
            replaced.push_back(other);
    return replaced;
}

void GameServerCore::TellGone(Client& newcomer, const std::bitset<256>& named, std::uint64_t answerArrivals,
                              double now)
{
    // A player is still the one an answer named when it came no later than the first
    // answer; one on its way out is told of by its own logout, as the newcomer is a
    // player now.
    for (int i = 1; i <= 255; ++i)
    {
        const auto id = static_cast<std::uint8_t>(i);
        if (!named.test(id) || id == newcomer.id || (m_bot.Present() && id == m_bot.Id())) continue;
        if (m_clients.contains(id) && m_arrivedAt[id] <= answerArrivals) continue;
        QRXSeriC::MLogout bye;
        bye.header.mtype = SCLogout;
        bye.header.mpid = id;
        Tell(newcomer, bye, {}, now);
    }
}

void GameServerCore::Introduce(Client& newcomer, double now)
{
    // The client takes a player's name and ship from a spawn as from the answer's list
    // (the ship shows once positions come), so those not spawned are told so too; those
    // on their way out are left to their logout. Each goes as it is when its turn comes.
    for (const auto& [id, other] : m_clients)
        if (id != newcomer.id && other.dropKind.empty()) newcomer.toIntroduce.push_back(id);
    newcomer.botToIntroduce = m_bot.Present();
    SendIntroductions(newcomer, now);
}

void GameServerCore::SendIntroductions(Client& newcomer, double now)
{
    while (!newcomer.channel->Closed() && newcomer.channel->IntroductionRoom() > 0)
    {
        QRXSeriC::MSpawn spawn;
        if (!newcomer.toIntroduce.empty())
        {
            const std::uint8_t id = newcomer.toIntroduce.front();
            newcomer.toIntroduce.pop_front();
            const auto other = m_clients.find(id);
            // Gone since: its logout went to the newcomer too.
            if (id == newcomer.id || other == m_clients.end() || !other->second.dropKind.empty()) continue;
            spawn = ServerSpawn(id, other->second.name, other->second.shipType, false,
                                static_cast<std::int32_t>(id % SpawnLocations));
        }
        else if (newcomer.botToIntroduce)
        {
            newcomer.botToIntroduce = false;
            if (!m_bot.Present()) continue;
            spawn = m_bot.Introduction();
        }
        else
            return;
        SendTo(newcomer, spawn, {}, now, ReliableChannel::Kind::Introduction);
    }
}

const std::vector<std::uint8_t>& GameServerCore::AnswerPayload()
{
    // A login is not a player yet, so every login is answered with the same list.
    if (!m_answerReady)
    {
        const std::vector<PlayerListEntry> players = Players(0);
        m_answerPayload = CompressPayload(WritePlayerList(players));
        // The list names PlayerListLimit of them at most.
        m_answerNamed.reset();
        for (std::size_t n = 0; n < players.size() && n < PlayerListLimit; ++n)
            m_answerNamed.set(players[n].id);
        m_answerArrivals = m_arrivals;
        m_answerReady = true;
    }
    return m_answerPayload;
}
