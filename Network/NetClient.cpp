/*
 * Keeps the UDP link to the game server: it logs in with guest credentials, sends numbered and
 * signed datagrams, and turns the server's messages into calls on `events`. Outgoing messages go
 * through Send; incoming ones pass from OnReceive to HandleDatagram, which checks tag and
 * sequence, and on to Dispatch. Login prepares `key` and `queue`, the server's answer sets
 * `connected` and `playerId`, and Logout resets all four. The asynchronous handlers run on the
 * thread that calls PollNetwork, while it is being called.
 */
#include "Network/NetClient.h"

#include "Core/Log.h"
#include "Network/Dictionary.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cmath>
#include <stdexcept>

// Null while there is no client; PollNetwork then does nothing.
std::unique_ptr<QRXNetClient> NetClient;

namespace
{
using boost::asio::ip::udp;
} // namespace

// The work guard keeps the io_context from stopping when no operation is pending. Without it, a
// poll before the first login would stop the context, and later polls would run nothing until a
// restart.
QRXNetClient::QRXNetClient() : m_work(boost::asio::make_work_guard(m_io)), m_socket(m_io), m_logTimer(m_io)
{
    m_socket.open(udp::v4());
    // Port 0 lets the system pick a free local port.
    m_socket.bind(udp::endpoint(udp::v4(), 0));
}

QRXNetClient::~QRXNetClient()
{
    // Logout still needs the socket and the key, so it comes first. Draining the limiter
    // afterwards also catches counts that the logout itself added.
    if (connected) Logout();
    for (const std::string& line : m_logLimiter.Drain())
        LogMessage(line);
    boost::system::error_code ignored;
    // Pending handlers are destroyed with the io_context, never run.
    m_socket.close(ignored);
    m_work.reset();
}

double QRXNetClient::Now() const
{
    // Send and HandleDatagram give the queue times from this clock, so the `now` passed to
    // TakeResend must come from the same one. The two sources have unrelated zero points and their
    // values cannot be mixed.
    if (events) return events->Now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace
{
double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Real time, not the game's clock: a flood is a matter of lines per second of the
// file, whatever the frames do.
void QRXNetClient::LogLimited(std::string_view kind, const std::string& line)
{
    // `kind` is what the limiter counts by, so lines with different numbers in them still fall
    // under one limit. A summary is written ahead of the line that brought it out.
    const RepeatLimiter::Verdict verdict = m_logLimiter.Offer(kind, SteadySeconds());
    if (!verdict.summary.empty()) LogMessage(verdict.summary);
    if (verdict.write) LogMessage(line);
    // One timer serves all kinds. While it is armed there is nothing to do, because its handler
    // looks for due counts and arms it again.
    if (!m_logTimerArmed) WriteDueSummaries();
}

// Writes the counts that are due and waits for the next one, if any.
void QRXNetClient::WriteDueSummaries()
{
    for (const std::string& line : m_logLimiter.Due(SteadySeconds()))
        LogMessage(line);
    const std::optional<double> due = m_logLimiter.NextDue();
    if (!due) return;
    m_logTimerArmed = true;
    // A time that has already passed would give a negative wait; it is raised to zero so that the
    // handler runs at the next poll.
    m_logTimer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, *due - SteadySeconds()))));
    m_logTimer.async_wait(
        [this](const boost::system::error_code& error)
        {
            if (error) return;
            // Cleared before the call, which sets it again only when another count is waiting.
            // Otherwise the next LogLimited has to start the timer.
            m_logTimerArmed = false;
            WriteDueSummaries();
        });
}

template <typename M>
SharedDatagram QRXNetClient::Send(M& message, std::span<const std::uint8_t> payload)
{
    // The order matters: the header must be stamped before it is copied into bytes, and the tag
    // must cover the final bytes. An exception on the way leaves through the calling method, which
    // logs it.
    queue.Stamp(message.header, Now());
    std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
    SharedDatagram datagram = SignDatagram(key, bytes);
    // Not sent: its number is spent, and the server's request for it ends the link.
    if (!datagram)
        throw std::runtime_error(
            fmt::format("{} not sent: its tag cannot be made", MessageTypeName(message.header.mtype)));
    // The queue keeps the signed datagram itself, so a resend carries the same number and tag as
    // the first sending.
    queue.Remember(datagram);
    SendStored(datagram);
    return datagram;
}

