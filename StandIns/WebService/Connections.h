// The web service's connections: the listening socket, TLS, each client's connection
// from its accept to its close, and who gives way when places or memory run short.
// The requests themselves are answered elsewhere (WebService::Handle): this unit hands
// each whole request (head and body) to an answering function on a handler thread and
// sends back the bytes it returns. A page view (GET) is first offered to a function that
// answers it at once on the connection's thread when it can (a page the service keeps):
// such a view waits for nothing. Other page views have threads of their own
// (pageThreads), at most MaxPagesPerThread of them waiting or being answered a thread,
// and of those one address as many as it may hold of places (below): beyond
// that a view is refused with 503 at once, so that a flood of views neither holds up the
// API requests nor fills every place with requests waiting for a thread, and one
// address's views cannot take every page thread's turn.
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
// say nothing hold no place while the kernel holds them, and a client's hello is there
// as it is accepted. Beyond the backlog of such connections the kernel keeps
// (net.ipv4.tcp_max_syn_backlog; reached on loopback at some 600 silent connects a
// second) it answers with SYN cookies and hands each over as soon as it is open, with
// nothing to read: those hold places, at standing 0 (below), and are the first to go.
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
// in every stage (Standing.h works it out): the rate at which the peer has moved bytes
// over the latest second of the time the service has waited on it. Moved: the bytes
// it sent (hello, head, body); what the service sent it in the handshake, once the
// peer has answered all of it (the handshake's end: a hello alone earns none of the
// certificates it brings back); and the bytes of the reply its system has acknowledged
// (TCP_INFO's count of acknowledged bytes, looked at whenever a write ends, every 50 ms
// while a reply is out and not all acknowledged, and when it is asked to go: a reply
// the socket takes whole counts as its peer takes it, not as the write ends). Waited:
// the time a read or write on its socket was under way (seen under the TLS layer, so a
// client that sends a step a frame is seen moving); not while the service works on it,
// lets it wait for memory or answers its request. Each move counts at most at full
// speed (FullSpeedBytesPerSecond) over the time waited since the one before: what
// arrives all at once is worth what full speed would have brought in the moment it
// took, so no single act buys a lasting standing (a hello that is there at the
// accept, a head sent whole after the handshake, a reply's first window taken by the
// peer's system are worth next to nothing), and only bytes that keep coming keep it.
// The rate is taken over the window that ends at the peer's latest move or one round
// trip ago, whichever is later (the time its next bytes need to come): the round trip
// of its socket (TCP_INFO's least, once its peer has acknowledged bytes the service
// sent it: before, with the accept deferred, the kernel has measured only how long the
// peer waited before its hello, and it is the floor), at least RoundTripFloorSeconds
// and at most RoundTripMostSeconds (a peer that holds back its acknowledgements buys
// no more); and
// over 10 ms at least (a first byte read microseconds after the accept is no rate). A
// peer that stops falls from one round trip after its latest move and is at 0 one
// second later. In its first second of waiting, a connection whose handshake is done
// stands at least at the rate of what its peer has sent since (head and body) over
// the time since the accept, to the same window's end: an upload is not ranked below
// peers that move less by the pause between its head and its body's first piece, nor
// by having had no time to move yet (this buys no place at full speed). Standings are
// compared in steps of 1 KiB/s: below that, what tells two apart is how long their
// handshakes took, not their peers' pace.
//
// Places: at most maxConnections hold one. When another arrives, one whose reply and
// close notification its peer has all acknowledged makes room before any other (its
// exchange is over but for the peer's close); else the connection of lowest standing
// (between equals, the one accepted first), but never one
// being answered or at full speed (measured so over at least a round trip), nor a
// newcomer: one not yet looked at (its first bytes answered, or more of them waited
// for, or none found at the accept), or whose hello the service answered less than a
// round trip of waiting ago and whose request head has not come yet (the peer's answer
// needs that long to come). While a quarter of the places (at least one) are held by
// newcomers, no more are taken in to be made room for: were newcomers taken in faster
// than the connections' threads look at them and they answer, they and those already
// asked to go would leave the others alone to be asked. One asked to go whose peer has
// moved bytes its standing does not count yet (waiting unread in its socket, with what
// the service sent in the handshake that they answer; or bytes of its reply
// acknowledged since they were last counted) is not spared for them: it declines once,
// counts them, and is ranked again with them; one that has gone on its own since it was
// chosen (its time, its end, or taken for memory) has made the room all the same. While
// none can make room, newcomers wait
// in the listen queue; the acceptor looks again as places come free or newcomers are
// looked at, and every 20 ms.
//
// An address (of IPv6, its /64 network; an IPv4 address mapped into IPv6 as itself)
// holds at most a quarter of the places, and never fewer than LeastPlacesPerAddress
// (all of them, when there are fewer): a newcomer of an address that holds its share
// takes the place of that address's connection of lowest standing that may be asked
// (should that one decline, the next is asked), and when none may be, it is closed as
// it is accepted, before any TLS work. The kernel's queue then never hands over one
// address's crowd ahead of everyone else: its surplus is closed as fast as it comes.
//
// With the defaults (256 places, 64 an address, 4 KiB/s minimum, full speed at 16 KiB/s,
// a round trip of 0.1 s on loopback, where TCP measures some 50 us; a TLS 1.2 hello of
// some 200-300 bytes, its key exchange some 100, the service's handshake some 900):
//   - a connection that has sent nothing stands at 0 and goes first, the oldest first;
//     so does one whose hello was there at its accept and that says nothing after it,
//     once its round trip as a newcomer is over: 800 such hellos a second are newcomers
//     on some 80 places at a time, more than the 64 that stop the acceptor taking in
//     more to be made room for; the others stand at 0. One that sends its hello a byte
//     at a time is never answered, so never a newcomer once looked at: at a few bytes a
//     second, it goes first;
//   - an upload whose body goes at 2 KiB/s, in pieces, stands at some 2 KiB/s from its
//     first piece on (its handshake's few milliseconds at full speed add a little for a
//     second); a peer that shook hands and stopped (sending a bad head, and
//     acknowledging nothing of the refusal; or a head of 16 KiB at once) stands at full
//     speed times the milliseconds its moves took over the time since (less a round
//     trip): when they took a few milliseconds, below 1 KiB/s within a round trip or two
//     of its last move, and it goes first. To stand above the
//     upload a peer must move 2 KiB/s on each place it holds, 512 KiB/s for all, or shake
//     hands anew on each every round trip or so (bench/README.md: 800 handshakes a
//     second, each followed by a bad head, did not push such an upload out; 1,500 did);
//   - a client that steps once a frame (40 ms) has its hello in at the accept (worth
//     nothing) and is a newcomer for a round trip after the service answers it; its key
//     exchange a frame later, with the service's handshake it answers, is (900 + 100
//     bytes) / 40 ms, beyond full speed, where it stands for a round trip, by which time
//     its request (two frames later) is whole and being answered; one that steps every 16
//     ms has its request in within the round trip it is a newcomer for;
//   - bodies trickled just above the minimum (4.6 KB/s) stand at 4.6 KB/s: below an
//     upload at 8 KiB/s, above one at 2 KiB/s, and they go before any peer that moves
//     more;
//   - keeping places at full speed (from which none is taken) takes 16 KiB/s on each, 1
//     MiB/s for an address's 64 places;
//   - a reader takes the bytes of its reply at its own pace and stands by them: one at 4
//     KiB/s stands above a 2 KiB/s upload; one that reads nothing has what its system
//     took at once (a window, some 64 KB to a few hundred) counted at full speed over
//     the milliseconds it took, and goes first a round trip later, like a peer that
//     acknowledges nothing at all.
//
// Memory: the bytes of bodies (as they arrive, until their answer is made) and of
// replies (until written) are charged to one budget of maxHeldBytes across all
// connections. A body that would go beyond it waits while the holders of lowest
// standing (the one waiting among them; full speed and newcomers spare none here, and
// between equals the one accepted first goes first) are closed to free them; a reply,
// already made, is charged at once and likewise frees room from others. Neither takes
// one being answered, or one whose socket already holds the rest of its body (it is
// read and answered once room is free). A kept text that replies send as it is (a page
// kept for every viewer) is charged once, from the first reply that holds it until the
// last lets it go (it may outlive the bound it was kept under while replies hold it);
// it is freed by taking all the replies that hold it, so it counts as freed when the
// last of them is chosen to go, and none of the others is chosen for it alone. What a handler holds while it
// makes an answer is not charged: the number of handler and page threads bounds it.
//
// It knows nothing of what a request asks beyond its method (GET is a page view) and
// the length of its body: the head is parsed by ParseRequestHead, the rest by the
// answering function.
//
// Thread-safety: Start, Stop and Port from one owning thread. Every change of a
// connection's state (its start, deadlines, taking for room or memory, its close) runs
// on that connection's own strand, and only there is its socket touched, TCP_INFO
// included: the socket may be closed there at any moment, and its descriptor taken by
// another connection. What the registry ranks a connection by (its standing, round
// trip, whether it is a newcomer) is under a mutex of that connection's own, which the
// strand updates and the registry reads. The bookkeeping of places and memory is under
// one mutex that no connection holds while it touches a socket; the acceptor runs on a
// strand of its own. A read or write that completes after its connection was taken
// (closed on its strand between the completion and its handler) is dropped. The
// answering function runs on the handler threads, any number at once; the refusing
// function on the connection threads.
#pragma once

