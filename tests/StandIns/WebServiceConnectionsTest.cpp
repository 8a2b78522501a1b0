// The web service's connections against peers that do not play fair: the standing's
// arithmetic, the credit of a body or reply, who gives way within one address when the
// places are full (WebServicePlacesSocketTest.cpp: between addresses), the budget of
// held bytes, and a read that completes after its connection was taken (run under
// ThreadSanitizer too).
#include "StandIns/WebService/Standing.h"
#include "StandIns/WebService/WebService.h"
#include "Core/PayloadCodec.h"
#include "tests/StandIns/WebServiceFixture.h"
#include "tests/StandIns/WebServiceSocketClient.h"
#include "tests/TempFolder.h"

#include <atomic>
#include <cerrno>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace
{
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;

// One request as a client that polls its network once a frame makes it: every step runs
// in the poll of a `frame` tick. The status line of the reply ("" when there was none).
std::string FramePacedExchange(unsigned short port, const std::filesystem::path& ca, const std::string& request,
                               std::chrono::milliseconds frame)
{
    boost::asio::io_context io;
    ssl::context tls{ssl::context::tls_client};
    tls.load_verify_file(ca.string());
    ssl::stream<tcp::socket> stream(io, tls);
    stream.set_verify_mode(ssl::verify_peer);
    std::string reply;
    bool done = false;
    char chunk[4096];
    std::function<void()> readNext = [&]
    {
        stream.async_read_some(boost::asio::buffer(chunk),
                               [&](const boost::system::error_code& error, std::size_t n)
                               {
                                   reply.append(chunk, n);
                                   if (error)
                                       done = true;
                                   else
                                       readNext();
                               });
    };
    stream.lowest_layer().async_connect(
        {boost::asio::ip::make_address("127.0.0.1"), port},
        [&](const boost::system::error_code& error)
        {
            if (error) return void(done = true);
            stream.async_handshake(ssl::stream_base::client,
                                   [&](const boost::system::error_code& shaken)
                                   {
                                       if (shaken) return void(done = true);
                                       boost::asio::async_write(stream, boost::asio::buffer(request),
                                                                [&](const boost::system::error_code& written,
                                                                    std::size_t)
                                                                {
                                                                    if (written) return void(done = true);
                                                                    readNext();
                                                                });
                                   });
        });
    const auto until = std::chrono::steady_clock::now() + Bound;
    while (!done && std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(frame);
        io.poll();
    }
    return reply.substr(0, reply.find("\r\n"));
}

// The real run with `rows` lines of system information and `parts` more components of
// 8 scores, each text of characters the page writes as five ("&amp;"): a long page,
// within every bound a run document has.
nlohmann::json LongPageDocument(std::size_t rows, std::size_t parts)
{
    nlohmann::json document = nlohmann::json::parse(RealRunDocument());
    const auto text = [](std::size_t number, std::size_t bytes)
    {
        const std::string start = std::to_string(number);
        return start + std::string(bytes - start.size(), '&');
    };
    for (std::size_t row = 0; row < rows; ++row)
        document["systemInfo"][text(row, 128)] = text(row, 512);
    for (std::size_t part = 0; part < parts; ++part)
    {
        nlohmann::json scores = nlohmann::json::object();
        for (std::size_t score = 0; score < 8; ++score)
            scores[text(score, 128)] = "123.4";
        document["components"].push_back(
            {{"componentInfo", {{"familyGroup", text(part, 128)}, {"phyModel", text(part, 512)}}},
             {"benchmarks", scores}});
    }
    return document;
}

std::size_t PageBytes(WebService& service, long long id)
{
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/" + std::to_string(id);
    return service.Serialise(service.Handle(get, "")).size();
}

// A standing as a connection keeps it, the service waiting on its peer all the time
// (a read always under way), the peer's moves at the times given (seconds).
struct Pace
{
    Standing standing;
    Pace() { standing.WaitBegins(0); }
    Pace& Move(double at, double bytes)
    {
        standing.Moved(at, bytes);
        return *this;
    }
    // A hello there at the accept (read some microseconds after it), its key exchange
    // `shaken` later answering the service's handshake.
    Pace& Handshake(double shaken)
    {
        return Move(0.00002, 250).Move(shaken, 100).Join(900);
    }
    Pace& Join(double bytes)
    {
        standing.JoinLatest(bytes);
        return *this;
    }
    double At(double now) const { return standing.At(now, RoundTripFloorSeconds); }
};

} // namespace

