#include "StandIns/WebService/Connections.h"

#include "StandIns/WebService/Standing.h"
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
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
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
// While no place can be made (every connection being answered, at full speed, owed a
// look or a newcomer), the acceptor looks again this often.
constexpr auto RoomRetry = std::chrono::milliseconds(20);
// Standings are compared in steps of this many bytes a second (GoesBefore).
constexpr double RankStep = FullSpeedBytesPerSecond / 16;
// While bytes of a reply are out and not all taken by its peer, what it has taken is
// looked at this often (as well as whenever a write ends).
constexpr auto ReplySample = std::chrono::milliseconds(50);
// The longest a connection that says nothing is held in the kernel before it is
// accepted all the same (the kernel rounds it up to its schedule of retransmissions).
constexpr double MostDeferSeconds = 60.0;

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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

// The address a connection's places are counted by: an IPv4 address, or the /64 network
// of an IPv6 one (an IPv4 address mapped into IPv6 counts as itself).
struct AddressKey
{
    std::uint64_t bits = 0;
    bool v6 = false;
    bool operator==(const AddressKey&) const = default;
};
struct AddressKeyHash
{
    std::size_t operator()(const AddressKey& key) const { return std::hash<std::uint64_t>{}(key.bits) ^ key.v6; }
};
AddressKey AddressOf(const boost::asio::ip::address& address)
{
    if (address.is_v4()) return {address.to_v4().to_uint(), false};
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint(), false};
    const auto bytes = v6.to_bytes();
    std::uint64_t network = 0;
    for (std::size_t i = 0; i < 8; ++i)
        network = network << 8 | bytes[i];
    return {network, true};
}

// Told of every read and write of the TCP socket, on the connection's strand: when it
// starts (the service then waits on the peer) and when it ends, with the bytes moved.
class ProgressListener
{
public:
    virtual void Started(bool in) = 0;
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
        m_listener->Started(true);
        m_socket.async_read_some(buffers, Marked<std::decay_t<Handler>>{std::forward<Handler>(handler), m_listener, true});
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler)
    {
        m_listener->Started(false);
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

// What a connection asked to go did.
enum class Asked
{
    Taken,    // closed for the asker
    Gone,     // had gone on its own meanwhile: what it held is being freed all the same
    Declined, // may not be taken (any more), or is to be ranked again first
};

// Who holds a place and how many bytes: every open connection, the places of each
// address, the budget of held bytes, and the connections waiting for some. Its mutex
// is never held while a connection's handler runs or a socket is touched; connections
// are asked to go by posting to their strands, where they may decline.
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

    // Whether a newcomer from `address` may have a place: its address holds fewer than
    // its share, or one of that address may be asked to go for it (`victim`, to be
    // asked once the newcomer is added). Otherwise it is refused.
    bool Admit(const AddressKey& address, std::shared_ptr<Connection>& victim);
    void Add(const std::shared_ptr<Connection>& connection);
    // From the connection's destructor: its place and bytes are free.
    void Closed(Connection& gone);

    // Whether a newcomer may be accepted: a place is free, or one can be made.
    bool Room();
    // While more than maxConnections hold a place, asks the one of lowest standing
    // that may be asked (other than `spare`) to go; its decline asks the next. False
    // when more hold one and none can be asked now.
    bool MakeRoom(const Connection* spare);
    // Asks a connection chosen under the mutex to go; on its decline the acceptor looks
    // again.
    void AskForRoom(std::shared_ptr<Connection> victim);

    // Charges `bytes` to the connection when the budget has them; otherwise asks those
    // of lowest standing (the asker among them) to free them, and calls the
    // connection's Resume once some are free. On its strand.
    bool Hold(Connection& connection, std::size_t bytes);
    // Charges bytes already in memory (a reply), asking others to free room. A kept
    // text that the reply sends (a page kept for every viewer) is charged once however
    // many replies hold it, and kept here until the last of them lets it go
    // (ReleaseKept, or the connection's close).
    void HoldNow(Connection& connection, std::size_t bytes, std::shared_ptr<const std::string> kept = nullptr);
    void Release(Connection& connection, std::size_t bytes);
    void ReleaseKept(Connection& connection);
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
        const std::string* kept = nullptr; // the kept text its reply holds
    };
    struct KeptCharge
    {
        std::shared_ptr<const std::string> text;
        int holders = 0;
        int going = 0;        // of them, asked to go for memory
        bool freeing = false; // all of them are: its bytes count in m_freeing
    };

    int TakenLocked() const { return static_cast<int>(m_open.size()) - m_askedForRoom; }
    // Newcomers (Connection::Newcomer) may hold at most this many places: none of them
    // may be asked to go, so were more taken in than the connections' threads look at
    // them and they answer, the places they and those already asked leave over could be
    // the others' alone.
    int MostNewcomers() const { return std::max(1, m_options.maxConnections / 4); }
    int PlacesPerAddress() const
    {
        return std::max(m_options.maxConnections / 4, std::min(m_options.maxConnections, LeastPlacesPerAddress));
    }
    // The one to ask for a place: of lowest standing among those that may be asked
    // (of `within` only, when given).
    Connection* RoomCandidateLocked(const Connection* spare, Clock::time_point now,
                                    const AddressKey* within = nullptr) const;
    void AskedLocked(Entry& entry, const Connection& asked);
    // Asks connections to free `bytes` beyond what those already asked will free.
    std::vector<std::shared_ptr<Connection>> MemoryVictimsLocked(std::size_t total, const Connection* spare);
    void AskForMemory(std::vector<std::shared_ptr<Connection>> victims);
    // The entry is asked to go for memory (or declines): what it frees, with the kept
    // text its reply holds once every holder of that text is to go.
    std::size_t GoingForMemoryLocked(Entry& entry, std::size_t own);
    void StaysLocked(Entry& entry);
    // A kept text whose every holder is to go counts as freeing (once).
    void KeptGoingLocked(KeptCharge& charge);
    // Lets go of the entry's kept text; whether its charge is free.
    bool ReleaseKeptLocked(Entry& entry);

    const ServiceOptions& m_options;
    std::function<void()> m_placeFreed;
    mutable std::mutex m_mutex;
    bool m_notify = true;
    std::unordered_map<Connection*, Entry> m_open;
    int m_askedForRoom = 0;
    // The places each address holds (those asked to go no longer counted).
    std::unordered_map<AddressKey, int, AddressKeyHash> m_places;
    // The acceptor waits for a newcomer to be looked at.
    bool m_acceptorWaits = false;
    std::size_t m_held = 0;
    std::size_t m_freeing = 0;
    std::unordered_map<const std::string*, KeptCharge> m_kept;
    // Bodies waiting for bytes; held here, as nothing else holds them meanwhile.
    std::vector<std::shared_ptr<Connection>> m_waiters;
    long long m_takenForRoom = 0;
    long long m_takenForMemory = 0;
    long long m_refusedForAddress = 0;
    std::atomic<long long> m_headsRead{0};
};

