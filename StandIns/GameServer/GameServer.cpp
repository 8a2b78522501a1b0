#include "StandIns/GameServer/GameServer.h"

#include "Core/QRXMath.h"
#include "Core/World/GameSerial.h"
#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <cmath>
#include <fmt/format.h>
#include <charconv>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <variant>

namespace
{
constexpr double BotInterval = 1.0 / 30.0;
constexpr int ReceiveBufferBytes = 4 << 20;
// Datagrams read one after the other before the server waits for its socket again.
constexpr int ReceiveBatch = 64;
constexpr std::size_t SpawnLocations = 8;
// The kind of the lines of logins that end before their address proved it receives.
constexpr std::string_view UnprovenDropKind = "login dropped";
// Draws of an id that another login of the endpoint holds before one is taken all the same.
constexpr int EndpointIdDraws = 8;
// What a datagram kept for resends costs beyond its own bytes: its entry, the shared
// block with the vector, and the allocator's rounding.
constexpr std::size_t KeptDatagramOverhead = 128;
// Bounds of a player's measured round trip, in seconds.
constexpr double MinRoundTrip = 0.002;
constexpr double MaxRoundTrip = 1.0;
// The client reads and acknowledges once a frame.
constexpr double ClientFrameSeconds = 1.0 / 60.0;
// A newcomer's introductions in flight never fall below this many.
constexpr std::size_t MinIntroductionWindow = 4;
// However busy the socket, login work runs a slice (LoginWorkSlice) at least this often:
// a floor of a fifth of the server's time.
constexpr double LoginFloorInterval = 0.004;
// Datagrams of a relay round per thread that signs and sends them: below this, waking
// another thread costs more than it saves.
constexpr std::size_t RelayPartWork = 256;
// The socket not found empty for this long: the server is behind in reading it.
constexpr double BehindInReadingSeconds = 0.05;
// So bounded, a peer's unacknowledged numbers stay well within what the sequence
// comparisons tell apart.
static_assert(MaxUnacknowledgedBytes / (MinimumDatagramSize + KeptDatagramOverhead) < ReliableQueue::Capacity);

// Control characters of a peer's text would forge log lines.
std::string Printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}
} // namespace

namespace
{
// What a script argument must be.
enum class Argument
{
    BotId,
    Name,
    Ship,
    Location,
    Time,
    Coordinate,
    Fraction,
    Count,
    GarbageCount,
};

struct CommandShape
{
    std::vector<Argument> arguments;
    // path: any number of further points of three coordinates after its arguments.
    bool points = false;
};

const std::map<std::string, CommandShape, std::less<>>& Commands()
{
    using enum Argument;
    static const std::map<std::string, CommandShape, std::less<>> commands = {
        {"bot", {{BotId, Name, Ship}}},
        {"spawn", {{Location}}},
        {"path", {{Time, Coordinate, Coordinate, Coordinate}, true}},
        {"kill", {}},
        {"shadow", {}},
        {"logout", {}},
        {"loss", {{Fraction}}},
        {"duplicate", {{Fraction}}},
        {"reorder", {{Fraction}}},
        {"wrongkey", {{Count}}},
        {"silence", {}},
        {"seqjump", {}},
        {"oversize", {}},
        {"garbage", {{GarbageCount}}},
    };
    return commands;
}

// Decimal digits only, as a whole (no sign, blank or trailing text).
std::optional<long long> WholeNumber(std::string_view word)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || word.starts_with('-')) return std::nullopt;
    return value;
}

// A finite decimal number, as a whole.
std::optional<double> DecimalNumber(std::string_view word)
{
    double value = 0.0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The argument's value, or what it should have been.
std::variant<double, const char*> CheckArgument(Argument kind, std::string_view word)
{
    const auto whole = [&](long long low, long long high, const char* what) -> std::variant<double, const char*>
    {
        const auto value = WholeNumber(word);
        if (!value || *value < low || *value > high) return what;
        return static_cast<double>(*value);
    };
    switch (kind)
    {
    case Argument::BotId: return whole(1, 255, "a bot id from 1 to 255");
    case Argument::Name: return 0.0;
    case Argument::Ship: return whole(0, ShipTypeCount - 1, "a ship type from 0 to 4");
    case Argument::Location:
    {
        // Negative locations too: the client's check of the spawn list is under test.
        const bool negative = word.starts_with('-');
        const auto value = WholeNumber(negative ? word.substr(1) : word);
        if (!value || *value > std::numeric_limits<std::int32_t>::max()) return "a whole spawn location of 32 bits";
        return static_cast<double>(negative ? -*value : *value);
    }
    case Argument::Time:
    {
        const auto value = DecimalNumber(word);
        if (!value) return "a finite time in seconds";
        return *value;
    }
    case Argument::Coordinate:
    {
        const auto value = DecimalNumber(word);
        if (!value || std::abs(*value) > std::numeric_limits<float>::max()) return "a coordinate within float";
        return *value;
    }
    case Argument::Fraction:
    {
        const auto value = DecimalNumber(word);
        if (!value || *value < 0.0 || *value > 1.0) return "a fraction from 0 to 1";
        return *value;
    }
    case Argument::Count: return whole(0, std::numeric_limits<int>::max(), "a whole count");
    case Argument::GarbageCount: return whole(0, MaxGarbageCount, "a whole count up to 10000");
    }
    return "known";
}
} // namespace

std::vector<GameScriptStep> ParseGameScript(const std::string& text)
{
    std::vector<GameScriptStep> steps;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line))
    {
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        GameScriptStep step;
        std::string at;
        if (!(words >> at)) continue;
        const auto time = DecimalNumber(at);
        if (!time) throw std::invalid_argument(fmt::format("script line {}: no time", number));
        step.at = *time;
        words >> step.command;
        for (std::string word; words >> word;)
            step.arguments.push_back(word);
        const auto shape = Commands().find(step.command);
        if (shape == Commands().end())
            throw std::invalid_argument(fmt::format("script line {}: unknown command", number));
        const std::size_t n = step.arguments.size();
        const std::size_t fixed = shape->second.arguments.size();
        if (n < fixed || (!shape->second.points && n > fixed) || (shape->second.points && (n - fixed) % 3 != 0))
            throw std::invalid_argument(fmt::format("script line {}: wrong arguments", number));
        for (std::size_t i = 0; i < n; ++i)
        {
            const Argument kind = i < fixed ? shape->second.arguments[i] : Argument::Coordinate;
            const auto checked = CheckArgument(kind, step.arguments[i]);
            if (const auto* what = std::get_if<const char*>(&checked))
                throw std::invalid_argument(fmt::format("script line {}: {} {} is not {}", number, step.command,
                                                        Printable(step.arguments[i]), *what));
            if (kind != Argument::Name) step.values.push_back(std::get<double>(checked));
        }
        steps.push_back(std::move(step));
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const GameScriptStep& a, const GameScriptStep& b) { return a.at < b.at; });
    return steps;
}

