// The web service's connections: the listening socket, TLS, each client's connection
// from its accept to its close, and who gives way when places or memory run short.
// The requests themselves are answered elsewhere (WebService::Handle): this unit hands
// each whole request (head and body) to an answering function on a handler thread and
// sends back the bytes it returns. Page views (GET) have threads of their own
// (pageThreads), at most MaxPagesPerThread of them waiting or being answered a thread:
// beyond that a view is refused with 503 at once, so that a flood of views neither
// holds up the API requests nor fills every place with requests waiting for a thread.
//
//     Connections connections(options, certificates, answer, refuse);   // binds
//     connections.Start();             // connection and handler threads
//     unsigned short port = connections.Port();
//     ...
//     connections.Stop();
//
// The listening socket hands a connection over once its first bytes have come (the
// kernel holds one that says nothing for firstByteSeconds or up to twice that, as its
// schedule of retransmissions goes, then hands it over all the same): connections that
// say nothing hold no place, and a client's hello is there as it is accepted.
//
// A connection goes through these stages, each with its own time:
//   waiting    accepted, no byte yet: the first byte within firstByteSeconds of the accept;
//   greeting   the TLS handshake and the request head: whole within headSeconds of the accept;
//   body       the request body, read as it arrives into memory charged to the budget below;
//   answering  the request waits for a handler thread or is on one: no time runs, and it
//              is never closed;
//   reply      the reply going out, then the TLS close.
// A body and a reply are judged by a leaky bucket: each starts with connectionSeconds
// of credit, every byte moved adds 1/minBytesPerSecond of a second, and the credit
// never exceeds connectionSeconds. A peer that keeps to the minimum rate keeps its
// connection however long it takes; one that falls silent goes within connectionSeconds
// of its last byte, however much it had sent before.
//
// Standing: who gives way, when places or memory run short, is decided by one measure
// in every stage: the bytes the peer has moved for each second the service has waited
// on it. Moved: the bytes it sent (hello, head, body); what the service sent it in the
// handshake, once it has answered all of it (the handshake's end: a hello alone earns
// none of the certificates it brings back); the bytes of the reply it has taken (written,
// less what the kernel still holds unsent or unacknowledged); and, once the service has
// answered its first words, PriorBytes. Waited: the time a read or write on its socket
// was under way (seen under the TLS layer, so a client that sends a step a frame is
// seen moving), plus PriorSeconds; not while the service works on it, lets it wait for
// memory or answers its request. A standing counts up to FullSpeedBytesPerSecond.
//
// Places: at most maxConnections hold one. When another arrives, the connection of
// lowest standing makes room (between equals, the one accepted first), but never one
// being answered, one at full speed, or one owed a look: its reply began less than
// ReplyReachSeconds ago and nothing of it has reached the peer (a whole request is
// answered: a peer's system acknowledges what it is sent within a round trip, whenever
// the program reads it, so one that acknowledges nothing for so long is not receiving
// and has no claim); it is passed over until its peer moves again, or that time is up.
// One asked to go while bytes of its peer wait in its socket unread is not spared for
// them: it declines once, counts them in its standing until it reads again, and is
// ranked again with them. A newcomer is not asked either until it has been looked at
// (its first bytes read, or none found), so while a quarter of the places (at least
// one) are held by newcomers not yet looked at, no more are taken in to be made room
// for: taken in faster than the connections' threads look at them, they and those
// already asked to go would leave the others alone to be asked. While none can make
// room, newcomers wait in the listen queue; the acceptor looks again as places come
// free or newcomers are looked at, and every 0.1 s.
//
// With the defaults (256 places, 4 KiB/s minimum, 1 KiB and 5 ms of prior, full speed at
// 16 KiB/s, 16,384 B/s; a TLS 1.2 hello of some 200-300 bytes, its key exchange some
// 100, the service's handshake some 900):
//   - a connection that has sent nothing stands at 0 and goes first, the oldest first; a
//     peer moving a byte a second stands at a few bytes a second (no prior: the service
//     never answered it), however many of them connect;
//   - an upload of up to 10 KB whose body goes at 2 KiB/s stands at 2.5 KiB/s or more
//     until its request is whole: only a peer moving more, for the time it has held its
//     place, stands above it;
//   - a client that steps once a frame (40 ms) has its hello in at the accept and its key
//     exchange a frame later: (250 + 1,024 bytes) / 45 ms, 28 KB/s; its head two
//     frames after that: (1,274 + 900 + 100) / 125 ms, 18 KB/s, still at full speed;
//     then its request is whole. Bodies trickled just above the minimum (4.6 KB/s) fall
//     below full speed some 0.2 s after their accept and towards 4.6 KB/s after: they
//     go first;
//   - to push a 2 KiB/s upload out, a peer that sends a hello and stalls (the service
//     answers it: (250 + 1,024) / (t + 5 ms)) must be newer than 0.5 s on every place:
//     some 500 hellos a second, each a handshake's signature for the service; a peer
//     that sends a head of 16 KiB and stalls stands above it for 7 s of its 8 s head
//     time, some 2.2 KB/s of its own for each place it holds;
//   - keeping places at full speed (from which none is taken) takes 16 KiB/s on each, 4
//     MiB/s for all, or a new handshake on each every 0.13 s; newcomers still come in, in
//     the kernel's order, as those fall below;
//   - a reader takes the bytes of its reply at its own pace and stands by them: one at 4
//     KiB/s stands above a 2 KiB/s upload; one that reads nothing has what its kernel
//     took at once (a window, some 64 KB at most unless it asks for more) and goes within
//     connectionSeconds.
//
// Memory: the bytes of bodies (as they arrive, until their answer is made) and of
// replies (until written) are charged to one budget of maxHeldBytes across all
// connections. A body that would go beyond it waits while the holders of lowest
// standing (the one waiting among them; full speed spares none here, and between
// equals the one accepted first goes first) are closed to free them; a reply, already
// made, is charged at once and likewise frees room from others. Neither takes one
// being answered, one whose socket already holds the rest of its body (it is read and
// answered once room is free) or whose reply has not reached its peer yet. What a
// handler holds while it makes an answer is not charged: the number of handler and
// page threads bounds it.
//
// It knows nothing of what a request asks beyond its method (GET is a page view) and
// the length of its body: the head is parsed by ParseRequestHead, the rest by the
// answering function.
//
// Thread-safety: Start, Stop and Port from one owning thread. Every change of a
// connection's state (its start, deadlines, taking for room or memory, its close) runs
// on that connection's own strand; the bookkeeping of places and memory is under one
// mutex that no connection holds while it touches a socket; the acceptor runs on a
// strand of its own. The answering function runs on the handler threads, any number
// at once; the refusing function on the connection threads.
#pragma once