// Page views waiting for a page thread or on one (their page is to be made, or another
// view is making it): at most `most` in all, and of those one address as many as it may
// hold of places (a quarter, never fewer than LeastPlacesPerAddress), so that one
// address's views cannot take every turn.
class PageViews
{
public:
    explicit PageViews(int most) : m_most(most) {}

    bool Take(const AddressKey& address)
    {
        std::lock_guard lock(m_mutex);
        int& taken = m_byAddress[address];
        if (m_taken >= m_most || taken >= std::max(m_most / 4, std::min(m_most, LeastPlacesPerAddress)))
        {
            if (taken == 0) m_byAddress.erase(address);
            return false;
        }
        ++taken;
        ++m_taken;
        return true;
    }
    void Give(const AddressKey& address)
    {
        std::lock_guard lock(m_mutex);
        --m_taken;
        if (const auto taken = m_byAddress.find(address); taken != m_byAddress.end() && --taken->second <= 0)
            m_byAddress.erase(taken);
    }
    int Taken() const
    {
        std::lock_guard lock(m_mutex);
        return m_taken;
    }

private:
    const int m_most;
    mutable std::mutex m_mutex;
    int m_taken = 0;
    std::unordered_map<AddressKey, int, AddressKeyHash> m_byAddress;
};

// What every connection shares.
struct Shared
{
    const ServiceOptions& options;
    Registry& registry;
    ssl::context& tls;
    boost::asio::thread_pool& handlers;
    // Page views (GET) to be made are answered by threads of their own, within the
    // bound of `pageViews`.
    boost::asio::thread_pool& pages;
    PageViews& pageViews;
    const Connections::Answer& answer;
    const Connections::Refusal& refuse;
    const Connections::AtOnce& atOnce;
};

// One client connection from its accept to its close. What the registry chooses by is
// published for any thread: its stage, held bytes and whether it is owed a look or not
// yet looked at in atomics, its standing under a mutex of its own (m_rank). Everything
// else is touched on its strand only, or on the handler thread while the request is
// being answered (when the strand leaves it alone).
class Connection final : public std::enable_shared_from_this<Connection>, private ProgressListener
{
public:
    Connection(tcp::socket socket, Shared& shared, AddressKey address)
        : m_shared(shared), m_stream(MarkedSocket(std::move(socket), *this), shared.tls),
          m_timer(m_stream.get_executor()), m_sampler(m_stream.get_executor()), m_head(MaxRequestHeadBytes),
          m_accepted(Clock::now()), m_address(address)
    {
    }
    ~Connection() { m_shared.registry.Closed(*this); }

    boost::asio::any_io_executor Executor() { return m_stream.get_executor(); }

