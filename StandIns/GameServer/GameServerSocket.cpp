#include "StandIns/GameServer/GameServerSocket.h"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>

namespace
{
constexpr int ReceiveBufferBytes = 4 << 20;
// Datagrams read one after the other before the server waits for its socket again.
constexpr int ReceiveBatch = 64;
// However busy the socket, login work runs a slice (LoginWorkSlice) at least this often:
// a floor of a quarter of the server's time (a slice starts every 4 ms).
constexpr double LoginFloorInterval = 0.004;
// Datagrams of a relay round per thread that signs and sends them: below this, waking
// another thread costs more than it saves.
constexpr std::size_t RelayPartWork = 256;

double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

std::uint64_t DropCounter::Note(std::uint32_t count)
{
    // Counted on from the last: the kernel's count only grows, and wraps at 32 bits.
    const std::uint32_t more = count - m_last;
    if (static_cast<std::int32_t>(more) > 0)
    {
        m_total += more;
        m_last = count;
    }
    return m_total;
}

bool ReadWouldBlock(int socket)
{
    // A look at the next datagram that takes nothing: an empty one is there (0 bytes), and
    // one longer than the byte is there too (cut short in the look only).
    std::uint8_t byte = 0;
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

StandInGameServer::StandInGameServer(boost::asio::io_context& io, GameServerOptions options)
    : m_core(options), m_socket(io), m_timer(io), m_logins(SteadySeconds),
      m_relay(std::make_unique<RelayPool>(RelayThreadCount() - 1))
{
    clock = SteadySeconds;
    sendMessages = [](int socket, mmsghdr* messages, unsigned count)
    { return ::sendmmsg(socket, messages, count, MSG_DONTWAIT); };
    m_send = [this](std::span<const OutgoingDatagram> datagrams) { return SendSome(datagrams); };
    m_core.relayInRounds = true;
    const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address_v4(options.address), options.port);
    m_socket.open(at.protocol());
    // 255 players' datagrams may come at once; the default buffer holds some 200 small
    // ones. The system caps this at its own limit (net.core.rmem_max).
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::receive_buffer_size(ReceiveBufferBytes), ignored);
    // Each datagram brings the count of those the socket dropped: the server's losses,
    // not the players'.
    const int on = 1;
    if (::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0)
        throw std::system_error(errno, std::generic_category(), "the socket's drops cannot be counted");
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
    if (FoundEmpty()) Drained();
    m_core.Tick(now);
    Flush();
    SendWaiting();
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
    m_socket.async_wait(boost::asio::socket_base::wait_read,
                        [this, alive = std::weak_ptr<int>(m_alive)](const boost::system::error_code& error)
                        {
                            if (alive.expired() || !m_running ||
                                error == boost::asio::error::operation_aborted)
                                return;
                            if (!error) ReadBatch();
                            // While the socket holds more, reading goes on for up to a
                            // round's interval: a round then carries each player's newest
                            // position, so when the server cannot send all, every recipient
                            // gets each player's positions thinned alike, and the
                            // acknowledgements are read in time.
                            RelayRound();
                            RunLoginWork();
                            if (m_running) Receive();
                        });
}

void StandInGameServer::ReadBatch()
{
    // What has come is read at once, up to a batch: one wait for the socket serves many
    // datagrams under a flood.
    for (int read = 0; read <= ReceiveBatch && m_running; ++read)
    {
        const ReadResult result = ReadDatagram();
        if (result == ReadResult::Empty) Drained();
        if (result != ReadResult::Datagram) return;
        Take(m_received);
    }
}

