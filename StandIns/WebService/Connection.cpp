#include "StandIns/WebService/Connection.h"

#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <utility>

namespace
{
namespace ssl = boost::asio::ssl;

// Bodies are read in pieces of at most this size, into memory that grows with what has
// arrived (never the length a request announces at once).
constexpr std::size_t BodyPieceBytes = 64 * 1024;
// Replies are written in pieces of this size.
constexpr std::size_t ReplyPieceBytes = 64 * 1024;
// While bytes of a reply are out and not all taken by its peer, what it has taken is
// looked at this often (as well as whenever a write ends).
constexpr auto ReplySample = std::chrono::milliseconds(50);
// While the service awaits the peer's answer to its hello and its peer's system has
// acknowledged none of it, the socket is looked at this often for its round trip: on
// loopback it comes within microseconds, and a peer that does not answer is then no
// longer awaited after the floor.
constexpr auto HandshakeSample = std::chrono::milliseconds(10);

ConnectionClock::duration SecondsOf(double seconds)
{
    return std::chrono::duration_cast<ConnectionClock::duration>(std::chrono::duration<double>(seconds));
}

// The kernel's TCP_INFO as far as the least round trip it has measured: glibc's struct
// ends before the bytes its peer has acknowledged, and the kernel only ever appends to it.
struct TcpInfo
{
    tcp_info known;
    std::uint64_t pacingRate;
    std::uint64_t maxPacingRate;
    std::uint64_t bytesAcked;
    std::uint64_t bytesReceived;
    std::uint32_t segmentsOut;
    std::uint32_t segmentsIn;
    std::uint32_t unsentBytes;
    std::uint32_t leastRoundTripMicroseconds; // all ones: none measured
};
static_assert(offsetof(TcpInfo, bytesAcked) == 120, "the kernel's layout of tcp_info");
static_assert(offsetof(TcpInfo, leastRoundTripMicroseconds) == 148, "the kernel's layout of tcp_info");
} // namespace

Connection::Connection(boost::asio::ip::tcp::socket socket, ConnectionsShared& shared, AddressKey address)
    : m_shared(shared), m_stream(MarkedSocket(std::move(socket), *this), shared.tls),
      m_timer(m_stream.get_executor()), m_sampler(m_stream.get_executor()), m_head(MaxRequestHeadBytes),
      m_accepted(Clock::now()), m_address(address)
{
}

Connection::~Connection()
{
    m_shared.places.Closed(*this);
    m_shared.memory.Closed(*this);
}

bool Connection::Newcomer(Clock::time_point now) const
{
    if (m_unseen.load(std::memory_order_relaxed)) return true;
    if (PublishedStage() != Stage::Greeting) return false;
    return m_rank.AwaitsAnswer(Since(now));
}

std::optional<double> Connection::RoomStanding(Clock::time_point now) const
{
    // Gone, and its place about to be free (it has yet to let go of its last handlers):
    // asking it costs nothing (TakeForRoom: Gone).
    const Stage stage = PublishedStage();
    if (stage == Stage::Going) return -2 * RankStep;
    if (m_finished.load(std::memory_order_relaxed) && stage == Stage::Reply) return -RankStep;
    if (!MayBeAsked(m_owedForRoom)) return std::nullopt;
    return m_rank.BelowFullSpeed(Since(now));
}

std::optional<double> Connection::Stalled(Clock::time_point now) const
{
    // Not yet looked at: owed a look, not stalled.
    if (m_unseen.load(std::memory_order_relaxed) || !MayBeAsked(m_owedForRoom)) return std::nullopt;
    const double stalled = m_rank.StalledFor(Since(now));
    return stalled > 0 ? std::optional(stalled) : std::nullopt;
}

std::optional<double> Connection::MemoryStanding(Clock::time_point now) const
{
    if (!MayBeAsked(m_owedForMemory)) return std::nullopt;
    return m_rank.Rate(Since(now));
}

bool Connection::MayBeAsked(const std::atomic<bool>& owed) const
{
    const Stage stage = PublishedStage();
    return stage != Stage::Starting && stage != Stage::Answering && stage != Stage::Going &&
           !owed.load(std::memory_order_relaxed);
}

void Connection::Seen()
{
    if (m_unseen.load(std::memory_order_relaxed) && m_unseen.exchange(false)) m_shared.places.Seen();
}

