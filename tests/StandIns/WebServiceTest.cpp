// The web service on its own: request parsing, refusals over TLS while other clients
// are served, storage, certificates and the result page's escaping.
#include "StandIns/WebService/WebService.h"
#include "Core/PayloadCodec.h"
#include "StandIns/WebService/Certificates.h"
#include "tests/StandIns/ProgramRun.h"
#include "tests/StandIns/WebServiceFixture.h"
#include "tests/StandIns/WebServiceSocketClient.h"
#include "tests/TempFolder.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <condition_variable>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
using boost::asio::ip::tcp;

// A TCP connection to the service that never says anything.
class SilentClient
{
public:
    explicit SilentClient(unsigned short port) : m_socket(m_io)
    {
        m_socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    bool Ended(std::chrono::milliseconds wait) { return SocketEnded(m_socket.native_handle(), wait); }

private:
    boost::asio::io_context m_io;
    tcp::socket m_socket;
};

std::unique_ptr<WebService> Start(const std::filesystem::path& data, std::vector<std::string> options = {})
{
    options.insert(options.end(), {"--port", "0", "--data", data.string()});
    auto service = std::make_unique<WebService>(std::get<ServiceOptions>(ParseServiceOptions(options)));
    service->Start();
    return service;
}

std::unique_ptr<WebService> Start(const ServiceOptions& options)
{
    auto service = std::make_unique<WebService>(options);
    service->Start();
    return service;
}

long long ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}
} // namespace

TEST(WebServiceTest, RequestHeadsAreReadOrRefusedWithTheirStatus)
{
    const std::pair<std::string, int> cases[] = {
        {"POST /api/GCPostMsg/blank HTTP/1.0\r\nHost: h\r\nContent-Length: 5\r\n\r\n", 0},
        {"GET /UserRun/1?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"POST /api/x HTTP/1.0\r\n\r\n", 0}, // no body announced: an empty one
        {"POST /api/x HTTP/2.0\r\n\r\n", 505},
        {"DELETE /api/x HTTP/1.0\r\n\r\n", 405},
        {"POST api/x HTTP/1.0\r\n\r\n", 400},
        {"POST /api/x  HTTP/1.0\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\nContent-Length: 1001\r\n\r\n", 413},
        {"POST /api/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\nBad Name: 1\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\nNoColon\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\nX: a\x01" "b\r\n\r\n", 400},
        {"POST /api/x HTTP/1.0\r\n", 400},
        {"POST /" + std::string(MaxRequestHeadBytes, 'a') + " HTTP/1.0\r\n\r\n", 431},
    };
    for (const auto& [block, status] : cases)
    {
        int got = 0;
        try
        {
            ParseRequestHead(block, 1000);
        }
        catch (const HttpError& e)
        {
            got = e.status;
        }
        EXPECT_EQ(got, status) << block.substr(0, 80);
    }
    const RequestHead head = ParseRequestHead(
        "POST /a HTTP/1.0\r\nCookie: JSESSIONID=AB; gct=xy\r\nCONTENT-LENGTH: 3\r\n\r\n", 10);
    EXPECT_EQ(head.cookies.at("JSESSIONID"), "AB");
    EXPECT_EQ(head.cookies.at("gct"), "xy");
    EXPECT_EQ(head.contentLength, 3u);
}

TEST(WebServiceTest, PayloadsAreDecodedWithinTheirLimit)
{
    const std::string text(5000, 'x');
    EXPECT_EQ(DecodePayload(EncodePayload(text), 5000), text);
    int status = 0;
    for (const std::string& bad : {EncodePayload(text), std::string("AAAA"), EncodePayload(text).substr(0, 10)})
    {
        try
        {
            DecodePayload(bad, 4999);
        }
        catch (const HttpError& e)
        {
            status += e.status;
        }
    }
    EXPECT_EQ(status, 413 + 400 + 400);
    EXPECT_EQ(ParseForm("a=1&b=&=x&c=3=4&a=2"), (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "3=4"}}));
}

TEST(WebServiceTest, BadRequestsGetTheirErrorWhileOtherClientsAreServed)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    options.headSeconds = 1;
    options.connectionSeconds = 1;
    options.maxRequestBytes = 100000;
    auto service = Start(options);
    const auto ca = service->Certificates().caCertificate;

    // A client that shakes hands and then says nothing holds its connection only
    // for its time, and nobody waits for it meanwhile.
    Client idle(service->Port(), ca);
    const std::pair<std::string, std::string> cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 200000\r\n\r\n", "HTTP/1.0 413 Payload Too Large"},
        {"POST /api/GCPostMsg/blank HTTP/1.0\r\n" + std::string(20000, 'X') + "\r\n\r\n",
         "HTTP/1.0 431 Request Header Fields Too Large"},
        {"POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 9\r\n\r\npayload=!", "HTTP/1.0 400 Bad Request"},
        {"POST /apilog/fullbench/GCPostFullBenchmarks/blank HTTP/1.0\r\nContent-Length: 8\r\n\r\npayload=",
         "HTTP/1.0 400 Bad Request"},
        {"POST /nowhere HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"GET /UserRun/abc HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        // A body that never comes: the connection's time runs out, no reply.
        {"POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 50\r\n\r\nshort", ""},
    };
    for (const auto& [request, status] : cases)
    {
        Client client(service->Port(), ca);
        EXPECT_EQ(client.Exchange(request), status) << request.substr(0, 60);
    }
    const std::string good = "payload=" + EncodePayload(R"([{"MT":"GCLog","LM":"x"}])");
    Client client(service->Port(), ca);
    EXPECT_EQ(client.Exchange("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: " + std::to_string(good.size()) +
                              "\r\n\r\n" + good),
              "HTTP/1.0 200 OK");
    EXPECT_EQ(service->Store().MessageCount(), 1);
    EXPECT_EQ(idle.Exchange(""), ""); // closed by the service
}

TEST(WebServiceTest, EveryAcceptedUploadIsStoredAndSurvivesARestart)
{
    TempFolder data("qrx-service-");
    long long accepted = 0;
    {
        auto service = Start(data.Path());
        for (int i = 0; i < 5; ++i)
        {
            // Runs of other times: the same run again would be stored once.
            const std::string body = i == 3 ? "payload=" + EncodePayload("[1]")
                                            : RealUploadBody([i](nlohmann::json& document)
                                                             { document["systemInfo"]["userRunDurationSecs"] = i; });
            try
            {
                if (service->Handle(Post("/apilog/fullbench/GCPostFullBenchmarks/blank"), body).status == 200)
                    ++accepted;
            }
            catch (const HttpError& refused)
            {
                EXPECT_EQ(refused.status, 400); // not an object: refused, nothing stored
            }
        }
        EXPECT_EQ(accepted, 4);
    }
    auto service = Start(data.Path());
    EXPECT_EQ(service->Store().RunCount(), accepted);
    // Every component's scores are kept, the memory's under the family they measure.
    for (const RealScore& score : RealScores)
    {
        const ScoreStats stats = service->Store().Stats(score.family, score.label);
        EXPECT_EQ(stats.runs, 4) << score.label;
        EXPECT_DOUBLE_EQ(stats.best, score.value) << score.label;
    }
}