StandInGameServer::ReadResult StandInGameServer::ReadDatagram()
{
    sockaddr_storage from{};
    iovec vector{m_buffer.data(), m_buffer.size()};
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint32_t))> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t count = 0;
    do
        count = ::recvmsg(m_socket.native_handle(), &message, MSG_DONTWAIT);
    while (count < 0 && errno == EINTR);
    if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::Empty : ReadResult::Failed;
    // The kernel's count of what the socket dropped, as it was when this datagram came;
    // it leaves the count out while it is 0.
    std::uint32_t dropped = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof dropped))
            std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
    m_core.SocketDrops(m_drops.Note(dropped));
    if (message.msg_namelen > m_sender.capacity()) return ReadResult::Failed;
    std::memcpy(m_sender.data(), &from, message.msg_namelen);
    m_sender.resize(message.msg_namelen);
    m_received = static_cast<std::size_t>(count);
    return ReadResult::Datagram;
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
    const double now = SteadySeconds();
    if (FoundEmpty())
        Drained();
    else if (now - m_lastLoginRun < LoginFloorInterval)
        return;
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
            if (FoundEmpty()) Drained();
            try
            {
                m_core.Tick(clock());
            }
            catch (const std::exception& e)
            {
                if (m_core.log) m_core.log(fmt::format("E: tick: {}", e.what()));
            }
            Flush();
            // What waits goes in turns at each tick too, whatever room the socket has: the
            // players are given positions at their turns this often at least (between two
            // waits for room the kernel's buffer drains by half), and the system short of
            // buffers has no writability to wait for.
            SendWaiting();
            RelayRound();
            RunLoginWork();
            ScheduleTick();
        });
}

void StandInGameServer::Flush()
{
    const std::vector<OutgoingDatagram> outgoing = m_core.TakeOutgoing();
    // A wait for room is under way: the socket had none, and the turns go when it has.
    if (m_waitingForRoom)
        m_core.Unsent(outgoing, clock());
    else
        m_core.Send(outgoing, m_send, clock());
    WaitForRoom();
}

void StandInGameServer::SendWaiting()
{
    if (!m_running || !m_core.Waiting()) return;
    m_noBuffers = false;
    m_core.SendWaiting(m_send, clock());
    WaitForRoom();
}

void StandInGameServer::WaitForRoom()
{
    if (m_waitingForRoom || !m_running || !m_core.Waiting() || m_noBuffers) return;
    m_waitingForRoom = true;
    m_socket.async_wait(boost::asio::socket_base::wait_write,
                        [this, alive = std::weak_ptr<int>(m_alive)](const boost::system::error_code& error)
                        {
                            if (alive.expired()) return;
                            m_waitingForRoom = false;
                            if (!m_running || error == boost::asio::error::operation_aborted) return;
                            SendWaiting();
                        });
}

bool StandInGameServer::FoundEmpty()
{
    return m_socket.is_open() && ReadWouldBlock(m_socket.native_handle());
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
    // While anything waits for room, the round's datagrams wait behind it in their turns.
    const bool waiting = m_core.Waiting();
    m_relay->Run(parts,
                 [&](std::size_t part)
                 {
                     std::vector<OutgoingDatagram>& out = m_relayOut[part];
                     try
                     {
                         m_core.RelayPart(part, parts, now, &out);
                         if (!waiting)
                             out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(SendSome(out)));
                     }
                     catch (const std::exception& e)
                     {
                         errors[part] = e.what();
                     }
                 });
    // What the socket did not take is numbered and kept: it waits for its turn.
    for (std::size_t part = 0; part < parts; ++part)
    {
        m_core.Unsent(m_relayOut[part], now);
        m_relayOut[part].clear();
    }
    for (const std::string& error : errors)
        if (!error.empty()) m_core.LogLimited("relay exception", now, fmt::format("E: relay: {}", error));
    m_core.EndRelayRound(now);
    Flush();
    ended();
}

std::size_t StandInGameServer::SendSome(std::span<const OutgoingDatagram> datagrams)
{
    // The server never waits on its socket: what it has no room for is left to the caller
    // (it waits in the core for its turn).
    constexpr std::size_t Batch = 64;
    std::array<mmsghdr, Batch> messages{};
    std::array<iovec, Batch> vectors{};
    const int socket = m_socket.native_handle();
    std::size_t at = 0;
    while (at < datagrams.size())
    {
        const std::size_t n = std::min(Batch, datagrams.size() - at);
        for (std::size_t i = 0; i < n; ++i)
        {
            const OutgoingDatagram& out = datagrams[at + i];
            vectors[i] = {out.datagram->data(), out.datagram->size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(out.to.data());
            messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(out.to.size());
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = sendMessages(socket, messages.data(), static_cast<unsigned>(n));
        if (sent > 0)
            at += static_cast<std::size_t>(sent);
        else if (sent < 0 && errno == EINTR)
            continue;
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return at; // the send buffer is full: the rest waits for room
        else if (sent < 0 && errno == ENOBUFS)
        {
            m_noBuffers = true;
            return at;
        }
        else
            ++at; // this one cannot go (its address): the others still do
    }
    return at;
}
