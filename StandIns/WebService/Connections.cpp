#include "StandIns/WebService/Connections.h"

#include "StandIns/WebService/Connection.h"
#include "StandIns/WebService/WebService.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <memory>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace
{
using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

// While no place can be made (none may be asked, or a newcomer is owed a place), the
// acceptor looks again this often as well as when told.
constexpr auto RoomRetry = std::chrono::milliseconds(20);
// The longest a connection that says nothing is held in the kernel before it is
// accepted all the same (the kernel rounds it up to its schedule of retransmissions).
constexpr double MostDeferSeconds = 60.0;
} // namespace

struct Connections::Server
{
    Server(const ServiceOptions& serviceOptions, Answer answerRequest, Refusal refuseRequest, AtOnce atOnceRequest)
        : options(serviceOptions), answer(std::move(answerRequest)), refuse(std::move(refuseRequest)),
          atOnce(std::move(atOnceRequest)), pageTurns(MaxPagesPerThread * options.pageThreads)
    {
    }

    ServiceOptions options;
    Answer answer;
    Refusal refuse;
    AtOnce atOnce;
    PageTurns pageTurns;
    // Before the io_context and the handlers: connections still held by their queued
    // work report their end to these when those go.
    Places places{options};
    MemoryRoom memory{options.maxHeldBytes};
    std::atomic<long long> headsRead{0};
    ssl::context tls{ssl::context::tls_server};
    // What every connection refers to; made in Start.
    std::unique_ptr<ConnectionsShared> shared;
    boost::asio::io_context io;
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand{io.get_executor()};
    tcp::acceptor acceptor{acceptStrand};
    boost::asio::steady_timer retry{acceptStrand};
    // On acceptStrand: the newcomers waiting unstarted for a place (Places: Waits).
    WaitingRoom<tcp::socket> waiting;
    ConnectionClock::time_point waitingLooked{};
    // Closed as accepted, or as they waited, when the waiting room was full.
    std::atomic<long long> refusedWaiting{0};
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
    // is pending or no place can be had (newcomers wait in the listen queue meanwhile).
    // Its address is only known once it is accepted: Places weighs it then.
    void Accept()
    {
        if (stopped || accepting) return;
        if (!places.Room())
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
        // Weighed at once: placed when its address is owed a place, else into the
        // waiting room, where it or one that waited is closed when the room is full.
        const bool othersWait = !waiting.Empty();
        if (auto refused = waiting.Arrive(places, address, std::move(socket), ConnectionClock::now(),
                                          [this](const AddressKey& placed, tcp::socket newcomer,
                                                 std::shared_ptr<Placed> victim)
                                          { Place(placed, std::move(newcomer), std::move(victim)); }))
        {
            refusedWaiting.fetch_add(1, std::memory_order_relaxed);
            Refuse(*refused);
        }
        if (othersWait)
            LookAtWaiting();
        else if (!waiting.Empty())
            LookAgain();
        Accept();
    }

    // Its address is owed no place now and too many wait: closed at once, before any
    // TLS work.
    static void Refuse(tcp::socket& socket)
    {
        boost::system::error_code ignored;
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

    void Place(const AddressKey& address, tcp::socket socket, std::shared_ptr<Placed> victim)
    {
        // Replies and close notifications are small writes after larger ones: held back
        // for the peer's delayed acknowledgement, each would wait some 40 ms.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UnsentBytesHeld,
                     sizeof UnsentBytesHeld);
        auto connection = std::make_shared<Connection>(std::move(socket), *shared, address);
        places.Add(connection);
        memory.Add(connection);
        Connection* added = connection.get();
        auto executor = connection->Executor();
        boost::asio::post(executor, [connection = std::move(connection)] { connection->Start(); });
        // In the place of one the places chose for it.
        if (victim) places.AskForRoom(std::move(victim));
        // Owed a place (none of the addresses that hold more may be asked now): one is
        // asked once it may be, and no one more is taken in meanwhile.
        if (!places.MakeRoom(added)) LookAgain();
    }

    // Those waiting are weighed again, the address owed a place first (the one holding
    // the fewest: Places.h), the first of each address first; at most once a RoomRetry
    // (each weighing looks at every place). One whose address can make no room now waits
    // on, as it would in the listen queue, until its head could no longer come in time.
    void LookAtWaiting()
    {
        if (waiting.Empty()) return;
        const auto now = ConnectionClock::now();
        if (now - waitingLooked < RoomRetry)
        {
            LookAgain();
            return;
        }
        waitingLooked = now;
        // One whose head could no longer come in time goes.
        const auto headTime = std::chrono::duration_cast<ConnectionClock::duration>(
            std::chrono::duration<double>(options.headSeconds));
        for (tcp::socket& late : waiting.Late(now - headTime))
            Refuse(late);
        waiting.Seat(places,
                     [this](const AddressKey& address, tcp::socket socket, std::shared_ptr<Placed> victim)
                     { Place(address, std::move(socket), std::move(victim)); });
        if (!waiting.Empty()) LookAgain();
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

    // A place came free, a connection declined to go or was looked at, or time has passed:
    // room owed is made once one may be asked, and the next is accepted once there is room.
    void Balance()
    {
        if (stopped) return;
        if (!places.MakeRoom(nullptr)) LookAgain();
        LookAtWaiting();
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
    server.shared = std::make_unique<ConnectionsShared>(
        ConnectionsShared{server.options, server.places, server.memory, server.tls, *server.handlers, *server.pages,
                          server.pageTurns, server.answer, server.refuse, server.atOnce, server.headsRead});
    server.places.OnPlaceFreed([&server] { boost::asio::post(server.acceptStrand, [&server] { server.Balance(); }); });
    boost::asio::post(server.acceptStrand, [&server] { server.Accept(); });
    for (int i = 0; i < server.options.threads; ++i)
        server.threads.emplace_back([&server] { server.io.run(); });
}

void Connections::Stop()
{
    Server& server = *m_server;
    if (server.ended) return;
    server.ended = true;
    server.places.StopNotifying();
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
    server.memory.DropWaiters();
}

void Connections::OnPageThread(std::function<void()> work)
{
    if (m_server->pages) boost::asio::post(*m_server->pages, std::move(work));
}

unsigned short Connections::Port() const
{
    return m_server->options.port;
}

Connections::Figures Connections::Now() const
{
    const Server& server = *m_server;
    const Places::Figures places = server.places.Now();
    const MemoryRoom::Figures memory = server.memory.Now();
    Figures figures;
    figures.open = places.open;
    figures.answering = places.answering;
    figures.heldBytes = memory.heldBytes;
    figures.takenForRoom = places.takenForRoom;
    figures.takenForMemory = memory.takenForMemory;
    figures.refusedForAddress = server.refusedWaiting.load(std::memory_order_relaxed);
    figures.headsRead = server.headsRead.load(std::memory_order_relaxed);
    figures.longestRoundTrip = places.longestRoundTrip;
    figures.pageViews = server.pageTurns.Taken();
    return figures;
}