void QRXNetClient::SendStored(const SharedDatagram& datagram)
{
    // The handler holds a reference to the datagram, because async_send does not copy the buffer
    // and the caller may drop its own before the send completes.
    m_socket.async_send(boost::asio::buffer(*datagram),
                        [this, datagram](const boost::system::error_code& error, std::size_t count)
                        {
                            if (error || count == 0)
                                LogLimited("send error",
                                           fmt::format("E: Recieved error={} or null data from server", error.message()));
                            else
                                sentCount += count;
                        });
}

// Returns before the server has answered: `connected` stays false until OnServerLogin, or
// `loginRefusal` is filled by OnLoginRefused. A call while an earlier login is unanswered starts
// afresh with a new queue.
void QRXNetClient::Login(const GuestCredentials& login)
{
    if (connected) return;
    try
    {
        // Numbers and player news of an earlier login must not be measured against this one, so
        // both trackers start empty.
        queue = ReliableQueue();
        playerOrder.Reset();
        // Zero together with `connected` false marks a login that awaits its answer; Dispatch
        // reads a command in this state as a refusal.
        playerId = 0;
        loginRefusal.clear();
        key.assign(DatagramKeySize, 0);
        credentials.reset();
        key = DatagramKeyOf(login.authTok);
        credentials = login;

        QRXSeriC::MLogin message = BuildLogin(login);
        m_socket.connect(udp::endpoint(boost::asio::ip::make_address_v4(serverAddress), GameServerPort));
        LogLine("I: Logging into GS:{}", FieldText(message.login, sizeof message.login));
        const SharedDatagram sent = Send(message);
        // Ten more copies with the same sequence number: the server answers the
        // first that arrives, the others are repeats to it.
        for (int copy = 0; copy < 10; ++copy)
            SendStored(sent);
        // Each receive starts the next, so the chain is begun once per client. A second chain
        // would write into the same m_receiveBuffer.
        if (!m_receiving)
        {
            m_receiving = true;
            StartReceive();
        }
    }
    catch (const std::exception& e)
    {
        LogLine("E: Gameserver login exception: {}", e.what());
    }
}

void QRXNetClient::Logout()
{
    if (!connected)
    {
        LogLine("W: Attempted to logout while disconnected");
        return;
    }
    try
    {
        QRXSeriC::MLogout message;
        message.header.mtype = CSLogout;
        message.header.mpid = playerId;
        // Sent while `key`, `queue` and `playerId` still belong to the login; they are cleared
        // only below.
        Send(message);
        if (events && events->CockpitSpawned()) LogLine("E: Logout while spawned");
        LogLine("I: Logging out of GS");
        connected = false;
        // `playerId` is passed on before it is zeroed, so the listener learns which id has left.
        if (events) events->LoggedOut(playerId);
        playerId = 0;
        // An empty key means that no login is under way: HandleDatagram then reads no message and
        // reports the offline state instead.
        key.clear();
        queue = ReliableQueue();
        playerOrder.Reset();
    }
    catch (const std::exception& e)
    {
        LogLine("E: Gameserver logout exception: {}", e.what());
    }
}

void QRXNetClient::RequestSpawn(bool spawn)
{
    if (!connected) return;
    try
    {
        QRXSeriC::MSpawn message;
        message.header.mtype = CSSpawn;
        message.header.mpid = playerId;
        message.despawn = spawn ? 0 : 1;
        // For a despawn, or without `events`, the ship type keeps the default of MSpawn.
        if (spawn && events) message.shipType = events->OwnShipType();
        LogLine("I: P0 requesting spawn:{} pid:{}", spawn, playerId);
        Send(message);
    }
    catch (const std::exception& e)
    {
        LogLine("E: Gameserver spawn exception: {}", e.what());
    }
}

void QRXNetClient::SendInfo(const std::string& text)
{
    if (!connected) return;
    try
    {
        const std::vector<std::uint8_t> payload = WriteInfoText(text);
        // Message, payload and tag must fit into one datagram. The check comes before Send, so a
        // text that is too long uses up no sequence number.
        if (payload.size() > MaximumDatagramSize - sizeof(QRXSeriC::MInfo) - DatagramTagSize)
            throw std::length_error("info text too long for a datagram");
        QRXSeriC::MInfo message;
        message.header.mtype = CSInfo;
        message.header.mpid = playerId;
        message.payloadLength = static_cast<std::uint16_t>(payload.size());
        Send(message, payload);
    }
    catch (const std::exception& e)
    {
        LogLine("E: Gameserver log exception: {}", e.what());
    }
}

