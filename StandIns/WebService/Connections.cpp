#include "StandIns/WebService/Connections.h"

#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;

// Bodies are read in pieces of at most this size, into memory that grows with what has
// arrived (never the length a request announces at once).
constexpr std::size_t BodyPieceBytes = 64 * 1024;
// Replies are written in pieces of this size.
constexpr std::size_t ReplyPieceBytes = 64 * 1024;
// What the kernel may hold of a reply beyond what the peer has taken: a write then ends
// about when the peer reads it, so the reply's progress follows its reader (on loopback
// the kernel would otherwise take megabytes at once).
constexpr int UnsentBytesHeld = 64 * 1024;
// Connections closed to make room for others and not yet gone: while this many are, no
// more are accepted.
constexpr int MaxClosingForRoom = 64;
// While no place can be made (every connection being answered, at full speed or owed a
// look), the acceptor looks again this often.
constexpr auto RoomRetry = std::chrono::milliseconds(100);
// The longest a connection that says nothing is held in the kernel before it is
// accepted all the same (the kernel rounds it up to its schedule of retransmissions).
constexpr double MostDeferSeconds = 60.0;

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Told of every read and write of the TCP socket, on the connection's strand: when it
// starts (the service then waits on the peer) and when it ends, with the bytes moved.
class ProgressListener
{
public:
    virtual void Started() = 0;
    virtual void Moved(bool in, std::size_t bytes) = 0;

protected:
    ~ProgressListener() = default;
};

// A completion handler of the TCP socket that tells the listener what moved before the
// TLS layer above it goes on.
template <class Handler>
struct Marked
{
    Handler handler;
    ProgressListener* listener;
    bool in;

    void operator()(const boost::system::error_code& error, std::size_t bytes)
    {
        listener->Moved(in, bytes);
        std::move(handler)(error, bytes);
    }
};
} // namespace

// A marked handler runs where the handler it wraps would (the connection's strand), with
// its allocator and cancellation slot.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, Marked<Handler>, DefaultCandidate> : Associator<Handler, DefaultCandidate>
{
    static typename Associator<Handler, DefaultCandidate>::type get(const Marked<Handler>& marked) noexcept
    {
        return Associator<Handler, DefaultCandidate>::get(marked.handler);
    }
    static auto get(const Marked<Handler>& marked, const DefaultCandidate& candidate) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(marked.handler, candidate))
    {
        return Associator<Handler, DefaultCandidate>::get(marked.handler, candidate);
    }
};

namespace
{
// The TCP socket under the TLS stream: the same socket, with every completion marked.
class MarkedSocket
{
public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    MarkedSocket(tcp::socket socket, ProgressListener& listener) : m_socket(std::move(socket)), m_listener(&listener)
    {
    }

    executor_type get_executor() noexcept { return m_socket.get_executor(); }
    lowest_layer_type& lowest_layer() { return m_socket.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return m_socket.lowest_layer(); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler)
    {
        m_listener->Started();
        m_socket.async_read_some(buffers, Marked<std::decay_t<Handler>>{std::forward<Handler>(handler), m_listener, true});
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler)
    {
        m_listener->Started();
        m_socket.async_write_some(buffers,
                                  Marked<std::decay_t<Handler>>{std::forward<Handler>(handler), m_listener, false});
    }

private:
    tcp::socket m_socket;
    ProgressListener* m_listener;
};

enum class Stage : int
{
    Starting,  // accepted, not yet started on its strand
    Waiting,   // started, no byte from the peer yet
    Greeting,  // the TLS handshake and the request head
    Body,      // the request body
    Answering, // the request is whole and on a handler thread
    Reply,     // the reply, then the TLS close
    Going,     // closed, or done
};

class Connection;

// Who holds a place and how many bytes: every open connection, the budget of held
// bytes, and the connections waiting for some. Its mutex is never held while a
// connection's handler runs or a socket is touched; connections are asked to go by
// posting to their strands, where they may decline.
class Registry
{
public:
    explicit Registry(const ServiceOptions& options) : m_options(options) {}

    // Called (without the mutex) when a place may have come free.
    void OnPlaceFreed(std::function<void()> freed) { m_placeFreed = std::move(freed); }
    bool Notifying() const
    {
        std::lock_guard lock(m_mutex);
        return m_notify && m_placeFreed;
    }
    void StopNotifying()
    {
        std::lock_guard lock(m_mutex);
        m_notify = false;
    }

    void Add(const std::shared_ptr<Connection>& connection);
    // From the connection's destructor: its place and bytes are free.
    void Closed(Connection& gone);

    // Whether a newcomer may be accepted: a place is free, or one can be made.
    bool Room();
    // While more than maxConnections hold a place, asks the one of lowest standing
    // below full speed (other than `spare`) to go; its decline asks the next. False
    // when more hold one and none can be asked now.
    bool MakeRoom(const Connection* spare);

