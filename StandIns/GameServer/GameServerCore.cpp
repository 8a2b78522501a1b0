/*
 * Takes in datagrams and clock ticks and turns them into queued datagrams and log lines. A
 * datagram is matched by its endpoint to a player or handed to the proving logins, checked against
 * a key, passed through the player's reliable channel, and only then dispatched. The tick does
 * what no datagram sets off: silence and lag checks, login sweeps, resends, introductions and the
 * bot. Both only mark a player that must go; DropMarked erases it once no loop or reference still
 * needs it. The caller collects the results with TakeOutgoing.
 */
#include "StandIns/GameServer/GameServerCore.h"

#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <stdexcept>

// The parameter is moved from first, so the later initialisers read m_options instead. That works
// because m_options is declared before the members built from it, and members are initialised in
// declaration order.
GameServerCore::GameServerCore(GameServerOptions options)
    : m_options(std::move(options)),
      // A login has as long to answer each probe as a player has to answer.
      m_proving(std::min(m_options.silenceSeconds, ReliableQueue::LagLimitSeconds), m_options.loginSeed),
      m_shares(m_options.slotsPerAddress),
      m_keys(m_options.guestSecret.empty() ? std::string(DefaultGuestSecret) : m_options.guestSecret),
      m_bot(m_options.script), m_faults(m_options.seed)
{
    if (m_options.slotsPerAddress == 0) throw std::invalid_argument("an address must have a slot at least");
}

void GameServerCore::Log(const std::string& line)
{
    // Calling an empty std::function throws, so an unset log drops the line here.
    if (log) log(line);
}

void GameServerCore::LogLimited(std::string_view kind, double now, const std::string& line)
{
    // A lambda does not convert to std::string, so this call picks the template overload and does
    // not recurse. Capturing by reference is enough, as the lambda runs before the call returns.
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
    // An endpoint in m_playerAt must name an id present in m_clients, or at() throws; Drop removes
    // both entries together. The pointer stays good until that player is erased, since map nodes
    // do not move.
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
    // Leaves an empty queue behind, so each datagram is handed out once.
    return std::exchange(m_outgoing, {});
}

std::vector<PlayerListEntry> GameServerCore::Players(std::uint8_t except) const
{
    std::vector<PlayerListEntry> list;
    // Ids start at 1, so an `except` of 0 leaves no player out.
    for (const auto& [id, client] : m_clients)
        if (id != except) list.push_back({id, client.name, {}, client.shipType});
    if (m_bot.Present()) list.push_back({m_bot.Id(), m_bot.Name(), {}, m_bot.ShipType()});
    return list;
}

void GameServerCore::HandleDatagram(const Endpoint& from, std::span<const std::uint8_t> datagram, double now,
                                    std::size_t copies)
{
    // Negative means not started: whichever comes first, a datagram or a tick, sets the start
    // time.
    if (m_startTime < 0) m_startTime = now;
    m_now = now;
    // Must precede the header read, and the subtraction of the tag size further down, which would
    // wrap around on a shorter datagram.
    if (datagram.size() < MinimumDatagramSize || datagram.size() > MaximumDatagramSize) return;
    const QRXSeriC::MessageHeader header = HeaderOf(datagram);
    Client* client = FindClient(from);
    // At a player's endpoint, a login, or a datagram with the id of a login waiting there,
    // that fails the player's tag check is that login's.
    bool checked = false;
    // With player 5 here and login 9 waiting at the same endpoint, a datagram carrying id 9 is
    // tried with player 5's key first. If that fails, it goes to the logins rather than being
    // logged as a bad tag.
    if (client &&
        (header.mtype == CSLogin || (header.mpid != client->id && m_proving.Holds(from, header.mpid))))
    {
        checked = CheckDatagram(datagram, client->key) == DatagramCheck::Ok;
        if (!checked) client = nullptr;
    }
    if (!client)
    {
        // When the datagram completes a login's proof, the new player comes back and the same
        // datagram carries on below as that player's.
        client = HandleProving(from, datagram, header, copies, now);
        if (!client) return;
    }
    else
    {
        if (!checked && CheckDatagram(datagram, client->key) != DatagramCheck::Ok)
        {
            LogBadTag(header, datagram.size(), now);
            return;
        }
        // Asked before Receive takes the number in, so a jump too far is never recorded. A count
        // of 1024 still passes and 1025 drops the player. DropMarked then erases it, so `client`
        // must not be used afterwards.
        if (const std::size_t missing = client->channel->OwnMissingAfter(header, m_socketDrops);
            missing > MaxMissing)
        {
            DropPeer(*client, fmt::format("{} of its datagrams missing", missing));
            DropMarked(now);
            return;
        }
    }
    const bool repeat = client->channel->Receive(header, now, m_socketDrops);
    // What it acknowledged makes room for what waits to be told.
    if (!client->told.empty()) SendTold(*client, now);
    if (client->channel->IntroductionsInFlight() > 0 || !client->toIntroduce.empty() ||
        client->botToIntroduce)
        SendIntroductions(*client, now);
    // Closed is asked after the sends above, because a player marked to go has its channel closed
    // and nothing more it says is acted on.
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
    // Comes last because it may erase the player `client` points to.
    DropMarked(now);
}

void GameServerCore::LogBadTag(const QRXSeriC::MessageHeader& header, std::size_t bytes, double now)
{
    LogLimited("hmac check failed", now,
               [&] { return fmt::format("E: hmac check failed mh:{} {}b", FormatHeader(header), bytes); });
}

