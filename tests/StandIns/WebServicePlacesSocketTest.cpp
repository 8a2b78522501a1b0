// The places shared by address on real sockets (Places.h on its own:
// WebServicePlacesTest.cpp): connections that say nothing hold none; accepts racing at
// the connection limit; an address holding every place gives one to another, and its
// own newcomer waits until one of its own stalls; one whose exchange is over goes first;
// one that goes on its own as it is asked has made the room; and peers of other
// addresses that buy the top rank with a burst leave an upload its place (run under
// ThreadSanitizer too).
#include "StandIns/WebService/WebService.h"
#include "tests/StandIns/WebServiceFixture.h"
#include "tests/StandIns/WebServiceSocketClient.h"
#include "tests/TempFolder.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
} // namespace

TEST(WebServiceConnectionsTest, ConnectionsThatSayNothingHoldNoPlace)
{
    // Were they accepted, they would come before the upload, and 48 of them would make
    // room for the others.
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.maxConnections = 2;
    options.firstByteSeconds = 60;
    WebService service(options);
    service.Start();
    boost::asio::io_context io;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 50; ++i)
    {
        silent.emplace_back(io);
        silent.back().connect({boost::asio::ip::make_address("127.0.0.1"), service.Port()});
    }
    EXPECT_EQ(Client(service.Port(), service.Certificates().caCertificate).Exchange(MessagePost()),
              "HTTP/1.0 200 OK");
    EXPECT_EQ(service.ConnectionFigures().takenForRoom, 0);
}

TEST(WebServiceConnectionsTest, AcceptsRacingAtTheConnectionLimitLeaveTheServiceServing)
{
    // Connections that come and go in every way at once while the places are full, so
    // that a newcomer is started while others are taken for room (ThreadSanitizer sees
    // any state touched off its connection's strand).
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.maxConnections = 4;
    auto service = std::make_unique<WebService>(options);
    service->Start();
    const auto ca = service->Certificates().caCertificate;
    const auto port = service->Port();

    std::vector<std::thread> peers;
    for (int kind = 0; kind < 4; ++kind)
        peers.emplace_back(
            [&, kind]
            {
                // Connections of another address that send one byte and say nothing
                // more, the newest 24 kept open (each past its first round trip for most
                // of its life): the places are full of them, and each newcomer of the
                // clients' address takes the place of one of them.
                boost::asio::io_context io;
                std::vector<tcp::socket> silent;
                for (int i = 0; i < 24; ++i)
                    silent.emplace_back(io);
                for (int i = 0; i < 60; ++i)
                    try
                    {
                        if (kind == 0)
                        {
                            tcp::socket& socket = silent[i % silent.size()];
                            boost::system::error_code ignored;
                            socket.close(ignored);
                            socket.open(tcp::v4());
                            socket.bind({boost::asio::ip::make_address("127.9.1.1"), 0});
                            socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
                            boost::asio::write(socket, boost::asio::buffer("\x16", 1), ignored);
                            std::this_thread::sleep_for(10ms);
                        }
                        else if (kind == 1)
                            Client(port, ca).Exchange(MessagePost());
                        else if (kind == 2)
                            Client(port, ca).Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 900\r\n\r\n");
                        else
                            Client(port, ca, 4096).Send("GET /page/login HTTP/1.0\r\n\r\n");
                    }
                    catch (const std::exception&)
                    {
                        // Taken for room before it had shaken hands.
                    }
            });
    for (auto& peer : peers)
        peer.join();
    EXPECT_GT(service->ConnectionFigures().takenForRoom, 0);
    EXPECT_EQ(Client(port, ca).Exchange(MessagePost()), "HTTP/1.0 200 OK");
    EXPECT_TRUE(WaitFor([&] { return service->ConnectionFigures().open == 0; }));
    service->Stop();
}