void Connection::Start()
{
    std::uint32_t synAckResent = 0;
    LookAtSocket(nullptr, &synAckResent);
    // A client's first bytes have usually come before it was accepted (the listening
    // socket defers the accept until they do).
    boost::system::error_code failed;
    if (m_stream.lowest_layer().available(failed) > 0)
    {
        // Owed a look until they are read.
        m_owedForRoom.store(true, std::memory_order_relaxed);
        Publish(Stage::Greeting);
        SetDue(m_accepted + SecondsOf(m_shared.options.headSeconds));
    }
    else
    {
        // Handed over with nothing to read once the kernel had sent its SYN-ACK again: it
        // was held there for the first byte's time (the listening socket's deferral) and
        // said nothing. (One that came as a SYN cookie beyond the backlog is new.)
        if (synAckResent > 0) m_rank.SilentBefore(m_shared.options.firstByteSeconds);
        Publish(Stage::Waiting);
        SetDue(m_accepted + SecondsOf(m_shared.options.firstByteSeconds));
        Seen();
    }
    m_stream.async_handshake(ssl::stream_base::server,
                             [self = shared_from_this()](const boost::system::error_code& error)
                             {
                                 if (error || self->m_stage.load() == Stage::Going) return;
                                 self->m_rank.Shaken();
                                 self->ReadHead();
                             });
}

Asked Connection::TakeForRoom()
{
    if (Connections::GoBeforeAskedForRoomForTests && Connections::GoBeforeAskedForRoomForTests()) Abort();
    if (m_stage.load() == Stage::Going) return Asked::Gone;
    const auto now = Clock::now();
    if ((!RoomStanding(now) && !Stalled(now)) || (!m_finished.load() && CountedMore(now))) return Asked::Declined;
    Abort();
    return Asked::Taken;
}

Asked Connection::TakeForMemory()
{
    if (m_stage.load() == Stage::Going) return Asked::Gone;
    const auto now = Clock::now();
    if ((m_shared.memory.Held(*this) == 0 && !m_out.kept) || !MemoryStanding(now) || OwedForMemory())
        return Asked::Declined;
    Abort();
    return Asked::Taken;
}

void Connection::Resume()
{
    if (!m_waitingForMemory || m_stage.load() != Stage::Body) return;
    m_waitingForMemory = false;
    ReadBody();
}

bool Connection::LookAtSocket(std::uint64_t* acked, std::uint32_t* resent)
{
    TcpInfo info{};
    socklen_t length = sizeof info;
    const int socket = m_stream.lowest_layer().native_handle();
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(TcpInfo, leastRoundTripMicroseconds) + sizeof info.leastRoundTripMicroseconds)
        return false;
    m_rank.SocketSeen(info.bytesAcked, info.leastRoundTripMicroseconds);
    if (acked) *acked = info.bytesAcked;
    if (resent) *resent = info.known.tcpi_total_retrans;
    return true;
}

std::uint64_t Connection::CountReplyTaken(Clock::time_point now)
{
    std::uint64_t acked = 0;
    if (!LookAtSocket(&acked) || acked < m_ackedBefore) return 0;
    const std::uint64_t taken = acked - m_ackedBefore;
    if (taken <= m_replyCounted) return 0;
    const std::uint64_t more = taken - m_replyCounted;
    m_replyCounted = taken;
    // All of the reply and its close notification are with its peer: nothing is lost
    // by its going, and it gives way to any other (RoomStanding).
    if (m_closeSent && m_replyCounted >= m_replyWritten) m_finished.store(true, std::memory_order_relaxed);
    m_rank.Taken(Since(now), more);
    return more;
}

void Connection::SampleAfter(Clock::duration after)
{
    if (m_sampling) return;
    m_sampling = true;
    m_sampler.expires_after(after);
    m_sampler.async_wait(
        [weak = weak_from_this()](const boost::system::error_code& error)
        {
            if (error) return;
            if (const auto self = weak.lock())
            {
                self->m_sampling = false;
                const Stage stage = self->m_stage.load();
                if (stage == Stage::Reply)
                {
                    self->CountReplyTaken(Clock::now());
                    self->SampleReply();
                }
                else if (stage == Stage::Greeting)
                    self->LookForRoundTrip();
            }
        });
}

