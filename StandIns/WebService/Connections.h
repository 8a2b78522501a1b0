// The web service's connections: the listening socket, TLS, each client's connection
// from its accept to its close, and who gives way when places or memory run short.
// The requests themselves are answered elsewhere (WebService::Handle): this unit hands
// each whole request (head and body) to an answering function on a handler thread and
// sends back the bytes it returns. A page view (GET) is first offered to a function that
// answers it at once on the connection's thread when it can (a page the service keeps):
// such a view waits for nothing. Other page views have threads of their own
// (pageThreads), at most MaxPagesPerThread of them waiting or being answered a thread,
// and of those one address a quarter, never fewer than LeastPlacesPerAddress
// (PageTurns.h): beyond that a view is refused with 503 at once, so that a flood of
// views neither holds up the API requests nor fills every place with requests waiting
// for a thread, and one address's views cannot take every page thread's turn.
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
// nothing to read: those hold places, at standing 0, and are the first to go.
//
// Its rules, each a unit of its own:
//   Connection.h      a connection's life: its stages and their times (the first byte,
//                     the head, a body's and a reply's leaky bucket at the minimum
//                     rate), and when it goes as it is asked;
//   ConnectionRank.h  what it is ranked by: its standing (Standing.h: the rate at which
//                     its peer has moved bytes over the latest second of the time the
//                     service has waited on it), the round trip its peer is given, and
//                     whether the service awaits its peer's answer;
//   Places.h          the rule of every room that peers share: by address (of IPv6
//                     its /48, /56 and /64), max-min; the registry of places: at most
//                     maxConnections, who gives way for a newcomer (of the address
//                     that holds the most, or of its own), and each address's
//                     newcomers' room; the waiting room;
//   MemoryRoom.h      the memory room: bodies and replies within maxHeldBytes, shared
//                     by the rule, who is asked to free it, and the page holders (a
//                     kept page charged once for all the replies that send it);
//   PageTurns.h       the turns of page views waiting for a page thread.
// Which address gives way when places, the waiting room or memory run short, what each
// address holds decides, never rank (Places.h); for places, a connection that has
// stalled (its peer has moved nothing for a round trip and a second of waiting:
// ConnectionRank.h) goes before any that moves, whatever the addresses hold. Among the
// connections of one address, one measure decides who gives way, in every stage: the
// standing, compared in steps of 1 KiB/s (below that, what tells two apart is how long
// their handshakes took, not their peers' pace), the older first between equals.
//
// With the defaults (256 places, 4 KiB/s minimum, full speed at 16 KiB/s, a round trip
// of 0.1 s on loopback, where TCP measures some 50 us, and of 0.8 s at most; a TLS 1.2
// hello of some 200-300 bytes, its key exchange some 100, the service's handshake some
// 900):
//   - addresses asking for all they can get hold 256 over their number each, give or
//     take one: 32 addresses 8 each, and a 33rd's newcomer takes the place of the
//     lowest-ranked connection of one of them, whose own newcomers then wait. Of each
//     address's newcomers its newest is spared (64 / 33, rounded down): silent
//     handshakes from 32 addresses, however many a second and however far (each a
//     newcomer for up to 0.8 s), hold 32 places spared at most, and none of the 33rd's;
//     from more than 64 addresses, none. A burst or a far link ranks a connection only
//     among its address's own. An address alone (a host's clients on loopback) holds
//     every place, its 64 newest newcomers spared and its next ones waiting for a place
//     to come free or one of its own to stall (at most 64 wait, shared by address with
//     the places each holds: one more of the address holding the most is refused);
//   - a connection that has sent nothing stands at 0 and goes first of its address, the
//     oldest first; so does one whose hello was there at its accept and that says
//     nothing after it, once its round trip as a newcomer is over. A round trip and a
//     second after its last move (1.1 s on loopback) either has stalled, and goes before
//     any connection that moves, of any address; one the kernel held silent for its
//     first byte's time has stalled as it is accepted. One that sends its hello a byte at
//     a time is never answered, so never a newcomer once looked at: at a few bytes a
//     second, it goes first of its address (and never stalls);
//   - an upload whose body goes at 2 KiB/s, in pieces, stands at some 2 KiB/s from its
//     first piece on (its handshake's few milliseconds at full speed add a little for a
//     second); a peer that shook hands and stopped (sending a bad head, and
//     acknowledging nothing of the refusal) stands at full speed times the milliseconds
//     its moves took over the time since (less a round trip): when they took a few
//     milliseconds, below 1 KiB/s within a round trip or two of its last move, and it
//     goes first of its address; 1.1 s after its last move it has stalled, and goes
//     before any connection that moves. A head of 16 KB sent at once stands at full speed
//     until its first second of waiting is over (the young rate takes it whole:
//     ConnectionRank.h), then at next to nothing: for that second above an upload of its
//     own address, never pushing out one of another address that holds fewer places;
//   - a client that steps once a frame (40 ms) has its hello in at the accept (worth
//     nothing) and is a newcomer for a round trip after the service answers it; its key
//     exchange a frame later, with the service's handshake it answers, is (900 + 100
//     bytes) / 40 ms, beyond full speed, where it stands for a round trip, by which time
//     its request (two frames later) is whole and being answered; one that steps every 16
//     ms has its request in within the round trip it is a newcomer for. One behind a
//     satellite link (0.7 s) is a newcomer for the 0.8 s its key exchange needs;
//   - bodies trickled just above the minimum (4.6 KB/s) stand at 4.6 KB/s: below an
//     upload at 8 KiB/s, above one at 2 KiB/s, and they go before any peer of their
//     address that moves more;
//   - connections at full speed (16 KiB/s on each, over a round trip) are never asked to
//     go for a place: an address keeping all its places so holds them beyond its part,
//     and a newcomer owed one by it keeps a place beyond maxConnections, with no one more
//     taken in, until one of them is answered or slows (or a place comes free, or a
//     connection anywhere stalls). For
//     memory they are asked as any other, of their own address: bodies at full speed
//     from 64 addresses hold their addresses' parts of the 128 MiB, some 2 MiB each,
//     and an upload at 8 KiB/s of an address holding less keeps its bytes;
//   - a reader takes the bytes of its reply at its own pace and stands by them: one at 4
//     KiB/s stands above a 2 KiB/s upload; one that reads nothing has what its system
//     took at once (a window, some 64 KB to a few hundred) counted at full speed over
//     the milliseconds it took, goes first of its address a round trip later, and has
//     stalled a second after that, like a peer that acknowledges nothing at all.
//
// It knows nothing of what a request asks beyond its method (GET is a page view) and
// the length of its body: the head is parsed by ParseRequestHead, the rest by the
// answering function.
//
// Thread-safety: Start, Stop and Port from one owning thread. Every change of a
// connection's state runs on that connection's own strand, and only there is its socket
// touched (Connection.h); the registries of places and memory each have a mutex of
// their own that none holds while it touches a socket or asks a connection to go; the
// acceptor runs on a strand of its own. The answering function runs on the handler
// threads, any number at once; the refusing and at-once functions on the connection
// threads.
#pragma once

#include "StandIns/WebService/Certificates.h"
#include "StandIns/WebService/HttpRequest.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ServiceOptions;

// The page turns one address may take at least (PageTurns.h), whatever their number;
// places have no bound of an address (Places.h: they are shared max-min).
inline constexpr int LeastPlacesPerAddress = 8;
// Page views waiting or being answered, for each page thread (of which one address may
// have a quarter, never fewer than LeastPlacesPerAddress: PageTurns.h).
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
    // Runs `work` on a page thread after the views queued before it, taking none of
    // their turns (a kept page made again); from the at-once function. Work still queued
    // when the connections stop is dropped.
    void OnPageThread(std::function<void()> work);

    // What the connections hold now; for tests and diagnostics.
    struct Figures
    {
        int open = 0;              // connections not yet gone
        int answering = 0;         // requests whole, waiting for a thread or being answered
        std::size_t heldBytes = 0; // charged to the budget
        long long takenForRoom = 0;   // since the start
        long long takenForMemory = 0; // since the start
        // Closed as accepted, or as they waited, when the waiting room was full (Places.h),
        // since the start.
        long long refusedForAddress = 0;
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