TEST(WebServiceStandingTest, WhatArrivesAllAtOnceIsWorthNextToNothingAndAStallShowsWithinARoundTrip)
{
    constexpr double R = RoundTripFloorSeconds;
    // A hello that was there at the accept, read some microseconds after it, and
    // nothing more: worth next to nothing.
    Pace hello;
    hello.Move(0.00002, 180);
    for (const double at : {0.00002, 0.05, 0.5})
        EXPECT_LT(hello.At(at), 50) << at;
    EXPECT_EQ(hello.At(5.0), 0);

    // Shaken hands in 3 ms, then a head of 16 KiB at once and a stop: full speed for
    // those 4 ms, held for a round trip after (over 10 ms at least), below 1 KiB/s
    // within another; at 0 a window after the round trip.
    Pace head;
    head.Handshake(0.003).Move(0.004, 16384);
    for (const double at : {0.004, 0.05, 0.2, 0.5})
        EXPECT_NEAR(head.At(at), 0.004 * FullSpeedBytesPerSecond / std::max({LeastSpanSeconds, 0.004, at - R}), 1)
            << at;
    EXPECT_LT(head.At(0.004 + 2 * R), 1024);
    // (A slot of the window later: the window is kept in slots of 1/32 of it.)
    EXPECT_EQ(head.At(0.004 + R + StandingWindowSeconds + 0.05), 0);

    // A burst a millisecond after the move before counts as full speed for that
    // millisecond, however large.
    Pace burst;
    burst.Handshake(0.003).Move(0.004, 1e6);
    EXPECT_LT(burst.At(0.5), 0.005 * FullSpeedBytesPerSecond / (0.5 - R));

    // Seconds at full speed and then a stop: at full speed (from which none is taken)
    // until a round trip after, at 0 a window later, whatever came before.
    Pace steady;
    steady.Handshake(0.003);
    for (double at = 0.1; at <= 5.0; at += 0.1)
        steady.Move(at, 0.1 * FullSpeedBytesPerSecond);
    EXPECT_TRUE(steady.standing.AtFullSpeed(5.0 + R * 0.9, R));
    EXPECT_FALSE(steady.standing.AtFullSpeed(5.0 + R * 1.5, R));
    EXPECT_EQ(steady.At(5.0 + R + StandingWindowSeconds + 0.05), 0);

    // Full speed from the start is full speed only once measured over a round trip.
    EXPECT_FALSE(Pace().Handshake(0.003).standing.AtFullSpeed(0.05, R));

    // The service's own work is not the peer's stall: no wait under way, no fall.
    Pace working;
    working.Handshake(0.003).Move(0.2, 400);
    working.standing.WaitEnds(0.2);
    EXPECT_EQ(working.At(9.0), working.At(0.2));
}

TEST(WebServiceStandingTest, AnHonestBodyAtTwoKiBAndAFramePacedClientStandAboveStalledPeers)
{
    constexpr double R = RoundTripFloorSeconds;
    // Shaken hands in 3 ms, its head, then a body at 2 KiB/s in pieces every 0.1 s.
    Pace body;
    body.Handshake(0.003).Move(0.004, 300);
    // Stalled after as quick a handshake and a head (a bad one, its refusal never
    // acknowledged), or after a hello.
    Pace stalled;
    stalled.Handshake(0.003).Move(0.004, 300);
    Pace hello;
    hello.Move(0.00002, 250);
    for (int piece = 1; piece <= 40; ++piece)
    {
        body.Move(0.1 * piece, 205);
        for (const double at : {0.1 * piece + 0.01, 0.1 * piece + 0.09})
        {
            if (at > 0.15)
            {
                EXPECT_GT(body.At(at), 1800) << at;
            }
            if (at > 2 * R)
            {
                EXPECT_LT(stalled.At(at), 1024) << at;
                EXPECT_GT(body.At(at), stalled.At(at)) << at;
            }
            EXPECT_LT(hello.At(at), 1024) << at;
        }
    }
    EXPECT_NEAR(body.At(4.05), 2050, 60);

    // A step every 40 ms: its key exchange a frame after its hello (the handshake it
    // answers with it), its request due two frames later; at full speed meanwhile, and
    // still above a body trickled at 4.6 KB/s should the request come two frames late.
    Pace frame;
    frame.Handshake(0.04);
    for (const double at : {0.05, 0.1, 0.12, 0.14})
        EXPECT_NEAR(frame.At(at), FullSpeedBytesPerSecond, 1) << at;
    EXPECT_GT(frame.At(0.2), 1.4 * 4608);
}