void QRXNetClient::SendPing()
{
    if (!connected && playerId == 0) return;
    try
    {
        QRXSeriC::MPing message;
        message.header.mtype = CSPing;
        message.header.mpid = playerId;
        Send(message);
    }
    catch (const std::exception& e)
    {
        LogLine("E: Gameserver ping exception: {}", e.what());
    }
}

void QRXNetClient::SendPosition(const QRXSeriC::WirePoseFields& pose, std::span<const std::uint8_t> payload,
                                double timeSinceSpawn)
{
    if (!connected) return;
    try
    {
        if (payload.size() > MaximumDatagramSize - sizeof(QRXSeriC::MPosition) - DatagramTagSize)
            throw std::length_error("position payload too long for a datagram");
        QRXSeriC::MPosition message;
        message.header.mtype = CSPos;
        message.header.mpid = playerId;
        message.pose = pose;
        // Counts positions only, apart from the sequence number in the header. It is raised after
        // the length check, so a refused payload leaves no gap.
        message.pseq = ++positionSequence;
        // Keeps the low 32 bits of the microseconds, so the value turns negative after about 2147
        // seconds: 3000 s is sent as -1294967296. Going through 64 bits first avoids converting a
        // double that is out of range for 32 bits, which is undefined.
        message.timeSinceSpawnUs = static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::int64_t>(timeSinceSpawn * 1e6) & 0xFFFFFFFF));
        message.payloadLength = static_cast<std::uint16_t>(payload.size());
        Send(message, payload);
    }
    catch (const std::exception& e)
    {
        LogLine("E: CS send pos exception: {}", e.what());
    }
}

void QRXNetClient::SendShadowStatus(std::uint8_t source, std::uint8_t status, std::uint16_t pseq,
                                    std::span<const std::uint8_t> payload)
{
    if (!connected) return;
    try
    {
        if (payload.size() > MaximumDatagramSize - sizeof(QRXSeriC::MShadowStatus) - DatagramTagSize)
            throw std::length_error("shadow status payload too long for a datagram");
        QRXSeriC::MShadowStatus message;
        message.header.mtype = CSShdSta;
        message.header.mpid = playerId;
        message.source = source;
        message.status = status;
        message.pseq = pseq;
        message.payloadLength = static_cast<std::uint32_t>(payload.size());
        Send(message, payload);
    }
    catch (const std::exception& e)
    {
        LogLine("E: Gameserver shadow status exception: {}", e.what());
    }
}

// With the send counter at 41 the kill travels as 42 and nextSequence is 43. The cast wraps at 16
// bits, so a counter of 65534 gives 0.
void QRXNetClient::SendKill(int victim, std::uint16_t reliableSequence, std::uint16_t previousReliableSequence,
                            double baseTime, double clockOffset)
{
    if (!connected) return;
    try
    {
        QRXSeriC::MKill message;
        message.header.mtype = CSKill;
        message.header.mpid = playerId;
        message.victim = victim;
        message.killer = playerId;
        // The kill itself goes out as counter + 1: this is the number after it.
        message.nextSequence = static_cast<std::uint16_t>(queue.SendCounter() + 2);
        message.reliableSequence = reliableSequence;
        message.previousReliableSequence = previousReliableSequence;
        message.baseTime = baseTime;
        message.clockOffset = clockOffset;
        Send(message);
    }
    catch (const std::exception& e)
    {
        LogLine("E: Gameserver send killed exception: {}", e.what());
    }
}

// Sends at most one stored datagram per call; true tells the caller that one was due and that
// asking again may yield more.
bool QRXNetClient::TakeResend(double now)
{
    const SharedDatagram datagram = queue.TakeResend(now);
    if (!datagram) return false;
    SendStored(datagram);
    return true;
}

void QRXNetClient::StartReceive()
{
    m_socket.async_receive(boost::asio::buffer(m_receiveBuffer),
                           [this](const boost::system::error_code& error, std::size_t count)
                           { OnReceive(error, count); });
}