    // What the registry chooses by, from any thread.
    Stage PublishedStage() const { return m_stage.load(std::memory_order_relaxed); }
    Clock::time_point Accepted() const { return m_accepted; }
    const AddressKey& Address() const { return m_address; }
    // A newcomer: not yet looked at, or the service answered its hello less than a
    // round trip of waiting on it ago and its request head has not come yet (the round
    // trip the peer's answer needs to come).
    bool Newcomer(Clock::time_point now) const
    {
        if (m_unseen.load(std::memory_order_relaxed)) return true;
        if (PublishedStage() != Stage::Greeting) return false;
        std::lock_guard lock(m_rank);
        return m_answered >= 0 && m_standing.Waited(Since(now)) - m_answered < m_roundTrip;
    }
    // Its standing, when it may be asked to go for a place at `now`: not while it
    // starts or is being answered, is owed a look, is a newcomer or holds its place at
    // full speed. One already gone, then one whose reply is all sent and taken by its
    // peer, go before any other.
    std::optional<double> RoomStanding(Clock::time_point now) const
    {
        // Gone, and its place about to be free (it has yet to let go of its last
        // handlers): asking it costs nothing (TakeForRoom: Gone).
        const Stage stage = PublishedStage();
        if (stage == Stage::Going) return -2 * RankStep;
        if (m_finished.load(std::memory_order_relaxed) && stage == Stage::Reply) return -RankStep;
        if (!MayBeAsked(m_owedForRoom) || Newcomer(now)) return std::nullopt;
        std::lock_guard lock(m_rank);
        if (m_standing.AtFullSpeed(Since(now), m_roundTrip)) return std::nullopt;
        return RateLocked(now);
    }
    // Its standing, when it may be asked to free its bytes at `now` (full speed and
    // newcomers are no exception here).
    std::optional<double> MemoryStanding(Clock::time_point now) const
    {
        if (!MayBeAsked(m_owedForMemory)) return std::nullopt;
        std::lock_guard lock(m_rank);
        return RateLocked(now);
    }
    // The round trip its peer is given (Connections.h), from any thread.
    double RoundTrip() const
    {
        std::lock_guard lock(m_rank);
        return m_roundTrip;
    }
    // Bytes charged to the budget; changed by the registry under its mutex.
    std::atomic<std::size_t> held{0};
    // True once only: whether it had not been looked at until now.
    bool LeaveUnseen() { return m_unseen.exchange(false); }