TEST(WebServiceConnectionsTest, APeerSilentAfterMostOfItsBodyOrReplyIsLetGoWithinItsCredit)
{
    // Credit of one second at 1,000 bytes a second: the bytes sent before the silence
    // would be worth many minutes if the rate were an average since the start.
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.connectionSeconds = 1;
    options.minBytesPerSecond = 1000;
    WebService service(options);
    service.Store().AddRun("full", "s", LongPageDocument(250, 120), 0);
    const std::size_t page = PageBytes(service, 1);
    ASSERT_GT(page, 1'000'000u);
    service.Start();
    const auto ca = service.Certificates().caCertificate;

    // Each moves most of its bytes at once, falls silent for three times its credit, and
    // tells whether the service let it go.
    const struct
    {
        const char* kind;
        std::function<bool()> letGo;
    } cases[] = {
        {"body",
         [&]
         {
             Client client(service.Port(), ca);
             client.Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 1100000\r\n\r\n");
             client.Send(std::string(1'000'000, 'x'));
             std::this_thread::sleep_for(3s);
             return client.Ended(0ms);
         }},
        {"reply",
         [&]
         {
             Client client(service.Port(), ca, 4096);
             client.Send("GET /UserRun/1 HTTP/1.0\r\nHost: localhost\r\n\r\n");
             std::size_t read = 0;
             while (read < page / 2)
                 read += client.Read(65536);
             std::this_thread::sleep_for(3s);
             // What the kernel still held arrives; then the end, short of the page.
             for (std::size_t n = 0; (n = client.Read(65536)) > 0;)
                 read += n;
             return read < page;
         }},
    };
    for (const auto& peer : cases)
        EXPECT_TRUE(peer.letGo()) << peer.kind;
}

TEST(WebServiceConnectionsTest, AFramePacedClientIsAnsweredWhileTricklesHoldEveryPlace)
{
    // Half again as many peers as places (from addresses of their own, within the
    // places each may hold), each sending its body just above the minimum rate in pieces
    // every 10 ms and coming back soon after it is let go: each moves bytes more often
    // than a client stepping once a frame.
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.maxConnections = 16;
    options.minBytesPerSecond = 1000;
    options.connectionSeconds = 5;
    auto service = std::make_unique<WebService>(options);
    service->Start();
    const auto ca = service->Certificates().caCertificate;
    const auto port = service->Port();

    std::atomic<bool> stop{false};
    std::vector<std::thread> trickles;
    for (int i = 0; i < 24; ++i)
        trickles.emplace_back(
            [&, source = "127.4.0." + std::to_string(1 + i % 4)]
            {
                while (!stop)
                {
                    try
                    {
                        Client client(port, ca, 0, source.c_str());
                        client.Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 1000000\r\n\r\n");
                        while (!stop && client.Send(std::string(12, 'x')))
                            std::this_thread::sleep_for(10ms);
                    }
                    catch (const std::exception&)
                    {
                    }
                    // Back after a moment.
                    std::this_thread::sleep_for(50ms);
                }
            });
    std::this_thread::sleep_for(1s);

    for (const auto frame : {40ms, 16ms})
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(FramePacedExchange(port, ca, MessagePost(), frame), "HTTP/1.0 200 OK")
                << "a step every " << frame.count() << " ms, upload " << i;
    stop = true;
    for (auto& trickle : trickles)
        trickle.join();
}