    // Charges `bytes` to the connection when the budget has them; otherwise asks those
    // of lowest standing (the asker among them) to free them, and calls the
    // connection's Resume once some are free. On its strand.
    bool Hold(Connection& connection, std::size_t bytes);
    // Charges bytes already in memory (a reply), asking others to free room.
    void HoldNow(Connection& connection, std::size_t bytes);
    void Release(Connection& connection, std::size_t bytes);
    // Those waiting for bytes look again.
    void WakeWaiters();
    // Lets go of those still waiting once nothing runs any more (the service stops).
    void DropWaiters();
    // A newcomer has been looked at: its first bytes read, or none were there.
    void Seen();
    // A request head has been read and its body begun.
    void HeadRead() { m_headsRead.fetch_add(1, std::memory_order_relaxed); }

    Connections::Figures Now() const;

private:
    struct Entry
    {
        std::weak_ptr<Connection> connection;
        bool askedForRoom = false;
        std::size_t freeing = 0; // its held bytes when asked to go for memory
    };

    int TakenLocked() const { return static_cast<int>(m_open.size()) - m_askedForRoom; }
    // Newcomers not yet looked at may hold at most this many places: none of them may
    // be asked to go, so were more taken in than the connections' threads look at, the
    // places they and those already asked leave over could be the others' alone.
    int MostUnseen() const { return std::max(1, m_options.maxConnections / 4); }
    Connection* RoomCandidateLocked(const Connection* spare, Clock::time_point now) const;
    // Asks connections to free `bytes` beyond what those already asked will free.
    std::vector<std::shared_ptr<Connection>> MemoryVictimsLocked(std::size_t total, const Connection* spare);
    void AskForRoom(std::shared_ptr<Connection> victim);
    void AskForMemory(std::vector<std::shared_ptr<Connection>> victims);

    const ServiceOptions& m_options;
    std::function<void()> m_placeFreed;
    mutable std::mutex m_mutex;
    bool m_notify = true;
    std::unordered_map<Connection*, Entry> m_open;
    int m_askedForRoom = 0;
    int m_unseen = 0;
    // The acceptor waits for a newcomer to be looked at.
    bool m_acceptorWaits = false;
    std::size_t m_held = 0;
    std::size_t m_freeing = 0;
    // Bodies waiting for bytes; held here, as nothing else holds them meanwhile.
    std::vector<std::shared_ptr<Connection>> m_waiters;
    long long m_takenForRoom = 0;
    long long m_takenForMemory = 0;
    std::atomic<long long> m_headsRead{0};
};

// What every connection shares.
struct Shared
{
    const ServiceOptions& options;
    Registry& registry;
    ssl::context& tls;
    boost::asio::thread_pool& handlers;
    // Page views (GET) are answered by threads of their own, at most this many waiting
    // or being answered at once.
    boost::asio::thread_pool& pages;
    std::atomic<int>& pagesTaken;
    const int maxPages;
    const Connections::Answer& answer;
    const Connections::Refusal& refuse;
};

// One client connection from its accept to its close. Everything but the published
// snapshot (stage, standing, held bytes, whether it is owed a look) is touched on its
// strand only, or on the handler thread while the request is being answered (when the
// strand leaves it alone).
class Connection final : public std::enable_shared_from_this<Connection>, private ProgressListener
{
public:
    Connection(tcp::socket socket, Shared& shared)
        : m_shared(shared), m_stream(MarkedSocket(std::move(socket), *this), shared.tls),
          m_timer(m_stream.get_executor()), m_head(MaxRequestHeadBytes), m_accepted(Clock::now())
    {
    }
    ~Connection() { m_shared.registry.Closed(*this); }

    boost::asio::any_io_executor Executor() { return m_stream.get_executor(); }

    // The snapshot the registry chooses by, from any thread.
    Stage PublishedStage() const { return m_stage.load(std::memory_order_relaxed); }
    Clock::time_point Accepted() const { return m_accepted; }
    // The bytes its peer has moved (PriorBytes more once the service has answered it,
    // and those found waiting unread when it was asked to go, Owed) for each second the
    // service has waited on the peer (PriorSeconds more), at most FullSpeedBytesPerSecond.
    double Standing(Clock::time_point now) const
    {
        const std::uint64_t moved =
            m_progress.load(std::memory_order_relaxed) + m_unreadCounted.load(std::memory_order_relaxed);
        Clock::rep waited = m_waited.load(std::memory_order_relaxed);
        if (const Clock::rep since = m_waitingSince.load(std::memory_order_relaxed); since != 0)
            waited += std::max<Clock::rep>(0, now.time_since_epoch().count() - since);
        const double seconds = std::chrono::duration<double>(Clock::duration(waited)).count() + PriorSeconds;
        return std::min(FullSpeedBytesPerSecond, static_cast<double>(moved) / seconds);
    }
    // Whether it may be asked to go at `now`: not while it starts, is being answered or
    // is gone, nor while it is owed a look (Owed).
    bool MayBeAsked(bool forMemory, Clock::time_point now) const
    {
        const Stage stage = PublishedStage();
        if (stage == Stage::Starting || stage == Stage::Answering || stage == Stage::Going) return false;
        return now.time_since_epoch().count() >=
               (forMemory ? m_owedForMemoryUntil : m_owedForRoomUntil).load(std::memory_order_relaxed);
    }
    // Bytes charged to the budget; changed by the registry under its mutex.
    std::atomic<std::size_t> held{0};
    // True once only: whether it had not been looked at until now.
    bool LeaveUnseen() { return m_unseen.exchange(false); }