GameServerCore::GameServerCore(GameServerOptions options)
    : m_options(std::move(options)),
      // A login has as long to prove itself as a player has to answer.
      m_proving(std::min(m_options.silenceSeconds, ReliableQueue::LagLimitSeconds)), m_random(m_options.seed)
{
    if (m_options.guestSecret.empty()) m_options.guestSecret = DefaultGuestSecret;
    if (m_options.slotsPerAddress == 0) throw std::invalid_argument("an address must have a slot at least");
    m_script = ParseGameScript(m_options.script);
    // The bot is there from the start, so every login's player list names it.
    for (const GameScriptStep& step : m_script)
        if (step.command == "bot")
        {
            m_bot.id = static_cast<std::uint8_t>(step.values[0]);
            m_bot.name = step.arguments[1].substr(0, PlayerNameLimit);
            m_bot.shipType = static_cast<std::uint8_t>(step.values[1]);
            m_bot.present = true;
        }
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

std::size_t GameServerCore::ClientCount() const
{
    return m_clients.size();
}

std::size_t GameServerCore::KeptBytes() const
{
    std::size_t bytes = 0;
    for (const auto& [id, client] : m_clients)
        bytes += client.unacknowledgedBytes;
    return bytes;
}

std::size_t GameServerCore::MissingCount() const
{
    std::size_t missing = 0;
    for (const auto& [id, client] : m_clients)
        missing += client.queue.Missing().size();
    return missing;
}

template <typename F>
void GameServerCore::ForEachPlayer(F f)
{
    for (auto& [id, client] : m_clients)
        f(client);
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
    if (m_bot.present) list.push_back({m_bot.id, m_bot.name, {}, m_bot.shipType});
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
        // A login is known by its endpoint and credential, its other datagrams by their
        // endpoint, id and tag.
        std::optional<LoginFields> fields;
        ProvingLogin* login = nullptr;
        if (header.mtype == CSLogin)
        {
            fields = LoginFieldsOf(datagram);
            if (!fields) return;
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
            return;
        }
        if (fields && CheckDatagram(datagram, login->key) != DatagramCheck::Ok)
        {
            LogLimited("login refused", now,
                       fmt::format("E: login of {} refused: tag does not match", Printable(fields->login)));
            return;
        }
        // Not a copy of the login: it carries the id its answer gave.
        if (!fields) login->heard = true;
        // What comes from the address widens what may be sent to it before its proof.
        login->bytesIn = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{login->bytesIn} + copies * datagram.size(),
                                    std::numeric_limits<std::uint32_t>::max()));
        ServeProving(*login, now);
        // Before its proof a login reads nothing but the proof; its pings are noted.
        constexpr std::uint16_t First = ProvingLogin::FirstProvingNumber;
        if (const std::uint16_t sequence = header.mrqseq;
            header.mtype == CSPing && sequence >= First && sequence < ProvingLogin::EndProvingNumbers)
            login->pings[(sequence - First) / 64] |= std::uint64_t{1} << ((sequence - First) % 64);
        if (!Proves(*login, header, now)) return;
        // The queue would have received the login, numbered 1, and nothing since.
        if (const std::size_t missing = MissingAfter(1, 0, header); missing > MaxMissing)
        {
            EndProving(*login, fmt::format("{} of its datagrams missing", missing), now);
            return;
        }
        client = Admit(*login, header.mrqseq, now);
        if (!client) return;
    }
    else
    {
        if (CheckDatagram(datagram, client->key) != DatagramCheck::Ok)
        {
            LogBadTag(header, datagram.size(), now);
            return;
        }
        const std::size_t missing = MissingAfter(client->queue.NewestReceived(), client->queue.Missing().size(), header);
        if (missing > MaxMissing)
        {
            DropPeer(*client, fmt::format("{} of its datagrams missing", missing));
            DropMarked(now);
            return;
        }
    }
    const bool repeat = client->queue.CheckReceive(header, now);
    // A repeat too carries the peer's acknowledgement.
    ForgetAcknowledged(*client, now);
    if (client->introductionsInFlight > 0 || !client->toIntroduce.empty() || client->botToIntroduce)
        SendIntroductions(*client, now);
    // Copied out of the packed header: formatting takes it by reference.
    const std::uint16_t acknowledged = header.mrqlastokseq;
    if (SequenceAhead(acknowledged, client->queue.SendCounter()))
        DropPeer(*client, fmt::format("acknowledges mrqseq:{}, never sent", acknowledged));
    const bool read = !repeat && client->dropKind.empty();
    const auto body = datagram.first(datagram.size() - DatagramTagSize);
    if (read && !BodyIsWhole(body))
        LogLimited("message cut short", now,
                   fmt::format("W: pid:{} {} cut short, ignored", client->id, FormatHeaderBrief(header)));
    else if (read)
        Dispatch(*client, header, body, now);
    if (!relayInRounds && !m_round.empty())
    {
        RelayPart(0, 1, now, nullptr);
        EndRelayRound(now);
    }
    DropMarked(now);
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

std::size_t GameServerCore::MissingAfter(std::uint16_t newest, std::size_t missing,
                                         const QRXSeriC::MessageHeader& header)
{
    const std::uint16_t expected = static_cast<std::uint16_t>(newest + 1);
    const int skipped = static_cast<std::int16_t>(static_cast<std::uint16_t>(header.mrqseq - expected));
    // Jumps of the queue's capacity or more are its sync errors, which note nothing.
    if (skipped <= 0 || static_cast<std::size_t>(skipped) >= ReliableQueue::Capacity) return missing;
    return missing + static_cast<std::size_t>(skipped);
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
                                      Printable(std::string(login.name.data())), login.endpoint.address().to_string(),
                                      login.endpoint.port(), why);
               });
    m_proving.Forget(login);
}

void GameServerCore::LogBadTag(const QRXSeriC::MessageHeader& header, std::size_t bytes, double now)
{
    LogLimited("hmac check failed", now,
               [&] { return fmt::format("E: hmac check failed mh:{} {}b", FormatHeader(header), bytes); });
}

void GameServerCore::ServeProving(ProvingLogin& login, double now)
{
    if (m_silent) return;
    // Sends the message when the reply budget has room for it; false when it waits.
    const auto send = [&](const auto& message, std::span<const std::uint8_t> payload)
    {
        const std::size_t size = sizeof message + payload.size() + DatagramTagSize;
        if (std::uint64_t{login.bytesOut} + size > UnprovenReplyFactor * std::uint64_t{login.bytesIn}) return false;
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
        ++login.answers;
        // Of the answers sent, the client took one: the players of each are told of if
        // they leave (a logout of one it never knew changes nothing for it), and those
        // that came since the last are introduced as any other.
        login.named |= m_answerNamed;
        login.answerArrivals = m_answerArrivals;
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
    case ProvingLogins::Step::None: return false;
    case ProvingLogins::Step::Again:
    case ProvingLogins::Step::Passed: ServeProving(login, now); return false;
    case ProvingLogins::Step::Proved: return true;
    case ProvingLogins::Step::Wrong: break;
    }
    // Copied out of the packed header: formatting takes it by reference.
    const std::uint16_t acknowledged = header.mrqlastokseq;
    EndProving(login,
               fmt::format("answered with pid:{} mrqlastokseq:{}", static_cast<int>(header.mpid), acknowledged), now);
    return false;
}