#include "StandIns/WebService/Certificates.h"
#include "StandIns/WebService/HttpRequest.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ServiceOptions;

// The places one address may hold (see above): a quarter of maxConnections, and never
// fewer than this (all of them, when there are fewer).
inline constexpr int LeastPlacesPerAddress = 8;
// Page views waiting or being answered, for each page thread (of which one address may
// have a quarter, never fewer than LeastPlacesPerAddress, as of places).
inline constexpr int MaxPagesPerThread = 4;

class Connections
{
public:
    // A reply's bytes: its head, then its body, or in place of the body a text kept
    // elsewhere (a page the service keeps for every viewer), sent as it is.
    struct Reply
    {
        std::string head;
        std::string body;
        std::shared_ptr<const std::string> kept;

        const std::string& Body() const { return kept ? *kept : body; }
    };
    // A whole request to its reply; runs on a handler thread and may block.
    using Answer =
        std::function<Reply(const RequestHead& head, const std::string& headText, const std::string& body)>;
    // The reply to a request refused before it was whole (its status).
    using Refusal = std::function<Reply(int status)>;
    // The reply to a page view when it can be made at once, without waiting (nothing
    // otherwise: the view goes to a page thread); runs on a connection thread.
    using AtOnce = std::function<std::optional<Reply>(const RequestHead& head, const std::string& headText)>;