    // On the strand, from here on.
    void Start()
    {
        // A client's first bytes have usually come before it was accepted (the listening
        // socket defers the accept until they do).
        boost::system::error_code failed;
        if (m_stream.lowest_layer().available(failed) > 0)
        {
            // Owed a look until they are read (Owed).
            m_owedForRoomUntil.store(UntilItMoves, std::memory_order_relaxed);
            Publish(Stage::Greeting);
            SetDue(m_accepted + Seconds(m_shared.options.headSeconds));
        }
        else
        {
            Publish(Stage::Waiting);
            SetDue(m_accepted + Seconds(m_shared.options.firstByteSeconds));
            Seen();
        }
        m_stream.async_handshake(ssl::stream_base::server,
                                 [self = shared_from_this()](const boost::system::error_code& error)
                                 {
                                     if (error) return;
                                     // The peer has answered all the service sent in the
                                     // handshake: that counts as moved now.
                                     self->Count(self->m_handshakeSent);
                                     self->m_shaken = true;
                                     self->ReadHead();
                                 });
    }

    // Closes the connection for another's place unless it may not be taken (any more).
    bool TakeForRoom()
    {
        const auto now = Clock::now();
        if (!MayBeAsked(false, now) || Standing(now) >= FullSpeedBytesPerSecond || Owed(false, now))
            return false;
        Abort();
        return true;
    }
    bool TakeForMemory()
    {
        const auto now = Clock::now();
        if (held.load() == 0 || !MayBeAsked(true, now) || Owed(true, now)) return false;
        Abort();
        return true;
    }

    // Bytes may be free again for a body that waits for them.
    void Resume()
    {
        if (!m_waitingForMemory || m_stage.load() != Stage::Body) return;
        m_waitingForMemory = false;
        ReadBody();
    }

private:
    void Publish(Stage stage) { m_stage.store(stage); }
    // Called at every move: a plain load after the first, not a read-modify-write.
    void Seen()
    {
        if (m_unseen.load(std::memory_order_relaxed) && LeaveUnseen()) m_shared.registry.Seen();
    }
    void Count(std::size_t bytes) { m_progress.fetch_add(bytes, std::memory_order_relaxed); }

    // Whether it is owed a look before it may be taken, as the registry saw it a moment
    // ago. For a place: bytes of its peer wait in the socket, more than its standing
    // counts unread; from now on it counts them (until it reads again), and it is ranked
    // again with them, not spared. For memory: they complete its request, which is then
    // read and answered; it is left alone until its peer moves again. Or its reply began
    // less than ReplyReachSeconds ago and nothing of it has reached the peer yet (a
    // whole request is answered); it is then left alone until its peer moves again or
    // that time is up: a peer that acknowledges nothing of its reply for so long is not
    // receiving it, and holds its place by nothing but its silence.
    bool Owed(bool forMemory, Clock::time_point now)
    {
        bool owed = false;
        Clock::rep until = UntilItMoves;
        if (m_stage.load() == Stage::Reply)
        {
            const Clock::time_point reach = m_replyBegun + Seconds(ReplyReachSeconds);
            owed = now < reach && ReplyTaken() == 0;
            until = reach.time_since_epoch().count();
        }
        else
        {
            boost::system::error_code failed;
            const std::size_t unread = m_stream.lowest_layer().available(failed);
            if (failed || unread == 0)
                owed = false;
            else if (!forMemory)
            {
                // During the handshake they answer what the service sent, which then
                // counts as at the handshake's end.
                const std::size_t counted = unread + (m_shaken ? 0 : m_handshakeSent);
                if (counted <= m_unreadCounted.load(std::memory_order_relaxed)) return false;
                m_unreadCounted.store(counted, std::memory_order_relaxed);
                return true;
            }
            else
                owed = m_stage.load() == Stage::Body && unread >= m_request.contentLength - m_bodyHave;
        }
        if (owed) (forMemory ? m_owedForMemoryUntil : m_owedForRoomUntil).store(until, std::memory_order_relaxed);
        return owed;
    }