    // On the strand, from here on.
    void Start()
    {
        LookAtSocket();
        // A client's first bytes have usually come before it was accepted (the listening
        // socket defers the accept until they do).
        boost::system::error_code failed;
        if (m_stream.lowest_layer().available(failed) > 0)
        {
            // Owed a look until they are read.
            m_owedForRoom.store(true, std::memory_order_relaxed);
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
                                     if (error || self->m_stage.load() == Stage::Going) return;
                                     self->Shaken();
                                     self->ReadHead();
                                 });
    }

    // Closes the connection for another's place unless it may not be taken (any more),
    // or declines this once to be ranked again with bytes its standing did not count.
    // One that has gone on its own since it was chosen (its time ran out, its exchange
    // ended, or it was taken for memory) frees what it was chosen for all the same.
    Asked TakeForRoom()
    {
        if (Connections::GoBeforeAskedForRoomForTests && Connections::GoBeforeAskedForRoomForTests()) Abort();
        if (m_stage.load() == Stage::Going) return Asked::Gone;
        const auto now = Clock::now();
        if (!RoomStanding(now) || (!m_finished.load() && CountedMore(now))) return Asked::Declined;
        Abort();
        return Asked::Taken;
    }
    Asked TakeForMemory()
    {
        if (m_stage.load() == Stage::Going) return Asked::Gone;
        const auto now = Clock::now();
        if ((held.load() == 0 && !m_out.kept) || !MemoryStanding(now) || OwedForMemory())
            return Asked::Declined;
        Abort();
        return Asked::Taken;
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
    // Seconds since the accept: the standing's clock.
    double Since(Clock::time_point now) const { return std::chrono::duration<double>(now - m_accepted).count(); }
    // The standing, and for a connection younger than a standing's window, at least
    // the rate its peer has moved bytes at since the accept after its handshake: its
    // head and body judged as a rate, not by what its few moves, each counted at most at
    // full speed over the moment it took, add up to. A young upload is then not ranked
    // below peers that move less by the pause between its head and its body's first
    // piece, nor by having had no time to move yet. Full speed is not bought this way
    // (AtFullSpeed), and it lasts a window at most. Under m_rank.
    double RateLocked(Clock::time_point now) const
    {
        const double at = m_standing.At(Since(now), m_roundTrip);
        const double waited = m_standing.Waited(Since(now));
        if (m_youngBytes <= 0 || waited >= StandingWindowSeconds) return at;
        const double end = std::max(m_youngLatest, waited - m_roundTrip);
        return std::max(at,
                        std::min(FullSpeedBytesPerSecond, m_youngBytes / std::max(end, LeastSpanSeconds)));
    }
    // Bytes of its peer's after the handshake, seen at `now`: its young rate (RateLocked).
    void YoungMovedLocked(Clock::time_point now, double bytes)
    {
        if (!m_shaken) return;
        m_youngBytes += bytes;
        m_youngLatest = m_standing.Waited(Since(now));
    }
    bool MayBeAsked(const std::atomic<bool>& owed) const
    {
        const Stage stage = PublishedStage();
        return stage != Stage::Starting && stage != Stage::Answering && stage != Stage::Going &&
               !owed.load(std::memory_order_relaxed);
    }
    // Looked at: its first bytes read and answered, or more of them waited for (or none
    // found at the accept). Called at every socket operation: a plain load after the
    // first, not a read-modify-write.
    void Seen()
    {
        if (m_unseen.load(std::memory_order_relaxed) && LeaveUnseen()) m_shared.registry.Seen();
    }

    // The peer's bytes have been read: they count in its standing, but for those already
    // counted when they were found unread.
    void CountRead(Clock::time_point now, std::size_t bytes)
    {
        const std::size_t before = std::min(bytes, m_unreadCounted);
        m_unreadCounted -= before;
        if (bytes == before) return;
        std::lock_guard lock(m_rank);
        m_standing.Moved(Since(now), static_cast<double>(bytes - before));
        YoungMovedLocked(now, static_cast<double>(bytes - before));
    }

    // The handshake is done: the peer has answered all the service sent in it, which
    // counts with that answer (a hello alone earns none of the certificates it brings
    // back).
    void Shaken()
    {
        std::lock_guard lock(m_rank);
        m_standing.JoinLatest(static_cast<double>(m_handshakeSent - m_handshakeCounted));
        m_handshakeCounted = m_handshakeSent;
        m_shaken = true;
    }

    // The socket's round trip and the bytes its peer has acknowledged in all; false
    // when the socket is gone. On the strand: the socket is never closed meanwhile.
    bool LookAtSocket(std::uint64_t* acked = nullptr)
    {
        TcpInfo info{};
        socklen_t length = sizeof info;
        const int socket = m_stream.lowest_layer().native_handle();
        if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
            length < offsetof(TcpInfo, leastRoundTripMicroseconds) + sizeof info.leastRoundTripMicroseconds)
            return false;
        // The listening socket hands a connection over once its first bytes have come,
        // so the kernel's first measure (its SYN-ACK answered by the peer's first data)
        // is the time the peer waited before its hello: what a round trip is, is only
        // known once the peer has acknowledged bytes of the service's own. Until then
        // the floor; from then on the least measured, as later measures take in the
        // time a peer holds back what it answers with.
        double roundTrip = RoundTripFloorSeconds;
        if (info.bytesAcked > 0 && info.leastRoundTripMicroseconds != UINT32_MAX)
            roundTrip = std::clamp(info.leastRoundTripMicroseconds / 1e6, RoundTripFloorSeconds,
                                   RoundTripMostSeconds);
        std::lock_guard lock(m_rank);
        m_roundTrip = roundTrip;
        if (acked) *acked = info.bytesAcked;
        return true;
    }
    // Counts the bytes of the reply its peer has taken (acknowledged) since they were
    // last counted; how many.
    std::uint64_t CountReplyTaken(Clock::time_point now)
    {
        std::uint64_t acked = 0;
        if (!LookAtSocket(&acked) || acked < m_ackedBefore) return 0;
        const std::uint64_t taken = acked - m_ackedBefore;
        if (taken <= m_replyCounted) return 0;
        const std::uint64_t more = taken - m_replyCounted;
        m_replyCounted = taken;
        // All of the reply and its close notification are with its peer: nothing is
        // lost by its going, and it gives way to any other (RoomStanding).
        if (m_closeSent && m_replyCounted >= m_replyWritten)
            m_finished.store(true, std::memory_order_relaxed);
        std::lock_guard lock(m_rank);
        m_standing.Moved(Since(now), static_cast<double>(more));
        return more;
    }
    // While a reply is out, what its peer takes is counted as it goes, not only as
    // writes end (a reply the socket takes whole ends before any of it is taken).
    void SampleReply()
    {
        if (m_sampling || m_replyCounted >= m_replyWritten) return;
        m_sampling = true;
        m_sampler.expires_after(ReplySample);
        m_sampler.async_wait(
            [weak = weak_from_this()](const boost::system::error_code& error)
            {
                if (error) return;
                if (const auto self = weak.lock())
                {
                    self->m_sampling = false;
                    if (self->m_stage.load() != Stage::Reply) return;
                    self->CountReplyTaken(Clock::now());
                    self->SampleReply();
                }
            });
    }

    // Whether its peer has moved bytes its standing did not count, as the registry saw
    // it a moment ago: bytes of the reply taken since it was last looked at, or bytes
    // waiting unread in its socket (during the handshake, with what the service sent
    // that they answer). They count from now on, and it declines this once: it is
    // ranked again with them, not spared for them.
    bool CountedMore(Clock::time_point now)
    {
        if (m_stage.load() == Stage::Reply) return CountReplyTaken(now) > 0;
        boost::system::error_code failed;
        const std::size_t unread = m_stream.lowest_layer().available(failed);
        if (failed || unread <= m_unreadCounted) return false;
        std::size_t more = unread - m_unreadCounted;
        m_unreadCounted = unread;
        std::lock_guard lock(m_rank);
        YoungMovedLocked(now, static_cast<double>(more));
        if (!m_shaken)
        {
            more += m_handshakeSent - m_handshakeCounted;
            m_handshakeCounted = m_handshakeSent;
        }
        m_standing.Moved(Since(now), static_cast<double>(more));
        return true;
    }
    // Whether it is owed a look before it may be taken for memory: its socket holds the
    // rest of its body, which is then read and answered; it is left alone until its
    // peer moves again.
    bool OwedForMemory()
    {
        if (m_stage.load() != Stage::Body) return false;
        boost::system::error_code failed;
        const std::size_t unread = m_stream.lowest_layer().available(failed);
        if (failed || unread < m_request.contentLength - m_bodyHave) return false;
        m_owedForMemory.store(true, std::memory_order_relaxed);
        return true;
    }

    // A socket operation begins: the service waits on the peer until it ends. The
    // service's first write after the peer's first bytes answers its hello (the time is
    // kept: Newcomer); the first operation after them of either kind means it has been
    // looked at.
    void Started(bool in) override
    {
        const bool answers = !in && m_readSome && !m_helloAnswered && m_stage.load() == Stage::Greeting;
        if (m_pending++ == 0 || answers)
        {
            const auto now = Clock::now();
            std::lock_guard lock(m_rank);
            if (m_pending == 1) m_standing.WaitBegins(Since(now));
            if (answers) m_answered = m_standing.Waited(Since(now));
        }
        m_helloAnswered = m_helloAnswered || answers;
        if (m_readSome) Seen();
    }

    void Moved(bool in, std::size_t bytes) override
    {
        const auto now = Clock::now();
        if (--m_pending == 0)
        {
            std::lock_guard lock(m_rank);
            m_standing.WaitEnds(Since(now));
        }
        if (bytes == 0) return;
        m_owedForRoom.store(false, std::memory_order_relaxed);
        m_owedForMemory.store(false, std::memory_order_relaxed);
        m_readSome = m_readSome || in;
        const Stage stage = m_stage.load();
        switch (stage)
        {
        case Stage::Waiting:
            if (!in) return;
            CountRead(now, bytes);
            Publish(Stage::Greeting);
            SetDue(m_accepted + Seconds(m_shared.options.headSeconds));
            return;
        case Stage::Greeting:
            if (in)
            {
                // The peer's answer to the service's bytes may have brought a round trip.
                LookAtSocket();
                CountRead(now, bytes);
            }
            else
                // Counts once the peer has answered it (Shaken).
                m_handshakeSent += bytes;
            return;
        case Stage::Body:
        case Stage::Reply:
        {
            // What the service writes while a body comes in (the alert that answers a
            // renegotiation hello) is no reply: its peer has moved nothing by it, and
            // what the peer acknowledges meanwhile is not counted as a reply it took.
            if (!in && stage == Stage::Body) return;
            const auto& options = m_shared.options;
            m_credit = std::min(m_credit + Seconds(static_cast<double>(bytes) / options.minBytesPerSecond),
                                now + Seconds(options.connectionSeconds));
            // Only ever later: the timer looks again when it fires.
            m_due = m_credit + m_tail;
            if (in)
                CountRead(now, bytes);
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
        case Stage::Going: return;
        }
    }

    // A body or reply begins: its full credit.
    void Begin(Stage stage)
    {
        const auto now = Clock::now();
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
        m_sampler.cancel();
        boost::system::error_code ignored;
        auto& socket = m_stream.lowest_layer();
        // All its peer was sent it has taken: closed as an exchange that ended.
        if (!m_finished.load()) socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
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
                                     if (Connections::TakeAfterBodyReadForTests &&
                                         Connections::TakeAfterBodyReadForTests(self->m_bodyHave))
                                         self->Abort();
                                     // Taken for room or memory since the read completed:
                                     // the read goes with the connection.
                                     if (error || self->m_stage.load() == Stage::Going) return;
                                     self->ReadBody();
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
        // A page can take a thread for a while: pages to be made have threads of their
        // own, so a flood of page views neither holds up the API requests Tarvoset makes
        // nor queues without end (holding every place); beyond their bound a view is
        // refused at once. A view of a kept page takes none of that.
        const bool page = m_request.method == "GET";
        if (page && AnswerAtOnce()) return;
        if (page && !m_shared.pageViews.Take(m_address))
        {
            Send(m_shared.refuse(503));
            return;
        }
        boost::asio::post(page ? m_shared.pages : m_shared.handlers,
                          [self = shared_from_this(), page]
                          {
                              Connections::Reply reply = self->MakeReply();
                              if (page) self->m_shared.pageViews.Give(self->m_address);
                              boost::asio::post(self->Executor(), [self, reply = std::move(reply)]() mutable
                                                { self->Send(std::move(reply)); });
                          });
    }

    // A page view answered here and now when it needs no page thread (its page is kept):
    // it never waits behind the views whose pages are being made.
    bool AnswerAtOnce()
    {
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
        m_shared.registry.HoldNow(*this, m_out.head.capacity() + m_out.body.capacity(), m_out.kept);
        Begin(Stage::Reply);
        WriteNext();
    }

    // A reply goes out in pieces: a client that keeps reading gets all of it, one that
    // reads slower than the minimum rate is let go.
    void WriteNext()
    {
        const std::size_t headBytes = m_out.head.size();
        if (m_sent >= headBytes + m_out.Body().size())
        {
            if (m_out.kept) m_shared.registry.ReleaseKept(*this);
            m_out = {};
            m_shared.registry.Release(*this, held.load());
            // The close notification, then the peer's (or its end of the connection),
            // while the kernel delivers what it still holds at the minimum rate.
            m_tail = Seconds(UnsentBytesHeld / m_shared.options.minBytesPerSecond);
            m_due = m_credit + m_tail;
            m_closing = true;
            m_stream.async_shutdown([self = shared_from_this()](const boost::system::error_code&) { self->Done(); });
            return;
        }
        const bool inHead = m_sent < headBytes;
        const std::string& part = inHead ? m_out.head : m_out.Body();
        const std::size_t at = inHead ? m_sent : m_sent - headBytes;
        const std::size_t n = std::min(ReplyPieceBytes, part.size() - at);
        boost::asio::async_write(m_stream, boost::asio::buffer(part.data() + at, n),
                                 [self = shared_from_this()](const boost::system::error_code& error, std::size_t done)
                                 {
                                     if (error || self->m_stage.load() == Stage::Going) return;
                                     self->m_sent += done;
                                     self->WriteNext();
                                 });
    }

    void Done()
    {
        Publish(Stage::Going);
        StopTimer();
        m_sampler.cancel();
    }

    Shared& m_shared;
    ssl::stream<MarkedSocket> m_stream;
    boost::asio::steady_timer m_timer;
    // Looks at what its peer has taken while a reply is out (SampleReply).
    boost::asio::steady_timer m_sampler;
    bool m_sampling = false;
    boost::asio::streambuf m_head;
    const Clock::time_point m_accepted;
    const AddressKey m_address;
    std::atomic<Stage> m_stage{Stage::Starting};
    // Accepted, and not yet looked at (Seen); whether bytes of its peer have been read.
    std::atomic<bool> m_unseen{true};
    bool m_readSome = false;
    bool m_helloAnswered = false; // m_answered is set
    // Owed a look before it may be taken (for a place: its first bytes are there
    // unread; for memory: the rest of its body is), until its peer moves again.
    std::atomic<bool> m_owedForRoom{false};
    std::atomic<bool> m_owedForMemory{false};
    // What the registry ranks it by (Newcomer, RoomStanding, MemoryStanding): its
    // standing, the round trip of its socket, and the time waited on it when the
    // service answered its hello (below 0: not yet).
    mutable std::mutex m_rank;
    Standing m_standing;
    double m_roundTrip = RoundTripFloorSeconds;
    double m_answered = -1;
    // What its peer has moved since the handshake, and the time waited at its latest
    // move (RateLocked).
    double m_youngBytes = 0;
    double m_youngLatest = 0;
    int m_pending = 0; // socket operations under way
    // Bytes its socket held unread when it was last asked to go, counted then and not
    // again as they are read (CountedMore).
    std::size_t m_unreadCounted = 0;
    // What the service has sent in the handshake, how much of it has been counted, and
    // whether the handshake is done.
    std::size_t m_handshakeSent = 0;
    std::size_t m_handshakeCounted = 0;
    bool m_shaken = false;
    // The bytes its peer had acknowledged before the reply began; those written of the
    // reply (and the close notification); those of them its peer has taken as counted
    // so far.
    std::uint64_t m_ackedBefore = 0;
    std::uint64_t m_replyWritten = 0;
    std::uint64_t m_replyCounted = 0;
    // The reply is all written and the close notification is being written, or has
    // been; and its peer has taken all of them.
    bool m_closing = false;
    bool m_closeSent = false;
    std::atomic<bool> m_finished{false};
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

bool Registry::Admit(const AddressKey& address, std::shared_ptr<Connection>& victim)
{
    // With a share of every place, the places' own bound is the only one.
    if (PlacesPerAddress() >= m_options.maxConnections) return true;
    std::lock_guard lock(m_mutex);
    const auto held = m_places.find(address);
    if (held == m_places.end() || held->second < PlacesPerAddress()) return true;
    if (Connection* candidate = RoomCandidateLocked(nullptr, Clock::now(), &address))
    {
        Entry& entry = m_open.at(candidate);
        victim = entry.connection.lock();
        // Already going: its place is about to be free.
        if (victim) AskedLocked(entry, *candidate);
        return true;
    }
    ++m_refusedForAddress;
    return false;
}

void Registry::Add(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(m_mutex);
    m_open.emplace(connection.get(), Entry{connection});
    ++m_places[connection->Address()];
}

void Registry::Seen()
{
    bool notify = false;
    {
        std::lock_guard lock(m_mutex);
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
            if (found->second.askedForRoom)
                --m_askedForRoom;
            else if (const auto places = m_places.find(gone.Address()); places != m_places.end() && --places->second <= 0)
                m_places.erase(places);
            freed = ReleaseKeptLocked(found->second);
            m_freeing -= found->second.freeing;
            m_open.erase(found);
        }
        const std::size_t held = gone.held.exchange(0);
        m_held -= held;
        freed = freed || held > 0 || !m_waiters.empty();
        notify = m_notify;
    }
    if (freed) WakeWaiters();
    if (notify && m_placeFreed) m_placeFreed();
}