void Connection::SampleReply()
{
    // Not only as writes end: a reply the socket takes whole ends before any of it is taken.
    if (m_replyCounted < m_replyWritten) SampleAfter(ReplySample);
}

void Connection::LookForRoundTrip()
{
    if (m_rank.RoundTripKnown()) return;
    LookAtSocket();
    if (!m_rank.RoundTripKnown() && m_rank.AwaitsAnswer(Since(Clock::now()))) SampleAfter(HandshakeSample);
}

bool Connection::CountedMore(Clock::time_point now)
{
    if (m_stage.load() == Stage::Reply) return CountReplyTaken(now) > 0;
    boost::system::error_code failed;
    const std::size_t unread = m_stream.lowest_layer().available(failed);
    return !failed && m_rank.FoundUnread(Since(now), unread);
}

bool Connection::OwedForMemory()
{
    if (m_stage.load() != Stage::Body) return false;
    boost::system::error_code failed;
    const std::size_t unread = m_stream.lowest_layer().available(failed);
    if (failed || unread < m_request.contentLength - m_bodyHave) return false;
    m_owedForMemory.store(true, std::memory_order_relaxed);
    return true;
}

void Connection::Started(bool in)
{
    // The service's first write after the peer's first bytes answers its hello; the
    // first operation after them of either kind means it has been looked at.
    const bool answers = !in && m_readSome && !m_helloAnswered && m_stage.load() == Stage::Greeting;
    const auto now = Clock::now();
    if (m_pending++ == 0) m_rank.WaitBegins(Since(now));
    if (answers) m_rank.HelloAnswered(Since(now));
    m_helloAnswered = m_helloAnswered || answers;
    if (m_readSome) Seen();
}

void Connection::Moved(bool in, std::size_t bytes)
{
    const auto now = Clock::now();
    if (--m_pending == 0) m_rank.WaitEnds(Since(now));
    if (bytes == 0) return;
    m_owedForRoom.store(false, std::memory_order_relaxed);
    m_owedForMemory.store(false, std::memory_order_relaxed);
    m_readSome = m_readSome || in;
    const Stage stage = m_stage.load();
    switch (stage)
    {
    case Stage::Waiting:
        if (!in) return;
        m_rank.Read(Since(now), bytes);
        Publish(Stage::Greeting);
        SetDue(m_accepted + SecondsOf(m_shared.options.headSeconds));
        return;
    case Stage::Greeting:
        if (in)
        {
            // The peer's answer to the service's bytes may have brought a round trip.
            LookAtSocket();
            m_rank.Read(Since(now), bytes);
        }
        else
        {
            // Counts once the peer has answered it; its acknowledgement gives the round trip.
            m_rank.HandshakeSent(Since(now), bytes);
            LookForRoundTrip();
        }
        return;
    case Stage::Body:
    case Stage::Reply:
    {
        // What the service writes while a body comes in (the alert that answers a
        // renegotiation hello) is no reply: its peer has moved nothing by it, and what
        // the peer acknowledges meanwhile is not counted as a reply it took.
        if (!in && stage == Stage::Body) return;
        const auto& options = m_shared.options;
        m_credit = std::min(m_credit + SecondsOf(static_cast<double>(bytes) / options.minBytesPerSecond),
                            now + SecondsOf(options.connectionSeconds));
        // Only ever later: the timer looks again when it fires.
        m_due = m_credit + m_tail;
        if (in)
            m_rank.Read(Since(now), bytes);
        else
        {
            m_replyWritten += bytes;
            m_closeSent = m_closeSent || m_closing;
            CountReplyTaken(now);
            SampleReply();
        }
        return;
    }
    case Stage::Starting:
    case Stage::Answering:
    case Stage::Going:
        return;
    }
}

void Connection::Begin(Stage stage)
{
    const auto now = Clock::now();
    m_credit = now + SecondsOf(m_shared.options.connectionSeconds);
    m_tail = {};
    Publish(stage);
    SetDue(m_credit);
}