TEST(WebServiceTest, CertificatesAreMadeOnceAndNameTheHost)
{
    TempFolder data("qrx-service-");
    const ServiceCertificates first = EnsureCertificates(data.Path(), "bench.example");
    for (const char* name : {"bench.example", "localhost", "127.0.0.1"})
        EXPECT_TRUE(CertificateNames(first.certificate, name)) << name;
    EXPECT_FALSE(CertificateNames(first.certificate, "other.example"));
    struct stat info{};
    ASSERT_EQ(::stat(first.caKey.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto written = std::filesystem::last_write_time(first.caCertificate);
    EnsureCertificates(data.Path(), "bench.example");
    EXPECT_EQ(std::filesystem::last_write_time(first.caCertificate), written);
    // Another host name keeps the CA and makes a new server certificate.
    EnsureCertificates(data.Path(), "new.example");
    EXPECT_EQ(std::filesystem::last_write_time(first.caCertificate), written);
    EXPECT_TRUE(CertificateNames(first.certificate, "new.example"));
}

TEST(WebServiceTest, OnlyTls12WithForwardSecretAeadSuitesIsSpoken)
{
    TempFolder data("qrx-service-");
    auto service = Start(data.Path());
    const struct
    {
        int version;
        const char* ciphers;
        bool accepted;
    } cases[] = {
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA", false}, // CBC
        {TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
    };
    for (const auto& c : cases)
    {
        boost::asio::io_context io;
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tls.native_handle(), c.version);
        SSL_CTX_set_max_proto_version(tls.native_handle(), c.version);
        ASSERT_EQ(SSL_CTX_set_cipher_list(tls.native_handle(), c.ciphers), 1) << c.ciphers;
        tls.load_verify_file((data.Path() / "ca.pem").string());
        boost::asio::ssl::stream<tcp::socket> stream(io, tls);
        stream.set_verify_mode(boost::asio::ssl::verify_peer);
        stream.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), service->Port()});
        boost::system::error_code error;
        stream.handshake(boost::asio::ssl::stream_base::client, error);
        EXPECT_EQ(!error, c.accepted) << c.ciphers << ": " << error.message();
    }
}

TEST(WebServiceTest, ThePageShowsUploadedTextAsText)
{
    TempFolder data("qrx-service-");
    auto service = Start(data.Path(), {"--host", "bench.example"});
    const nlohmann::json document = {
        {"systemInfo", {{"osName", "<script>alert(1)</script>"}}},
        {"components",
         {{{"componentInfo", {{"familyGroup", "Graphics Card"}, {"phyModel", "<b>Evil</b> & \"GPU\""}}},
           {"benchmarks", {{{"bt", "cube<i>"}, {"fps", "120"}}}}}}}};
    const ServiceReply upload = service->Handle(Post("/apilog/fullbench/GCPostFullBenchmarks/blank"),
                                                "payload=" + EncodePayload(document.dump()));
    ASSERT_EQ(upload.status, 200);
    EXPECT_EQ(upload.body.rfind("https://bench.example:" + std::to_string(service->Port()) + "/UserRun/1\n", 0), 0u);
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/1";
    const ServiceReply page = service->Handle(get, "");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("&lt;b&gt;Evil&lt;/b&gt; &amp; &quot;GPU&quot;"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.body.find("cube&lt;i&gt; fps"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>Evil"), std::string::npos);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_NE(service->Serialise(page).find("Content-Security-Policy: default-src 'none'"), std::string::npos);
}

TEST(WebServiceTest, GetRequestsReachTheirPages)
{
    TempFolder data("qrx-service-");
    auto service = Start(data.Path());
    ASSERT_EQ(service->Handle(Post("/apilog/selbench/GCPostSelBenchmarks/blank"), RealUploadBody()).status,
              200);
    const std::pair<std::string, int> cases[] = {
        {"/UserRun/1", 200},
        {"/page/login?tag=AAAAAAAAAAAAAAAAAAAAAA", 200}, // the sign-in page Tarvoset opens
        {"/UserRun/2", 404},
        {"/UserRun/abc", 404},
        {"/nowhere", 404},
    };
    for (const auto& [target, status] : cases)
    {
        const RequestHead head =
            ParseRequestHead("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 0);
        const ServiceReply reply = service->Handle(head, "");
        EXPECT_EQ(reply.status, status) << target;
        EXPECT_TRUE(reply.contentType.starts_with("text/html") || status != 200) << target;
    }
    RequestHead login;
    login.method = "GET";
    login.target = "/page/login";
    EXPECT_NE(service->Handle(login, "").body.find("<h1>Sign in</h1>"), std::string::npos);
}

TEST(WebServiceTest, PayloadsNestedDeeperThanTheClientsLimitAreRefusedAndTheServiceStaysUp)
{
    TempFolder data("qrx-service-");
    auto service = Start(data.Path());
    const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto objects = [](int depth)
    {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(depth, '}');
    };
    const struct
    {
        const char* target;
        std::string json;
        int status;
    } cases[] = {
        {"/api/GCPostMsg/blank", arrays(64), 200},
        {"/api/GCPostMsg/blank", arrays(65), 400},
        {"/api/GCPostMsg/blank", arrays(100000), 400},
        {"/apilog/fullbench/GCPostFullBenchmarks/blank", objects(64), 200},
        {"/apilog/fullbench/GCPostFullBenchmarks/blank", objects(80000), 400},
        {"/apilog/selbench/GCPostSelBenchmarks/blank", objects(80000), 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusOf(*service, Post(c.target), "payload=" + EncodePayload(c.json)), c.status)
            << c.target << " " << c.json.size();
    EXPECT_EQ(service->Store().RunCount(), 1);

    // Over the wire: a request of some 300 bytes, refused; the next one is served.
    const std::string deep = PostRequest("/api/GCPostMsg/blank", "payload=" + EncodePayload(arrays(100000)));
    EXPECT_LT(deep.size(), 1000u);
    const auto ca = service->Certificates().caCertificate;
    EXPECT_EQ(Client(service->Port(), ca).Exchange(deep), "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(Client(service->Port(), ca).Exchange(MessagePost()), "HTTP/1.0 200 OK");
}

TEST(WebServiceTest, AnAnswerGoesOutWhateverTheConnectionsTimeLeft)
{
    // The request arrives in time; making its answer takes longer than the
    // connection's whole time (a slow disk, a busy service). It is still answered,
    // not closed without a word.
    TempFolder data("qrx-service-");
    WebService service(std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", data.Path().string(), "--connection-seconds", "0.5"})));
    service.requestTap = [](const std::string&)
    { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); };
    service.Start();
    Client client(service.Port(), service.Certificates().caCertificate);
    EXPECT_EQ(client.Exchange(MessagePost()), "HTTP/1.0 200 OK");
}

TEST(WebServiceTest, ConnectionsBeyondTheLimitTakeTheLongestIdlesPlace)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    options.maxConnections = 2;
    // No peer's time runs out during the test: what closes a connection is the limit.
    options.firstByteSeconds = options.headSeconds = options.connectionSeconds = 120;
    // Requests are held in their answer until released.
    std::mutex mutex;
    std::condition_variable changed;
    int answering = 0;
    bool hold = false;
    WebService service(options);
    service.requestTap = [&](const std::string&)
    {
        std::unique_lock lock(mutex);
        ++answering;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    };
    service.Start();
    const auto ca = service.Certificates().caCertificate;
    const auto bound = std::chrono::seconds(30); // a hang, not a speed

    // Two idle connections fill the places; a third client is served at once, in the
    // place of the one idle longest.
    Client first(service.Port(), ca);
    Client second(service.Port(), ca);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto third =
        std::async(std::launch::async, [&] { return Client(service.Port(), ca).Exchange(MessagePost()); });
    ASSERT_EQ(third.wait_for(bound), std::future_status::ready);
    EXPECT_EQ(third.get(), "HTTP/1.0 200 OK");
    EXPECT_TRUE(first.Ended(std::chrono::seconds(10)));
    EXPECT_FALSE(second.Ended(std::chrono::milliseconds(0)));
    EXPECT_EQ(second.Exchange(MessagePost()), "HTTP/1.0 200 OK");

    // Connections whose requests are being answered are never closed for another: a
    // newcomer waits for its turn, and every answer goes out.
    {
        std::lock_guard lock(mutex);
        hold = true;
        answering = 0;
    }
    std::vector<std::future<std::string>> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async,
                                  [&] { return Client(service.Port(), ca).Exchange(MessagePost()); }));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, bound, [&] { return answering == 2; }));
    }
    auto newcomer =
        std::async(std::launch::async, [&] { return Client(service.Port(), ca).Exchange(MessagePost()); });
    EXPECT_EQ(newcomer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    {
        std::lock_guard lock(mutex);
        hold = false;
    }
    changed.notify_all();
    for (auto* reply : {&held[0], &held[1], &newcomer})
    {
        ASSERT_EQ(reply->wait_for(bound), std::future_status::ready);
        EXPECT_EQ(reply->get(), "HTTP/1.0 200 OK");
    }
}