GameServerCore::Client* GameServerCore::Admit(ProvingLogin& login, std::uint16_t proof, double now)
{
    const std::uint8_t id = login.id;
    // Its answer's list, as the login is forgotten before the newcomer is told of the others.
    const std::bitset<256> named = login.named;
    const std::uint64_t answerArrivals = login.answerArrivals;
    const std::size_t held = PlayersFrom(login.endpoint.address(), login.key);
    if (held >= m_options.slotsPerAddress)
    {
        EndProving(login, fmt::format("its address holds {} slots", held), now);
        return nullptr;
    }
    // Logins still proving may share an id: the first to prove itself takes it.
    if (m_clients.contains(id) || (m_bot.present && id == m_bot.id))
    {
        EndProving(login, fmt::format("pid:{} went to another login first", id), now);
        return nullptr;
    }
    Client& client = m_clients[id];
    client.endpoint = login.endpoint;
    client.id = id;
    client.key.assign(login.key.begin(), login.key.end());
    client.name = login.name.data();
    client.queue.ownerId = id;
    client.positionsRefilled = now;
    // The proof answers the last probe: the first measure of the round trip.
    client.roundTrip = std::clamp(now - login.probeTime, MinRoundTrip, MaxRoundTrip);
    // Its lines can come once per datagram: limited per peer.
    client.queue.log = [this, kind = fmt::format("queue pid:{}", id)](const std::string& line)
    { LogLimited(kind, m_now, line); };
    // The queue starts where the login left it: the login (number 1) received, the
    // answer (number 1) sent. The probes were no numbers of the sequence.
    client.queue.CheckReceive({CSLogin, 0, 1, 0, 0}, login.loginTime);
    QRXSeriC::MessageHeader answer{SCLogin, id};
    client.queue.Stamp(answer, login.loginTime);
    constexpr std::uint16_t First = ProvingLogin::FirstProvingNumber;
    for (std::uint16_t sequence = First; sequence < ProvingLogin::EndProvingNumbers; ++sequence)
        if (sequence != proof && (login.pings[(sequence - First) / 64] >> ((sequence - First) % 64) & 1))
            client.queue.CheckReceive({CSPing, id, sequence, 0, AnswerSequence}, now);
    m_playerAt[client.endpoint] = id;
    m_arrivedAt[id] = ++m_arrivals;
    m_proving.Forget(login);
    m_answerReady = false;
    // One credential, one slot: the older login of it goes.
    for (auto& [other, player] : m_clients)
        if (other != id && player.key == client.key)
            DropLater(player, "replaced by a new login", fmt::format("I: pid:{} replaced by a new login", other));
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
    // A player is still the one the answer named when it came no later than the answer;
    // one on its way out is told of by its own logout, as the newcomer is a player now.
    for (int i = 1; i <= 255; ++i)
    {
        const auto id = static_cast<std::uint8_t>(i);
        if (!named.test(id) || id == newcomer.id || (m_bot.present && id == m_bot.id)) continue;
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
    newcomer.botToIntroduce = m_bot.present;
    SendIntroductions(newcomer, now);
}

void GameServerCore::SendIntroductions(Client& newcomer, double now)
{
    while (newcomer.dropKind.empty() && newcomer.introductionsInFlight < newcomer.introductionWindow)
    {
        QRXSeriC::MSpawn spawn;
        if (!newcomer.toIntroduce.empty())
        {
            const std::uint8_t id = newcomer.toIntroduce.front();
            newcomer.toIntroduce.pop_front();
            const auto other = m_clients.find(id);
            // Gone since: its logout went to the newcomer too.
            if (id == newcomer.id || other == m_clients.end() || !other->second.dropKind.empty()) continue;
            spawn = SpawnMessageOf(id, other->second.name, other->second.shipType, false,
                                   static_cast<std::int32_t>(id % SpawnLocations));
        }
        else if (newcomer.botToIntroduce)
        {
            newcomer.botToIntroduce = false;
            if (!m_bot.present) continue;
            spawn = SpawnMessageOf(m_bot.id, m_bot.name, m_bot.shipType, false, 1);
        }
        else
            return;
        const std::size_t kept = newcomer.unacknowledged.size();
        SendTo(newcomer, spawn, {}, now);
        if (newcomer.unacknowledged.size() > kept)
        {
            newcomer.unacknowledged.back().introduction = true;
            newcomer.unacknowledged.back().lastSent = now;
            ++newcomer.introductionsInFlight;
        }
    }
}

double GameServerCore::OverdueAfter(const Client& client)
{
    // The client acknowledges the next datagram it misses at the earliest a frame later.
    return 1.5 * client.roundTrip + ClientFrameSeconds;
}

bool GameServerCore::IsOverdue(const Sent& sent, double overdue, double now)
{
    // Each time again it waits twice as long: a client that is slow to acknowledge is
    // judged by the lag limit, not sent the same datagram over and over.
    return now - sent.lastSent >= overdue * static_cast<double>(1 << std::min(sent.resends, 5));
}

void GameServerCore::ResendOverdueIntroductions(Client& newcomer, double now)
{
    if (newcomer.introductionsInFlight == 0 || !newcomer.dropKind.empty()) return;
    const double overdue = OverdueAfter(newcomer);
    bool lost = false;
    std::size_t resent = 0;
    for (Sent& sent : newcomer.unacknowledged)
    {
        // Kept in the order they went: none later is overdue.
        if (now - sent.time < overdue) break;
        if (!sent.introduction || !IsOverdue(sent, overdue, now)) continue;
        if (!lost && now - newcomer.lastWindowCut > newcomer.roundTrip)
        {
            // A loss: the newcomer's link or buffer takes less than was sent.
            newcomer.introductionWindow = std::max(MinIntroductionWindow, newcomer.introductionWindow / 2);
            newcomer.lastWindowCut = now;
        }
        lost = true;
        if (resent >= newcomer.introductionWindow) break;
        ++sent.resends;
        ++resent;
        sent.lastSent = now;
        Emit(newcomer, sent.datagram);
    }
}

bool GameServerCore::PositionAllowed(Client& client, double now)
{
    if (now > client.positionsRefilled)
    {
        client.positionTokens =
            std::min(PositionBurst, client.positionTokens + (now - client.positionsRefilled) * PositionRate);
        client.positionsRefilled = now;
    }
    if (client.positionTokens < 1.0) return false;
    client.positionTokens -= 1.0;
    return true;
}

void GameServerCore::QueuePosition(const Client& client, const QRXSeriC::MPosition& message,
                                   std::span<const std::uint8_t> payload)
{
    std::int16_t& place = m_roundPlace[client.id];
    if (place < 0)
    {
        place = static_cast<std::int16_t>(m_round.size());
        m_round.emplace_back();
    }
    else
        ++m_positionsThinned;
    RelayedPosition& position = m_round[static_cast<std::size_t>(place)];
    position.from = client.id;
    position.message = message;
    position.payload.assign(payload.begin(), payload.end());
}

std::size_t GameServerCore::RelayWork() const
{
    return m_round.size() * m_clients.size();
}

bool GameServerCore::FaultsActive() const
{
    return m_silent || m_loss > 0 || m_duplicate > 0 || m_reorder > 0 || m_wrongKey > 0 || m_sequenceJump ||
           m_oversize || m_garbage > 0 || m_heldBack.has_value();
}

void GameServerCore::RelayPart(std::size_t part, std::size_t parts, double now, std::vector<Outgoing>* out)
{
    // Each part touches its own recipients only: their queues, kept datagrams and marks.
    // While the owner is behind in reading its socket, the acknowledgements waiting there
    // are not the players' fault: a recipient near its bound of unacknowledged bytes is
    // sent fewer positions rather than dropped.
    const bool behind = now - m_heardUpTo > BehindInReadingSeconds;
    std::size_t index = 0;
    for (auto& [id, client] : m_clients)
    {
        if (index++ % parts != part) continue;
        for (const RelayedPosition& position : m_round)
        {
            if (!client.dropKind.empty()) break;
            if (behind && client.unacknowledgedBytes > MaxUnacknowledgedBytes / 4 * 3) break;
            if (position.from == 0 || position.from == id) continue;
            if (!out)
            {
                SendTo(client, position.message, position.payload, now);
                continue;
            }
            SharedDatagram datagram = Keep(client, position.message, position.payload, now);
            if (datagram && !m_silent) out->push_back({client.endpoint, std::move(datagram)});
        }
    }
}

void GameServerCore::EndRelayRound(double now)
{
    m_roundPlace.fill(-1);
    m_round.clear();
    DropMarked(now);
}

std::size_t GameServerCore::PlayersFrom(const boost::asio::ip::address& address,
                                        std::span<const std::uint8_t> key) const
{
    return static_cast<std::size_t>(std::count_if(m_clients.begin(), m_clients.end(),
                                                  [&](const auto& entry)
                                                  {
                                                      const Client& c = entry.second;
                                                      return c.endpoint.address() == address &&
                                                             !std::equal(c.key.begin(), c.key.end(), key.begin(),
                                                                         key.end()) &&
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
    const std::array<std::uint8_t, DatagramKeySize> key = KeyOf(fields);
    if (CheckDatagram(datagram, key) != DatagramCheck::Ok)
    {
        LogLimited("login refused", now, fmt::format("E: login of {} refused: tag does not match", Printable(login)));
        return;
    }
    // Copied out of the packed message: formatting takes it by reference.
    const std::uint16_t sequence = m.header.mrqseq;
    if (sequence != 1)
    {
        LogLimited("login refused", now,
                   fmt::format("E: login of {} refused: mrqseq:{}, a first datagram is numbered 1", Printable(login),
                               sequence));
        return;
    }
    // Only players count against the address's slots.
    const std::size_t players = PlayersFrom(from.address(), key);
    if (players >= m_options.slotsPerAddress)
    {
        LogLimited("login refused: address full", now,
                   fmt::format("W: login of {} from {}:{} refused: the address holds {} slots", Printable(login),
                               from.address().to_string(), from.port(), players));
        return;
    }
    const std::optional<std::uint8_t> id = FreeId(from);
    if (!id)
    {
        LogLimited("login refused: no free client id", now, "E: login refused: no free client id");
        return;
    }
    const ProvingLogins::Room room = m_proving.RoomFor(from, fields.credential, *id, now);
    if (room.alsoGoing) EndProving(*room.alsoGoing, m_proving.WhyItGoes(*room.alsoGoing, now), now);
    if (room.place->used) EndProving(*room.place, m_proving.WhyItGoes(*room.place, now), now);
    ProvingLogin& place = *room.place;
    m_proving.Start(place, from, fields.credential, key, login, m.loginId, *id, now);
    place.bytesIn = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(copies * datagram.size(), std::numeric_limits<std::uint32_t>::max()));
    ServeProving(place, now);
}

std::array<std::uint8_t, DatagramKeySize> GameServerCore::KeyOf(const LoginFields& fields)
{
    // As the key is derived: the name cut to 15 characters, the token to 22.
    const std::string_view login = std::string_view(fields.login).substr(0, 15);
    const std::string_view gct = std::string_view(fields.gct).substr(0, 22);
    DerivedKey& kept = m_derivedKeys[fields.credential % m_derivedKeys.size()];
    if (kept.used && kept.credential == fields.credential && kept.loginId == fields.message.loginId &&
        std::string_view(kept.login.data(), kept.loginSize) == login &&
        std::string_view(kept.gct.data(), kept.gctSize) == gct)
        return kept.key;
    const std::array<std::uint8_t, DatagramKeySize> key =
        GuestKey(m_options.guestSecret, fields.message.loginId, login, gct);
    ++m_keysDerived;
    kept.used = true;
    kept.credential = fields.credential;
    kept.loginId = fields.message.loginId;
    kept.loginSize = static_cast<std::uint8_t>(std::copy(login.begin(), login.end(), kept.login.begin()) -
                                               kept.login.begin());
    kept.gctSize =
        static_cast<std::uint8_t>(std::copy(gct.begin(), gct.end(), kept.gct.begin()) - kept.gct.begin());
    kept.key = key;
    return key;
}

std::optional<std::uint8_t> GameServerCore::FreeId(const Endpoint& from)
{
    // An id no player holds: while there are such, one no login still proving holds,
    // else one none past its first probe holds, else any; of those, one no other login
    // of the endpoint holds when a few draws find one.
    std::array<bool, 256> taken{};
    for (const auto& [id, client] : m_clients)
        taken[id] = true;
    if (m_bot.present) taken[m_bot.id] = true;
    std::array<std::array<std::uint8_t, 255>, 3> tiers;
    std::array<std::size_t, 3> counts{};
    for (int id = 1; id <= 255; ++id)
    {
        const auto i = static_cast<std::uint8_t>(id);
        if (taken[i]) continue;
        tiers[2][counts[2]++] = i;
        if (m_proving.HoldingPast(i) == 0) tiers[1][counts[1]++] = i;
        if (m_proving.Holding(i) == 0) tiers[0][counts[0]++] = i;
    }
    for (std::size_t tier = 0; tier < tiers.size(); ++tier)
        if (counts[tier] > 0)
        {
            std::uint8_t id = 0;
            for (int draw = 0; draw < EndpointIdDraws; ++draw)
            {
                id = tiers[tier][std::uniform_int_distribution<std::size_t>(0, counts[tier] - 1)(m_idSource)];
                if (!m_proving.Holds(from, id)) break;
            }
            return id;
        }
    return std::nullopt;
}

template <typename M>
void GameServerCore::SendTo(Client& client, M message, std::span<const std::uint8_t> payload, double now)
{
    if (SharedDatagram datagram = Keep(client, message, payload, now)) Emit(client, std::move(datagram));
}

template <typename M>
SharedDatagram GameServerCore::Keep(Client& client, M message, std::span<const std::uint8_t> payload, double now)
{
    if (!client.dropKind.empty()) return nullptr;
    client.queue.Stamp(message.header, now);
    std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
    SharedDatagram datagram = SignDatagram(client.key, bytes);
    // Its number is spent, and nothing could be sent for it again.
    if (!datagram)
    {
        const std::uint16_t sequence = message.header.mrqseq; // not by reference into the packed header
        DropPeer(client, fmt::format("mrqseq:{} not sent: its tag cannot be made", sequence));
        return nullptr;
    }
    // Kept here rather than in the queue's history, which would hold every datagram
    // of the last 16383 whether acknowledged or not.
    client.unacknowledged.push_back({message.header.mrqseq, datagram, now, 0, false, now});
    client.unacknowledgedBytes += datagram->size() + KeptDatagramOverhead;
    if (client.unacknowledgedBytes > MaxUnacknowledgedBytes)
    {
        DropPeer(client, fmt::format("{} bytes in {} datagrams not acknowledged", client.unacknowledgedBytes,
                                     client.unacknowledged.size()));
        return nullptr;
    }
    return datagram;
}

void GameServerCore::ForgetAcknowledged(Client& client, double now)
{
    const std::uint16_t acknowledged = client.queue.PeerAcknowledged();
    std::optional<double> sample;
    while (!client.unacknowledged.empty() && !SequenceAhead(client.unacknowledged.front().sequence, acknowledged))
    {
        const Sent& sent = client.unacknowledged.front();
        // A datagram sent again tells no round trip: which copy came is unknown.
        if (sent.resends == 0) sample = now - sent.time;
        if (sent.introduction)
        {
            --client.introductionsInFlight;
            // Each introduction acknowledged lets one more go, and one more after a loss
            // cut the window, up to its top.
            client.introductionWindow = std::min(IntroductionWindow, client.introductionWindow + 1);
        }
        client.unacknowledgedBytes -= sent.datagram->size() + KeptDatagramOverhead;
        client.unacknowledged.pop_front();
    }
    if (sample)
        client.roundTrip = std::clamp(0.875 * client.roundTrip + 0.125 * *sample, MinRoundTrip, MaxRoundTrip);
}

SharedDatagram GameServerCore::TakeResend(Client& client, double now)
{
    const QRXSeriC::MessageHeader& asked = client.queue.LastReceived();
    if (!asked.mrqreqresend || client.queue.SyncError() || !client.dropKind.empty()) return nullptr;
    const std::uint16_t wanted = static_cast<std::uint16_t>(asked.mrqlastokseq + 1);
    // A request carried by a reordered, older datagram asks for what came since.
    if (!SequenceAhead(wanted, client.queue.PeerAcknowledged())) return nullptr;
    if (now - client.lastResendTime <= ReliableQueue::ResendInterval) return nullptr;
    const auto sent = std::find_if(client.unacknowledged.begin(), client.unacknowledged.end(),
                                   [&](const Sent& s) { return s.sequence == wanted; });
    // Never sent: nothing to answer.
    if (sent == client.unacknowledged.end()) return nullptr;
    if (sent->resends >= MaxResendsOfOne)
    {
        DropPeer(client, fmt::format("asks for mrqseq:{} again after {} resends", wanted, sent->resends));
        return nullptr;
    }
    ++sent->resends;
    sent->lastSent = now;
    client.lastResendTime = now;
    return sent->datagram;
}

void GameServerCore::ResendOverdue(Client& client, double now)
{
    // While the client misses a datagram it asks for it, the one furthest behind, and for
    // the next it misses only once that came: a round trip each. On a slow link that loses
    // some, the losses would then be made good more slowly than they come, until one
    // waited past the lag limit. So while it asks, whatever is overdue (1.5 round trips
    // and a frame, twice as long at each further resend, as the introductions) goes again
    // unasked: every loss is made good in about a round trip, and the client drops the
    // repeats among them. A client that asks nothing is sent nothing again: one that is
    // only slow to acknowledge is judged by the lag limit.
    const QRXSeriC::MessageHeader& asked = client.queue.LastReceived();
    if (!asked.mrqreqresend || client.queue.SyncError() || !client.dropKind.empty()) return;
    const double overdue = OverdueAfter(client);
    for (Sent& sent : client.unacknowledged)
    {
        if (now - sent.time < overdue) break;
        // Introductions go at their own pace (ResendOverdueIntroductions).
        if (sent.introduction || !IsOverdue(sent, overdue, now)) continue;
        ++sent.resends;
        sent.lastSent = now;
        Emit(client, sent.datagram);
    }
}

void GameServerCore::DropLater(Client& client, std::string_view kind, std::string line)
{
    if (!client.dropKind.empty()) return;
    client.dropKind = kind;
    client.dropLine = std::move(line);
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
            std::find_if(m_clients.begin(), m_clients.end(), [](const auto& entry) { return !entry.second.dropKind.empty(); });
        if (marked == m_clients.end()) return;
        const std::string kind = marked->second.dropKind;
        const std::string line = marked->second.dropLine;
        Drop(marked->first, kind, line, now);
    }
}

void GameServerCore::Emit(Client& client, SharedDatagram datagram)
{
    if (m_silent) return;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (m_wrongKey > 0)
    {
        --m_wrongKey;
        std::vector<std::uint8_t> bytes(datagram->begin(), datagram->end() - DatagramTagSize);
        datagram = SignDatagram(std::vector<std::uint8_t>(DatagramKeySize, 0x5A), bytes);
        if (!datagram) return;
    }
    if (m_sequenceJump)
    {
        m_sequenceJump = false;
        std::vector<std::uint8_t> bytes(datagram->begin(), datagram->end() - DatagramTagSize);
        const std::uint16_t jumped = static_cast<std::uint16_t>(HeaderOf(bytes).mrqseq + 20000);
        std::memcpy(bytes.data() + 2, &jumped, 2);
        datagram = SignDatagram(client.key, bytes);
        if (!datagram) return;
    }
    if (m_oversize)
    {
        m_oversize = false;
        auto big = std::make_shared<std::vector<std::uint8_t>>(3000, 0x33);
        m_outgoing.push_back({client.endpoint, big});
    }
    // Never empty: an empty datagram tells the client that the link is over.
    for (; m_garbage > 0; --m_garbage)
    {
        auto junk = std::make_shared<std::vector<std::uint8_t>>(std::uniform_int_distribution<int>(1, 80)(m_random));
        for (auto& b : *junk)
            b = static_cast<std::uint8_t>(m_random());
        m_outgoing.push_back({client.endpoint, junk});
    }
    // A lost datagram stays in the history, so a resend can still bring it.
    if (m_loss > 0 && chance(m_random) < m_loss) return;
    Outgoing out{client.endpoint, datagram};
    if (m_reorder > 0 && !m_heldBack && chance(m_random) < m_reorder)
    {
        m_heldBack = out;
        return;
    }
    m_outgoing.push_back(out);
    if (m_heldBack)
    {
        m_outgoing.push_back(*m_heldBack);
        m_heldBack.reset();
    }
    if (m_duplicate > 0 && chance(m_random) < m_duplicate) m_outgoing.push_back(out);
}

QRXSeriC::MSpawn GameServerCore::SpawnMessageOf(std::uint8_t id, const std::string& name, std::uint8_t shipType,
                                                bool despawn, std::int32_t location) const
{
    QRXSeriC::MSpawn m;
    m.header.mtype = SCSpawn;
    m.header.mpid = id;
    m.location = location;
    m.despawn = despawn ? 1 : 0;
    SetFieldText(m.name, sizeof m.name, name);
    m.shipType = shipType;
    return m;
}

void GameServerCore::SendStateHistory(Client& client, double now)
{
    StateSnapshot snapshot;
    snapshot.time = now - m_startTime;
    for (const auto& [id, other] : m_clients)
        if (other.spawned) snapshot.spawns[id] = {static_cast<std::int32_t>(id % SpawnLocations), other.shipType};
    if (m_bot.spawned)
    {
        PlayerPose pose;
        pose.orientation = QRX::Math::QuaternionIdentity();
        pose.shipType = m_bot.shipType;
        snapshot.poses[m_bot.id] = pose;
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
        if (m.shipType >= ShipTypeCount) break;
        const bool despawn = m.despawn != 0;
        client.spawned = !despawn;
        // A position read before it must not come after it.
        if (const std::int16_t place = m_roundPlace[client.id]; place >= 0)
            m_round[static_cast<std::size_t>(place)].from = 0;
        if (!despawn)
        {
            client.shipType = m.shipType;
            m_answerReady = false;
            m_lastSpawned = client.id;
            if (!m_scriptStart) m_scriptStart = now;
        }
        const MSpawn spawn =
            SpawnMessageOf(client.id, client.name, client.shipType, despawn, static_cast<std::int32_t>(client.id % SpawnLocations));
        LogLimited(fmt::format("spawn pid:{}", client.id), now,
                   fmt::format("I: pid:{} {}", client.id, despawn ? "despawned" : "spawned"));
        ForEachPlayer([&](Client& other) { SendTo(other, spawn, {}, now); });
        if (!despawn)
        {
            if (m_bot.spawned)
                SendTo(client, SpawnMessageOf(m_bot.id, m_bot.name, m_bot.shipType, false, 1), {}, now);
            SendStateHistory(client, now);
        }
        break;
    }
    case CSPos:
    {
        // Read and acknowledged either way: a position over the rate is no missing number.
        if (!PositionAllowed(client, now))
        {
            ++m_positionsOverRate;
            break;
        }
        MPosition m = MessageAs<MPosition>(body);
        m.header = {SCPos, client.id};
        QueuePosition(client, m, PayloadOf(body));
        break;
    }
    case CSKill:
    {
        MKill m = MessageAs<MKill>(body);
        const bool victimIsBot = m_bot.spawned && m.victim == m_bot.id;
        // Only a logged-in player spawns.
        const auto victim = m.victim >= 1 && m.victim <= 255 ? m_clients.find(static_cast<std::uint8_t>(m.victim))
                                                             : m_clients.end();
        if (!victimIsBot && (victim == m_clients.end() || !victim->second.spawned))
        {
            LogLimited(fmt::format("kill pid:{}", client.id), now,
                       fmt::format("W: pid:{} kill of pid:{} not confirmed", client.id, static_cast<int>(m.victim)));
            break;
        }
        if (victimIsBot)
            m_bot.spawned = false;
        else
            victim->second.spawned = false;
        m.header = {SCKill, client.id};
        m.killer = client.id;
        m.killTime = static_cast<float>(now - m_startTime);
        LogLimited(fmt::format("kill pid:{}", client.id), now,
                   fmt::format("I: pid:{} killed pid:{}", client.id, static_cast<int>(m.victim)));
        ForEachPlayer([&](Client& other) { SendTo(other, m, {}, now); });
        break;
    }
    case CSShdSta:
    {
        const MShadowStatus m = MessageAs<MShadowStatus>(body);
        const int source = m.source, status = m.status, pseq = m.pseq;
        const std::uint32_t length = m.payloadLength;
        LogLimited(fmt::format("CSShdSta pid:{}", client.id), now,
                   fmt::format("I: CSShdSta pid:{} source:{} status:{} pseq:{} payload:{}b", client.id, source, status,
                               pseq, length));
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

void GameServerCore::Drop(std::uint8_t id, std::string_view kind, const std::string& line, double now)
{
    const auto gone = m_clients.find(id);
    if (gone == m_clients.end()) return;
    LogLimited(kind, now, line);
    if (const auto at = m_playerAt.find(gone->second.endpoint); at != m_playerAt.end() && at->second == id)
        m_playerAt.erase(at);
    m_clients.erase(gone);
    if (const std::int16_t place = m_roundPlace[id]; place >= 0) m_round[static_cast<std::size_t>(place)].from = 0;
    m_answerReady = false;
    QRXSeriC::MLogout bye;
    bye.header.mtype = SCLogout;
    bye.header.mpid = id;
    ForEachPlayer([&](Client& other) { SendTo(other, bye, {}, now); });
}

void GameServerCore::Tick(double now)
{
    if (m_startTime < 0) m_startTime = now;
    m_now = now;
    // What waits unread in the owner's socket counts against no player.
    const double heard = std::min(now, m_heardUpTo);
    for (auto& [id, client] : m_clients)
    {
        const bool silent = heard - client.queue.LastReceiveTime() > m_options.silenceSeconds;
        const bool lagging = !client.unacknowledged.empty() &&
                             heard - client.unacknowledged.front().time > ReliableQueue::LagLimitSeconds;
        if (silent)
            DropLater(client, "silent, logged out", fmt::format("I: pid:{} silent, logged out", id));
        else if (lagging)
            DropPeer(client, fmt::format("mrqseq:{} not acknowledged in {:.1f} s", client.unacknowledged.front().sequence,
                                         now - client.unacknowledged.front().time));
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
    for (auto& [id, client] : m_clients)
    {
        if (SharedDatagram again = TakeResend(client, now)) Emit(client, again);
        ResendOverdue(client, now);
    }
    DropMarked(now);
    RunScript(now);
    FlyBot(now);
    DropMarked(now);
    // To the newcomers still there once the tick's drops are done.
    for (auto& [id, client] : m_clients)
    {
        ResendOverdueIntroductions(client, now);
        SendIntroductions(client, now);
    }
    DropMarked(now);
    for (const std::string& line : m_logLimiter.Due(now))
        Log(line);
}

void GameServerCore::RunScript(double now)
{
    if (!m_scriptStart) return;
    const double t = now - *m_scriptStart;
    for (; m_nextStep < m_script.size() && m_script[m_nextStep].at <= t; ++m_nextStep)
    {
        const GameScriptStep& step = m_script[m_nextStep];
        const auto& v = step.values;
        Log(fmt::format("I: script {:.2f} {}", step.at, step.command));
        if (step.command == "spawn" && m_bot.present)
        {
            m_bot.spawned = true;
            m_bot.spawnTime = now;
            m_bot.pseq = 0;
            const auto m = SpawnMessageOf(m_bot.id, m_bot.name, m_bot.shipType, false, static_cast<std::int32_t>(v[0]));
            ForEachPlayer([&](Client& client) { SendTo(client, m, {}, now); });
        }
        else if (step.command == "path")
        {
            m_bot.path.clear();
            m_bot.pathStart = now;
            m_bot.pathEnd = now + std::max(0.0, v[0] - step.at);
            for (std::size_t i = 1; i + 2 < v.size(); i += 3)
                m_bot.path.push_back({static_cast<float>(v[i]), static_cast<float>(v[i + 1]), static_cast<float>(v[i + 2])});
        }
        else if (step.command == "kill" && m_bot.spawned)
        {
            const auto victim = m_clients.find(m_lastSpawned);
            if (victim == m_clients.end() || !victim->second.spawned) continue;
            victim->second.spawned = false;
            QRXSeriC::MKill m;
            m.header = {SCKill, m_bot.id};
            m.victim = victim->first;
            m.killer = m_bot.id;
            m.killTime = static_cast<float>(now - m_startTime);
            ForEachPlayer([&](Client& client) { SendTo(client, m, {}, now); });
        }
        else if (step.command == "shadow" && m_bot.spawned)
        {
            const std::vector<std::uint8_t> blob = CompressPayload(std::vector<std::uint8_t>(168, 0));
            auto m = SpawnMessageOf(m_bot.id, m_bot.name, m_bot.shipType, false, 1);
            m.shadow = 1;
            m.pseq = static_cast<std::uint16_t>(m_bot.pseq + 1);
            m.blobLength = static_cast<std::int32_t>(blob.size());
            ForEachPlayer([&](Client& client) { SendTo(client, m, blob, now); });
        }
        else if (step.command == "logout" && m_bot.present)
        {
            m_bot.present = m_bot.spawned = false;
            m_answerReady = false;
            QRXSeriC::MLogout m;
            m.header = {SCLogout, m_bot.id};
            ForEachPlayer([&](Client& client) { SendTo(client, m, {}, now); });
        }
        else if (step.command == "loss")
            m_loss = v[0];
        else if (step.command == "duplicate")
            m_duplicate = v[0];
        else if (step.command == "reorder")
            m_reorder = v[0];
        else if (step.command == "wrongkey")
            m_wrongKey = static_cast<int>(v[0]);
        else if (step.command == "silence")
            m_silent = true;
        else if (step.command == "seqjump")
            m_sequenceJump = true;
        else if (step.command == "oversize")
            m_oversize = true;
        else if (step.command == "garbage")
            m_garbage = static_cast<int>(v[0]);
    }
}

void GameServerCore::FlyBot(double now)
{
    if (!m_bot.spawned || m_bot.path.empty() || now - m_lastBotSend < BotInterval) return;
    m_lastBotSend = now;
    std::array<float, 3> at = m_bot.path.back();
    if (m_bot.path.size() > 1 && now < m_bot.pathEnd)
    {
        const double f = std::clamp((now - m_bot.pathStart) / std::max(1e-6, m_bot.pathEnd - m_bot.pathStart), 0.0, 1.0) *
                         static_cast<double>(m_bot.path.size() - 1);
        const std::size_t i = std::min(static_cast<std::size_t>(f), m_bot.path.size() - 2);
        const float u = static_cast<float>(f - static_cast<double>(i));
        for (int k = 0; k < 3; ++k)
            at[k] = m_bot.path[i][k] + (m_bot.path[i + 1][k] - m_bot.path[i][k]) * u;
    }
    QRXSeriC::MPosition m;
    m.header = {SCPos, m_bot.id};
    m.pose.packedOrientation = PackQuaternion(QRX::Math::QuaternionIdentity());
    m.pose.x = at[0];
    m.pose.y = at[1];
    m.pose.z = at[2];
    m.pseq = ++m_bot.pseq;
    m.timeSinceSpawnUs = SpawnAgeMicroseconds(now - m_bot.spawnTime);
    const std::vector<std::uint8_t> payload = CompressPayload(WriteShadowData(ShadowData{}));
    m.payloadLength = static_cast<std::uint16_t>(payload.size());
    ForEachPlayer(
        [&](Client& client)
        {
            if (client.spawned) SendTo(client, m, payload, now);
        });
}

std::int32_t SpawnAgeMicroseconds(double seconds)
{
    const double microseconds = seconds * 1e6;
    if (!(microseconds > 0)) return 0;
    if (microseconds >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(microseconds);
}

// ---- StandInGameServer -------------------------------------------------------------------

namespace
{
double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The cores the server may run on, RelayThreads at most.
std::size_t RelayThreadCount()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&cores)), 1, RelayThreads);
}
} // namespace

// Threads that run the parts of a relay round beside the server's own: the server's thread
// hands out a round and waits until every part is done, so the core is never used by two
// at once but for the parts' disjoint recipients.
class StandInGameServer::RelayPool
{
public:
    using Job = std::function<void(std::size_t part)>;
    explicit RelayPool(std::size_t workers)
    {
        for (std::size_t i = 0; i < workers; ++i)
            m_threads.emplace_back([this, part = i + 1] { Work(part); });
    }
    ~RelayPool()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& thread : m_threads)
            thread.join();
    }
    RelayPool(const RelayPool&) = delete;
    RelayPool& operator=(const RelayPool&) = delete;
    std::size_t Threads() const { return m_threads.size() + 1; }
    // Runs job(part) for each of `parts` parts (at most Threads()), part 0 on this thread.
    void Run(std::size_t parts, const Job& job)
    {
        if (parts > 1)
        {
            {
                const std::lock_guard lock(m_mutex);
                m_job = &job;
                m_parts = parts;
                m_pending = parts - 1;
                ++m_generation;
            }
            m_wake.notify_all();
        }
        job(0);
        if (parts <= 1) return;
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_pending == 0; });
        m_job = nullptr;
    }