void Connection::Abort()
{
    Publish(Stage::Going);
    // Held by the memory room while it waits for bytes: let go now, with its bytes.
    if (m_waitingForMemory)
    {
        m_waitingForMemory = false;
        m_shared.memory.WakeWaiters();
    }
    StopTimer();
    m_sampler.cancel();
    boost::system::error_code ignored;
    auto& socket = m_stream.lowest_layer();
    // All its peer was sent it has taken: closed as an exchange that ended.
    if (!m_finished.load()) socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

void Connection::SetDue(Clock::time_point due)
{
    // The timer is moved only to an earlier time: when it fires before the current due
    // time it waits again.
    m_due = due;
    if (due == Clock::time_point::max()) return;
    if (!m_armed || due < m_timer.expiry()) Arm(due);
}

void Connection::Arm(Clock::time_point at)
{
    m_armed = true;
    m_timer.expires_at(at);
    m_timer.async_wait(
        [weak = weak_from_this()](const boost::system::error_code& error)
        {
            // A wait replaced by a new one: the new one is pending.
            if (error) return;
            if (const auto self = weak.lock()) self->OnTimer();
        });
}

void Connection::StopTimer()
{
    m_due = Clock::time_point::max();
    m_armed = false;
    m_timer.cancel();
}

void Connection::OnTimer()
{
    m_armed = false;
    const Stage stage = m_stage.load();
    if (stage == Stage::Answering || stage == Stage::Going || m_due == Clock::time_point::max()) return;
    if (Clock::now() >= m_due)
        Abort();
    else
        Arm(m_due);
}

void Connection::ReadHead()
{
    boost::asio::async_read_until(m_stream, m_head, "\r\n\r\n",
                                  [self = shared_from_this()](const boost::system::error_code& error,
                                                              std::size_t n) { self->OnHead(error, n); });
}

void Connection::OnHead(const boost::system::error_code& error, std::size_t n)
{
    if (m_stage.load() != Stage::Greeting) return;
    if (error == boost::asio::error::not_found)
    {
        Send(m_shared.refuse(431));
        return;
    }
    if (error) return;
    const auto data = m_head.data();
    const std::string all(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
    m_head.consume(m_head.size());
    try
    {
        m_request = ParseRequestHead(std::string_view(all).substr(0, n), m_shared.options.maxRequestBytes);
    }
    catch (const HttpError& refused)
    {
        Send(m_shared.refuse(refused.status));
        return;
    }
    m_headText = all.substr(0, n);
    // The address its runs are counted by (WebService: the budget of an address).
    boost::system::error_code unknown;
    const auto peer = m_stream.lowest_layer().remote_endpoint(unknown);
    m_request.peer = unknown ? "unknown" : peer.address().to_string();
    m_body = all.substr(n, m_request.contentLength);
    m_bodyHave = m_body.size();
    Begin(Stage::Body);
    // Already in memory (within the head's bound).
    m_shared.memory.HoldNow(*this, m_body.capacity());
    ReadBody();
    m_shared.headsRead.fetch_add(1, std::memory_order_relaxed);
}

void Connection::ReadBody()
{
    if (m_body.size() >= m_request.contentLength)
    {
        Answer();
        return;
    }
    const std::size_t at = m_body.size();
    const std::size_t piece = std::min(BodyPieceBytes, m_request.contentLength - at);
    if (m_body.capacity() < at + piece &&
        !Grow(std::min(m_request.contentLength, std::max(at + piece, 2 * m_body.capacity()))))
    {
        m_waitingForMemory = true;
        return;
    }
    m_body.resize(at + piece);
    m_stream.async_read_some(
        boost::asio::buffer(m_body.data() + at, piece),
        [self = shared_from_this(), at](const boost::system::error_code& error, std::size_t n)
        {
            self->m_body.resize(at + n);
            self->m_bodyHave = at + n;
            if (Connections::TakeAfterBodyReadForTests &&
                Connections::TakeAfterBodyReadForTests(self->m_bodyHave))
                self->Abort();
            // Taken for room or memory since the read completed: the
            // read goes with the connection.
            if (error || self->m_stage.load() == Stage::Going) return;
            self->ReadBody();
        });
}

bool Connection::Grow(std::size_t capacity)
{
    const std::size_t before = m_body.capacity();
    if (!m_shared.memory.Hold(shared_from_this(), capacity - before)) return false;
    // Reserved afresh: a string growing in place may take twice what it asked for.
    std::string grown;
    grown.reserve(capacity);
    grown.append(m_body);
    m_body.swap(grown);
    // The library's own rounding, if any.
    if (m_body.capacity() > capacity) m_shared.memory.HoldNow(*this, m_body.capacity() - capacity);
    return true;
}

void Connection::Answer()
{
    // The request is whole: however long the answer takes, it goes out. It is made on
    // the handler threads, which may wait for the disk; the connections' own threads go
    // on with the handshakes and transfers of the others.
    Publish(Stage::Answering);
    StopTimer();
    // A page can take a thread for a while: pages to be made have threads of their own,
    // so a flood of page views neither holds up the API requests Tarvoset makes nor
    // queues without end (holding every place); beyond their bound a view is refused at
    // once. A view of a kept page takes none of that.
    const bool page = m_request.method == "GET";
    if (page && AnswerAtOnce()) return;
    if (page && !m_shared.pageTurns.Take(m_address))
    {
        Send(m_shared.refuse(503));
        return;
    }
    boost::asio::post(page ? m_shared.pages : m_shared.handlers,
                      [self = shared_from_this(), page]
                      {
                          Connections::Reply reply = self->MakeReply();
                          if (page) self->m_shared.pageTurns.Give(self->m_address);
                          boost::asio::post(self->Executor(), [self, reply = std::move(reply)]() mutable
                                            { self->Send(std::move(reply)); });
                      });
}

bool Connection::AnswerAtOnce()
{
    // Its page is kept: it never waits behind the views whose pages are being made.
    if (!m_shared.atOnce) return false;
    std::optional<Connections::Reply> reply;
    try
    {
        reply = m_shared.atOnce(m_request, m_headText);
    }
    catch (const std::exception&)
    {
        return false; // left to a page thread, which answers it or says why not
    }
    if (!reply) return false;
    Send(std::move(*reply));
    return true;
}

Connections::Reply Connection::MakeReply()
{
    try
    {
        return m_shared.answer(m_request, m_headText, m_body);
    }
    catch (const std::exception&)
    {
        return m_shared.refuse(500);
    }
}

void Connection::Send(Connections::Reply reply)
{
    if (m_stage.load() == Stage::Going) return;
    // The body's bytes go before the reply's are charged.
    std::string().swap(m_body);
    std::string().swap(m_headText);
    m_shared.memory.Release(*this, m_shared.memory.Held(*this));
    m_out = std::move(reply);
    // A short reply goes out in one piece.
    if (m_out.Body().size() < ReplyPieceBytes)
    {
        m_out.head += m_out.Body();
        m_out.body = {};
        m_out.kept = nullptr;
    }
    m_sent = 0;
    // What its peer has acknowledged before the reply: its bytes are counted from there.
    m_ackedBefore = 0;
    LookAtSocket(&m_ackedBefore);
    m_replyWritten = m_replyCounted = 0;
    m_shared.memory.HoldNow(*this, m_out.head.capacity() + m_out.body.capacity(), m_out.kept);
    Begin(Stage::Reply);
    WriteNext();
}

void Connection::WriteNext()
{
    // A reply goes out in pieces: a client that keeps reading gets all of it, one that
    // reads slower than the minimum rate is let go.
    const std::size_t headBytes = m_out.head.size();
    if (m_sent >= headBytes + m_out.Body().size())
    {
        if (m_out.kept) m_shared.memory.ReleaseKept(*this);
        m_out = {};
        m_shared.memory.Release(*this, m_shared.memory.Held(*this));
        // The close notification, then the peer's (or its end of the connection), while
        // the kernel delivers what it still holds at the minimum rate.
        m_tail = SecondsOf(UnsentBytesHeld / m_shared.options.minBytesPerSecond);
        m_due = m_credit + m_tail;
        m_closing = true;
        m_stream.async_shutdown([self = shared_from_this()](const boost::system::error_code&)
                                { self->Done(); });
        return;
    }
    const bool inHead = m_sent < headBytes;
    const std::string& part = inHead ? m_out.head : m_out.Body();
    const std::size_t at = inHead ? m_sent : m_sent - headBytes;
    const std::size_t n = std::min(ReplyPieceBytes, part.size() - at);
    boost::asio::async_write(
        m_stream, boost::asio::buffer(part.data() + at, n),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t done)
        {
            if (error || self->m_stage.load() == Stage::Going) return;
            self->m_sent += done;
            self->WriteNext();
        });
}

void Connection::Done()
{
    Publish(Stage::Going);
    StopTimer();
    m_sampler.cancel();
}