void GameServerCore::ListRecipients()
{
    // The entries hold raw channel pointers, so the list must be rebuilt whenever m_clients
    // changes, or one would dangle.
    m_recipients.clear();
    for (auto& [id, client] : m_clients)
        m_recipients.push_back({id, client.channel.get(), client.endpoint, client.key});
}

void GameServerCore::RelayPart(std::size_t part, std::size_t parts, double now, std::vector<Outgoing>* out)
{
    // Each part touches its own recipients only: their channels and what they have had.
    m_positions.Fan(
        m_recipients, part, parts, now, out,
        [&](const PositionRelay::Recipient& to, const SharedDatagram& datagram)
        { Emit(to.endpoint, to.key, to.id, datagram); },
        // While anything waits for the socket, each player is given its positions at its
        // turn there (Fill); the faults' draws allow none but the rounds'.
        [&](std::uint8_t id) { return m_faults.Active() ? m_waiting.Waiting(id) > 0 : !m_waiting.Empty(); });
}

void GameServerCore::EndRelayRound(double now)
{
    // Drops wait until the parts are done, because Drop rebuilds the recipient list they walk.
    m_positions.EndRound();
    DropMarked(now);
}

void GameServerCore::Emit(const Client& client, const SharedDatagram& datagram)
{
    Emit(client.endpoint, client.key, client.id, datagram);
}

void GameServerCore::DropLater(Client& client, std::string_view kind, std::string line)
{
    // The first reason stands. A non-empty dropKind is the mark itself, so `kind` must not be
    // empty.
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
        // Searches from the start each time, as Drop erases an entry. Each pass removes one
        // player, so it ends: if telling B of A's logout makes B's channel fail, the second pass
        // drops B and the third finds none.
        const auto marked =
            std::find_if(m_clients.begin(), m_clients.end(),
                         [](const auto& entry)
                         { return !entry.second.dropKind.empty() || entry.second.channel->Failed(); });
        if (marked == m_clients.end()) return;
        Client& client = marked->second;
        if (client.dropKind.empty()) DropPeer(client, client.channel->Failure());
        // Copied because Drop takes them by reference and erases the client that owns them.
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
    // The endpoint may by now belong to another player, whose entry must stay.
    if (const auto at = m_playerAt.find(gone->second.endpoint); at != m_playerAt.end() && at->second == id)
        m_playerAt.erase(at);
    // Erased before the logout is told, so TellAll no longer reaches the one that left.
    m_clients.erase(gone);
    // What waited for it at the socket goes no more.
    m_waiting.Forget(id);
    m_shares.Release(id, now);
    m_positions.Leave(id);
    ListRecipients();
    m_answerReady = false;
    QRXSeriC::MLogout bye;
    bye.header.mtype = SCLogout;
    bye.header.mpid = id;
    TellAll(bye, now);
}

void GameServerCore::Tick(double now)
{
    if (m_startTime < 0) m_startTime = now;
    m_now = now;
    // What waits unread in the owner's socket counts against no player.
    const double heard = std::min(now, m_heardUpTo);
    for (auto& [id, client] : m_clients)
    {
        // If now is 10, all was read up to 8 and the player was last heard at 6, its silence
        // counts as 2 s, not 4, and it stays under a 3 s limit. Marking alone keeps this loop's
        // iterators valid.
        if (heard - client.channel->LastHeard() > m_options.silenceSeconds)
            DropLater(client, "silent, logged out", fmt::format("I: pid:{} silent, logged out", id));
        else if (const std::string lag = client.channel->Lagging(heard, now); !lag.empty())
            DropPeer(client, lag);
        else if (!client.told.empty() &&
                 client.channel->WaitedPastLimit(client.told.front().time, client.told.front().pauses, heard))
            DropPeer(client, fmt::format("{} messages waited {:.1f} s for it to acknowledge what it was sent",
                                         client.told.size(), now - client.told.front().time));
    }
    DropMarked(now);
    m_proving.Sweep(
        now, [&](ProvingLogin& login) { EndProving(login, "did not answer in time", now, Refusal::Ended); },
        [&](ProvingLogin& login)
        {
            // A login held for a slot is weighed again.
            if (login.held) WeighLogin(login, now);
            // Its answer may have been lost on the way: it goes again, with the probe.
            else if (login.AnswerLost(now, AnswerAgainSeconds, AnswersAtMost))
            {
                // Only notes the debt; ServeProving sends as much of it as the address's bytes
                // allow.
                login.OweAnswerAgain();
                ServeProving(login, now);
            }
        });
    for (auto& entry : m_clients)
    {
        Client& client = entry.second;
        const auto emit = [&](const SharedDatagram& datagram) { Emit(client, datagram); };
        // A null datagram means nothing is due.
        if (SharedDatagram again = client.channel->TakeResend(now)) emit(again);
        client.channel->ResendOverdue(now, emit);
        if (SharedDatagram prompt = client.channel->Prompt(now)) emit(prompt);
    }
    DropMarked(now);
    // The spawns whose shares refilled, and what waits to be told.
    SendWaiting(now);
    RunBot(now);
    // The bot's messages go through the players' channels, which may fail on them, so those
    // players are removed before introductions go out.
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
    // Written straight to Log, so the limiter does not weigh its own lines.
    for (const std::string& line : m_logLimiter.Due(now))
        Log(line);
}