TEST(WebServiceConnectionsTest, AnUploadAtTwiceTheMinimumRateIsAnsweredWhilePeersThatMoveLessHoldEveryPlace)
{
    // Half again as many peers as places, from 4 addresses of their own, each coming
    // back as soon as it is let go; an upload whose body goes at 8 KiB/s, twice the
    // minimum rate, in pieces, from another address.
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.maxConnections = 8;
    WebService service(options);
    service.Start();
    const auto ca = service.Certificates().caCertificate;
    const auto port = service.Port();
    const std::string hello = ClientHello();
    ASSERT_GT(hello.size(), 100u);
    const std::string upload = MessagePost(8000);
    const std::size_t head = upload.find("\r\n\r\n") + 4;

    // Each sends `first` at once (so that it is accepted), then the next byte of `rest`
    // every 50 ms while it lasts.
    const struct
    {
        const char* kind;
        std::string first;
        std::string rest;
    } peers[] = {
        {"one byte, then nothing", hello.substr(0, 1), ""},
        {"a hello a byte every 50 ms", hello.substr(0, 1), hello.substr(1)},
        {"a whole hello, then nothing", hello, ""},
    };
    for (const auto& peer : peers)
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> crowd;
        for (int i = 0; i < 12; ++i)
            crowd.emplace_back(
                [&, source = "127.5.0." + std::to_string(1 + i % 4)]
                {
                    while (!stop)
                    {
                        boost::asio::io_context io;
                        tcp::socket socket(io);
                        boost::system::error_code failed;
                        socket.open(tcp::v4(), failed);
                        socket.bind({boost::asio::ip::make_address(source), 0}, failed);
                        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, failed);
                        boost::asio::write(socket, boost::asio::buffer(peer.first), failed);
                        for (std::size_t at = 0; !stop && !failed; ++at)
                        {
                            if (EndsWithin(socket.native_handle(), 50ms)) break;
                            if (at < peer.rest.size())
                                boost::asio::write(socket, boost::asio::buffer(peer.rest.data() + at, 1),
                                                   failed);
                        }
                    }
                });
        // The places full of them (and, of those that stall, each given to another again
        // and again).
        const bool full = WaitFor([&] { return service.ConnectionFigures().open >= 8; });
        EXPECT_TRUE(full) << peer.kind;
        if (full)
        {
            Client client(port, ca);
            bool sent = client.Send(upload.substr(0, head));
            for (std::size_t at = head; sent && at < upload.size(); at += 410)
            {
                std::this_thread::sleep_for(50ms);
                sent = client.Send(upload.substr(at, 410));
            }
            EXPECT_EQ(client.Exchange(""), "HTTP/1.0 200 OK") << peer.kind;
        }
        stop = true;
        for (auto& thread : crowd)
            thread.join();
    }
}