void QRXNetClient::OnReceive(const boost::system::error_code& error, std::size_t count)
{
    // The socket closed under it: the client is going away.
    if (error == boost::asio::error::operation_aborted || !m_socket.is_open()) return;
    // A full buffer is a datagram over the limit that the kernel cut short.
    HandleDatagram(std::span<const std::uint8_t>(m_receiveBuffer.data(), count),
                   static_cast<bool>(error) || count > MaximumDatagramSize);
    // Started only after the datagram has been handled, because the spans passed down point into
    // m_receiveBuffer. HandleDatagram catches standard exceptions, so a bad message does not break
    // the chain.
    StartReceive();
}

void QRXNetClient::HandleDatagram(std::span<const std::uint8_t> datagram, bool error)
{
    try
    {
        // An empty datagram is the server's way of saying the link is over.
        if (key.empty() || error || datagram.empty())
        {
            if (events) events->ContinueOffline();
            return;
        }
        // Too short to hold a header and a tag: nothing of it can be trusted.
        if (datagram.size() < MinimumDatagramSize) return;
        // Counts datagrams that fail the checks below as well, but not those too short to read.
        receivedCount += datagram.size();
        // Read ahead of the tag check so that the log can name the message; nothing acts on it
        // until the check has passed.
        const QRXSeriC::MessageHeader header = HeaderOf(datagram);
        if (CheckDatagram(datagram, key) != DatagramCheck::Ok)
        {
            LogLimited("hmac check failed",
                       fmt::format("E: hmac check failed mh:{} {}b", FormatHeader(header), datagram.size()));
            return;
        }
        const double now = Now();
        // Asked only for a datagram with a valid tag, so a damaged or foreign one cannot disturb
        // the sequence. True means there is nothing more to do with this one.
        if (queue.CheckReceive(header, now)) return;
        AddRoundTrip(header, now);
        const std::span<const std::uint8_t> body = datagram.first(datagram.size() - DatagramTagSize);
        // A message cut short keeps its place in the sequence (else the server would
        // resend it for ever) and is otherwise ignored.
        if (!BodyIsWhole(body))
        {
            LogLimited("GS message cut short", fmt::format("W: GS message {} of {}b cut short, ignored",
                                                           FormatHeaderBrief(header), datagram.size()));
            return;
        }
        Dispatch(header, body);
    }
    catch (const std::exception& e)
    {
        LogLimited("Gameserver receive exception", fmt::format("E: Gameserver receive exception: {}", e.what()));
    }
}

// Measures the time from sending a message to the first sight of its number in mrqlastokseq, and
// keeps the newest MaxPingSamples values with their sum. A number without a known send time adds
// nothing.
void QRXNetClient::AddRoundTrip(const QRXSeriC::MessageHeader& header, double now)
{
    if (header.mrqreqresend != 0) return;
    const auto sent = queue.LookupSendTime(header.mrqlastokseq);
    if (!sent) return;
    // Seconds become milliseconds: 0.045 s is stored as 45.
    const float rtt = static_cast<float>((now - *sent) * 1000.0);
    pingSum += rtt;
    if (pingCount < MaxPingSamples)
    {
        pingTimes[pingCount] = rtt;
    }
    else
    {
        // Once the array is full, the oldest value is taken out of the sum and its slot reused, so
        // `pingSum` covers exactly the stored values.
        float& slot = pingTimes[pingCount % MaxPingSamples];
        pingSum -= slot;
        slot = rtt;
    }
    // Goes on counting past MaxPingSamples because it also selects the slot; an average must
    // divide by the smaller of the two.
    ++pingCount;
}

namespace
{
bool FinitePose(const QRXSeriC::WirePoseFields& pose)
{
    // A NaN or infinity from the wire would spread through whatever is computed from the position.
    return std::isfinite(pose.x) && std::isfinite(pose.y) && std::isfinite(pose.z);
}
} // namespace