    // The bytes of the reply its peer has taken: those written less those the kernel
    // still holds (not yet sent, or not yet acknowledged).
    std::size_t ReplyTaken()
    {
        int queued = 0;
        if (::ioctl(m_stream.lowest_layer().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
        const auto kept = static_cast<std::size_t>(queued);
        return m_replyWritten > kept ? m_replyWritten - kept : 0;
    }
    void CountReplyTaken()
    {
        const std::size_t taken = ReplyTaken();
        if (taken <= m_replyCounted) return;
        Count(taken - m_replyCounted);
        m_replyCounted = taken;
    }

    // A socket operation begins: the service waits on the peer until it ends.
    void Started() override
    {
        if (m_pending++ == 0)
            m_waitingSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }

    void Moved(bool in, std::size_t bytes) override
    {
        const auto now = Clock::now();
        if (--m_pending == 0)
        {
            const Clock::rep since = m_waitingSince.load(std::memory_order_relaxed);
            m_waited.fetch_add(now.time_since_epoch().count() - since, std::memory_order_relaxed);
            m_waitingSince.store(0, std::memory_order_relaxed);
        }
        if (bytes == 0) return;
        m_owedForRoomUntil.store(0, std::memory_order_relaxed);
        m_owedForMemoryUntil.store(0, std::memory_order_relaxed);
        // What it found unread is read now, or about to be.
        if (in) m_unreadCounted.store(0, std::memory_order_relaxed);
        Seen();
        switch (m_stage.load())
        {
        case Stage::Waiting:
            if (!in) return;
            Count(bytes);
            Publish(Stage::Greeting);
            SetDue(m_accepted + Seconds(m_shared.options.headSeconds));
            return;
        case Stage::Greeting:
            if (in)
                Count(bytes);
            else
            {
                // The service has answered the peer's first words: from here on it has the
                // benefit of the doubt (PriorBytes). What the service sends counts once the
                // peer has answered it in turn (the handshake's end): a hello alone earns
                // none of the certificates it brings back.
                if (m_handshakeSent == 0) Count(static_cast<std::size_t>(PriorBytes));
                m_handshakeSent += bytes;
            }
            return;
        case Stage::Body:
        case Stage::Reply:
        {
            const auto& options = m_shared.options;
            m_credit = std::min(m_credit + Seconds(static_cast<double>(bytes) / options.minBytesPerSecond),
                                now + Seconds(options.connectionSeconds));
            // Only ever later: the timer looks again when it fires.
            m_due = m_credit + m_tail;
            if (in)
                Count(bytes);
            else
            {
                m_replyWritten += bytes;
                CountReplyTaken();
            }
            return;
        }
        case Stage::Starting:
        case Stage::Answering:
        case Stage::Going: return;
        }
    }

    // A body or reply begins: its full credit.
    void Begin(Stage stage)
    {
        const auto now = Clock::now();
        if (stage == Stage::Reply) m_replyBegun = now;
        m_credit = now + Seconds(m_shared.options.connectionSeconds);
        m_tail = {};
        Publish(stage);
        SetDue(m_credit);
    }

    // Lets a peer go that is out of time or in the way: whatever the kernel still holds
    // for it is dropped (the exchange is broken off either way), not delivered at the
    // pace the peer chooses. Its bytes are free once its pending operations have ended
    // and it is gone.
    void Abort()
    {
        Publish(Stage::Going);
        // Held by the registry while it waits for bytes: let go now, with its bytes.
        if (m_waitingForMemory)
        {
            m_waitingForMemory = false;
            m_shared.registry.WakeWaiters();
        }
        StopTimer();
        boost::system::error_code ignored;
        auto& socket = m_stream.lowest_layer();
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

    // The connection is closed unless the next step comes by `due`; a later call
    // replaces it. The timer is moved only to an earlier time: when it fires before the
    // current due time it waits again.
    void SetDue(Clock::time_point due)
    {
        m_due = due;
        if (due == Clock::time_point::max()) return;
        if (!m_armed || due < m_timer.expiry()) Arm(due);
    }
    void Arm(Clock::time_point at)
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
    void StopTimer()
    {
        m_due = Clock::time_point::max();
        m_armed = false;
        m_timer.cancel();
    }
    void OnTimer()
    {
        m_armed = false;
        const Stage stage = m_stage.load();
        if (stage == Stage::Answering || stage == Stage::Going || m_due == Clock::time_point::max()) return;
        if (Clock::now() >= m_due)
            Abort();
        else
            Arm(m_due);
    }

    void ReadHead()
    {
        boost::asio::async_read_until(m_stream, m_head, "\r\n\r\n",
                                      [self = shared_from_this()](const boost::system::error_code& error,
                                                                  std::size_t n) { self->OnHead(error, n); });
    }

    void OnHead(const boost::system::error_code& error, std::size_t n)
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
        const tcp::endpoint peer = m_stream.lowest_layer().remote_endpoint(unknown);
        m_request.peer = unknown ? "unknown" : peer.address().to_string();
        m_body = all.substr(n, m_request.contentLength);
        m_bodyHave = m_body.size();
        Begin(Stage::Body);
        // Already in memory (within the head's bound).
        m_shared.registry.HoldNow(*this, m_body.capacity());
        ReadBody();
        m_shared.registry.HeadRead();
    }

    void ReadBody()
    {
        if (m_body.size() >= m_request.contentLength)
        {
            Answer();
            return;
        }
        const std::size_t at = m_body.size();
        const std::size_t piece = std::min(BodyPieceBytes, m_request.contentLength - at);
        if (m_body.capacity() < at + piece && !Grow(std::min(m_request.contentLength, std::max(at + piece, 2 * m_body.capacity()))))
        {
            m_waitingForMemory = true;
            return;
        }
        m_body.resize(at + piece);
        m_stream.async_read_some(boost::asio::buffer(m_body.data() + at, piece),
                                 [self = shared_from_this(), at](const boost::system::error_code& error, std::size_t n)
                                 {
                                     self->m_body.resize(at + n);
                                     self->m_bodyHave = at + n;
                                     if (!error) self->ReadBody();
                                 });
    }

    // Makes the body's room `capacity` bytes once the budget has them.
    bool Grow(std::size_t capacity)
    {
        const std::size_t before = m_body.capacity();
        if (!m_shared.registry.Hold(*this, capacity - before)) return false;
        // Reserved afresh: a string growing in place may take twice what it asked for.
        std::string grown;
        grown.reserve(capacity);
        grown.append(m_body);
        m_body.swap(grown);
        // The library's own rounding, if any.
        if (m_body.capacity() > capacity) m_shared.registry.HoldNow(*this, m_body.capacity() - capacity);
        return true;
    }

    void Answer()
    {
        // The request is whole: however long the answer takes, it goes out. It is made
        // on the handler threads, which may wait for the disk; the connections' own
        // threads go on with the handshakes and transfers of the others.
        Publish(Stage::Answering);
        StopTimer();
        // A page can take a thread for a while: pages have threads of their own, so a
        // flood of page views neither holds up the API requests Tarvoset makes nor queues
        // without end (holding every place); beyond their bound a view is refused at once.
        const bool page = m_request.method == "GET";
        if (page && ++m_shared.pagesTaken > m_shared.maxPages)
        {
            --m_shared.pagesTaken;
            Send(m_shared.refuse(503));
            return;
        }
        boost::asio::post(page ? m_shared.pages : m_shared.handlers,
                          [self = shared_from_this(), page]
                          {
                              Connections::Reply reply = self->MakeReply();
                              if (page) --self->m_shared.pagesTaken;
                              boost::asio::post(self->Executor(), [self, reply = std::move(reply)]() mutable
                                                { self->Send(std::move(reply)); });
                          });
    }

    Connections::Reply MakeReply()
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

    void Send(Connections::Reply reply)
    {
        if (m_stage.load() == Stage::Going) return;
        // The body's bytes go before the reply's are charged.
        std::string().swap(m_body);
        std::string().swap(m_headText);
        m_shared.registry.Release(*this, held.load());
        m_out = std::move(reply);
        // A short reply goes out in one piece.
        if (m_out.body.size() < ReplyPieceBytes)
        {
            m_out.head += m_out.body;
            m_out.body = {};
        }
        m_sent = 0;
        m_replyWritten = m_replyCounted = 0;
        m_shared.registry.HoldNow(*this, m_out.head.capacity() + m_out.body.capacity());
        Begin(Stage::Reply);
        WriteNext();
    }

    // A reply goes out in pieces: a client that keeps reading gets all of it, one that
    // reads slower than the minimum rate is let go.
    void WriteNext()
    {
        const std::size_t headBytes = m_out.head.size();
        if (m_sent >= headBytes + m_out.body.size())
        {
            m_out = {};
            m_shared.registry.Release(*this, held.load());
            // The close notification, then the peer's (or its end of the connection),
            // while the kernel delivers what it still holds at the minimum rate.
            m_tail = Seconds(UnsentBytesHeld / m_shared.options.minBytesPerSecond);
            m_due = m_credit + m_tail;
            m_stream.async_shutdown([self = shared_from_this()](const boost::system::error_code&) { self->Done(); });
            return;
        }
        const bool inHead = m_sent < headBytes;
        const std::string& part = inHead ? m_out.head : m_out.body;
        const std::size_t at = inHead ? m_sent : m_sent - headBytes;
        const std::size_t n = std::min(ReplyPieceBytes, part.size() - at);
        boost::asio::async_write(m_stream, boost::asio::buffer(part.data() + at, n),
                                 [self = shared_from_this()](const boost::system::error_code& error, std::size_t done)
                                 {
                                     if (error) return;
                                     self->m_sent += done;
                                     self->WriteNext();
                                 });
    }

    void Done()
    {
        Publish(Stage::Going);
        StopTimer();
    }

    Shared& m_shared;
    ssl::stream<MarkedSocket> m_stream;
    boost::asio::steady_timer m_timer;
    boost::asio::streambuf m_head;
    const Clock::time_point m_accepted;
    std::atomic<Stage> m_stage{Stage::Starting};
    // Accepted, and neither its first bytes read nor found missing (Registry::MostUnseen).
    std::atomic<bool> m_unseen{true};
    // The standing (Standing): the bytes its peer has moved, the time the service has
    // waited on the peer before the socket operations under way now, and since when
    // these have waited (0: none under way).
    std::atomic<std::uint64_t> m_progress{0};
    // Bytes its socket held unread when it was last asked to go (and, during the
    // handshake, what the service sent that they answer), counted in its standing until
    // it reads again (Owed).
    std::atomic<std::size_t> m_unreadCounted{0};
    std::atomic<Clock::rep> m_waited{0};
    std::atomic<Clock::rep> m_waitingSince{0};
    int m_pending = 0; // socket operations under way
    // Owed a look (Owed) until this time (0: not owed; UntilItMoves: until its peer
    // moves again, which sets 0).
    static constexpr Clock::rep UntilItMoves = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> m_owedForRoomUntil{0};
    std::atomic<Clock::rep> m_owedForMemoryUntil{0};
    Clock::time_point m_replyBegun;
    // What the service has sent in the handshake; what it has written of the reply,
    // and how much of that its peer has taken as counted so far.
    std::size_t m_handshakeSent = 0;
    bool m_shaken = false; // the handshake has ended (and m_handshakeSent counted)
    std::size_t m_replyWritten = 0;
    std::size_t m_replyCounted = 0;
    // The connection's deadline and whether a timer wait is pending for it.
    Clock::time_point m_due = Clock::time_point::max();
    bool m_armed = false;
    // A body's or reply's leaky bucket at the minimum rate (the deadline), and the time
    // allowed after the last write.
    Clock::time_point m_credit;
    Clock::duration m_tail{};
    bool m_waitingForMemory = false;
    RequestHead m_request;
    std::string m_headText;
    std::string m_body;
    std::size_t m_bodyHave = 0; // bytes of the body read (m_body also holds the piece being read)
    Connections::Reply m_out;
    std::size_t m_sent = 0;
};

void Registry::Add(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(m_mutex);
    m_open.emplace(connection.get(), Entry{connection});
    ++m_unseen;
}

void Registry::Seen()
{
    bool notify = false;
    {
        std::lock_guard lock(m_mutex);
        --m_unseen;
        notify = m_acceptorWaits && m_notify;
        m_acceptorWaits = false;
    }
    if (notify && m_placeFreed) m_placeFreed();
}

void Registry::Closed(Connection& gone)
{
    bool freed = false;
    bool notify = false;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_open.find(&gone);
        if (found != m_open.end())
        {
            if (found->second.askedForRoom) --m_askedForRoom;
            m_freeing -= found->second.freeing;
            m_open.erase(found);
            if (gone.LeaveUnseen()) --m_unseen;
        }
        const std::size_t held = gone.held.exchange(0);
        m_held -= held;
        freed = held > 0 || !m_waiters.empty();
        notify = m_notify;
    }
    if (freed) WakeWaiters();
    if (notify && m_placeFreed) m_placeFreed();
}

// Lower standing first; between equals, the one accepted first.
bool GoesBefore(double standing, const Connection& connection, double otherStanding, const Connection& other)
{
    return standing < otherStanding ||
           (standing == otherStanding && connection.Accepted() < other.Accepted());
}

Connection* Registry::RoomCandidateLocked(const Connection* spare, Clock::time_point now) const
{
    Connection* found = nullptr;
    double lowest = 0.0;
    for (const auto& [connection, entry] : m_open)
    {
        if (entry.askedForRoom || connection == spare || !connection->MayBeAsked(false, now)) continue;
        const double standing = connection->Standing(now);
        if (standing >= FullSpeedBytesPerSecond) continue;
        if (!found || GoesBefore(standing, *connection, lowest, *found))
        {
            found = connection;
            lowest = standing;
        }
    }
    return found;
}

bool Registry::Room()
{
    std::lock_guard lock(m_mutex);
    if (m_askedForRoom >= MaxClosingForRoom) return false;
    if (TakenLocked() < m_options.maxConnections) return true;
    // A place must be made: not while too many newcomers may not be asked yet.
    if (m_unseen >= MostUnseen())
    {
        m_acceptorWaits = true;
        return false;
    }
    return RoomCandidateLocked(nullptr, Clock::now()) != nullptr;
}

bool Registry::MakeRoom(const Connection* spare)
{
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard lock(m_mutex);
        if (TakenLocked() <= m_options.maxConnections) return true;
        Connection* candidate = RoomCandidateLocked(spare, Clock::now());
        if (!candidate) return false;
        Entry& entry = m_open.at(candidate);
        victim = entry.connection.lock();
        // Already going: its place is about to be free.
        if (!victim) return true;
        entry.askedForRoom = true;
        ++m_askedForRoom;
    }
    AskForRoom(std::move(victim));
    return true;
}

void Registry::AskForRoom(std::shared_ptr<Connection> victim)
{
    Connection* asked = victim.get();
    const auto executor = victim->Executor();
    boost::asio::post(executor,
                      [this, victim = std::move(victim), asked]
                      {
                          const bool taken = victim->TakeForRoom();
                          {
                              std::lock_guard lock(m_mutex);
                              if (taken)
                                  ++m_takenForRoom;
                              else if (const auto found = m_open.find(asked); found != m_open.end())
                              {
                                  found->second.askedForRoom = false;
                                  --m_askedForRoom;
                              }
                          }
                          // Declined: the next one is asked (by the acceptor, on its strand).
                          if (!taken && Notifying()) m_placeFreed();
                      });
}

std::vector<std::shared_ptr<Connection>> Registry::MemoryVictimsLocked(std::size_t total, const Connection* spare)
{
    std::vector<std::shared_ptr<Connection>> victims;
    if (total <= m_options.maxHeldBytes + m_freeing) return victims;
    std::size_t short_ = total - m_options.maxHeldBytes - m_freeing;
    const auto now = Clock::now();
    std::vector<std::pair<double, Connection*>> candidates;
    for (const auto& [connection, entry] : m_open)
        if (entry.freeing == 0 && connection != spare && connection->held.load() > 0 &&
            connection->MayBeAsked(true, now))
            candidates.emplace_back(connection->Standing(now), connection);
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b)
              { return GoesBefore(a.first, *a.second, b.first, *b.second); });
    for (const auto& [standing, connection] : candidates)
    {
        Entry& entry = m_open.at(connection);
        auto victim = entry.connection.lock();
        if (!victim) continue;
        entry.freeing = std::max<std::size_t>(connection->held.load(), 1);
        m_freeing += entry.freeing;
        victims.push_back(std::move(victim));
        if (entry.freeing >= short_) break;
        short_ -= entry.freeing;
    }
    return victims;
}