#include "StandIns/WebService/Certificates.h"
#include "StandIns/WebService/HttpRequest.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct ServiceOptions;

// A connection's standing (see above): the bytes its peer is credited with once the
// service has answered it, the time added to the time it has been waited on, and full
// speed: the standing from which on none is taken for a place.
inline constexpr double PriorBytes = 1024.0;
inline constexpr double PriorSeconds = 0.005;
inline constexpr double FullSpeedBytesPerSecond = 16384.0;
// A reply that nothing of has reached its peer this long after it began (not one byte
// acknowledged by the peer's system) is no longer spared for being unanswered.
inline constexpr double ReplyReachSeconds = 2.0;
// Page views waiting or being answered, for each page thread.
inline constexpr int MaxPagesPerThread = 4;

class Connections
{
public:
    // A reply's bytes: its head, then its body.
    struct Reply
    {
        std::string head;
        std::string body;
    };
    // A whole request to its reply; runs on a handler thread and may block.
    using Answer =
        std::function<Reply(const RequestHead& head, const std::string& headText, const std::string& body)>;
    // The reply to a request refused before it was whole (its status).
    using Refusal = std::function<Reply(int status)>;

    // Binds the listening socket (throws when it cannot) and sets up TLS with the
    // certificates; nothing is accepted before Start.
    Connections(const ServiceOptions& options, const ServiceCertificates& certificates, Answer answer,
                Refusal refuse);
    ~Connections();
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    void Start();
    // Stops accepting and serving; open connections are closed when this object goes.
    void Stop();
    unsigned short Port() const;

    // What the connections hold now; for tests and diagnostics.
    struct Figures
    {
        int open = 0;              // connections not yet gone
        int answering = 0;         // requests whole, waiting for a thread or being answered
        std::size_t heldBytes = 0; // charged to the budget
        long long takenForRoom = 0;   // since the start
        long long takenForMemory = 0; // since the start
        long long headsRead = 0;      // request heads read and their bodies begun, since the start
    };
    Figures Now() const;

private:
    struct Server;
    std::unique_ptr<Server> m_server;
};
