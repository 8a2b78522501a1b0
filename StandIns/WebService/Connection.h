// A connection's life, from its accept to its close (Connections.h tells the whole):
// the TLS handshake, its request read into memory charged to the memory room, the
// request answered on a handler or page thread (or at once, for a kept page), the reply
// written, then the TLS close. It tells its rank (ConnectionRank.h) what its peer moves
// and when the service waits on it, and answers the registries (Places.h,
// MemoryRoom.h) when they ask it to go.
//
//     auto connection = std::make_shared<Connection>(std::move(socket), shared, address);
//     places.Add(connection);
//     memory.Add(connection);
//     boost::asio::post(connection->Executor(), [connection] { connection->Start(); });
//
// Stages, each with its own time:
//   waiting    accepted, no byte yet: the first byte within firstByteSeconds of the accept
//              (one the kernel held that long already, its SYN-ACK sent again, has
//              stalled: ConnectionRank.h);
//   greeting   the TLS handshake and the request head: whole within headSeconds of the accept;
//   body       the request body, read as it arrives into memory charged to the room;
//   answering  the request waits for a handler thread or is on one: no time runs, and it
//              is never closed;
//   reply      the reply going out, then the TLS close.
// A body and a reply are judged by a leaky bucket: each starts with connectionSeconds
// of credit, every byte moved adds 1/minBytesPerSecond of a second, and the credit
// never exceeds connectionSeconds. A peer that keeps to the minimum rate keeps its
// connection however long it takes; one that falls silent goes within connectionSeconds
// of its last byte, however much it had sent before. Its time run out, it is aborted:
// whatever the kernel still holds for it is dropped.
//
// Looked at: a newcomer is one not yet looked at (its first bytes answered, or more of
// them waited for, or none found at the accept), or whose hello the service answered
// less than a round trip of waiting ago and whose request head has not come yet.
//
// The bytes of a reply its peer has acknowledged (TCP_INFO) are looked at whenever a
// write ends, every 50 ms while a reply is out and not all acknowledged, and when it is
// asked to go: a reply the socket takes whole counts as its peer takes it. Its round
// trip is looked at as the service writes its handshake and every 10 ms after, until
// its peer's system has acknowledged it (or its answer is no longer awaited).
//
// Asked to go for a place, it goes unless it may not be asked (being answered, owed a
// look: its first bytes unread; at full speed, unless it has stalled; whether a
// newcomer is spared, its address's newcomers' room says as it is chosen: Places.h);
// its peer has moved bytes its rank does not count yet (waiting unread in its socket,
// or bytes of its reply acknowledged since they were last counted) makes it decline
// once, to be ranked again with them. Asked to free memory, it goes unless it holds
// nothing, may not be asked, or its socket holds the rest of its body (owed a look: read
// and answered once room is free). One already gone says so: what it was chosen for is
// being freed all the same.
//
// Thread-safety: every change of its state (its start, deadlines, taking for room or
// memory, its close) runs on its own strand, and only there is its socket touched,
// TCP_INFO included: the socket may be closed there at any moment, and its descriptor
// taken by another connection. What the registries rank it by is published (its stage
// and flags in atomics, its rank under the rank's own mutex) and read from any thread.
// A read or write that completes after it was taken is dropped.
#pragma once

#include "StandIns/WebService/ConnectionRank.h"
#include "StandIns/WebService/Connections.h"
#include "StandIns/WebService/MarkedSocket.h"
#include "StandIns/WebService/MemoryRoom.h"
#include "StandIns/WebService/PageTurns.h"
#include "StandIns/WebService/PeerAddress.h"
#include "StandIns/WebService/Places.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct ServiceOptions;

// What the kernel may hold of a reply beyond what the peer has taken: a write then ends
// about when the peer reads it, so the reply's progress follows its reader (on loopback
// the kernel would otherwise take megabytes at once).
inline constexpr int UnsentBytesHeld = 64 * 1024;

