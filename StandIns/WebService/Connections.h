// The web service's connections: the listening socket, TLS, each client's connection
// from its accept to its close, and who keeps a place when places or memory run short.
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
// A connection goes through these stages, each with its own time:
//   waiting    accepted, no byte yet: the first byte within firstByteSeconds of the accept
//              (bytes that came before the accept count as its first);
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
// Progress is seen at the level of the TCP socket (every read and write under the TLS
// layer), so a handshake or head that a client sends a step at a time, as a client
// polling its network once a frame does, is seen moving.
//
// Places: at most maxConnections hold one. When another arrives, the connection whose
// progress lies furthest back makes room: one waiting counts from its accept; one
// greeting counts from its last byte, and is never taken while it moves a byte at least
// every stepSeconds (its hard deadline bounds it anyway); a body or a reply counts from
// its start, moved on by the time its bytes would take at FreshRateFactor times the
// minimum rate and never beyond its last byte, so a peer trickling just above the
// minimum rate ages almost as fast as a silent one while a client at any real link's
// speed stays as fresh as its last byte. A connection within stepSeconds of its accept
// that has not said a word yet, or of its reply's start, is spared too while such fresh
// ones hold at most a quarter of the places: a client polling its network once a frame
// sends its first byte, and reads a short reply, a frame or two later; beyond a quarter
// they are a storm, and the oldest go first. A connection being answered is never
// taken; while none can be, newcomers wait in the listen queue.
//
// Memory: the bytes of bodies (as they arrive, until their answer is made) and of
// replies (until written) are charged to one budget of maxHeldBytes across all
// connections. A body that would go beyond it waits while the connection whose
// progress lies furthest back among those holding bytes (the one waiting included) is
// closed to free them; a reply, already made, is charged at once and likewise frees
// room from others. What a handler holds while it makes an answer is not charged: the
// number of handler and page threads bounds it.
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

// A body or reply that moves at this many times the minimum rate counts as moving now.
inline constexpr double FreshRateFactor = 16.0;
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
    };
    Figures Now() const;

private:
    struct Server;
    std::unique_ptr<Server> m_server;
};
