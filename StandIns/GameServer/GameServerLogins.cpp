// The core's logins: a datagram of an endpoint that holds no player, the answers and
// probes, a login that proves itself made a player, and what a newcomer is told
// (GameServerCore.h).
#include "StandIns/GameServer/GameServerCore.h"

#include "Network/Dictionary.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

namespace
{
// The kind of the lines of logins that end before their address proved it receives.
constexpr std::string_view UnprovenDropKind = "login dropped";
} // namespace

GameServerCore::Client* GameServerCore::HandleProving(const Endpoint& from,
                                                      std::span<const std::uint8_t> datagram,
                                                      const QRXSeriC::MessageHeader& header,
                                                      std::size_t copies, double now)
{
    // A login is known by its endpoint and credential, its other datagrams by their
    // endpoint, id and tag.
    std::optional<LoginFields> fields;
    ProvingLogin* login = nullptr;
    if (header.mtype == CSLogin)
    {
        fields = LoginFieldsOf(datagram);
        if (!fields) return nullptr;
        login = m_proving.Find(from, fields->credential);
    }
    else
        login = m_proving.Match(from, datagram);
    if (login && m_proving.TimeIsUp(*login, now))
    {
        EndProving(*login, "did not answer in time", now);
        login = nullptr;
    }
    if (!login)
    {
        // A login of another credential waits beside those of the endpoint.
        if (fields)
            Login(from, datagram, *fields, copies, now);
        else if (m_proving.Holds(from, header.mpid))
            LogBadTag(header, datagram.size(), now);
        return nullptr;
    }
    if (fields && CheckDatagram(datagram, login->key) != DatagramCheck::Ok)
    {
        LogLimited("login refused", now,
                   fmt::format("E: login of {} refused: tag does not match", Printable(fields->login)));
        return nullptr;
    }
    // Not a copy of the login: it carries the id its answer gave.
    if (!fields) login->heard = true;
    // What comes from the address widens what may be sent to it before its proof.
    login->bytesIn = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        std::uint64_t{login->bytesIn} + copies * datagram.size(), std::numeric_limits<std::uint32_t>::max()));
    ServeProving(*login, now);
    // Before its proof a login reads nothing but the proof; its pings are noted.
    constexpr std::uint16_t First = ProvingLogin::FirstProvingNumber;
    if (const std::uint16_t sequence = header.mrqseq;
        header.mtype == CSPing && sequence >= First && sequence < ProvingLogin::EndProvingNumbers)
        login->pings[(sequence - First) / 64] |= std::uint64_t{1} << ((sequence - First) % 64);
    if (!Proves(*login, header, now)) return nullptr;
    // Of what is missing since the login, what the socket dropped since is not the login's.
    const std::uint16_t sequence = header.mrqseq;
    const std::uint64_t atLogin = DropsAtLogin(*login);
    if (const std::size_t own = ReliableChannel::OwnMissingAtProof(sequence, atLogin, m_socketDrops);
        own > MaxMissing)
    {
        EndProving(*login, fmt::format("{} of its datagrams missing", own), now);
        return nullptr;
    }
    Client* client = Admit(*login, sequence, now);
    if (client) client->channel->DropsAtLogin(atLogin);
    return client;
}

GameServerCore::Work GameServerCore::WorkOf(const Endpoint& from,
                                            std::span<const std::uint8_t> datagram) const
{
    if (datagram.size() < MinimumDatagramSize || datagram.size() > MaximumDatagramSize) return Work::None;
    if (FindClient(from)) return Work::Player;
    if (datagram[0] != CSLogin)
        return m_proving.Holds(from, HeaderOf(datagram).mpid) ? Work::Proving : Work::None;
    const std::optional<LoginFields> fields = LoginFieldsOf(datagram);
    if (!fields) return Work::None;
    return m_proving.Has(from, fields->credential) ? Work::Proving : Work::Login;
}

std::optional<GameServerCore::LoginFields>
GameServerCore::LoginFieldsOf(std::span<const std::uint8_t> datagram) const
{
    const auto body = datagram.first(datagram.size() - DatagramTagSize);
    if (!BodyIsWhole(body)) return std::nullopt;
    LoginFields fields;
    fields.message = MessageAs<QRXSeriC::MLogin>(body);
    fields.login = FieldText(fields.message.login, sizeof fields.message.login);
    fields.gct = FieldText(fields.message.gct, sizeof fields.message.gct);
    fields.credential = m_proving.CredentialOf(fields.message.loginId, fields.login, fields.gct);
    return fields;
}

std::size_t GameServerCore::BucketOf(const QRXSeriC::MLogin& login) const
{
    return m_proving.BucketOf(m_proving.CredentialOf(
        login.loginId, FieldText(login.login, sizeof login.login), FieldText(login.gct, sizeof login.gct)));
}

