// The core's logins: a datagram of a login (from an endpoint that holds no player, or one
// that fails the tag check of the player there), the answers and probes, a login weighed
// against its address's slots, and its refusal (GameServerCore.h: Logins, Slots).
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
        EndProving(*login, "did not answer in time", now, Refusal::Ended);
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
    // What comes from the address widens what may be sent to it before its proof.
    login->CameIn(copies * datagram.size());
    // A copy of the login: what it is owed goes as far as its bytes allow.
    if (fields)
    {
        ServeProving(*login, now);
        return nullptr;
    }
    // Not a copy of the login: it carries the id its answer gave.
    login->Heard(now);
    if (!Proves(*login, header, now))
    {
        // Before its proof a login reads nothing but the proof; its pings and spawns are
        // taken, acknowledged with its probe, and asked for when one is missing.
        if (login->used)
        {
            login->Take(header, datagram.first(datagram.size() - DatagramTagSize), now);
            ServeProving(*login, now);
        }
        return nullptr;
    }
    // Of what is missing since the login, what the socket dropped since is not the login's.
    const std::uint16_t sequence = header.mrqseq;
    const std::uint64_t atLogin = DropsAtLogin(*login);
    if (const std::size_t own = ReliableChannel::OwnMissingAtProof(sequence, atLogin, m_socketDrops);
        own > MaxMissing)
    {
        EndProving(*login, fmt::format("{} of its datagrams missing", own), now, Refusal::Ended);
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
    // At a player's endpoint, a login, or a datagram with the id of a login waiting there,
    // may be a login's (HandleDatagram tells by the player's tag).
    if (const Client* client = FindClient(from))
    {
        const std::uint8_t id = HeaderOf(datagram).mpid;
        if (datagram[0] != CSLogin && (id == client->id || !m_proving.Holds(from, id))) return Work::Player;
    }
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

void GameServerCore::EndProving(ProvingLogin& login, std::string_view why, double now, Refusal told,
                                std::size_t players)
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
    // Answered, it is told why, in its answer's place (a client that has not read its
    // answer yet takes it), as far as what its address sent allows.
    if (told != Refusal::None && login.answers > 0)
        SendRefusal(login.endpoint, login.key, told, players, MayGoTo(login));
    m_proving.Forget(login);
}

std::function<bool(std::size_t)> GameServerCore::MayGoTo(ProvingLogin& login)
{
    return [&login](std::size_t bytes)
    {
        if (!login.MaySend(bytes, UnprovenReplyFactor)) return false;
        login.Sent(bytes);
        return true;
    };
}

void GameServerCore::ServeProving(ProvingLogin& login, double now)
{
    // A login held for a slot is sent nothing.
    if (m_faults.Silent() || login.held) return;
    // Sends the message when the reply budget has room for it; false when it waits.
    const auto send = [&](const auto& message, std::span<const std::uint8_t> payload)
    {
        const std::size_t size = sizeof message + payload.size() + DatagramTagSize;
        if (!login.MaySend(size, UnprovenReplyFactor)) return false;
        std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
        SharedDatagram datagram = SignDatagram(login.key, bytes);
        if (!datagram)
        {
            LogLimited("not signed", now, "E: a login's datagram not sent: its tag cannot be made");
            return false;
        }
        m_outgoing.push_back({login.endpoint, std::move(datagram)});
        login.Sent(size);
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
        // Timed from an answer that went again (the first may have been lost).
        if (login.answers > 0) m_proving.AnsweredAgain(login, now);
        // The players each answer named are told of if they are not the ones named when
        // the first was made (a logout of one it never knew changes nothing for it).
        login.AnswerWent(now, m_answerNamed, m_answerArrivals);
    }
    if (login.probeOwed)
    {
        // Out of the reliable sequence: numbered behind the answer, never kept. It
        // acknowledges what the login has taken, and asks for what it misses.
        QRXSeriC::MPing probe;
        probe.header = {SCPing, login.id, login.probes[login.owedProbe],
                        static_cast<std::uint8_t>(login.Asks() ? 1 : 0), login.Acknowledged()};
        if (!send(probe, {})) return;
        login.ProbeWent(now);
    }
}