void Registry::AskForMemory(std::vector<std::shared_ptr<Connection>> victims)
{
    for (auto& victim : victims)
    {
        Connection* asked = victim.get();
        const auto executor = victim->Executor();
        boost::asio::post(executor,
                          [this, victim = std::move(victim), asked]
                          {
                              const bool taken = victim->TakeForMemory();
                              {
                                  std::lock_guard lock(m_mutex);
                                  if (taken)
                                      ++m_takenForMemory;
                                  else if (const auto found = m_open.find(asked); found != m_open.end())
                                  {
                                      m_freeing -= found->second.freeing;
                                      found->second.freeing = 0;
                                  }
                              }
                              // Declined: those waiting look again (and ask others).
                              if (!taken) WakeWaiters();
                          });
    }
}

bool Registry::Hold(Connection& connection, std::size_t bytes)
{
    std::vector<std::shared_ptr<Connection>> victims;
    {
        std::lock_guard lock(m_mutex);
        if (m_held + bytes <= m_options.maxHeldBytes)
        {
            m_held += bytes;
            connection.held += bytes;
            return true;
        }
        m_waiters.push_back(connection.shared_from_this());
        victims = MemoryVictimsLocked(m_held + bytes, nullptr);
    }
    AskForMemory(std::move(victims));
    return false;
}