void GameServerCore::EndProving(ProvingLogin& login, std::string_view why, double now)
{
    if (!login.used) return;
    // Made only when written: under a flood of forged logins most are held back.
    LogLimited(UnprovenDropKind, now,
               [&]
               {
                   return fmt::format("W: login of {} from {}:{} dropped: {}",
                                      Printable(std::string(login.name.data())),
                                      login.endpoint.address().to_string(), login.endpoint.port(), why);
               });
    m_proving.Forget(login);
}

void GameServerCore::ServeProving(ProvingLogin& login, double now)
{
    if (m_faults.Silent()) return;
    // Sends the message when the reply budget has room for it; false when it waits.
    const auto send = [&](const auto& message, std::span<const std::uint8_t> payload)
    {
        const std::size_t size = sizeof message + payload.size() + DatagramTagSize;
        if (std::uint64_t{login.bytesOut} + size > UnprovenReplyFactor * std::uint64_t{login.bytesIn})
            return false;
        std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
        SharedDatagram datagram = SignDatagram(login.key, bytes);
        if (!datagram)
        {
            LogLimited("not signed", now, "E: a login's datagram not sent: its tag cannot be made");
            return false;
        }
        m_outgoing.push_back({login.endpoint, std::move(datagram)});
        login.bytesOut += static_cast<std::uint32_t>(size);
        return true;
    };
    if (login.answerOwed)
    {
        const std::vector<std::uint8_t>& payload = AnswerPayload();
        QRXSeriC::MLogin answer;
        answer.header = {SCLogin, login.id, AnswerSequence, 0, 1};
        answer.loginId = login.loginId > 0 ? -login.loginId : login.loginId;
        answer.version = ClientProgramVersion;
        answer.payloadLength = static_cast<std::uint16_t>(payload.size());
        if (!send(answer, payload)) return;
        login.answerOwed = false;
        login.answerTime = now;
        // The client keeps the first answer that reaches it, which may be any of those
        // sent: the players each named are told of if they are not the ones named when
        // the first was made (a logout of one it never knew changes nothing for it).
        if (login.answers == 0)
            login.answerArrivals = m_answerArrivals;
        else
            m_proving.AnsweredAgain(login, now);
        login.named |= m_answerNamed;
        ++login.answers;
    }
    if (login.probeOwed)
    {
        // Out of the reliable sequence: numbered behind the answer, never kept.
        QRXSeriC::MPing probe;
        probe.header = {SCPing, login.id, login.probes[login.passed], 0, 1};
        if (!send(probe, {})) return;
        login.probeOwed = false;
        login.probeTime = now;
    }
}

bool GameServerCore::Proves(ProvingLogin& login, const QRXSeriC::MessageHeader& header, double now)
{
    switch (m_proving.Check(login, header, now))
    {
    case ProvingLogins::Step::None:
        return false;
    case ProvingLogins::Step::Again:
    case ProvingLogins::Step::Passed:
        ServeProving(login, now);
        return false;
    case ProvingLogins::Step::Proved:
        return true;
    case ProvingLogins::Step::Wrong:
        break;
    }
    // Copied out of the packed header: formatting takes it by reference.
    const std::uint16_t acknowledged = header.mrqlastokseq;
    EndProving(
        login,
        fmt::format("answered with pid:{} mrqlastokseq:{}", static_cast<int>(header.mpid), acknowledged),
        now);
    return false;
}