bool GameServerCore::Proves(ProvingLogin& login, const QRXSeriC::MessageHeader& header, double now)
{
    switch (m_proving.Check(login, header, now))
    {
    case ProvingLogins::Step::None:
    case ProvingLogins::Step::Again:
    case ProvingLogins::Step::Passed:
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

bool GameServerCore::HoldsId(const Endpoint& at, std::uint8_t id) const
{
    if (m_proving.Holds(at, id)) return true;
    const Client* client = FindClient(at);
    return client && client->id == id && client->dropKind.empty();
}

std::size_t GameServerCore::PlayersAt(const boost::asio::ip::address& address) const
{
    return static_cast<std::size_t>(
        std::count_if(m_clients.begin(), m_clients.end(), [&](const auto& entry)
                      { return entry.second.endpoint.address() == address && entry.second.dropKind.empty(); }));
}

std::size_t GameServerCore::PlayersFrom(const Endpoint& at, std::span<const std::uint8_t> key) const
{
    return static_cast<std::size_t>(std::count_if(
        m_clients.begin(), m_clients.end(),
        [&](const auto& entry)
        {
            const Client& c = entry.second;
            return c.endpoint.address() == at.address() && c.endpoint != at &&
                   !std::equal(c.key.begin(), c.key.end(), key.begin(), key.end()) && c.dropKind.empty();
        }));
}

GameServerCore::Refusal GameServerCore::RefusalOf(const Endpoint& at, std::span<const std::uint8_t> key,
                                                  std::size_t players, double now)
{
    if (players >= m_options.slotsPerAddress) return Refusal::Slots;
    if (!m_shares.Admits(at, now, Replacing(at, key).size())) return Refusal::Comings;
    return Refusal::None;
}

void GameServerCore::Refuse(const Endpoint& at, std::span<const std::uint8_t> key, std::string_view name,
                            Refusal refusal, std::size_t players,
                            const std::function<bool(std::size_t)>& mayGo, double now)
{
    std::string_view kind = "login refused: comings";
    std::string why = "it came and went more often than its comings let it";
    if (refusal == Refusal::Slots)
    {
        kind = "login refused: address full";
        why = fmt::format("the address holds {} slots", players);
    }
    else if (refusal == Refusal::Ids)
    {
        kind = "login refused: no free client id";
        why = "no client id is free";
    }
    LogLimited(kind, now,
               [&]
               {
                   return fmt::format("W: login of {} from {}:{} refused: {}", Printable(std::string(name)),
                                      at.address().to_string(), at.port(), why);
               });
    SendRefusal(at, key, refusal, players, mayGo);
}

void GameServerCore::SendRefusal(const Endpoint& at, std::span<const std::uint8_t> key, Refusal refusal,
                                 std::size_t players, const std::function<bool(std::size_t)>& mayGo)
{
    if (m_faults.Silent()) return;
    std::string text = "you logged in and out too often, try again in a few seconds";
    if (refusal == Refusal::Slots)
        text = fmt::format("the server holds {} player{} of your address", players, players == 1 ? "" : "s");
    else if (refusal == Refusal::Ids)
        text = "the server has no free player id, try again in a few seconds";
    else if (refusal == Refusal::Ended)
        text = "the server ended your login before it was proven, try again in a few seconds";
    // In place of the answer: numbered as the answer, acknowledging the login.
    const std::vector<std::uint8_t> reason = WriteInfoText(text);
    QRXSeriC::MInfo refused;
    refused.header = {SCCmd, 0, AnswerSequence, 0, 1};
    refused.payloadLength = static_cast<std::uint16_t>(reason.size());
    std::vector<std::uint8_t> bytes = MessageBytes(refused, reason);
    const SharedDatagram datagram = SignDatagram(key, bytes);
    if (!datagram) return;
    // RefusalCopies at once, as far as the login's bytes pay for them: a link that loses
    // some seldom loses them all.
    for (int copy = 0; copy < RefusalCopies && mayGo(datagram->size()); ++copy)
        m_outgoing.push_back({at, datagram});
}

void GameServerCore::WeighLogin(ProvingLogin& login, double now)
{
    const boost::asio::ip::address address = login.endpoint.address();
    const std::size_t players = PlayersFrom(login.endpoint, login.key);
    // Refused and ended, the address holding `held` slots.
    const auto refuse = [&](Refusal refusal, std::size_t held)
    {
        Refuse(login.endpoint, login.key, login.name.data(), refusal, held, MayGoTo(login), now);
        m_proving.Forget(login);
    };
    if (const Refusal refusal = RefusalOf(login.endpoint, login.key, players, now); refusal != Refusal::None)
    {
        refuse(refusal, players);
        return;
    }
    // One that replaces a player of its address needs no slot of its own.
    const bool needsSlot = std::none_of(m_clients.begin(), m_clients.end(),
                                        [&](const auto& entry)
                                        {
                                            const Client& c = entry.second;
                                            return c.dropKind.empty() && c.endpoint.address() == address &&
                                                   (c.endpoint == login.endpoint || c.key == login.key);
                                        });
    const std::size_t free = m_options.slotsPerAddress - players;
    const ProvingLogins::Counted counted = m_proving.Answering(address, now, login.loginTime);
    // The address's logins held before it are answered before it.
    const std::size_t held = m_proving.Held(address);
    const std::size_t ahead = login.held ? m_proving.HeldAhead(login) : held;
    const double waited = now - login.loginTime;
    // Answered now: a held login is given an id first (refused, to try again, when none is
    // free).
    const auto answer = [&](bool counts)
    {
        if (login.held)
        {
            const ProvingLogins::IdDraw id = FreeId(address, now);
            if (id.going) EndProving(*id.going, "its id went to a new login", now, Refusal::Ids);
            if (!id.id || !m_proving.GiveId(login, *id.id))
            {
                refuse(Refusal::Ids, players);
                return false;
            }
        }
        m_proving.Answer(login, now, counts);
        return true;
    };
    if (!needsSlot || counted.answering + ahead < free)
    {
        if (!answer(needsSlot)) return;
    }
    else if (login.held && waited >= SlotWaitSeconds)
    {
        // Its wait is up. Refused when the address's logins that have shown that they
        // receive hold the slots its players leave (they are its address's own, come to
        // take them). Else answered once those and the logins that came before it and
        // were answered since leave a slot (the logins it waited for, answered before it
        // came, that acknowledged nothing count no more, nor do those held before it or
        // come after it). Once it has waited SlotWaitLongestSeconds, refused (to try
        // again) when any of those has shown that it receives, else answered whatever has
        // acknowledged nothing.
        if (counted.receiving >= free)
        {
            refuse(Refusal::Slots, players + counted.receiving);
            return;
        }
        if (counted.receiving + counted.toldSince >= free)
        {
            if (waited < SlotWaitLongestSeconds) return;
            if (counted.receiving > 0)
            {
                refuse(Refusal::Slots, players + counted.receiving);
                return;
            }
        }
        if (!answer(true)) return;
    }
    else if (!login.held && held >= HeldPerSlot * m_options.slotsPerAddress)
    {
        // The rest of a flood is refused when its address's own hold the slots, else
        // answered at once, uncounted: forged logins keep no one out.
        if (counted.receiving >= free)
        {
            refuse(Refusal::Slots, players + counted.receiving);
            return;
        }
        m_proving.Answer(login, now, false);
    }
    else
    {
        m_proving.Hold(login);
        return;
    }
    ServeProving(login, now);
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
    // Refused before it takes a place, within what its copies allow its address.
    const std::size_t players = PlayersFrom(from, key);
    const auto refuse = [&](Refusal refusal)
    {
        const std::uint64_t in = copies * datagram.size();
        std::uint64_t out = 0;
        Refuse(
            from, key, login, refusal, players,
            [&](std::size_t bytes)
            {
                if (out + bytes > UnprovenReplyFactor * in) return false;
                out += bytes;
                return true;
            },
            now);
    };
    if (const Refusal refusal = RefusalOf(from, key, players, now); refusal != Refusal::None)
    {
        refuse(refusal);
        return;
    }
    // An id no other login holds: when every one is held, it is refused, to try again.
    const ProvingLogins::IdDraw id = FreeId(from.address(), now);
    if (!id.id)
    {
        refuse(Refusal::Ids);
        return;
    }
    if (id.going) EndProving(*id.going, "its id went to a new login", now, Refusal::Ids);
    const ProvingLogins::Room room = m_proving.RoomFor(from, fields.credential, *id.id, now);
    if (!room.place) return;
    if (room.alsoGoing)
        EndProving(*room.alsoGoing, m_proving.WhyItGoes(*room.alsoGoing, now), now, Refusal::Ended);
    if (room.place->used) EndProving(*room.place, m_proving.WhyItGoes(*room.place, now), now, Refusal::Ended);
    ProvingLogin& place = *room.place;
    m_proving.Start(place, from, fields.credential, key, login, m.loginId, *id.id, now);
    NoteDropsAtLogin(place);
    place.CameIn(copies * datagram.size());
    WeighLogin(place, now);
}

ProvingLogins::IdDraw GameServerCore::FreeId(const boost::asio::ip::address& from, double now)
{
    std::bitset<256> taken;
    for (const auto& [id, client] : m_clients)
        taken.set(id);
    if (m_bot.Present()) taken.set(m_bot.Id());
    return m_proving.DrawId(taken, from, now);
}