void Registry::HoldNow(Connection& connection, std::size_t bytes)
{
    std::vector<std::shared_ptr<Connection>> victims;
    {
        std::lock_guard lock(m_mutex);
        m_held += bytes;
        connection.held += bytes;
        victims = MemoryVictimsLocked(m_held, &connection);
    }
    AskForMemory(std::move(victims));
}

void Registry::Release(Connection& connection, std::size_t bytes)
{
    if (bytes == 0) return;
    {
        std::lock_guard lock(m_mutex);
        m_held -= bytes;
        connection.held -= bytes;
    }
    WakeWaiters();
}

void Registry::WakeWaiters()
{
    std::vector<std::shared_ptr<Connection>> waiters;
    {
        std::lock_guard lock(m_mutex);
        waiters.swap(m_waiters);
    }
    for (auto& waiter : waiters)
    {
        auto executor = waiter->Executor();
        boost::asio::post(executor, [waiter = std::move(waiter)] { waiter->Resume(); });
    }
}

void Registry::DropWaiters()
{
    std::vector<std::shared_ptr<Connection>> waiters;
    {
        std::lock_guard lock(m_mutex);
        waiters.swap(m_waiters);
    }
}

Connections::Figures Registry::Now() const
{
    std::lock_guard lock(m_mutex);
    Connections::Figures figures{
        static_cast<int>(m_open.size()), 0, m_held, m_takenForRoom, m_takenForMemory, m_headsRead.load(std::memory_order_relaxed)};
    for (const auto& [connection, entry] : m_open)
        figures.answering += connection->PublishedStage() == Stage::Answering;
    return figures;
}
} // namespace