// Lower standing first, standings compared in steps of RankStep (below that, what
// tells two apart is how long their handshakes took, not their peers' pace); between
// equals, the one accepted first.
bool GoesBefore(double standing, const Connection& connection, double otherStanding, const Connection& other)
{
    const double step = std::floor(standing / RankStep);
    const double otherStep = std::floor(otherStanding / RankStep);
    return step < otherStep || (step == otherStep && connection.Accepted() < other.Accepted());
}

Connection* Registry::RoomCandidateLocked(const Connection* spare, Clock::time_point now,
                                          const AddressKey* within) const
{
    Connection* found = nullptr;
    double lowest = 0.0;
    for (const auto& [connection, entry] : m_open)
    {
        if (entry.askedForRoom || connection == spare || (within && !(connection->Address() == *within))) continue;
        const auto standing = connection->RoomStanding(now);
        if (!standing) continue;
        if (!found || GoesBefore(*standing, *connection, lowest, *found))
        {
            found = connection;
            lowest = *standing;
        }
    }
    return found;
}

void Registry::AskedLocked(Entry& entry, const Connection& asked)
{
    entry.askedForRoom = true;
    ++m_askedForRoom;
    if (const auto places = m_places.find(asked.Address()); places != m_places.end() && --places->second <= 0)
        m_places.erase(places);
}

