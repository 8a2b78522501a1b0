// The HTTPS exchange against the web service on loopback: the bytes of each request
// kind as they arrive, the reply cases, the cookie, and the refusals (certificates,
// host names, time-outs, lengths).
#include "Core/PayloadCodec.h"
#include "Network/ReplyHeaders.h"
#include "StandIns/WebService/Certificates.h"
#include "tests/Network/WebTestSupport.h"

namespace
{
// Each TEST_F gets a fresh fixture, so the recorded requests, the log file and the session start
// empty for every test below.
class WebExchangeTest : public WebFixture
{
};

// The requests take this by address, so it lives at namespace scope and outlasts every exchange.
const std::string Payload = "payload=" + EncodePayload(R"([{"LM":"hello","MT":"GCLog"}])");
} // namespace

TEST_F(WebExchangeTest, EachRequestKindArrivesAsWrittenAndItsReplyComesBack)
{
    StartService();
    auto& io = NetClient->IoContext();
    RecordingHandler handler;
    const std::string tag(40, 'C');
    const std::string document =
        "payload=" + EncodePayload(R"({"systemInfo":{"osName":"Linux"},"components":[]})");
    // Set before the first request is made; the credentials below repeat the same token after
    // "gct:".
    WebSession.clientToken = "ABCDEFGHIJKLMNOPQRSTUV";
    const std::string credentials = "payload=" + EncodePayload("gct:ABCDEFGHIJKLMNOPQRSTUV CubesGame PreGame");

    struct Case
    {
        std::shared_ptr<SSLHttps> request;
        std::string replyStart;
    };
    // The first request has no session yet; the others carry the one it was given.
    const auto make = [&](int i) -> Case
    {
        // Called once per turn of the loop, after the preceding exchange has ended, so the session
        // from the first reply is already in WebSession when the second request is made. Cases 0
        // and 5 are the same kind, without and with a body.
        switch (i)
        {
        case 0: return {std::make_shared<HttpsGCPostCheckVersion>(io, &handler, tag, nullptr), "{\"PBREP\""};
        case 1: return {std::make_shared<HttpsGCPostMsg>(io, &handler, &Payload), "{}"};
        case 2: return {std::make_shared<HttpsGCPostFullBenchmarks>(io, &handler, &document), "https://localhost:"};
        case 3: return {std::make_shared<HttpsGCPostSelBenchmarks>(io, &handler, &document), "{\"urid\":0"};
        case 4: return {std::make_shared<HttpsGCPostAimtrixResults>(io, &handler, &credentials), "{\"STATUS\""};
        default: return {std::make_shared<HttpsGCPostCheckVersion>(io, &handler, tag, &Payload), "{\"PBREP\""};
        }
    };
    for (int i = 0; i < 6; ++i)
    {
        Case c = make(i);
        // Text and kind are read before the run, because the request is moved away below and is
        // gone afterwards.
        const std::string written = c.request->RequestText();
        const RequestKind kind = c.request->Kind();
        handler.calls = 0;
        // The pointer must be moved, not copied: RunExchange waits until the last owner lets go,
        // and a copy kept here would hold it for its full 20 s and fail its check.
        RunExchange(std::move(c.request));
        // An assertion, not an expectation, because the later requests depend on the session this
        // exchange may have brought.
        ASSERT_EQ(handler.calls, 1) << i << "\n" << Log();
        EXPECT_EQ(handler.kind, kind);
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(handler.body.rfind(c.replyStart, 0), 0u) << handler.body;
        const auto requests = Requests();
        // The tap collects over the whole test: after the exchange with i = 2 there are three
        // requests, and the last is the one just sent.
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(i + 1));
        // Without a body the request ends in one more line end than the head needs,
        // which the service leaves unread.
        EXPECT_EQ(requests.back() + (i == 0 ? "\r\n" : ""), written) << i;
        if (i == 0)
        {
            // The first reply hands out a session, which every later request carries.
            EXPECT_EQ(WebSession.sessionId.size(), 32u);
            EXPECT_EQ(written.find("Cookie:"), std::string::npos);
        }
        else
            EXPECT_NE(written.find("Cookie: JSESSIONID=" + WebSession.sessionId), std::string::npos);
    }
    // The benchmark document is posted twice, in cases 2 and 3, and the store counts two runs
    // after all six exchanges.
    EXPECT_EQ(m_service->Store().RunCount(), 2);
}