private:
    void Work(std::size_t part)
    {
        std::uint64_t seen = 0;
        for (;;)
        {
            const Job* job = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
                if (m_stop) return;
                seen = m_generation;
                if (part >= m_parts) continue;
                job = m_job;
            }
            (*job)(part);
            const std::lock_guard lock(m_mutex);
            if (--m_pending == 0) m_done.notify_one();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const Job* m_job = nullptr;
    std::size_t m_parts = 0;
    std::size_t m_pending = 0;
    std::uint64_t m_generation = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

StandInGameServer::StandInGameServer(boost::asio::io_context& io, GameServerOptions options)
    : m_core(options), m_socket(io), m_timer(io), m_logins(SteadySeconds),
      m_relay(std::make_unique<RelayPool>(RelayThreadCount() - 1))
{
    clock = SteadySeconds;
    m_core.relayInRounds = true;
    const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address_v4(options.address), options.port);
    m_socket.open(at.protocol());
    // 255 players' datagrams may come at once; the default buffer holds some 200 small
    // ones. The system caps this at its own limit (net.core.rmem_max).
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::receive_buffer_size(ReceiveBufferBytes), ignored);
    m_socket.bind(at);
}

StandInGameServer::~StandInGameServer()
{
    Stop();
}

void StandInGameServer::Start(bool ownTicks)
{
    m_running = true;
    // The reads after the first of a batch must not wait.
    m_socket.non_blocking(true);
    Receive();
    if (ownTicks) ScheduleTick();
}