// Runs after the tag, sequence and length checks, and validates each message's own fields before
// `events` hears of it. An exception thrown in here ends in HandleDatagram and costs this one
// message.
void QRXNetClient::Dispatch(const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body)
{
    using namespace QRXSeriC;
    // Id 0 is the local player's slot: no server message may speak for it.
    const bool namesAPlayer = header.mpid != 0;
    // Whether what the message says of player `id` is still news (PlayerOrder.h).
    const auto told = [&](int id, PlayerOrder::News news)
    {
        // Stale positions are dropped without a log line, other stale news with one.
        if (playerOrder.Tell(static_cast<std::uint8_t>(id), news, queue.PlaceOf(header.mrqseq))) return true;
        if (news != PlayerOrder::Position)
            LogLimited("GS news out of order",
                       fmt::format("I: GS {} of pid:{} older than its newest news, ignored",
                                   FormatHeaderBrief(header), id));
        return false;
    };
    switch (header.mtype)
    {
    case SCLogin:
        OnServerLogin(header, body);
        break;
    // After the login has been answered, commands are ignored.
    case SCCmd:
        // In the place of the login answer: the login is refused.
        if (!connected && playerId == 0) OnLoginRefused(body);
        break;
    case SCPos:
    {
        const MPosition m = MessageAs<MPosition>(body);
        // told() stands last so that a message refused for another reason never reaches
        // playerOrder.
        if (!namesAPlayer || !FinitePose(m.pose) || !events || !told(header.mpid, PlayerOrder::Position))
            break;
        PositionFields p;
        p.id = header.mpid;
        p.packedOrientation = m.pose.packedOrientation;
        p.x = m.pose.x;
        p.y = m.pose.y;
        p.z = m.pose.z;
        p.fired = m.pose.fired != 0;
        p.pseq = m.pseq;
        // Undoes the scaling of SendPosition: 1500000 becomes 1.5 seconds.
        p.senderSeconds = m.timeSinceSpawnUs / 1e6;
        p.mrqseq = header.mrqseq;
        const auto payload = PayloadOf(body);
        if (!payload.empty()) p.payload = DecompressPayload(std::vector<std::uint8_t>(payload.begin(), payload.end()));
        events->Position(p);
        break;
    }
    // Its use is already over: HandleDatagram has recorded its number and round trip before coming
    // here.
    case SCPing:
        break;
    case SCLogout:
        if (!namesAPlayer || !told(header.mpid, PlayerOrder::Life)) break;
        LogLine("I: Logged out clientid={} bytes={}", header.mpid, body.size() + DatagramTagSize);
        if (events) events->PlayerLoggedOut(header.mpid);
        break;
    case SCKill:
    {
        const MKill m = MessageAs<MKill>(body);
        // The ids are checked here because they come from the body, not the header. The range 1 to
        // 255 also makes the cast to eight bits in told() lossless and keeps out the local slot 0.
        if (m.victim < 1 || m.victim > 255 || m.killer < 1 || m.killer > 255 || !std::isfinite(m.killTime)) break;
        if (!told(m.victim, PlayerOrder::Life))
        {
            // Of a life over: it changes nothing of its victim, but the own player did kill.
            if (m.killer == playerId && m.victim != playerId && events) events->OwnKillOfALifeOver(m.victim);
            break;
        }
        LogLine("I: pid:{} died", static_cast<int>(m.victim));
        if (events) events->Kill(m.victim, m.killer, m.killTime);
        break;
    }
    case SCSpawn:
    {
        const MSpawn m = MessageAs<MSpawn>(body);
        // Shadow spawns are ordered as a kind of news of their own, while spawns and despawns of
        // the player share Life with kills and logouts.
        if (!namesAPlayer || m.shipType >= ShipTypeCount || !events ||
            !told(header.mpid, m.shadow != 0 ? PlayerOrder::ShadowSpawn : PlayerOrder::Life))
            break;
        SpawnFields s;
        s.id = header.mpid;
        s.location = m.location;
        // The size is that of the destination, so the wire field must hold at least as many bytes.
        std::memcpy(&s.killValue, m.killValue, sizeof s.killValue);
        s.shadow = m.shadow != 0;
        s.pseq = m.pseq;
        s.despawn = m.despawn != 0;
        s.name = FieldText(m.name, sizeof m.name);
        s.shipType = m.shipType;
        s.mrqseq = header.mrqseq;
        if (s.shadow)
        {
            const auto blob = PayloadOf(body);
            // Copied because `body` points into the receive buffer, which the next datagram
            // overwrites. Unlike the payload of a position, it is handed on without decompressing.
            s.blob.assign(blob.begin(), blob.end());
        }
        events->Spawn(s);
        break;
    }
    case SCStateHist:
    {
        const MStateHist m = MessageAs<MStateHist>(body);
        const auto payload = PayloadOf(body);
        std::vector<std::uint8_t> snapshot;
        // An empty payload leaves the snapshot empty, and the event is raised all the same.
        if (!payload.empty()) snapshot = DecompressPayload(std::vector<std::uint8_t>(payload.begin(), payload.end()));
        if (events) events->StateHistory(snapshot, m.value, m.index);
        break;
    }
    default:
        break;
    }
}