bool Registry::Room()
{
    std::lock_guard lock(m_mutex);
    if (m_askedForRoom >= MaxClosingForRoom) return false;
    if (TakenLocked() < m_options.maxConnections) return true;
    // A place must be made: not while too many newcomers may not be asked yet.
    const auto now = Clock::now();
    int newcomers = 0;
    for (const auto& [connection, entry] : m_open)
        newcomers += !entry.askedForRoom && connection->Newcomer(now);
    if (newcomers >= MostNewcomers())
    {
        m_acceptorWaits = true;
        return false;
    }
    return RoomCandidateLocked(nullptr, now) != nullptr;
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
        AskedLocked(entry, *candidate);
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
                          const Asked answer = victim->TakeForRoom();
                          const bool made = answer != Asked::Declined;
                          std::shared_ptr<Connection> next;
                          {
                              std::lock_guard lock(m_mutex);
                              if (answer == Asked::Taken)
                                  ++m_takenForRoom;
                              else if (const auto found = m_open.find(asked);
                                       answer == Asked::Declined && found != m_open.end())
                              {
                                  found->second.askedForRoom = false;
                                  --m_askedForRoom;
                                  // Asked for a newcomer of its own address: that address
                                  // is beyond its share until another of it goes.
                                  const int places = ++m_places[asked->Address()];
                                  if (places > PlacesPerAddress() && PlacesPerAddress() < m_options.maxConnections)
                                      if (Connection* candidate =
                                              RoomCandidateLocked(nullptr, Clock::now(), &asked->Address()))
                                          if ((next = m_open.at(candidate).connection.lock()))
                                              AskedLocked(m_open.at(candidate), *candidate);
                              }
                          }
                          if (next)
                              AskForRoom(std::move(next));
                          // Declined: the next one is asked (by the acceptor, on its strand).
                          else if (!made && Notifying())
                              m_placeFreed();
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
        if (entry.freeing == 0 && connection != spare && (connection->held.load() > 0 || entry.kept))
            if (const auto standing = connection->MemoryStanding(now)) candidates.emplace_back(*standing, connection);
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b)
              { return GoesBefore(a.first, *a.second, b.first, *b.second); });
    for (const auto& [standing, connection] : candidates)
    {
        Entry& entry = m_open.at(connection);
        auto victim = entry.connection.lock();
        if (!victim) continue;
        const std::size_t frees =
            GoingForMemoryLocked(entry, std::max<std::size_t>(connection->held.load(), 1));
        victims.push_back(std::move(victim));
        if (frees >= short_) break;
        short_ -= frees;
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
                              const Asked answer = victim->TakeForMemory();
                              const bool freeing = answer != Asked::Declined;
                              {
                                  std::lock_guard lock(m_mutex);
                                  if (answer == Asked::Taken)
                                      ++m_takenForMemory;
                                  else if (const auto found = m_open.find(asked);
                                           answer == Asked::Declined && found != m_open.end())
                                      StaysLocked(found->second);
                              }
                              // Declined: those waiting look again (and ask others).
                              if (!freeing) WakeWaiters();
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

void Registry::HoldNow(Connection& connection, std::size_t bytes, std::shared_ptr<const std::string> kept)
{
    std::vector<std::shared_ptr<Connection>> victims;
    {
        std::lock_guard lock(m_mutex);
        m_held += bytes;
        connection.held += bytes;
        if (kept)
            if (const auto found = m_open.find(&connection); found != m_open.end() && !found->second.kept)
            {
                KeptCharge& charge = m_kept[kept.get()];
                if (charge.holders++ == 0)
                {
                    m_held += kept->size();
                    charge.text = std::move(kept);
                }
                // One more holds it that is not going: its close frees it no more.
                if (charge.freeing)
                {
                    charge.freeing = false;
                    m_freeing -= charge.text->size();
                }
                found->second.kept = charge.text.get();
            }
        victims = MemoryVictimsLocked(m_held, &connection);
    }
    AskForMemory(std::move(victims));
}

std::size_t Registry::GoingForMemoryLocked(Entry& entry, std::size_t own)
{
    entry.freeing = own;
    m_freeing += own;
    if (!entry.kept) return own;
    KeptCharge& charge = m_kept.at(entry.kept);
    ++charge.going;
    const bool wasFreeing = charge.freeing;
    KeptGoingLocked(charge);
    return own + (charge.freeing && !wasFreeing ? charge.text->size() : 0);
}

void Registry::KeptGoingLocked(KeptCharge& charge)
{
    if (charge.freeing || charge.going < charge.holders) return;
    charge.freeing = true;
    m_freeing += charge.text->size();
}

void Registry::StaysLocked(Entry& entry)
{
    m_freeing -= entry.freeing;
    entry.freeing = 0;
    if (!entry.kept) return;
    KeptCharge& charge = m_kept.at(entry.kept);
    --charge.going;
    if (charge.freeing)
    {
        charge.freeing = false;
        m_freeing -= charge.text->size();
    }
}

bool Registry::ReleaseKeptLocked(Entry& entry)
{
    if (!entry.kept) return false;
    const auto found = m_kept.find(entry.kept);
    entry.kept = nullptr;
    KeptCharge& charge = found->second;
    charge.going -= entry.freeing > 0;
    if (--charge.holders > 0)
    {
        // Those left holding it may all be going now.
        if (charge.going > 0) KeptGoingLocked(charge);
        return false;
    }
    m_held -= charge.text->size();
    if (charge.freeing) m_freeing -= charge.text->size();
    m_kept.erase(found);
    return true;
}

void Registry::ReleaseKept(Connection& connection)
{
    bool freed = false;
    {
        std::lock_guard lock(m_mutex);
        if (const auto found = m_open.find(&connection); found != m_open.end()) freed = ReleaseKeptLocked(found->second);
    }
    if (freed) WakeWaiters();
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
    Connections::Figures figures{static_cast<int>(m_open.size()),
                                 0,
                                 m_held,
                                 m_takenForRoom,
                                 m_takenForMemory,
                                 m_refusedForAddress,
                                 m_headsRead.load(std::memory_order_relaxed)};
    for (const auto& [connection, entry] : m_open)
    {
        figures.answering += connection->PublishedStage() == Stage::Answering;
        figures.longestRoundTrip = std::max(figures.longestRoundTrip, connection->RoundTrip());
    }
    return figures;
}
} // namespace