void StandInGameServer::Step(double now)
{
    boost::system::error_code error;
    if (m_socket.is_open() && m_socket.available(error) == 0 && !error) Drained();
    m_core.Tick(now);
    Flush();
    RelayRound();
    RunLoginWork();
}

void StandInGameServer::Stop()
{
    if (m_running) m_core.FlushLog();
    m_running = false;
    boost::system::error_code ignored;
    m_timer.cancel();
    m_socket.close(ignored);
}

void StandInGameServer::Receive()
{
    m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_sender,
                                [this, alive = std::weak_ptr<int>(m_alive)](const boost::system::error_code& error,
                                                                            std::size_t count)
                                {
                                    if (alive.expired() || !m_running || error == boost::asio::error::operation_aborted) return;
                                    if (!error) Take(count);
                                    // What else has come is read at once, up to a batch: one wait
                                    // for the socket serves many datagrams under a flood.
                                    bool empty = false;
                                    for (int more = 0; more < ReceiveBatch && m_running; ++more)
                                    {
                                        boost::system::error_code again;
                                        const std::size_t n = m_socket.receive_from(boost::asio::buffer(m_buffer), m_sender,
                                                                                    0, again);
                                        if (again)
                                        {
                                            empty = again == boost::asio::error::would_block;
                                            if (empty) Drained();
                                            break;
                                        }
                                        Take(n);
                                    }
                                    // While the socket holds more, reading goes on for up to a
                                    // round's interval: a round then carries each player's
                                    // newest position, so when the server cannot send all, every
                                    // recipient gets each player's positions thinned alike, and
                                    // the acknowledgements are read in time.
                                    RelayRound();
                                    RunLoginWork();
                                    if (m_running) Receive();
                                });
}