TEST(WebServiceConnectionsTest, BodiesAndRepliesStayWithinTheBudgetTheSlowestGoingFirst)
{
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.maxRequestBytes = 256 << 10;
    options.maxHeldBytes = 768 << 10;
    // No peer's time runs out during the test: what closes a connection is the budget.
    options.firstByteSeconds = options.headSeconds = options.connectionSeconds = 120;
    WebService service(options);
    service.Store().AddRun("full", "s", LongPageDocument(160, 0), 0);
    service.Store().AddRun("full", "s", LongPageDocument(161, 0), 0);
    const std::size_t page = PageBytes(service, 1);
    const std::size_t other = PageBytes(service, 2);
    ASSERT_GT(page, 400'000u);
    ASSERT_LT(other, options.maxHeldBytes);
    ASSERT_GT(page + other, options.maxHeldBytes);
    service.Start();
    const auto ca = service.Certificates().caCertificate;

    // Three bodies that stop after 200 KB hold the budget (their memory grows to 256 KiB
    // each); a whole request then needs room, and the one stopped longest makes it. It
    // stopped more than a second and the longest round trip counted before the others,
    // so it stands at nothing however its bytes came in (the others may stand at a
    // little, as theirs came in over a slow machine's milliseconds).
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 3; ++i)
    {
        stalled.push_back(std::make_unique<Client>(service.Port(), ca));
        stalled.back()->Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 250000\r\n\r\n");
        stalled.back()->Send(std::string(200'000, 'x'));
        ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().heldBytes >= (i + 1) * 200'000u; }));
        std::this_thread::sleep_for(i == 0 ? 1600ms : 100ms);
    }
    EXPECT_EQ(Client(service.Port(), ca).Exchange(MessagePost(200'000)), "HTTP/1.0 200 OK");
    EXPECT_TRUE(stalled[0]->Ended(Bound));
    EXPECT_FALSE(stalled[1]->Ended(0ms));
    EXPECT_FALSE(stalled[2]->Ended(0ms));
    // Counted once the connection is closed: a moment after its peer sees the end.
    EXPECT_TRUE(WaitFor([&] { return service.ConnectionFigures().takenForMemory == 1; }));
    stalled.clear();
    ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().heldBytes == 0; }));

    // A reply held for a reader that takes nothing counts too: another page does not
    // fit beside it, and the first reader goes.
    Client idle(service.Port(), ca, 4096);
    idle.Send("GET /UserRun/1 HTTP/1.0\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().heldBytes >= page; }));
    Client reader(service.Port(), ca);
    reader.Send("GET /UserRun/2 HTTP/1.0\r\nHost: localhost\r\n\r\n");
    std::size_t read = 0;
    for (std::size_t n = 0; (n = reader.Read(65536)) > 0;)
        read += n;
    EXPECT_EQ(read, other);
    // What the kernel had taken for the first reader, then its end.
    std::size_t idleRead = 0;
    for (std::size_t n = 0; (n = idle.Read(65536)) > 0;)
        idleRead += n;
    EXPECT_LT(idleRead, page);
    EXPECT_TRUE(WaitFor([&] { return service.ConnectionFigures().takenForMemory == 2; }));
}

TEST(WebServiceConnectionsTest, AFloodOfPageViewsHoldsUpNoUploadAndIsBounded)
{
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.pageThreads = 1;
    WebService service(options);
    // Page views are held in their answer until released.
    std::mutex mutex;
    std::condition_variable changed;
    int viewing = 0;
    bool hold = true;
    service.requestTap = [&](const std::string& request)
    {
        if (!request.starts_with("GET")) return;
        std::unique_lock lock(mutex);
        ++viewing;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    };
    service.Start();
    const auto ca = service.Certificates().caCertificate;
    const std::string view = "GET /page/login HTTP/1.0\r\nHost: localhost\r\n\r\n";

    // As many views as the page thread takes (one being made, the rest waiting).
    std::vector<std::future<std::string>> views;
    for (int i = 0; i < MaxPagesPerThread; ++i)
        views.push_back(std::async(std::launch::async, [&] { return Client(service.Port(), ca).Exchange(view); }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, Bound, [&] { return viewing == 1; }));
    }
    // The others whole and waiting for the thread: one more is refused at once, and an
    // upload is answered meanwhile.
    ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().answering == MaxPagesPerThread; }));
    EXPECT_EQ(Client(service.Port(), ca).Exchange(view), "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(Client(service.Port(), ca).Exchange(PostRequest("/apilog/selbench/GCPostSelBenchmarks/blank",
                                                              RealUploadBody())),
              "HTTP/1.0 200 OK");
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    for (auto& reply : views)
    {
        ASSERT_EQ(reply.wait_for(Bound), std::future_status::ready);
        EXPECT_EQ(reply.get(), "HTTP/1.0 200 OK");
    }
}

TEST(WebServiceConnectionsTest, ABodyReadThatCompletesAfterItsConnectionWasTakenIsDropped)
{
    // The registry may have a connection taken (for room or memory) on its strand
    // between a read's completion and its handler: the read goes with it, and its
    // request is neither answered nor stored.
    TempFolder data("qrx-connections-");
    const std::string post = MessagePost();
    const std::size_t head = post.find("\r\n\r\n") + 4;
    const std::size_t body = post.size() - head;
    std::atomic<bool> taken{false};
    Connections::TakeAfterBodyReadForTests = [&](std::size_t read) { return read == body && !taken.exchange(true); };
    {
        WebService service(OptionsFor(data));
        std::atomic<int> answered{0};
        service.requestTap = [&](const std::string&) { ++answered; };
        service.Start();
        const auto ca = service.Certificates().caCertificate;
        {
            Client client(service.Port(), ca);
            client.Send(post.substr(0, head));
            // The head read alone: the body comes in a read of its own.
            ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().headsRead == 1; }));
            EXPECT_EQ(client.Exchange(post.substr(head)), "");
        }
        ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().open == 0; }));
        EXPECT_TRUE(taken);
        EXPECT_EQ(answered, 0);
        EXPECT_EQ(service.ConnectionFigures().answering, 0);
        EXPECT_EQ(Client(service.Port(), ca).Exchange(post), "HTTP/1.0 200 OK");
        EXPECT_EQ(answered, 1);
    }
    Connections::TakeAfterBodyReadForTests = nullptr;
}