void QRXNetClient::OnServerLogin(const QRXSeriC::MessageHeader& header, std::span<const std::uint8_t> body)
{
    // Later copies of the answer change nothing.
    if (connected) return;
    // Id 0 stands for the local slot and for a login still open, so accepting it would leave the
    // client connected without an identity.
    if (header.mpid == 0)
    {
        LogLine("W: GS login answer without a client id ignored");
        return;
    }
    const QRXSeriC::MLogin m = MessageAs<QRXSeriC::MLogin>(body);
    std::vector<PlayerListEntry> players;
    const auto payload = PayloadOf(body);
    if (!payload.empty())
    {
        // Has a catch of its own so that an unreadable list does not cost the login: the client
        // then connects with an empty list.
        try
        {
            players = ReadPlayerList(DecompressPayload(std::vector<std::uint8_t>(payload.begin(), payload.end())));
        }
        catch (const std::exception& e)
        {
            LogLine("E: GS player list unreadable: {}", e.what());
        }
    }
    // Entries that would overwrite the local player or name no known ship are left out.
    std::erase_if(players, [](const PlayerListEntry& p) { return p.id == 0 || p.shipType >= ShipTypeCount; });
    // Both are set before LoggedIn is raised, so a listener that sends from inside it passes the
    // `connected` checks and uses the right id.
    connected = true;
    playerId = header.mpid;
    if (events)
        events->LoggedIn(m.loginId, players);
    else if (m.loginId < 0)
        LogLine("D: Guest loginid:{}", static_cast<int>(m.loginId));
}

void QRXNetClient::OnLoginRefused(std::span<const std::uint8_t> body)
{
    std::string reason;
    // Keeps printable ASCII up to the limit, because the text goes into the log: a line break in
    // it would otherwise start a new log line. Bytes above 0x7F fail the test whether char is
    // signed or not.
    for (const char c : ReadInfoText(PayloadOf(body)))
        if (c >= 0x20 && c < 0x7F && reason.size() < LoginRefusalLimit) reason.push_back(c);
    // The fallback keeps `loginRefusal` from being empty after a refusal, since empty is the state
    // that Login sets.
    loginRefusal = reason.empty() ? "refused" : reason;
    LogLine("W: GS login refused: {}", loginRefusal);
    // Nothing more of this login is read.
    key.clear();
    // Drops the stored login too, so it is not offered for resending.
    queue = ReliableQueue();
}

// Judges by the wording of the server, with case respected: "the server holds 4 players of your
// address" gives true, plain "refused" gives false.
bool QRXNetClient::RefusalTriedAgain(std::string_view reason)
{
    const bool saysTryAgain = reason.find("try again") != std::string_view::npos;
    const bool addressFull = reason.starts_with("the server holds ") &&
                             (reason.ends_with(" players of your address") || reason.ends_with(" player of your address"));
    return saysTryAgain || addressFull;
}

void QRXNetClient::OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body)
{
    try
    {
        // This reply leads straight to a login and leaves the hand-over callback below out of it.
        if (info.kind == GCAuthTok)
        {
            // The credentials themselves: logged in with at once.
            Login(ParseGuestCredentials(ParseReplyJson(body)));
            return;
        }
        if (info.kind != GCPostAimtrixResults) return;
        const CredentialsReply reply =
            ParseCredentialsReply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        LogLine("I: GW Recv status mpinvite:{}", reply.invited);
        // May be empty: a reply without credentials passes that on, or clears the ones stored
        // here.
        std::optional<GuestCredentials> credentialsGiven = reply.credentials;
        if (credentialsHandOver)
            credentialsHandOver(std::move(credentialsGiven));
        else
            credentials = std::move(credentialsGiven);
    }
    catch (const std::exception& e)
    {
        LogLine("D: CH:{} network exception {}", RequestKindNames.at(info.kind), e.what());
    }
}

// Runs the handlers that are ready and returns without waiting, so it suits a call from a frame
// loop. An exception that leaves a handler comes out of here.
void PollNetwork()
{
    if (!NetClient) return;
    auto& io = NetClient->IoContext();
    boost::system::error_code error;
    // Repeated because a handler can make further work ready, such as the next receive. `io`
    // belongs to the client, so no handler may destroy NetClient during the loop.
    while (io.poll(error) > 0)
    {
        if (error) break;
    }
    if (error) throw boost::system::system_error(error);
}