void StandInGameServer::Take(std::size_t count)
{
    // A full buffer is an oversize datagram: dropped.
    if (count > MaximumDatagramSize) return;
    const std::span<const std::uint8_t> datagram(m_buffer.data(), count);
    const GameServerCore::Work work = m_core.WorkOf(m_sender, datagram);
    if (work == GameServerCore::Work::Player)
        Handle(m_sender, datagram);
    else if (work != GameServerCore::Work::None &&
             !m_logins.Push(work == GameServerCore::Work::Proving ? LoginWork::Kind::Proving
                                                                  : LoginWork::Kind::Login,
                            m_sender, datagram))
        m_core.LogLimited(
            "login work shed", clock(),
            "W: a login's datagram not handled: logins have had their share of the server's time");
}

void StandInGameServer::Handle(const boost::asio::ip::udp::endpoint& from,
                               std::span<const std::uint8_t> datagram, std::size_t copies)
{
    try
    {
        m_core.HandleDatagram(from, datagram, clock(), copies);
    }
    catch (const std::exception& e)
    {
        m_core.LogLimited("datagram exception", clock(), fmt::format("E: datagram: {}", e.what()));
    }
    Flush();
}

void StandInGameServer::RunLoginWork()
{
    // Not while datagrams wait to be read: the players' among them go first (the batch
    // that reads them runs this again once the socket is empty); but a slice at least
    // every LoginFloorInterval however busy the socket is, or a server full of players
    // would let no newcomer in.
    if (!m_running) return;
    boost::system::error_code error;
    const double now = SteadySeconds();
    if (m_socket.available(error) > 0)
    {
        if (now - m_lastLoginRun < LoginFloorInterval) return;
    }
    else
        Drained();
    m_lastLoginRun = now;
    const bool more =
        m_logins.Run([this](const boost::asio::ip::udp::endpoint& from,
                            std::span<const std::uint8_t> datagram) { Handle(from, datagram); });
    // The slice ran out with budget left: the rest after what else is ready to run.
    if (more && !m_loginsPosted)
    {
        m_loginsPosted = true;
        boost::asio::post(m_socket.get_executor(),
                          [this, alive = std::weak_ptr<int>(m_alive)]
                          {
                              if (alive.expired()) return;
                              m_loginsPosted = false;
                              RunLoginWork();
                          });
    }
}