TEST(WebServiceTest, HonestUploadsAreServedWhileSilentAndSlowPeersHoldEveryPlace)
{
    // Each kind of peer takes three times the places there are, and keeps them for
    // as long as the test runs unless the service closes them.
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    options.maxConnections = 8;
    options.firstByteSeconds = options.headSeconds = options.connectionSeconds = 120;
    auto service = Start(options);
    const auto ca = service->Certificates().caCertificate;
    service->Store().AddRun("full", "s", LargestPageDocument(), 0);
    const std::string upload = PostRequest("/apilog/selbench/GCPostSelBenchmarks/blank", RealUploadBody());
    const auto port = service->Port();

    const struct
    {
        const char* kind;
        std::function<std::shared_ptr<void>()> open;
    } peers[] = {
        {"silent", [&] { return std::make_shared<SilentClient>(port); }},
        {"slow head",
         [&]
         {
             auto client = std::make_shared<Client>(port, ca);
             client->Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nHost: localhost\r\n");
             return client;
         }},
        {"slow body",
         [&]
         {
             auto client = std::make_shared<Client>(port, ca);
             client->Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 100000\r\n\r\npayload=");
             return client;
         }},
        {"slow reader", // a page of some 600 KB into a window of a few KB, never read
         [&]
         {
             auto client = std::make_shared<Client>(port, ca, 4096);
             client->Send("GET /UserRun/1 HTTP/1.0\r\nHost: localhost\r\n\r\n");
             return client;
         }},
    };
    for (const auto& peer : peers)
    {
        std::vector<std::shared_ptr<void>> held;
        for (int i = 0; i < 3 * options.maxConnections; ++i)
            held.push_back(peer.open());
        auto honest = std::async(std::launch::async, [&] { return Client(port, ca).Exchange(upload); });
        // Far beyond an upload's time; far below the peers' own.
        ASSERT_EQ(honest.wait_for(std::chrono::seconds(30)), std::future_status::ready) << peer.kind;
        EXPECT_EQ(honest.get(), "HTTP/1.0 200 OK") << peer.kind;
    }
}

TEST(WebServiceTest, PeersThatSayNothingTrickleOrReadSlowlyAreLetGo)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    options.firstByteSeconds = 0.5;
    options.headSeconds = 1;
    options.connectionSeconds = 0.5;
    options.minBytesPerSecond = 1000;
    auto service = Start(options);
    const auto ca = service->Certificates().caCertificate;
    const auto port = service->Port();
    const auto bound = std::chrono::seconds(20); // the times above, with room for a loaded machine

    // Sends `piece` every 100 ms while the connection lasts, for at most the bound;
    // true when the service ended it.
    const auto trickle = [&](Client& client, const std::string& piece)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until)
        {
            if (client.Ended(std::chrono::milliseconds(100))) return true;
            client.Send(piece);
        }
        return false;
    };

    SilentClient silent(port);
    EXPECT_TRUE(silent.Ended(bound)) << "no first byte";
    {
        Client client(port, ca);
        client.Send("POST /api/GCPostMsg/blank HTTP/1.0\r\n");
        EXPECT_TRUE(trickle(client, "X")) << "a head that never ends";
    }
    {
        Client client(port, ca);
        client.Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: 100000\r\n\r\n");
        EXPECT_TRUE(trickle(client, "xxxxxxxxxx")) << "a body at 100 bytes a second";
    }

    // A body that keeps to the rate is read whole, however long past the first time
    // it takes: 10 KB at 5 KB a second.
    {
        const std::string body =
            "payload=" + EncodePayload(R"([{"MT":"GCLog","LM":"x"}])") + "&pad=" + std::string(10000, 'p');
        Client client(port, ca);
        client.Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n");
        std::size_t at = 0;
        for (; body.size() - at > 500; at += 500)
        {
            client.Send(body.substr(at, 500));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(client.Exchange(body.substr(at)), "HTTP/1.0 200 OK");
    }
}