struct Connections::Server
{
    Server(const ServiceOptions& serviceOptions, Answer answerRequest, Refusal refuseRequest)
        : options(serviceOptions), answer(std::move(answerRequest)), refuse(std::move(refuseRequest))
    {
    }

    ServiceOptions options;
    Answer answer;
    Refusal refuse;
    // Before the io_context and the handlers: connections still held by their queued
    // work report their end to it when those go.
    Registry registry{options};
    ssl::context tls{ssl::context::tls_server};
    // What every connection refers to; made in Start.
    std::unique_ptr<Shared> shared;
    std::atomic<int> pagesTaken{0};
    boost::asio::io_context io;
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand{io.get_executor()};
    tcp::acceptor acceptor{acceptStrand};
    boost::asio::steady_timer retry{acceptStrand};
    // On acceptStrand.
    bool accepting = false;
    bool stopped = false;
    bool retryArmed = false;
    std::vector<std::thread> threads;
    // Made before the handlers can run, gone before the io_context: a reply still being
    // made holds its connection.
    std::unique_ptr<boost::asio::thread_pool> handlers;
    std::unique_ptr<boost::asio::thread_pool> pages;
    bool started = false;
    bool ended = false;

    // The acceptor's own steps, on acceptStrand: accepts the next connection unless one
    // is pending or there is no room (newcomers wait in the listen queue meanwhile).
    void Accept()
    {
        if (stopped || accepting) return;
        if (!registry.Room())
        {
            LookAgain();
            return;
        }
        accepting = true;
        acceptor.async_accept(boost::asio::make_strand(io),
                              boost::asio::bind_executor(acceptStrand,
                                                         [this](const boost::system::error_code& error,
                                                                tcp::socket socket)
                                                         { Accepted(error, std::move(socket)); }));
    }