TEST(WebServiceConnectionsTest, AnAddressHoldingEveryPlaceGivesOneToAnotherAndItsStalledToItsOwn)
{
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    constexpr int Places = 8;
    options.maxConnections = Places;
    options.firstByteSeconds = options.headSeconds = options.connectionSeconds = 120;
    // A handler thread beyond those the held requests take.
    options.handlerThreads = Places + 1;
    WebService service(options);
    // Posts with padding are held in their answer until released.
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    bool hold = true;
    service.requestTap = [&](const std::string& request)
    {
        if (request.find("&pad=") == std::string::npos) return;
        std::unique_lock lock(mutex);
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    };
    service.Start();
    const auto ca = service.Certificates().caCertificate;
    const auto port = service.Port();
    const char* crowd = "127.9.0.1";

    // Every place held by idle connections of one address (no bound of its own while
    // places are free): a client of another address takes the place of one of them at
    // once; once places are full again, one more of that address waits until one of its
    // own has stalled (past a round trip and a second of waiting) and takes its place.
    {
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < Places; ++i)
            idle.push_back(std::make_unique<Client>(port, ca, 0, crowd));
        EXPECT_EQ(service.ConnectionFigures().takenForRoom, 0);
        // Past their first round trip: newcomers of their address beyond its newest
        // would give way all the same.
        std::this_thread::sleep_for(500ms);
        const auto ended = [&]
        {
            int count = 0;
            for (auto& client : idle)
                count += client->Ended(0ms);
            return count;
        };
        EXPECT_EQ(Client(port, ca).Exchange(MessagePost()), "HTTP/1.0 200 OK");
        EXPECT_TRUE(WaitFor([&] { return ended() > 0; }));
        EXPECT_EQ(ended(), 1);
        ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().open == Places - 1; }));
        // A free place, then none: the next waits, and takes the place of the one of its
        // own that stalls first.
        idle.push_back(std::make_unique<Client>(port, ca, 0, crowd));
        EXPECT_EQ(Client(port, ca, 0, crowd).Exchange(MessagePost()), "HTTP/1.0 200 OK");
        EXPECT_TRUE(WaitFor([&] { return ended() > 1; }));
        EXPECT_EQ(ended(), 2);
        // Counted a moment after the peer sees its end.
        EXPECT_TRUE(WaitFor([&] { return service.ConnectionFigures().takenForRoom >= 2; }));
        EXPECT_EQ(service.ConnectionFigures().takenForRoom, 2);
    }
    ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().open == 0; }));

    // An idle client of 127.0.0.1, the rest of the places held by requests of the crowd
    // being answered (none of which may go): one more of the crowd waits unstarted, as in
    // the listen queue, and the idle client stays; a client of a third address is owed a
    // place by the crowd (the idle client keeps its own) and is answered meanwhile. Once
    // the crowd's requests are answered, the one waiting is.
    Client alone(port, ca);
    std::vector<std::future<std::string>> answering;
    for (int i = 0; i + 1 < Places; ++i)
        answering.push_back(
            std::async(std::launch::async, [&] { return Client(port, ca, 0, crowd).Exchange(MessagePost(1)); }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, Bound, [&] { return held == Places - 1; }));
    }
    std::this_thread::sleep_for(300ms);
    answering.push_back(std::async(std::launch::async, [&] { return Client(port, ca, 0, crowd).Exchange(MessagePost()); }));
    EXPECT_EQ(answering.back().wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(Client(port, ca, 0, "127.0.0.2").Exchange(MessagePost()), "HTTP/1.0 200 OK");
    EXPECT_FALSE(alone.Ended(0ms));
    EXPECT_EQ(answering.back().wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(service.ConnectionFigures().takenForRoom, 2);
    EXPECT_EQ(service.ConnectionFigures().refusedForAddress, 0);
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    for (auto& reply : answering)
    {
        ASSERT_EQ(reply.wait_for(Bound), std::future_status::ready);
        EXPECT_EQ(reply.get(), "HTTP/1.0 200 OK");
    }
}

TEST(WebServiceConnectionsTest, AConnectionWhoseReplyIsAllTakenGivesWayFirst)
{
    // An address holds every place: stalled bodies, and after them a client that has its
    // reply whole and keeps its connection open (it never sends its close
    // notification). One more from that address takes the place of the one whose
    // exchange is over, not of a stalled body accepted before it.
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    constexpr int Places = 8;
    options.maxConnections = Places;
    options.firstByteSeconds = options.headSeconds = options.connectionSeconds = 120;
    WebService service(options);
    service.Start();
    const auto ca = service.Certificates().caCertificate;
    const auto port = service.Port();
    const char* crowd = "127.9.0.2";
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i + 1 < Places; ++i)
    {
        stalled.push_back(std::make_unique<Client>(port, ca, 0, crowd));
        stalled.back()->Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 5000\r\n\r\nxx");
    }
    Client done(port, ca, 0, crowd);
    EXPECT_EQ(done.Exchange(MessagePost()), "HTTP/1.0 200 OK");
    // Past the first second of every one, and past the looks at what its peer took.
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(service.ConnectionFigures().open, Places);

    EXPECT_EQ(Client(port, ca, 0, crowd).Exchange(MessagePost()), "HTTP/1.0 200 OK");
    EXPECT_TRUE(done.Ended(Bound));
    for (auto& client : stalled)
        EXPECT_FALSE(client->Ended(0ms));
    EXPECT_EQ(service.ConnectionFigures().refusedForAddress, 0);
}