TEST_F(WebExchangeTest, ReplyCasesOfTheServiceEndInTheirLogLine)
{
    struct Case
    {
        std::vector<std::string> options;
        std::string line;
    };
    // The cases share one log file, so each line has to differ from the others, or an earlier case
    // could satisfy a later check.
    const Case cases[] = {
        {{"--force-status", "302"}, "E: BC:GCPostMsg Blocked: email your ip to support@localhost"},
        {{"--force-status", "404"}, "E: BC:GCPostMsg Server error:404 Not Found \r\n"},
        {{"--force-status", "500"}, "E: BC:GCPostMsg Server error:500 Internal Server Error \r\n"},
        {{"--lowercase-length"}, "E: BC:GCPostMsg Server responded without content length"},
    };
    RecordingHandler handler;
    for (const Case& c : cases)
    {
        // Replaces the service of the preceding case and points the client at the new port and CA
        // file.
        StartService(c.options);
        RunExchange(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
        EXPECT_TRUE(LogHas(c.line)) << c.line << "\n" << Log();
    }
    // The handler is shared by all cases, so this one count shows that none of the four replies
    // was delivered.
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(WebExchangeTest, AnUnknownSessionIsReplacedAndAKnownOneKept)
{
    StartService();
    RecordingHandler handler;
    // An identifier this service never handed out. The first exchange must swap it for one of 32
    // characters, and the second must leave that one alone.
    WebSession.sessionId = "abc";
    RunExchange(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
    ASSERT_EQ(handler.calls, 1) << Log();
    const std::string given = WebSession.sessionId;
    EXPECT_EQ(given.size(), 32u);
    RunExchange(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
    EXPECT_EQ(WebSession.sessionId, given);
    // The line end is part of the search, so the header must stop right after the identifier.
    EXPECT_NE(Requests().back().find("Cookie: JSESSIONID=" + given + "\r\n"), std::string::npos);
}

TEST_F(WebExchangeTest, ACookieThatCouldInjectHeadersIsNotSent)
{
    StartService();
    RecordingHandler handler;
    // The explicit length 4 keeps the NUL inside the string; built from the literal alone it would
    // end at "ab".
    for (const std::string& bad : std::vector<std::string>{"abc\r\nX-Evil: 1", "abc; admin=1", std::string("ab\0c", 4)})
    {
        WebSession.sessionId = bad;
        // The request is only built and its text looked at; it is never run, so nothing goes over
        // the network.
        HttpsGCPostMsg request(NetClient->IoContext(), &handler, &Payload);
        // Searching for the bare header name shows that the whole cookie is left out, not merely
        // cut at the bad character.
        EXPECT_EQ(request.RequestText().find("Cookie"), std::string::npos);
        EXPECT_EQ(request.RequestText().find("X-Evil"), std::string::npos);
    }
    EXPECT_TRUE(LogHas("W: BC:GCPostMsg Session cookie refused"));
    // Now the session is good and the token is bad: the cookie must still be sent, while the
    // token's extra line must not appear.
    WebSession.sessionId = "ABC";
    WebSession.clientToken = "tok\r\nX-Evil: 1";
    HttpsGCPostMsg request(NetClient->IoContext(), &handler, &Payload);
    EXPECT_NE(request.RequestText().find("Cookie: JSESSIONID=ABC\r\n"), std::string::npos);
    EXPECT_EQ(request.RequestText().find("X-Evil"), std::string::npos);
}

TEST_F(WebExchangeTest, UntrustedCertificatesAndForeignNamesEndTheHandshake)
{
    // Started for its CA, which the client now trusts; the scripted servers below take over the
    // port.
    WebService& service = StartService();
    const auto& files = service.Certificates();
    const auto folder = m_folder->Path();
    // A certificate from a CA the client does not know, and one from the trusted CA
    // for another name only.
    MakeCertificateAuthority(folder / "other-ca.pem", folder / "other-ca.key", "Other");
    // The names are right here, so the unknown CA is the one reason to refuse it.
    MakeServerCertificate(folder / "other-ca.pem", folder / "other-ca.key", {"localhost", "127.0.0.1"},
                          folder / "untrusted.pem", folder / "untrusted.key");
    // The reverse: the CA is the trusted one and only the name does not fit.
    MakeServerCertificate(files.caCertificate, files.caKey, {"elsewhere.example"}, folder / "foreign.pem",
                          folder / "foreign.key");
    struct Case
    {
        std::string certificate;
        std::string host;
    };
    // The foreign certificate is tried against a host name and an address, which certificates list
    // as different kinds of name.
    const Case cases[] = {{"untrusted", "localhost"}, {"foreign", "localhost"}, {"foreign", "127.0.0.1"}};
    RecordingHandler handler;
    for (const Case& c : cases)
    {
        // The scripted reply is a valid one, so a client that let the handshake pass would deliver
        // it and raise the call count.
        ScriptedTlsServer server(folder / (c.certificate + ".pem"), folder / (c.certificate + ".key"),
                                 ScriptedTlsServer::Mode::Reply, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        WebSession.host = c.host;
        WebSession.port = std::to_string(server.Port());
        RunExchange(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
        EXPECT_TRUE(LogHas("E: BC:GCPostMsg Handshake failed: certificate verify failed")) << c.certificate;
    }
    EXPECT_EQ(handler.calls, 0);

    // The service's own certificate names the address too.
    StartService();
    // StartService has set the port back from the last scripted server, but it leaves the host
    // alone.
    WebSession.host = "127.0.0.1";
    RunExchange(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
    EXPECT_EQ(handler.calls, 1) << Log();
}

TEST_F(WebExchangeTest, AServerThatNeverAnswersTimesOut)
{
    StartService();
    const auto& files = m_service->Certificates();
    // Short, so that both cases end long before RunExchange gives up after 20 s.
    WebSession.connectTimeoutSeconds = 0.3;
    WebSession.replyTimeoutSeconds = 0.3;
    RecordingHandler handler;
    // NoHandshake accepts the connection but never answers the TLS greeting, so the connecting
    // limit has to cover the handshake too. Silent completes the handshake and reads the request,
    // which leaves the reply limit to end it.
    const std::pair<ScriptedTlsServer::Mode, std::string> cases[] = {
        {ScriptedTlsServer::Mode::NoHandshake, "E: BC:GCPostMsg Timed out after 0.3 s connecting"},
        {ScriptedTlsServer::Mode::Silent, "E: BC:GCPostMsg Timed out after 0.3 s waiting for the reply"},
    };
    for (const auto& [mode, line] : cases)
    {
        // The server keeps its sockets open until it is destroyed at the end of the turn; closing
        // them earlier would show the client a lost connection instead of silence.
        ScriptedTlsServer server(files.certificate, files.key, mode);
        WebSession.port = std::to_string(server.Port());
        RunExchange(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
        EXPECT_TRUE(LogHas(line)) << Log();
    }
    EXPECT_EQ(handler.calls, 0);
    // The time-out is the one line: the failed read after it is not logged again.
    EXPECT_FALSE(LogHas("Seceive headers failed")) << Log();
    EXPECT_FALSE(LogHas("Handshake failed")) << Log();
}

TEST_F(WebExchangeTest, AFailureIsOneLineEvenWhileTheCallerHoldsTheRequest)
{
    StartService();
    const auto& files = m_service->Certificates();
    const double limit = 1.5;
    WebSession.connectTimeoutSeconds = limit;
    WebSession.replyTimeoutSeconds = limit;
    RecordingHandler handler;
    // A server error, and a refused connection (a port nobody listens on).
    ScriptedTlsServer server(files.certificate, files.key, ScriptedTlsServer::Mode::Reply,
                             "HTTP/1.0 500 Internal Server Error\r\n\r\n");
    std::string refusedPort;
    {
        // Port 0 lets the system pick a free port. The probe closes at the end of this block, and
        // connecting to that port is then refused.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        refusedPort = std::to_string(probe.local_endpoint().port());
    }
    const auto start = std::chrono::steady_clock::now();
    // Holding the requests keeps their destruction from hiding a timer that is still armed after
    // the failure.
    std::vector<std::shared_ptr<SSLHttps>> held;
    for (const std::string& port : {std::to_string(server.Port()), refusedPort})
    {
        WebSession.port = port;
        // RunExchange cannot be used here, since it waits for the request to be released.
        held.push_back(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
        held.back()->Run(true);
    }
    // Past both time limits after the failures, with the requests still held.
    const auto until = start + std::chrono::duration<double>(2 * limit + 0.5);
    // Polls by the clock: with a limit of 1.5 s the wait ends 3.5 s after the start, enough for a
    // connecting and a reply time-out one after the other.
    while (std::chrono::steady_clock::now() < until)
    {
        PollNetwork();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string log = Log();
    EXPECT_TRUE(LogHas("E: BC:GCPostMsg Server error:500 Internal Server Error")) << log;
    EXPECT_TRUE(LogHas("E: BC:GCPostMsg Connect failed:")) << log;
    EXPECT_FALSE(LogHas("Timed out")) << log;
    std::size_t lines = 0;
    // Counts every error line of the client; the search resumes one character past each hit. Two
    // failed requests must give exactly two.
    for (std::size_t at = log.find("E: BC:"); at != std::string::npos; at = log.find("E: BC:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(WebExchangeTest, RepliesTheServiceNeverSendsAreReadByTheRules)
{
    StartService();
    const auto& files = m_service->Certificates();
    // The limit for the cases below: an announced 5000 is a valid number but too large, while
    // 99999999999 is already refused as a number.
    WebSession.maxReplyBytes = 1000;
    struct Case
    {
        std::string reply;
        std::string line;          // expected log line, empty: delivered
        std::string body;          // expected body when delivered
        std::string sessionAfter;  // expected JSESSIONID after
    };
    // The two cookie cases differ in the semicolon after the value: "abc; Path=/" is stored as
    // "abc", while "abc" ended by the line end leaves the session empty. The announced length of
    // 10 with two bytes sent fails while reading the rest.
    const Case cases[] = {
        // More bytes than announced arrive in the first read: the body is the announced
        // length, as when the rest comes in a later read.
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}xyz", "", "{}", ""},
        {"HTTP/1.0 200 OK\r\nSet-Cookie: JSESSIONID=abc; Path=/\r\nContent-Length: 2\r\n\r\n{}", "", "{}", "abc"},
        {"HTTP/1.0 200 OK\r\nSet-Cookie: JSESSIONID=abc\r\nContent-Length: 2\r\n\r\n{}", "", "{}", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: lots\r\n\r\n{}",
         "E: BC:GCPostMsg Server sent an invalid content length:lots", "", ""},
        // A negative length is no length: the reply is not taken as complete.
        {"HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n{}",
         "E: BC:GCPostMsg Server sent an invalid content length:-5", "", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 2x\r\n\r\n{}",
         "E: BC:GCPostMsg Server sent an invalid content length:2x", "", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n{}",
         "E: BC:GCPostMsg Server sent an invalid content length:99999999999", "", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n{}", "E: BC:GCPostMsg Reply too large:5000 bytes", "", ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n{}", "E: BC:GCPostMsg Recv content failed:", "", ""},
        {"SPDY/9 200 OK\r\n\r\n", "E: BC:GCPostMsg Server responded unexpectedly", "", ""},
    };
    for (const Case& c : cases)
    {
        ScriptedTlsServer server(files.certificate, files.key, ScriptedTlsServer::Mode::Reply, c.reply);
        WebSession.port = std::to_string(server.Port());
        // Without this the "abc" stored by the second case would still be there when the third
        // expects an empty session.
        WebSession.sessionId.clear();
        RecordingHandler handler;
        RunExchange(std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, &Payload));
        if (c.line.empty())
        {
            EXPECT_EQ(handler.calls, 1) << c.reply << "\n" << Log();
            EXPECT_EQ(handler.body, c.body);
        }
        else
        {
            EXPECT_EQ(handler.calls, 0) << c.reply;
            EXPECT_TRUE(LogHas(c.line)) << c.line << "\n" << Log();
        }
        // Checked for refused replies as well, which must leave the session empty.
        EXPECT_EQ(WebSession.sessionId, c.sessionAfter) << c.reply;
    }
}