    void Accepted(const boost::system::error_code& error, tcp::socket socket)
    {
        accepting = false;
        if (stopped) return;
        if (error)
        {
            // Out of descriptors or memory: looked at again shortly rather than at once.
            if (error == boost::asio::error::no_descriptors || error == boost::asio::error::no_buffer_space ||
                error == boost::asio::error::no_memory)
                LookAgain();
            else
                Accept();
            return;
        }
        // Replies and close notifications are small writes after larger ones: held back
        // for the peer's delayed acknowledgement, each would wait some 40 ms.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UnsentBytesHeld,
                     sizeof UnsentBytesHeld);
        auto connection = std::make_shared<Connection>(std::move(socket), *shared);
        registry.Add(connection);
        Connection* added = connection.get();
        auto executor = connection->Executor();
        boost::asio::post(executor, [connection = std::move(connection)] { connection->Start(); });
        // One too many, and every other one being answered, at full speed or owed a look:
        // one is asked once it may be taken.
        if (!registry.MakeRoom(added)) LookAgain();
        Accept();
    }

    void LookAgain()
    {
        if (retryArmed) return;
        retryArmed = true;
        retry.expires_after(RoomRetry);
        retry.async_wait(
            [this](const boost::system::error_code& error)
            {
                retryArmed = false;
                if (!error) Balance();
            });
    }

    // A place came free, a connection declined to go, or time has passed: one too many
    // is asked to go once one may be, and the next is accepted once there is room.
    void Balance()
    {
        if (stopped) return;
        if (!registry.MakeRoom(nullptr)) LookAgain();
        Accept();
    }
};

Connections::Connections(const ServiceOptions& options, const ServiceCertificates& certificates, Answer answer,
                         Refusal refuse)
    : m_server(std::make_unique<Server>(options, std::move(answer), std::move(refuse)))
{
    Server& server = *m_server;
    if (options.maxHeldBytes < options.maxRequestBytes)
        throw std::invalid_argument("the bytes held for requests are fewer than one request may have");

    auto& tls = server.tls;
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    // Forward-secret AEAD suites only, in our order: no CBC suite, whose padding checks
    // leak timing.
    if (SSL_CTX_set_cipher_list(tls.native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
        throw std::runtime_error("TLS cipher list refused");
    SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    tls.use_certificate_chain_file(certificates.certificate.string());
    tls.use_private_key_file(certificates.key.string(), ssl::context::pem);

    const tcp::endpoint endpoint(boost::asio::ip::make_address(options.bind), options.port);
    auto& acceptor = server.acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // A connection is handed over once its first bytes have come (or, when none come,
    // after about firstByteSeconds): connections that say nothing hold no place, and a
    // client's hello is there as it is accepted.
    const int deferSeconds = static_cast<int>(std::clamp(std::ceil(options.firstByteSeconds), 1.0, MostDeferSeconds));
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
    server.options.port = acceptor.local_endpoint().port();
}

Connections::~Connections()
{
    Stop();
}

void Connections::Start()
{
    Server& server = *m_server;
    if (server.started || server.ended) return;
    server.started = true;
    server.handlers = std::make_unique<boost::asio::thread_pool>(server.options.handlerThreads);
    server.pages = std::make_unique<boost::asio::thread_pool>(server.options.pageThreads);
    server.shared = std::make_unique<Shared>(Shared{server.options, server.registry, server.tls, *server.handlers,
                                                    *server.pages, server.pagesTaken,
                                                    MaxPagesPerThread * server.options.pageThreads, server.answer,
                                                    server.refuse});
    server.registry.OnPlaceFreed([&server] { boost::asio::post(server.acceptStrand, [&server] { server.Balance(); }); });
    boost::asio::post(server.acceptStrand, [&server] { server.Accept(); });
    for (int i = 0; i < server.options.threads; ++i)
        server.threads.emplace_back([&server] { server.io.run(); });
}

void Connections::Stop()
{
    Server& server = *m_server;
    if (server.ended) return;
    server.ended = true;
    server.registry.StopNotifying();
    if (!server.started)
    {
        boost::system::error_code ignored;
        server.acceptor.close(ignored);
        return;
    }
    // The acceptor is closed on its strand, while the threads still run it.
    std::promise<void> closed;
    boost::asio::post(server.acceptStrand,
                      [&server, &closed]
                      {
                          server.stopped = true;
                          boost::system::error_code ignored;
                          server.acceptor.close(ignored);
                          server.retry.cancel();
                          closed.set_value();
                      });
    closed.get_future().wait();
    server.io.stop();
    for (auto& thread : server.threads)
        thread.join();
    server.threads.clear();
    for (auto* pool : {server.handlers.get(), server.pages.get()})
    {
        pool->stop();
        pool->join();
    }
    server.registry.DropWaiters();
}

unsigned short Connections::Port() const
{
    return m_server->options.port;
}

Connections::Figures Connections::Now() const
{
    return m_server->registry.Now();
}