TEST(WebServiceConnectionsTest, AConnectionThatGoesOnItsOwnAsItIsAskedHasMadeTheRoom)
{
    // Two places, both idle; a third client needs one, and takes the place of the first
    // to stall. The one chosen goes on its own just before it is asked (as its time might
    // run out then): its place is the room, and the other is not asked as well.
    TempFolder data("qrx-connections-");
    ServiceOptions options = OptionsFor(data);
    options.maxConnections = 2;
    options.firstByteSeconds = options.headSeconds = options.connectionSeconds = 120;
    std::atomic<int> asked{0};
    Connections::GoBeforeAskedForRoomForTests = [&] { return asked++ == 0; };
    {
        WebService service(options);
        service.Start();
        const auto ca = service.Certificates().caCertificate;
        Client first(service.Port(), ca);
        Client second(service.Port(), ca);
        EXPECT_EQ(Client(service.Port(), ca).Exchange(MessagePost()), "HTTP/1.0 200 OK");
        // The one chosen (stalled the longest) is gone, the other stays.
        int ended = 0;
        EXPECT_TRUE(WaitFor(
            [&]
            {
                ended = first.Ended(0ms) + second.Ended(0ms);
                return ended > 0;
            }));
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(service.ConnectionFigures().takenForRoom, 0);
    }
    Connections::GoBeforeAskedForRoomForTests = nullptr;
}

TEST(WebServicePlacesTest, HeadsBurstFromOtherAddressesLeaveAnUploadItsPlace)
{
    // Half again as many peers as places, from 4 addresses of their own, each shaking
    // hands, sending a head of 16,000 bytes at once (a body of 100 KB announced) and then
    // nothing, again as soon as it is let go: each stands at full speed for its first
    // second. An upload from another address, its body at 8 KiB/s in pieces, holds one
    // place and loses none to them.
    TempFolder data("qrx-places-");
    ServiceOptions options = OptionsFor(data);
    options.maxConnections = 16;
    WebService service(options);
    service.Start();
    const auto ca = service.Certificates().caCertificate;
    const auto port = service.Port();
    std::string burst = "POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 100000\r\nX-Pad: ";
    burst += std::string(16000 - burst.size() - 4, 'x') + "\r\n\r\n";
    ASSERT_EQ(burst.size(), 16000u);

    std::atomic<bool> stop{false};
    std::vector<std::thread> crowd;
    for (int i = 0; i < 24; ++i)
        crowd.emplace_back(
            [&, source = "127.12.0." + std::to_string(1 + i % 4)]
            {
                while (!stop)
                    try
                    {
                        Client client(port, ca, 0, source.c_str());
                        client.Send(burst);
                        while (!stop && !client.Ended(50ms))
                        {
                        }
                    }
                    catch (const std::exception&)
                    {
                        // Taken for room before it had shaken hands.
                    }
            });
    const long long before = service.ConnectionFigures().takenForRoom;
    ASSERT_TRUE(WaitFor([&] { return service.ConnectionFigures().takenForRoom >= before + 16; }));

    const std::string upload = MessagePost(8000);
    const std::size_t head = upload.find("\r\n\r\n") + 4;
    for (int i = 0; i < 2; ++i)
    {
        Client client(port, ca);
        bool sent = client.Send(upload.substr(0, head));
        for (std::size_t at = head; sent && at < upload.size(); at += 410)
        {
            std::this_thread::sleep_for(50ms);
            sent = client.Send(upload.substr(at, 410));
        }
        EXPECT_EQ(client.Exchange(""), "HTTP/1.0 200 OK") << i;
    }
    stop = true;
    for (auto& thread : crowd)
        thread.join();
}