// What every connection shares.
struct ConnectionsShared
{
    const ServiceOptions& options;
    Places& places;
    MemoryRoom& memory;
    boost::asio::ssl::context& tls;
    boost::asio::thread_pool& handlers;
    // Page views (GET) to be made are answered by threads of their own, within the
    // bound of `pageTurns`.
    boost::asio::thread_pool& pages;
    PageTurns& pageTurns;
    const Connections::Answer& answer;
    const Connections::Refusal& refuse;
    const Connections::AtOnce& atOnce;
    std::atomic<long long>& headsRead;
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

class Connection final : public std::enable_shared_from_this<Connection>,
                         public Placed,
                         public Holder,
                         private ProgressListener
{
public:
    Connection(boost::asio::ip::tcp::socket socket, ConnectionsShared& shared, AddressKey address);
    ~Connection();

    // On the strand, from here on.
    void Start();

    // Placed and Holder, from any thread.
    const AddressKey& Address() const override { return m_address; }
    ConnectionClock::time_point Accepted() const override { return m_accepted; }
    bool Newcomer(ConnectionClock::time_point now) const override;
    std::optional<double> RoomStanding(ConnectionClock::time_point now) const override;
    std::optional<double> Stalled(ConnectionClock::time_point now) const override;
    std::optional<double> MemoryStanding(ConnectionClock::time_point now) const override;
    bool BeingAnswered() const override { return PublishedStage() == Stage::Answering; }
    double RoundTrip() const override { return m_rank.RoundTrip(); }
    boost::asio::any_io_executor Executor() override { return m_stream.get_executor(); }
    // On the strand.
    Asked TakeForRoom() override;
    Asked TakeForMemory() override;
    void Resume() override;

private:
    using Clock = ConnectionClock;

    Stage PublishedStage() const { return m_stage.load(std::memory_order_relaxed); }
    void Publish(Stage stage) { m_stage.store(stage); }
    // Seconds since the accept: the rank's clock.
    double Since(Clock::time_point now) const
    {
        return std::chrono::duration<double>(now - m_accepted).count();
    }
    bool MayBeAsked(const std::atomic<bool>& owed) const;
    // Looked at: its first bytes read and answered, or more of them waited for (or none
    // found at the accept). Called at every socket operation: a plain load after the
    // first, not a read-modify-write.
    void Seen();
    // The socket's round trip, the bytes its peer has acknowledged in all and the
    // segments the kernel has sent again (its SYN-ACK's included); false when the socket
    // is gone.
    bool LookAtSocket(std::uint64_t* acked = nullptr, std::uint32_t* resent = nullptr);
    // Counts the bytes of the reply its peer has taken since they were last counted;
    // how many.
    std::uint64_t CountReplyTaken(Clock::time_point now);
    // Looks at the socket again after `after`: what its peer has taken of a reply
    // (SampleReply), or its round trip while its peer's answer is awaited
    // (LookForRoundTrip).
    void SampleAfter(Clock::duration after);
    void SampleReply();
    void LookForRoundTrip();
    // Whether its peer has moved bytes its rank did not count: they count from now on,
    // and it declines this once.
    bool CountedMore(Clock::time_point now);
    bool OwedForMemory();

    void Started(bool in) override;
    void Moved(bool in, std::size_t bytes) override;

    void Begin(Stage stage);
    void Abort();
    void SetDue(Clock::time_point due);
    void Arm(Clock::time_point at);
    void StopTimer();
    void OnTimer();

    void ReadHead();
    void OnHead(const boost::system::error_code& error, std::size_t n);
    void ReadBody();
    bool Grow(std::size_t capacity);
    void Answer();
    bool AnswerAtOnce();
    Connections::Reply MakeReply();
    void Send(Connections::Reply reply);
    void WriteNext();
    void Done();

    ConnectionsShared& m_shared;
    boost::asio::ssl::stream<MarkedSocket> m_stream;
    boost::asio::steady_timer m_timer;
    // Looks at the socket again (SampleAfter).
    boost::asio::steady_timer m_sampler;
    bool m_sampling = false;
    boost::asio::streambuf m_head;
    const Clock::time_point m_accepted;
    const AddressKey m_address;
    std::atomic<Stage> m_stage{Stage::Starting};
    // Accepted, and not yet looked at (Seen); whether bytes of its peer have been read.
    std::atomic<bool> m_unseen{true};
    bool m_readSome = false;
    bool m_helloAnswered = false;
    // Owed a look before it may be taken (for a place: its first bytes are there
    // unread; for memory: the rest of its body is), until its peer moves again.
    std::atomic<bool> m_owedForRoom{false};
    std::atomic<bool> m_owedForMemory{false};
    ConnectionRank m_rank;
    int m_pending = 0; // socket operations under way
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