struct Connections::Server
{
    Server(const ServiceOptions& serviceOptions, Answer answerRequest, Refusal refuseRequest, AtOnce atOnceRequest)
        : options(serviceOptions), answer(std::move(answerRequest)), refuse(std::move(refuseRequest)),
          atOnce(std::move(atOnceRequest)), pageViews(MaxPagesPerThread * options.pageThreads)
    {
    }

    ServiceOptions options;
    Answer answer;
    Refusal refuse;
    AtOnce atOnce;
    PageViews pageViews;
    // Before the io_context and the handlers: connections still held by their queued
    // work report their end to it when those go.
    Registry registry{options};
    ssl::context tls{ssl::context::tls_server};
    // What every connection refers to; made in Start.
    std::unique_ptr<Shared> shared;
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
        boost::system::error_code ignored;
        const tcp::endpoint peer = socket.remote_endpoint(ignored);
        // Already reset by its peer: nothing to take in.
        if (ignored)
        {
            Accept();
            return;
        }
        const AddressKey address = AddressOf(peer.address());
        std::shared_ptr<Connection> victim;
        if (!registry.Admit(address, victim))
        {
            // Its address holds its share of the places, none of which may be asked to
            // go: closed at once, before any TLS work.
            socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            Accept();
            return;
        }
        // Replies and close notifications are small writes after larger ones: held back
        // for the peer's delayed acknowledgement, each would wait some 40 ms.
        socket.set_option(tcp::no_delay(true), ignored);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UnsentBytesHeld,
                     sizeof UnsentBytesHeld);
        auto connection = std::make_shared<Connection>(std::move(socket), *shared, address);
        registry.Add(connection);
        Connection* added = connection.get();
        auto executor = connection->Executor();
        boost::asio::post(executor, [connection = std::move(connection)] { connection->Start(); });
        // In the place of one of its own address.
        if (victim) registry.AskForRoom(std::move(victim));
        // One too many, and every other one being answered, at full speed, owed a look or
        // a newcomer: one is asked once it may be.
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
                         Refusal refuse, AtOnce atOnce)
    : m_server(std::make_unique<Server>(options, std::move(answer), std::move(refuse), std::move(atOnce)))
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
                                                    *server.pages, server.pageViews, server.answer,
                                                    server.refuse, server.atOnce});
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
    Figures figures = m_server->registry.Now();
    figures.pageViews = m_server->pageViews.Taken();
    return figures;
}