GameServerCore::Client* GameServerCore::Admit(ProvingLogin& login, std::uint16_t proof, double now)
{
    const std::uint8_t id = login.id;
    // Its answers' list, as the login is forgotten before the newcomer is told of the others.
    const std::bitset<256> named = login.named;
    const std::uint64_t answerArrivals = login.answerArrivals;
    const std::size_t held = PlayersFrom(login.endpoint.address(), login.key);
    if (held >= m_options.slotsPerAddress)
    {
        EndProving(login, fmt::format("its address holds {} slots", held), now);
        return nullptr;
    }
    // Its leaving will be told to every player: an address's players come and go at the
    // pace of their shares' comings, a login again of one that plays among them.
    std::uint8_t replaced = 0;
    for (const auto& [other, player] : m_clients)
        if (player.key == login.key) replaced = other;
    if (!m_shares.Admits(login.endpoint.address(), now, replaced))
    {
        EndProving(login, "its address's players came and went more often than their shares let them", now);
        return nullptr;
    }
    // Logins still proving may share an id: the first to prove itself takes it.
    if (m_clients.contains(id) || (m_bot.Present() && id == m_bot.Id()))
    {
        EndProving(login, fmt::format("pid:{} went to another login first", id), now);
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
    // The channel starts where the login left it; its pings of that time were received.
    std::vector<std::uint16_t> pings;
    constexpr std::uint16_t First = ProvingLogin::FirstProvingNumber;
    for (std::uint16_t sequence = First; sequence < ProvingLogin::EndProvingNumbers; ++sequence)
        if (sequence != proof && (login.pings[(sequence - First) / 64] >> ((sequence - First) % 64) & 1))
            pings.push_back(sequence);
    client.channel->Open(login.loginTime, pings, now);
    m_playerAt[client.endpoint] = id;
    m_arrivedAt[id] = ++m_arrivals;
    // One credential, one slot: the older login of it goes, and leaves its share to be
    // taken as it is (a login again from its address finds it so).
    for (auto& [other, player] : m_clients)
        if (other != id && player.key == client.key)
        {
            DropLater(player, "replaced by a new login", fmt::format("I: pid:{} replaced by a new login", other));
            m_shares.Release(other, now);
        }
    m_shares.Hold(id, client.endpoint.address(), now);
    m_positions.Join(id);
    ListRecipients();
    m_proving.Forget(login);
    m_answerReady = false;
    LogLimited("logged in", now,
               fmt::format("I: pid:{} logged in as {} from {}:{}", id, Printable(client.name),
                           client.endpoint.address().to_string(), client.endpoint.port()));
    TellGone(client, named, answerArrivals, now);
    Introduce(client, now);
    return &client;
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
        SendTo(newcomer, bye, {}, now);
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

std::size_t GameServerCore::PlayersFrom(const boost::asio::ip::address& address,
                                        std::span<const std::uint8_t> key) const
{
    return static_cast<std::size_t>(std::count_if(m_clients.begin(), m_clients.end(),
                                                  [&](const auto& entry)
                                                  {
                                                      const Client& c = entry.second;
                                                      return c.endpoint.address() == address &&
                                                             !std::equal(c.key.begin(), c.key.end(),
                                                                         key.begin(), key.end()) &&
                                                             c.dropKind.empty();
                                                  }));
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

void GameServerCore::Login(const Endpoint& from, std::span<const std::uint8_t> datagram,
                           const LoginFields& fields, std::size_t copies, double now)
{
    const QRXSeriC::MLogin& m = fields.message;
    const std::string& login = fields.login;
    // The login's place belongs to the endpoint that came first: a copy from elsewhere
    // costs this look at its bucket and no more.
    if (m_proving.Refuses(fields.credential, now))
    {
        LogLimited("login refused: its logins wait", now,
                   [&]
                   {
                       return fmt::format(
                           "W: login of {} from {}:{} refused: its credential's logins hold their places",
                           Printable(login), from.address().to_string(), from.port());
                   });
        return;
    }
    const std::array<std::uint8_t, DatagramKeySize> key =
        m_keys.KeyOf(fields.credential, m.loginId, fields.login, fields.gct);
    if (CheckDatagram(datagram, key) != DatagramCheck::Ok)
    {
        LogLimited("login refused", now,
                   fmt::format("E: login of {} refused: tag does not match", Printable(login)));
        return;
    }
    // Copied out of the packed message: formatting takes it by reference.
    const std::uint16_t sequence = m.header.mrqseq;
    if (sequence != 1)
    {
        LogLimited("login refused", now,
                   fmt::format("E: login of {} refused: mrqseq:{}, a first datagram is numbered 1",
                               Printable(login), sequence));
        return;
    }
    // Only players count against the address's slots.
    const std::size_t players = PlayersFrom(from.address(), key);
    if (players >= m_options.slotsPerAddress)
    {
        LogLimited("login refused: address full", now,
                   fmt::format("W: login of {} from {}:{} refused: the address holds {} slots",
                               Printable(login), from.address().to_string(), from.port(), players));
        return;
    }
    const std::optional<std::uint8_t> id = FreeId(from);
    if (!id)
    {
        LogLimited("login refused: no free client id", now, "E: login refused: no free client id");
        return;
    }
    const ProvingLogins::Room room = m_proving.RoomFor(from, fields.credential, *id, now);
    if (!room.place) return;
    if (room.alsoGoing) EndProving(*room.alsoGoing, m_proving.WhyItGoes(*room.alsoGoing, now), now);
    if (room.place->used) EndProving(*room.place, m_proving.WhyItGoes(*room.place, now), now);
    ProvingLogin& place = *room.place;
    m_proving.Start(place, from, fields.credential, key, login, m.loginId, *id, now);
    NoteDropsAtLogin(place);
    place.bytesIn = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(copies * datagram.size(), std::numeric_limits<std::uint32_t>::max()));
    ServeProving(place, now);
}

std::optional<std::uint8_t> GameServerCore::FreeId(const Endpoint& from)
{
    std::bitset<256> taken;
    for (const auto& [id, client] : m_clients)
        taken.set(id);
    if (m_bot.Present()) taken.set(m_bot.Id());
    return m_proving.DrawId(from, taken);
}