TEST(WebServiceConnectionsTest, AHelloSentLateBuysNoLongerRoundTrip)
{
    // The accept waits for the peer's first bytes, so the kernel's first measure of the
    // round trip is how long the peer waited before its hello. Whatever the wait, the
    // peer is given the floor until it has acknowledged bytes the service sent it, and
    // then what those took on loopback (the floor again).
    TempFolder data("qrx-connections-");
    WebService service(OptionsFor(data));
    service.Start();
    const std::string hello = ClientHello();
    for (const auto wait : {300ms, 600ms})
    {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), service.Port()});
        std::this_thread::sleep_for(wait);
        boost::asio::write(socket, boost::asio::buffer(hello));
        // The service's answer to the hello: its connection has looked at its socket.
        char answer[1024];
        ASSERT_GT(socket.read_some(boost::asio::buffer(answer)), 0u) << wait.count();
        ASSERT_EQ(service.ConnectionFigures().open, 1) << wait.count();
        EXPECT_LT(service.ConnectionFigures().longestRoundTrip, 2 * RoundTripFloorSeconds) << wait.count();
        socket.close();
        ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().open == 0; }));
    }
}

TEST(WebServiceConnectionsTest, AKeptPageHeldByTwoNeverReadersIsFreedByTakingThemAlone)
{
    // A page kept for every viewer is freed once every reply that holds it goes: to
    // make room for a body, the two peers that never read it are taken, and a stalled
    // body beside them (which would free enough by itself) is not.
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.maxRequestBytes = 256 << 10;
    options.maxHeldBytes = 768 << 10;
    options.firstByteSeconds = options.headSeconds = options.connectionSeconds = 120;
    WebService service(options);
    service.Store().AddRun("full", "s", LongPageDocument(160, 0), 0);
    const std::size_t page = PageBytes(service, 1);
    // Beside a body of 250 KB it fits; beside that and another of 200 KB it does not.
    ASSERT_GT(page + (250u << 10) + (200u << 10), options.maxHeldBytes + (64u << 10));
    ASSERT_LT(page + (250u << 10) + (4u << 10), options.maxHeldBytes);
    service.Start();
    const auto ca = service.Certificates().caCertificate;

    std::vector<std::unique_ptr<Client>> neverReaders;
    for (int i = 0; i < 2; ++i)
    {
        neverReaders.push_back(std::make_unique<Client>(service.Port(), ca, 4096));
        neverReaders.back()->Send("GET /UserRun/1 HTTP/1.0\r\nHost: localhost\r\n\r\n");
        // Its reply is out (and holds the page); it reads no more of it.
        ASSERT_GT(neverReaders.back()->Read(1), 0u);
    }
    ASSERT_LT(service.ConnectionFigures().heldBytes, page + (8u << 10));
    Client stalled(service.Port(), ca);
    stalled.Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 250000\r\n\r\n");
    stalled.Send(std::string(200'000, 'x'));
    ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().heldBytes >= page + 200'000; }));

    EXPECT_EQ(Client(service.Port(), ca).Exchange(MessagePost(200'000)), "HTTP/1.0 200 OK");
    // What the kernel had taken for each, then its end.
    for (auto& reader : neverReaders)
    {
        std::size_t read = 1;
        for (std::size_t n = 0; (n = reader->Read(65536)) > 0;)
            read += n;
        EXPECT_LT(read, page);
    }
    EXPECT_TRUE(WaitFor([&] { return service.ConnectionFigures().takenForMemory == 2; }));
    EXPECT_FALSE(stalled.Ended(0ms));
    EXPECT_EQ(service.ConnectionFigures().takenForMemory, 2);
}