TEST(WebServiceTest, AReplyReadSlowerThanTheMinimumRateIsCutOff)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    options.connectionSeconds = 0.5;
    options.minBytesPerSecond = 64 * 1024;
    auto service = Start(options);
    service->Store().AddRun("full", "s", LargestPageDocument(), 0);
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/1";
    const std::size_t page = service->Serialise(service->Handle(get, "")).size();
    ASSERT_GT(page, 500'000u);

    // 10 KB a second, from a window of a few KB.
    Client reader(service->Port(), service->Certificates().caCertificate, 4096);
    ASSERT_TRUE(reader.Send("GET /UserRun/1 HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    std::size_t read = 0;
    bool cut = false;
    // Read whole, the page would take a minute; cut off, a few seconds. A hang bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!cut && std::chrono::steady_clock::now() < until)
    {
        const std::size_t n = reader.Read(1024);
        cut = n == 0;
        read += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(read, page);
}

TEST(WebServiceTest, AKeptPageIsChargedOnceForAllItsViewersAndGoesWholeToEach)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    WebService sizing(options);
    sizing.Store().AddRun("full", "s", LargestPageDocument(), 0);
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/1";
    const std::string expected = sizing.Serialise(sizing.Handle(get, ""));
    ASSERT_GT(expected.size(), 500'000u);
    // Room for the page once and a half: were each viewer charged its own copy, the
    // viewers would be taken for memory.
    options.maxRequestBytes = expected.size();
    options.maxHeldBytes = expected.size() * 3 / 2;
    TempFolder served("qrx-service-");
    options.dataFolder = served.Path();
    auto service = Start(options);
    service->Store().AddRun("full", "s", LargestPageDocument(), 0);

    // Six viewers ask for it through small windows and read none of it until every
    // reply is out; then each reads it whole.
    std::vector<std::unique_ptr<Client>> viewers;
    for (int i = 0; i < 6; ++i)
    {
        viewers.push_back(
            std::make_unique<Client>(service->Port(), service->Certificates().caCertificate, 4096));
        ASSERT_TRUE(viewers.back()->Send("GET /UserRun/1 HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    }
    for (int i = 0; i < 500 && service->ConnectionFigures().heldBytes < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(service->ConnectionFigures().heldBytes, options.maxHeldBytes);
    std::vector<std::future<std::string>> views;
    for (auto& viewer : viewers)
        views.push_back(std::async(std::launch::async, [&viewer] { return viewer->Whole(""); }));
    for (auto& view : views)
    {
        const std::string got = view.get();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
    EXPECT_EQ(service->ConnectionFigures().takenForMemory, 0);
    EXPECT_EQ(service->PagesMade(), 1);
    // Its charge goes with the last of them.
    for (int i = 0; i < 500 && service->ConnectionFigures().heldBytes != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service->ConnectionFigures().heldBytes, 0u);

    // One viewer alone holding it, reading nothing, frees it for a body that needs the
    // room: once it has stood still for more than a second and the longest round trip
    // counted, it stands below the body.
    Client idle(service->Port(), service->Certificates().caCertificate, 4096);
    ASSERT_TRUE(idle.Send("GET /UserRun/1 HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    for (int i = 0; i < 500 && service->ConnectionFigures().heldBytes < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    ASSERT_GE(service->ConnectionFigures().heldBytes, expected.size());
    const std::string body = "payload=" + std::string(expected.size() * 3 / 4, 'a');
    EXPECT_EQ(Client(service->Port(), service->Certificates().caCertificate)
                  .Exchange("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body)
                  .substr(0, 9),
              "HTTP/1.0 ");
    // Counted a moment after the connection is closed.
    for (int i = 0; i < 500 && service->ConnectionFigures().takenForMemory < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service->ConnectionFigures().takenForMemory, 1);
    EXPECT_LT(idle.Whole("").size(), expected.size());
}

// Holds every request for one page on its page thread (as a page slow to make, or one
// whose rows wait for the disk, would) until it is let go; counts those it holds.
class PageGate
{
public:
    explicit PageGate(std::string target) : m_line("GET " + std::move(target) + " ") {}
    std::function<void(const std::string&)> Tap()
    {
        return [this](const std::string& request)
        {
            if (!request.starts_with(m_line)) return;
            std::unique_lock lock(m_mutex);
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        };
    }
    // False when none came within the hang bound.
    bool WaitForOne()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_held > 0; });
    }
    void Open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Opens the gate as a test leaves, whatever stopped it: the views it holds end before
    // their clients are waited for.
    struct OpenAtExit
    {
        PageGate& gate;
        ~OpenAtExit() { gate.Open(); }
    };

private:
    const std::string m_line;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_held = 0;
    bool m_open = false;
};

// Polls the figure until it is `expected`, for at most the hang bound.
bool PageViewsReach(WebService& service, int expected)
{
    for (int i = 0; i < 6000 && service.ConnectionFigures().pageViews != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return service.ConnectionFigures().pageViews == expected;
}

// Runs 1 to `runs`, each with a small page of its own.
void UploadRuns(WebService& service, int runs)
{
    for (int run = 0; run < runs; ++run)
        ASSERT_EQ(service
                      .Handle(Post("/apilog/fullbench/GCPostFullBenchmarks/blank"),
                              RealUploadBody([&](nlohmann::json& document)
                                             { document["systemInfo"]["copy"] = std::to_string(run); }))
                      .status,
                  200);
}

std::string PageView(long long id)
{
    return "GET /UserRun/" + std::to_string(id) + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
}

TEST(WebServiceTest, AViewOfAKeptPageIsAnsweredWhileEveryTurnOfThePageThreadsIsTaken)
{
    TempFolder data("qrx-service-");
    // 16 views waiting for pages to be made at most (4 page threads), 8 an address.
    auto service = std::make_unique<WebService>(OptionsFor(data.Path()));
    PageGate gate("/UserRun/4");
    service->requestTap = gate.Tap();
    service->Start();
    UploadRuns(*service, 4);
    const auto ca = service->Certificates().caCertificate;
    const auto port = service->Port();
    const std::string kept = Client(port, ca).Whole(PageView(1));
    ASSERT_TRUE(kept.starts_with("HTTP/1.0 200 OK"));

    // Two addresses' views of a page being made take every turn.
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 16; ++i)
        waiting.push_back(std::async(
            std::launch::async,
            [&, i] { return Client(port, ca, 0, i % 2 ? "127.0.0.2" : "127.0.0.3").Exchange(PageView(4)); }));
    const PageGate::OpenAtExit opened{gate};
    ASSERT_TRUE(gate.WaitForOne());
    ASSERT_TRUE(PageViewsReach(*service, 16));
    EXPECT_EQ(Client(port, ca, 0, "127.0.0.6").Exchange(PageView(3)), "HTTP/1.0 503 Service Unavailable");

    // The kept page is answered from what is kept, whole, while they wait.
    EXPECT_EQ(Client(port, ca, 0, "127.0.0.7").Whole(PageView(1)), kept);
    EXPECT_EQ(service->PagesMade(), 1); // 4 is not made yet
    gate.Open();
    for (auto& view : waiting)
        EXPECT_EQ(view.get(), "HTTP/1.0 200 OK");
    EXPECT_EQ(service->PagesMade(), 2);
}

TEST(WebServiceTest, AKeptPageWhoseStandingsChangedIsAnsweredAtOnceWhileEveryTurnIsTakenAndMadeAgainOnce)
{
    TempFolder data("qrx-service-");
    auto service = std::make_unique<WebService>(OptionsFor(data.Path()));
    PageGate gate("/UserRun/4");
    service->requestTap = gate.Tap();
    service->Start();
    UploadRuns(*service, 4);
    const auto ca = service->Certificates().caCertificate;
    const auto port = service->Port();
    const std::string before = Client(port, ca).Whole(PageView(1));
    ASSERT_NE(before.find("against the best of 4 stored runs"), std::string::npos);
    // An upload moves the standings it shows (run 5; the first four are sent again).
    UploadRuns(*service, 5);

    // Two addresses' views of a page being made take every turn and every page thread.
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 16; ++i)
        waiting.push_back(std::async(
            std::launch::async,
            [&, i] { return Client(port, ca, 0, i % 2 ? "127.0.0.2" : "127.0.0.3").Exchange(PageView(4)); }));
    const PageGate::OpenAtExit opened{gate};
    ASSERT_TRUE(gate.WaitForOne());
    ASSERT_TRUE(PageViewsReach(*service, 16));

    // Its views are answered at once with the page made before.
    for (int view = 0; view < 3; ++view)
    {
        const std::string reply = Client(port, ca, 0, "127.0.0.7").Whole(PageView(1));
        EXPECT_TRUE(reply == before) << view << ": " << reply.substr(0, reply.find("\r\n"));
    }
    EXPECT_EQ(service->PagesMade(), 1);
    gate.Open();
    for (auto& view : waiting)
        EXPECT_EQ(view.get(), "HTTP/1.0 200 OK");
    // Made again once for all of them (and page 4 once for its views).
    for (int i = 0; i < 6000 && service->PagesMade() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->PagesMade(), 3);
    const std::string after = Client(port, ca).Whole(PageView(1));
    EXPECT_NE(after.find("against the best of 5 stored runs"), std::string::npos);
    EXPECT_EQ(service->PagesMade(), 3);
}

TEST(WebServiceTest, OneAddressCannotTakeEveryTurnOfThePageThreads)
{
    TempFolder data("qrx-service-");
    // 16 views waiting for pages to be made at most (4 page threads), 8 an address.
    auto service = std::make_unique<WebService>(OptionsFor(data.Path()));
    PageGate gate("/UserRun/4");
    service->requestTap = gate.Tap();
    service->Start();
    UploadRuns(*service, 4);
    const auto ca = service->Certificates().caCertificate;
    const auto port = service->Port();

    // One address asks for as many as there are turns in all.
    std::vector<std::future<std::string>> crowd;
    for (int i = 0; i < 16; ++i)
        crowd.push_back(std::async(std::launch::async,
                                   [&] { return Client(port, ca, 0, "127.0.0.2").Exchange(PageView(4)); }));
    const PageGate::OpenAtExit opened{gate};
    ASSERT_TRUE(gate.WaitForOne());
    // Its share is eight: the others are refused at once (a hang bound).
    int refused = 0;
    for (int i = 0; i < 6000 && refused < 8; ++i)
    {
        for (auto& view : crowd)
            if (view.valid() && view.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            {
                EXPECT_EQ(view.get(), "HTTP/1.0 503 Service Unavailable");
                ++refused;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(refused, 8);
    ASSERT_TRUE(PageViewsReach(*service, 8));

    // Another address's view of a page to be made still gets its turn.
    auto other = std::async(std::launch::async,
                            [&] { return Client(port, ca, 0, "127.0.0.3").Exchange(PageView(2)); });
    EXPECT_TRUE(PageViewsReach(*service, 9));
    gate.Open();
    EXPECT_EQ(other.get(), "HTTP/1.0 200 OK");
    for (auto& view : crowd)
        if (view.valid())
        {
            EXPECT_EQ(view.get(), "HTTP/1.0 200 OK");
        }
}

TEST(WebServiceTest, APageBeingSentStaysKeptBeyondTheBoundUntilItsViewsAreDone)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/1";
    {
        WebService sizing(options);
        sizing.Store().AddRun("full", "s", LargestPageDocument(), 0);
        // Room for the large page alone: with any other page kept beside it, it is the
        // least recently viewed beyond the bound.
        options.pageCacheBytes = sizing.Handle(get, "").body.size();
    }
    TempFolder served("qrx-service-");
    options.dataFolder = served.Path();
    options.connectionSeconds = 600; // the reader is not let go while the test runs
    auto service = Start(options);
    service->Store().AddRun("full", "s", LargestPageDocument(), 0);
    UploadRuns(*service, 2); // runs 2 and 3
    const auto view = [&](long long id)
    {
        RequestHead page = get;
        page.target = "/UserRun/" + std::to_string(id);
        return service->Handle(page, "");
    };

    // A reader that takes none of it holds the page's reply.
    {
        Client reader(service->Port(), service->Certificates().caCertificate, 4096);
        ASSERT_TRUE(reader.Send(PageView(1)));
        for (int i = 0; i < 6000 && service->ConnectionFigures().heldBytes < options.pageCacheBytes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(service->ConnectionFigures().heldBytes, options.pageCacheBytes);
        EXPECT_EQ(service->PagesMade(), 1);
        EXPECT_EQ(view(2).status, 200);
        EXPECT_EQ(view(3).status, 200);
        EXPECT_EQ(service->PagesMade(), 3);
        EXPECT_EQ(view(1).body.size(), options.pageCacheBytes);
        EXPECT_EQ(service->PagesMade(), 3);
        EXPECT_GT(service->PageCacheBytes(), options.pageCacheBytes);
    }
    // Once no reply holds it, the pages are kept within the bound again.
    for (int i = 0; i < 6000 && service->ConnectionFigures().heldBytes != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->ConnectionFigures().heldBytes, 0u);
    // The connection lets go of the page as it ends, a moment after its bytes are freed.
    for (int i = 0; i < 6000 && service->PageCacheBytes() > options.pageCacheBytes; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(service->PageCacheBytes(), options.pageCacheBytes);
}

TEST(WebServiceTest, BodiesThatNeverComeHoldNoMemory)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    // However slowly a loaded machine gets through the handshakes, every body is still
    // waited for when the last head has been read.
    options.connectionSeconds = 600;
    auto service = Start(options);
    const auto ca = service->Certificates().caCertificate;
    [[maybe_unused]] const long long before = ResidentBytes();
    // Each announces the largest body allowed and sends none of it: held at once, the
    // announced bodies would take 130 MiB.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i)
    {
        clients.push_back(std::make_unique<Client>(service->Port(), ca));
        clients.back()->Send("POST /api/GCPostMsg/blank HTTP/1.0\r\nContent-Length: " +
                             std::to_string(ServiceOptions().maxRequestBytes) + "\r\n\r\n");
    }
    // Each head read has its body's first room held.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (service->ConnectionFigures().headsRead < static_cast<long long>(clients.size()) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->ConnectionFigures().headsRead, static_cast<long long>(clients.size()));
    // A body's room grows with its bytes, from 64 KiB.
    EXPECT_LE(service->ConnectionFigures().heldBytes, clients.size() * (64u << 10));
    // The sanitizers' shadow memory and freed-memory quarantine grow with every byte
    // touched: the resident size says something only without them.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(ResidentBytes() - before, 64ll << 20);
#endif
}

TEST(WebServiceTest, APageAsksForEachLabelsStandingOnce)
{
    // An upload of 101 graphics cards with a score each under one label: the page costs
    // one query for it, not one per score.
    TempFolder data("qrx-service-");
    auto service = Start(data.Path());
    const std::string body = RealUploadBody(
        [](nlohmann::json& document)
        {
            const nlohmann::json gpu = document["components"][2];
            for (int i = 0; i < 100; ++i)
                document["components"].push_back(gpu);
        });
    ASSERT_EQ(service->Handle(Post("/apilog/fullbench/GCPostFullBenchmarks/blank"), body).status, 200);
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/1";
    const long long before = service->Store().StatsQueries();
    const ServiceReply page = service->Handle(get, "");
    ASSERT_EQ(page.status, 200);
    // The real run's labels: seven of the processor, three of the memory, one of the
    // GPU, six of the drive.
    EXPECT_EQ(service->Store().StatsQueries() - before, 17);
    std::size_t rows = 0;
    for (std::size_t at = page.body.find("<td>dx09Plane</td>"); at != std::string::npos;
         at = page.body.find("<td>dx09Plane</td>", at + 1))
        ++rows;
    EXPECT_EQ(rows, 101u);
}

TEST(WebServiceTest, APageIsMadeOnceAndMadeAgainWhenAnUploadChangesTheStandingsItShows)
{
    TempFolder data("qrx-service-");
    WebService service(OptionsFor(data.Path()));
    const RequestHead full = Post("/apilog/fullbench/GCPostFullBenchmarks/blank");
    const auto scaled = [](double factor)
    {
        return RealUploadBody(
            [&](nlohmann::json& document)
            {
                for (auto& component : document["components"])
                    for (auto& [label, value] : component["benchmarks"].items())
                        value = fmt::format("{:.1f}", std::stod(value.get<std::string>()) * factor);
            });
    };
    ASSERT_EQ(service.Handle(full, scaled(1.0)).status, 200);
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/1";
    const std::string first = service.Handle(get, "").body;
    EXPECT_NE(first.find("against the best of 1 stored runs"), std::string::npos);
    for (int view = 0; view < 3; ++view)
        EXPECT_EQ(service.Handle(get, "").body, first);
    EXPECT_EQ(service.PagesMade(), 1);

    // Uploads that change none of its standings: a run of other labels, a run sent
    // again (these labels share no slot with the page's).
    const std::string other = "payload=" + EncodePayload(R"({"components":[{"componentInfo":{"familyGroup":"Pump"},)"
                                                         R"("benchmarks":{"flowRate":"12.5"}}]})");
    ASSERT_EQ(service.Handle(full, other).status, 200);
    ASSERT_EQ(service.Handle(full, scaled(1.0)).status, 200);
    EXPECT_EQ(service.Handle(get, "").body, first);
    EXPECT_EQ(service.PagesMade(), 1);

    // A run that moves them: the next view shows the new figures.
    ASSERT_EQ(service.Handle(full, scaled(2.0)).status, 200);
    const std::string second = service.Handle(get, "").body;
    EXPECT_NE(second.find("against the best of 2 stored runs"), std::string::npos);
    // The processor's best, 2 x 43.4.
    EXPECT_EQ(first.find("<td>86.8</td>"), std::string::npos);
    EXPECT_NE(second.find("<td>86.8</td>"), std::string::npos);
    EXPECT_EQ(service.PagesMade(), 2);
    EXPECT_EQ(service.Handle(get, "").body, second);
    EXPECT_EQ(service.PagesMade(), 2);
}

TEST(WebServiceTest, ViewsOfAPageBeingMadeWaitForItAndPagesAreKeptWithinTheirBound)
{
    TempFolder data("qrx-service-");
    const auto file = data.Path() / "runs.db";
    const RequestHead full = Post("/apilog/fullbench/GCPostFullBenchmarks/blank");
    const auto view = [](WebService& service, long long id)
    {
        RequestHead get;
        get.method = "GET";
        get.target = "/UserRun/" + std::to_string(id);
        return service.Handle(get, "").body;
    };
    std::size_t pageBytes = 0;
    {
        WebService service(OptionsFor(data.Path()));
        for (int run = 0; run < 3; ++run)
            ASSERT_EQ(service
                          .Handle(full, RealUploadBody([&](nlohmann::json& document)
                                                       { document["systemInfo"]["copy"] = std::to_string(run); }))
                          .status,
                      200);
        pageBytes = view(service, 1).size();
    }
    // A run stored without the rows of its page (as an earlier version left it): its
    // first view writes them, which waits while another connection writes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO runs(id, kind, received, session, document) SELECT 4, kind, received, "
                           "session, document FROM runs WHERE id = 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    // Room for two pages and a half.
    ServiceOptions options = OptionsFor(data.Path());
    options.pageCacheBytes = pageBytes * 5 / 2;
    WebService service(options);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::future<std::string>> views;
    for (int v = 0; v < 8; ++v)
        views.push_back(std::async(std::launch::async, [&] { return view(service, 4); }));
    // However many came while it was being made (all of them, but on a machine slow to
    // start threads), it is made once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const std::string page = views.front().get();
    EXPECT_NE(page.find("1CoreIntCPUBench"), std::string::npos);
    for (auto& other : views)
        if (other.valid())
        {
            EXPECT_EQ(other.get(), page);
        }
    EXPECT_EQ(service.PagesMade(), 1);

    // Kept: 4 and 1, 4 viewed last; 2 takes the place of the least recently viewed, 1.
    view(service, 1);
    view(service, 4);
    EXPECT_EQ(service.PagesMade(), 2);
    view(service, 2);
    EXPECT_EQ(service.PagesMade(), 3);
    EXPECT_LE(service.PageCacheBytes(), options.pageCacheBytes);
    view(service, 4);
    EXPECT_EQ(service.PagesMade(), 3);
    view(service, 1);
    EXPECT_EQ(service.PagesMade(), 4);
    EXPECT_LE(service.PageCacheBytes(), options.pageCacheBytes);
    // A page beyond the bound alone is served, not kept.
    options.pageCacheBytes = pageBytes / 2;
    WebService small(options);
    EXPECT_EQ(view(small, 1), view(small, 1));
    EXPECT_EQ(small.PagesMade(), 2);
    EXPECT_EQ(small.PageCacheBytes(), 0u);
}

TEST(WebServiceTest, SessionsAndMessagesAreBoundedOldestFirst)
{
    TempFolder data("qrx-service-");
    const StoreLimits limits{.sessions = 3, .messagesPerSession = 2, .messages = 4, .messageBytes = 1000};
    {
        RunStore store(data.Path() / "runs.db", limits);
        for (const char* id : {"s1", "s2", "s3", "s4", "s5"})
            store.AddSession(id, 0);
        EXPECT_EQ(store.SessionCount(), 3);
        EXPECT_FALSE(store.KnownSession("s2"));
        EXPECT_TRUE(store.KnownSession("s3"));
        EXPECT_TRUE(store.KnownSession("s5"));

        for (const char* text : {"a1", "a2", "a3"})
            store.AddMessage("A", "GCLog", text, 0);
        EXPECT_EQ(store.MessageTexts("A"), (std::vector<std::string>{"a2", "a3"})); // per session
        for (const char* text : {"b1", "b2", "c1"})
            store.AddMessage(text[0] == 'b' ? "B" : "C", "GCLog", text, 0);
        EXPECT_EQ(store.MessageCount(), 4); // in all: a2 went
        EXPECT_EQ(store.MessageTexts("A"), (std::vector<std::string>{"a3"}));
    }
    // Reopened, the bounds count what is stored: by size, the oldest go until the rest fit.
    RunStore store(data.Path() / "runs.db", limits);
    store.AddMessage("D", "GCPBRes", std::string(600, 'd'), 0);
    store.AddMessage("E", "GCPBRes", std::string(600, 'e'), 0);
    EXPECT_EQ(store.MessageCount(), 1);
    EXPECT_EQ(store.MessageTexts("E").size(), 1u);
    store.AddSession("s6", 0);
    EXPECT_EQ(store.SessionCount(), 3);
    EXPECT_FALSE(store.KnownSession("s3"));

    // Every request without a known session makes one: the service keeps the bound.
    ServiceOptions options = std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", (data.Path() / "service").string()}));
    options.storeLimits = limits;
    WebService service(options);
    for (int i = 0; i < 10; ++i)
        StatusOf(service, Post("/api/GCPostMsg/blank"), "payload=" + EncodePayload("[]"));
    EXPECT_EQ(service.Store().SessionCount(), 3);
}

TEST(WebServiceTest, ReadsAreAnsweredWhileACommitWaitsForTheDatabase)
{
    TempFolder data("qrx-service-");
    RunStore store(data.Path() / "runs.db");
    store.AddSession("s1", 0);
    // Another writer holds the database: the next commit waits for it to let go.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((data.Path() / "runs.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto document = nlohmann::json::parse(RealRunDocument());
    auto upload = std::async(std::launch::async, [&] { return store.AddRun("full", "s1", document, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the commit is under way
    auto reads = std::async(std::launch::async,
                            [&] { return store.KnownSession("s1") && store.RunCount() == 0 && store.Run(1) == std::nullopt; });
    // Not a matter of speed: without their own connection the reads wait for as long
    // as the other writer holds on.
    const bool answered = reads.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(reads.get()); // the last commit: the session, no run yet
    EXPECT_EQ(upload.get().id, 1);
    EXPECT_EQ(store.RunCount(), 1);
}

TEST(WebServiceTest, AnUploadsNewSessionIsStoredWithItsRunWithinTheBound)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = std::get<ServiceOptions>(ParseServiceOptions({"--port", "0", "--data", data.Path().string()}));
    options.storeLimits.sessions = 3;
    WebService service(options);
    // Runs of other times: the same run again would be stored once.
    const auto upload = [](int i)
    { return RealUploadBody([i](nlohmann::json& document) { document["systemInfo"]["userRunDurationSecs"] = i; }); };
    std::vector<std::string> issued;
    for (int i = 0; i < 5; ++i)
    {
        const ServiceReply reply = service.Handle(Post("/apilog/selbench/GCPostSelBenchmarks/blank"), upload(i));
        ASSERT_EQ(reply.status, 200);
        issued.push_back(reply.setSession);
    }
    EXPECT_EQ(service.Store().RunCount(), 5);
    EXPECT_EQ(service.Store().SessionCount(), 3);
    EXPECT_FALSE(service.Store().KnownSession(issued[1]));
    EXPECT_TRUE(service.Store().KnownSession(issued[4]));
    // The session is the one the client sends next: the upload after keeps it.
    RequestHead again = Post("/apilog/selbench/GCPostSelBenchmarks/blank");
    again.cookies["JSESSIONID"] = issued[4];
    EXPECT_EQ(service.Handle(again, upload(5)).setSession, "");
    // A refused upload stores neither a run nor the session its error never names.
    EXPECT_EQ(StatusOf(service, Post("/apilog/selbench/GCPostSelBenchmarks/blank"), "payload=" + EncodePayload("[1]")),
              400);
    EXPECT_EQ(service.Store().RunCount(), 6);
    EXPECT_EQ(service.Store().SessionCount(), 3);
    EXPECT_TRUE(service.Store().KnownSession(issued[4]));
}

TEST(WebServiceTest, APayloadInflatingBeyondItsBoundIsRefusedBeforeItIsParsed)
{
    // A few hundred KB on the wire that inflate to 64 MiB, and documents at the bound.
    TempFolder data("qrx-service-");
    auto service = Start(data.Path());
    const std::size_t bound = ServiceOptions().maxPayloadBytes;
    // Log lines of some 1,000 bytes (a text of a run document is bounded) to `size`.
    const auto document = [](std::size_t size)
    {
        const std::string start = R"({"logs":[")", end = R"("]})";
        std::string text = start;
        for (std::size_t left = size - start.size() - end.size(); left > 0;)
        {
            const std::size_t line = left <= 1000 ? left : std::min<std::size_t>(1000, left - 4);
            text.append(line, 'x');
            left -= line;
            if (left > 0)
            {
                text += R"(",")";
                left -= 3;
            }
        }
        return text + end;
    };
    const std::string bomb = EncodePayload(document(64u << 20));
    ASSERT_LT(bomb.size(), 1u << 20);
    const struct
    {
        const char* target;
        std::string body;
        int status;
    } cases[] = {
        {"/apilog/fullbench/GCPostFullBenchmarks/blank", "payload=" + EncodePayload(document(bound)), 200},
        {"/apilog/fullbench/GCPostFullBenchmarks/blank", "payload=" + EncodePayload(document(bound + 1)), 413},
        {"/apilog/fullbench/GCPostFullBenchmarks/blank", "payload=" + bomb, 413},
        {"/apilog/selbench/GCPostSelBenchmarks/blank", "payload=" + bomb, 413},
        {"/api/GCPostMsg/blank", "payload=" + bomb, 413},
        {"/api/GCPostCheckVersion/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "pbpayload=" + bomb, 413},
        {"/api/GCPostPatch/blank", "payload=" + bomb, 404}, // no release: nothing is decoded
    };
    for (const auto& c : cases)
        EXPECT_EQ(StatusOf(*service, Post(c.target), c.body), c.status) << c.target << " " << c.body.size();
    EXPECT_EQ(service->Store().RunCount(), 1);
    EXPECT_EQ(service->Store().MessageCount(), 0);
}

TEST(WebServiceTest, APageShowsWhatItsUploadStoredWithoutReadingTheDocumentAgain)
{
    TempFolder data("qrx-service-");
    auto service = Start(data.Path());
    ASSERT_EQ(service->Handle(Post("/apilog/selbench/GCPostSelBenchmarks/blank"), RealUploadBody()).status, 200);
    // The stored document no longer reads as JSON: the page does not need it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data.Path() / "runs.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "UPDATE runs SET document = 'gone'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/1";
    const ServiceReply page = service->Handle(get, "");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<th>qrxVersion</th><td>5.33</td>"), std::string::npos);
    EXPECT_NE(page.body.find("Memory Kit (RAM)"), std::string::npos);
    for (const RealScore& score : RealScores)
        EXPECT_NE(page.body.find(std::string("<td>") + score.label + "</td>"), std::string::npos) << score.label;
}

TEST(WebServiceTest, RunsStoredBeforePagesHadRowsShowAndAreParsedOnceWithoutHoldingOtherReads)
{
    TempFolder data("qrx-service-");
    const auto file = data.Path() / "runs.db";
    // A store as the earlier version left it: a run and its document, no page rows.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE runs(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
                           "received INTEGER NOT NULL, session TEXT NOT NULL, document TEXT NOT NULL);"
                           "CREATE TABLE scores(run_id INTEGER NOT NULL REFERENCES runs(id), part INTEGER NOT NULL, "
                           "family TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, value REAL NOT NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO runs(kind, received, session, document) VALUES('full', 0, 's', ?)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string document = RealRunDocument();
    sqlite3_bind_text(insert, 1, document.data(), static_cast<int>(document.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);

    auto service = Start(data.Path());
    const ServiceReply upload = service->Handle(Post("/apilog/selbench/GCPostSelBenchmarks/blank"), RealUploadBody());
    ASSERT_EQ(upload.status, 200);
    const auto view = [&](const char* target)
    {
        RequestHead get;
        get.method = "GET";
        get.target = target;
        return service->Handle(get, "");
    };
    const auto showsEveryScore = [](const ServiceReply& page)
    {
        return page.status == 200 && std::all_of(std::begin(RealScores), std::end(RealScores),
                                                 [&](const RealScore& score) {
                                                     return page.body.find(std::string("<td>") + score.label +
                                                                           "</td>") != std::string::npos;
                                                 });
    };

    // The first view stores the old run's rows; while it waits to write them (another
    // writer holds the database), other views and reads go on.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto old = std::async(std::launch::async, [&] { return view("/UserRun/1"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto others = std::async(std::launch::async,
                             [&]
                             {
                                 return showsEveryScore(view("/UserRun/2")) &&
                                        service->Store().KnownSession(upload.setSession) &&
                                        service->Store().RunCount() == 2;
                             });
    // Not a matter of speed: a read held behind the waiting view would wait as long as
    // the other writer holds on.
    const bool answered = others.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(others.get());
    EXPECT_TRUE(showsEveryScore(old.get()));

    // From now on the old run's page is read from its rows, and its scores count in the
    // standings.
    EXPECT_EQ(sqlite3_exec(db, "UPDATE runs SET document = 'gone'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_TRUE(showsEveryScore(view("/UserRun/1")));
    for (const RealScore& score : RealScores)
        EXPECT_EQ(service->Store().Stats(score.family, score.label).runs, 2) << score.label;
}

TEST(WebServiceTest, MessagePostsAreBoundedAndStoredWholeOrNotAtAll)
{
    TempFolder data("qrx-service-");
    ServiceOptions options = OptionsFor(data.Path());
    options.maxMessageBytes = 1000;
    options.storeLimits.messagesPerSession = 16;
    options.storeLimits.messageBytes = 64000; // one session's messages fill a quarter
    WebService service(options);
    int sessions = 0;
    const auto newSession = [&]
    {
        const std::string id = fmt::format("{:032X}", ++sessions);
        service.Store().AddSession(id, 0);
        return id;
    };
    // A message of `size` bytes as stored.
    const auto message = [](std::size_t size)
    {
        nlohmann::json text = {{"MT", "GCLog"}, {"LM", ""}};
        text["LM"] = std::string(size - text.dump().size(), 'x');
        return text;
    };
    const auto post = [&](const std::string& session, const nlohmann::json& list)
    {
        RequestHead head = Post("/api/GCPostMsg/blank");
        head.cookies["JSESSIONID"] = session;
        return StatusOf(service, head, "payload=" + EncodePayload(list.dump()));
    };
    const auto messages = [&](std::size_t count, std::size_t size, std::size_t largeOne = 0)
    {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = 0; i < count; ++i)
            list.push_back(message(i == 0 && largeOne ? largeOne : size));
        return list;
    };

    const struct
    {
        nlohmann::json list;
        int status;
    } cases[] = {
        {messages(2, 100), 200},
        {messages(16, 100), 200},
        {messages(17, 100), 413},
        {messages(20000, 22), 413},
        {messages(1, 1000), 200},
        {messages(1, 1001), 413},
        {messages(3, 100, 1001), 413}, // one too large: none of them is kept
    };
    for (const auto& c : cases)
    {
        const std::string session = newSession();
        EXPECT_EQ(post(session, c.list), c.status) << c.list.size();
        EXPECT_EQ(service.Store().MessageCount(session), c.status == 200 ? static_cast<long long>(c.list.size()) : 0)
            << c.list.size();
    }

    // One session posting the largest messages, again and again, only ever replaces
    // its own.
    const std::string honest = newSession(), flood = newSession();
    ASSERT_EQ(post(honest, messages(2, 100)), 200);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(post(flood, messages(1, 1000)), 200);
    EXPECT_EQ(service.Store().MessageCount(honest), 2);
    EXPECT_EQ(service.Store().MessageCount(flood), 16);

    // A version check is answered whatever it reports; a report beyond the bound of one
    // message is not kept.
    const std::string checker = newSession();
    RequestHead check = Post("/api/GCPostCheckVersion/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    check.cookies["JSESSIONID"] = checker;
    const std::string body =
        "pbpayload=" + EncodePayload(R"({"PBREQ":{"CPM":"x"}})") + "&cepayload=" + EncodePayload(std::string(1001, 'e'));
    EXPECT_EQ(StatusOf(service, check, body), 200);
    EXPECT_EQ(service.Store().MessageTexts(checker), std::vector<std::string>{R"({"PBREQ":{"CPM":"x"}})"});
}

TEST(WebServiceTest, PayloadsOfManySmallValuesAreReadInTimeThatFollowsTheirLength)
{
    // 170,000 empty objects in 510 KB, within the payload bound. Read in time that grew
    // with the square of their number, each request would take close to a minute; they
    // are more values than a payload may hold, which is found before any is built (a
    // version check is answered whatever it reports).
    TempFolder data("qrx-service-");
    auto service = Start(data.Path());
    std::string objects = "[{}";
    for (int i = 1; i < 170'000; ++i)
        objects += ",{}";
    objects += "]";
    const struct
    {
        const char* target;
        std::string body;
        int status;
    } cases[] = {
        {"/api/GCPostMsg/blank", "payload=" + EncodePayload(objects), 413}, // too many messages
        {"/apilog/selbench/GCPostSelBenchmarks/blank", "payload=" + EncodePayload(R"({"extra":)" + objects + "}"),
         413},
        {"/api/GCPostCheckVersion/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         "pbpayload=" + EncodePayload(R"({"PBREQ":)" + objects + "}"), 200},
    };
    auto statuses = std::async(std::launch::async,
                               [&]
                               {
                                   std::vector<int> got;
                                   for (const auto& c : cases)
                                       got.push_back(StatusOf(*service, Post(c.target), c.body));
                                   return got;
                               });
    ASSERT_EQ(statuses.wait_for(std::chrono::seconds(60)), std::future_status::ready); // a hang bound
    const std::vector<int> got = statuses.get();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i], cases[i].status) << cases[i].target;
}

TEST(WebServiceTest, EveryNumericOptionIsBoundedAndABadValueIsOneLineAndExitCode2)
{
    const auto parsed = [](const std::string& option, const std::string& value)
    { return ParseServiceOptions({option, value}); };
    // Each numeric option with values beyond its bounds or no number at all.
    const struct
    {
        const char* option;
        const char* lowest;
        const char* highest;
        std::vector<const char*> bad;
    } cases[] = {
        {"--port", "0", "65535", {"65536", "-1", "1e3"}},
        {"--threads", "1", "64", {"0", "65", "-4"}},
        {"--captcha", "0", "1000", {"-1", "1001"}},
        {"--force-status", "100", "599", {"99", "600", "0"}},
        {"--connection-seconds", "0.1", "3600", {"0", "0.05", "3601", "1e10", "1e12", "-5", "nan", "NaN"}},
        {"--max-request", "1024", "67108864", {"0", "1023", "67108865", "1e12"}},
        {"--max-store-mb", "4", "1073741824", {"0", "3", "1073741825", "-1"}},
        {"--address-mb-per-hour", "1", "1073741824", {"0", "1073741825", "-1"}},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE(std::holds_alternative<ServiceOptions>(parsed(c.option, c.lowest))) << c.option;
        EXPECT_TRUE(std::holds_alternative<ServiceOptions>(parsed(c.option, c.highest))) << c.option;
        std::vector<const char*> bad = c.bad;
        bad.insert(bad.end(), {"inf", "-inf", "infinity", "", "12x", "x", " 5", "0x10"});
        for (const char* value : bad)
        {
            const auto result = parsed(c.option, value);
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.option << " " << value;
            const std::string& error = std::get<std::string>(result);
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            EXPECT_NE(error.find(std::string("bad value for ") + c.option + ": " + value + " ("), std::string::npos)
                << error;
            EXPECT_NE(error.find(c.lowest), std::string::npos) << error;
        }
    }
    // The store's bounds follow --max-store-mb, the budget its own option, in any order.
    for (const auto& order : {std::vector<std::string>{"--max-store-mb", "64", "--address-mb-per-hour", "3"},
                              std::vector<std::string>{"--address-mb-per-hour", "3", "--max-store-mb", "64"}})
    {
        const StoreLimits limits = std::get<ServiceOptions>(ParseServiceOptions(order)).storeLimits;
        EXPECT_EQ(limits.storeBytes, 64 << 20);
        EXPECT_EQ(limits.addressBytesPerHour, 3 << 20);
    }
    EXPECT_EQ(std::get<ServiceOptions>(parsed("--max-store-mb", "64")).storeLimits.addressBytesPerHour, 512 << 10);
    EXPECT_EQ(std::get<ServiceOptions>(parsed("--connection-seconds", "2.5")).connectionSeconds, 2.5);

    // The program says it in one line on its error output and ends with 2.
    const std::string program = std::string(QRX_TEST_BIN_DIR) + "/WebService/QRXWebService";
    for (const char* arguments : {"--connection-seconds inf", "--connection-seconds 1e12", "--port -1"})
    {
        const auto [status, said] = RunProgram(program + " " + arguments + " 2>&1 >/dev/null");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << arguments << ": " << status;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("bad value for"), std::string::npos) << said;
    }
}