void StandInGameServer::ScheduleTick()
{
    m_timer.expires_after(std::chrono::microseconds(1000000 / 120));
    m_timer.async_wait(
        [this, alive = std::weak_ptr<int>(m_alive)](const boost::system::error_code& error)
        {
            if (alive.expired() || !m_running || error) return;
            // An idle socket is an empty one: a player that stopped sending is silent.
            boost::system::error_code unread;
            if (m_socket.available(unread) == 0 && !unread) Drained();
            try
            {
                m_core.Tick(clock());
            }
            catch (const std::exception& e)
            {
                if (m_core.log) m_core.log(fmt::format("E: tick: {}", e.what()));
            }
            Flush();
            RelayRound();
            RunLoginWork();
            ScheduleTick();
        });
}

void StandInGameServer::Flush()
{
    const std::vector<GameServerCore::Outgoing> outgoing = m_core.TakeOutgoing();
    SendBatch(outgoing);
}

void StandInGameServer::Drained()
{
    m_core.HeardUpTo(clock());
    m_pacing.Drained();
}

void StandInGameServer::RelayRound()
{
    const double started = SteadySeconds();
    if (!m_pacing.Due(started)) return;
    const std::size_t work = m_core.RelayWork();
    if (work == 0) return;
    const auto ended = [&] { m_pacing.Ran(started, SteadySeconds()); };
    const double now = clock();
    // The faults draw from one random source in the order of sending: one part.
    if (m_core.FaultsActive())
    {
        m_core.RelayPart(0, 1, now, nullptr);
        m_core.EndRelayRound(now);
        Flush();
        ended();
        return;
    }
    const std::size_t parts = std::clamp<std::size_t>(work / RelayPartWork, 1, m_relay->Threads());
    m_relayOut.resize(std::max(m_relayOut.size(), parts));
    std::vector<std::string> errors(parts);
    m_relay->Run(parts,
                 [&](std::size_t part)
                 {
                     std::vector<GameServerCore::Outgoing>& out = m_relayOut[part];
                     try
                     {
                         m_core.RelayPart(part, parts, now, &out);
                         SendBatch(out);
                     }
                     catch (const std::exception& e)
                     {
                         errors[part] = e.what();
                     }
                     out.clear();
                 });
    for (const std::string& error : errors)
        if (!error.empty()) m_core.LogLimited("relay exception", now, fmt::format("E: relay: {}", error));
    m_core.EndRelayRound(now);
    Flush();
    ended();
}

void StandInGameServer::SendBatch(std::span<const GameServerCore::Outgoing> datagrams)
{
    // A datagram the system cannot take at once is dropped, as the network may drop it:
    // the server never waits on its socket (a player's is sent again when asked for).
    constexpr std::size_t Batch = 64;
    std::array<mmsghdr, Batch> messages{};
    std::array<iovec, Batch> vectors{};
    const int socket = m_socket.native_handle();
    for (std::size_t at = 0; at < datagrams.size();)
    {
        const std::size_t n = std::min(Batch, datagrams.size() - at);
        for (std::size_t i = 0; i < n; ++i)
        {
            const GameServerCore::Outgoing& out = datagrams[at + i];
            vectors[i] = {out.datagram->data(), out.datagram->size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(out.to.data());
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out.to.size());
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(socket, messages.data(), static_cast<unsigned>(n), 0);
        if (sent > 0)
            at += static_cast<std::size_t>(sent);
        else if (sent < 0 && errno == EINTR)
            continue;
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
            at += n; // the system's buffer is full: the rest of the batch goes as lost
        else
            ++at; // this one cannot go (its address): the others still do
    }
}