    // Binds the listening socket (throws when it cannot) and sets up TLS with the
    // certificates; nothing is accepted before Start.
    Connections(const ServiceOptions& options, const ServiceCertificates& certificates, Answer answer,
                Refusal refuse, AtOnce atOnce = {});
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
        long long refusedForAddress = 0; // closed as accepted (their address held its share), since the start
        long long headsRead = 0;      // request heads read and their bodies begun, since the start
        double longestRoundTrip = 0;  // seconds: the longest any open connection's peer is given
        int pageViews = 0; // page views waiting for a page thread or on one
    };
    Figures Now() const;

    // A test seam: when set, runs on a connection's strand as each read of a request
    // body completes, before the read is handled, with the body bytes read by then;
    // when it returns true, the connection is taken there, as the registry may have it
    // taken for room or memory in that moment. Set before Start, cleared after Stop.
    static inline std::function<bool(std::size_t bodyBytes)> TakeAfterBodyReadForTests;
    // A test seam: when set, runs on a connection's strand as it is asked to go for a
    // place, before it answers; when it returns true, the connection goes there on its
    // own first, as its time may run out in that moment. Set before Start, cleared
    // after Stop.
    static inline std::function<bool()> GoBeforeAskedForRoomForTests;

private:
    struct Server;
    std::unique_ptr<Server> m_server;
};
