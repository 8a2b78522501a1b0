/*
 * Tests the client's network side without a real server: polling, the text of HTTPS requests, a
 * refused connection and refused logins. The fixture gives each of its tests a fresh global
 * NetClient and puts the global WebSession back afterwards, since the requests take host, port and
 * session from it. Requests are built on NetClient's io context, and the one that is run advances
 * through PollNetwork. The login test goes round the socket and passes signed datagrams straight
 * to HandleDatagram. Tests that check log lines close LogFile before they read it back.
 */
#include "Core/Log.h"
#include "Network/Dictionary.h"
#include "Network/NetClient.h"
#include "Network/SSLHttps.h"
#include "Network/WebSession.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace
{
// Counts the replies and ignores what they hold; a count of 0 shows that OnResponse was not
// called.
struct CountingHandler : ISSLClientHandler
{
    int calls = 0;
    void OnResponse(const ResponseInfo&, std::vector<std::uint8_t>) override { ++calls; }
};

// Keeps the tests apart although they work on globals: what one sets in WebSession must not reach
// the next. The request test, for one, starts by expecting no session cookie.
class NetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_saved = WebSession;
        NetClient = std::make_unique<QRXNetClient>();
    }
    void TearDown() override
    {
        // A test may have put another client in place of the one from SetUp; this drops whichever
        // is there now.
        NetClient.reset();
        WebSession = m_saved;
    }
    WebSessionValues m_saved;
};
} // namespace

// An asio context that runs out of work counts as stopped, and then runs nothing posted later
// until it is restarted. The first poll below brings about just that state, so the handler posted
// after it runs only if PollNetwork deals with it.
TEST_F(NetworkTest, PollingAnIdleContextDoesNotStopIt)
{
    PollNetwork(); // nothing to do
    int ran = 0;
    boost::asio::post(NetClient->IoContext(), [&] { ++ran; });
    PollNetwork();
    EXPECT_EQ(ran, 1);
    // Handlers posted by handlers run in the same poll.
    boost::asio::post(NetClient->IoContext(),
                      [&] { boost::asio::post(NetClient->IoContext(), [&] { ++ran; }); });
    PollNetwork();
    EXPECT_EQ(ran, 2);
}

// RequestText gives the request as it would be sent, so nothing here needs a connection. One
// request is compared whole; the table then checks only what differs between the classes.
TEST_F(NetworkTest, RequestClassesWriteTheirRequestLineHeadersAndBody)
{
    WebSession.host = "bench.example";
    WebSession.serviceDomain = "example";
    WebSession.clientToken = "ABCDEFGHIJKLMNOPQRSTUV";
    auto& io = NetClient->IoContext();
    CountingHandler handler;
    // 11 characters long, which is the Content-Length expected below.
    const std::string body = "payload=xyz";

    // No session cookie yet: no Cookie line, even with a client token.
    HttpsGCPostMsg noSession(io, &handler, &body);
    // Comparing the whole text also fixes the order of the headers, the CRLF line ends, and that
    // nothing follows the body.
    EXPECT_EQ(noSession.RequestText(), "POST /api/GCPostMsg/blank HTTP/1.0\r\n"
                                       "Host: bench.example\r\n"
                                       "User-Agent: Tarvoset-GC-v3.05-example\r\n"
                                       "Content-Length: 11\r\n"
                                       "Content-Type: application/x-www-form-urlencoded\r\n"
                                       "\r\n"
                                       "payload=xyz");

    // With a session id set, the requests from here on are expected to carry a Cookie line.
    WebSession.sessionId = "S1";
    struct Case
    {
        std::shared_ptr<SSLHttps> request;
        std::string firstLine;
        std::string cookie;
    };
    // GCPostCheckVersion ends its path in this tag, where the other classes write "blank".
    const std::string tag(40, 'A');
    // For GCPostPatch and GCPostAimtrixResults the expected cookie ends in a line end right after
    // the session id, which proves that no `gct` follows even though a client token is set.
    const Case cases[] = {
        {std::make_shared<HttpsGCPostFullBenchmarks>(io, &handler, &body),
         "POST /apilog/fullbench/GCPostFullBenchmarks/blank HTTP/1.0",
         "Cookie: JSESSIONID=S1; gct=ABCDEFGHIJKLMNOPQRSTUV"},
        {std::make_shared<HttpsGCPostSelBenchmarks>(io, &handler, &body),
         "POST /apilog/selbench/GCPostSelBenchmarks/blank HTTP/1.0",
         "Cookie: JSESSIONID=S1; gct=ABCDEFGHIJKLMNOPQRSTUV"},
        {std::make_shared<HttpsGCPostCheckVersion>(io, &handler, tag, &body),
         "POST /api/GCPostCheckVersion/" + tag + " HTTP/1.0",
         "Cookie: JSESSIONID=S1; gct=ABCDEFGHIJKLMNOPQRSTUV"},
        {std::make_shared<HttpsGCPostPatch>(io, &handler, &body), "POST /api/GCPostPatch/blank HTTP/1.0",
         "Cookie: JSESSIONID=S1\r\n"},
        {std::make_shared<HttpsGCPostAimtrixResults>(io, &handler, &body),
         "POST /api/GCPostAimtrixResults/blank HTTP/1.0", "Cookie: JSESSIONID=S1\r\n"},
        {std::make_shared<HttpsGCPostMsg>(io, &handler, &body), "POST /api/GCPostMsg/blank HTTP/1.0",
         "Cookie: JSESSIONID=S1; gct=ABCDEFGHIJKLMNOPQRSTUV\r\n"},
    };
    for (const auto& c : cases)
    {
        const std::string text = c.request->RequestText();
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the text begins with the request line.
        EXPECT_EQ(text.rfind(c.firstLine + "\r\n", 0), 0u) << text;
        EXPECT_NE(text.find(c.cookie), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\r\n\r\npayload=xyz")) << text;
    }

    // Without a body the header lines end in two further line ends.
    HttpsGCPostCheckVersion noBody(io, &handler, tag, nullptr);
    EXPECT_TRUE(noBody.RequestText().ends_with("gct=ABCDEFGHIJKLMNOPQRSTUV\r\n\r\n\r\n"));
    // A null body leaves the header out altogether; it is not sent with a length of 0.
    EXPECT_EQ(noBody.RequestText().find("Content-Length"), std::string::npos);
}

// A connection that fails must be logged, must not call the handler, and must let the request go.
// The last is seen through a weak pointer, as the test keeps no owner of its own.
TEST_F(NetworkTest, AnExchangeWithoutTransportEndsInOneLogLineAndNoReply)
{
    // The process id in the name keeps test runs at the same time from writing to one file.
    const auto log =
        std::filesystem::temp_directory_path() / ("qrx-net-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(OpenLogFile(log));
    CountingHandler handler;
    // A loopback port nobody listens on: the connection is refused.
    {
        boost::asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // which leaves a port number that was just free and has no listener.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        WebSession.port = std::to_string(probe.local_endpoint().port());
    }
    WebSession.host = "127.0.0.1";
    std::weak_ptr<SSLHttps> pending;
    {
        auto request = std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &handler, nullptr);
        // Once this block ends, `request` is gone and only the operations the request started can
        // keep it alive.
        request->Run(true);
        pending = request;
    }
    EXPECT_FALSE(pending.expired()); // kept alive by its pending handler
    // At most 1000 rounds of a millisecond's sleep each, so a request that never ends fails the
    // test instead of hanging it.
    for (int round = 0; round < 1000 && !pending.expired(); ++round)
    {
        PollNetwork();
        ::usleep(1000);
    }
    EXPECT_TRUE(pending.expired());
    EXPECT_EQ(handler.calls, 0);
    // Closed first, so that lines still in the buffer are in the file when it is read.
    LogFile.close();
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("E: BC:GCPostMsg Connect failed"), std::string::npos);
    std::filesystem::remove(log);
}

// The rows fix both sides of the rule. "try again" is enough by itself, but a full address needs
// the whole phrase: "the server holds 8 players" and "your address" are each refused for good when
// alone. The count may be any number, with "player" or "players".
TEST(NetClientRefusal, RefusalsThatSayToTryAgainOrOfAFullAddressAreTriedAgain)
{
    const struct
    {
        std::string_view reason;
        bool triedAgain;
    } cases[] = {
        {"you logged in and out too often, try again in a few seconds", true},
        {"the server holds 8 players of your address", true},
        {"the server holds 1 player of your address", true},
        {"busy, try again later", true},
        {"refused", false},
        {"", false},
        {"the server holds 8 players", false},
        {"your address", false},
        {"the server holds your credential", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QRXNetClient::RefusalTriedAgain(c.reason), c.triedAgain) << c.reason;
}

// Each row plays one attempt through: login, a refusal under another key, the real refusal, copies
// of it, a late answer, and a new login. The last part shows the opposite order, where the answer
// comes first.
TEST_F(NetworkTest, ALoginRefusedInPlaceOfItsAnswerEndsTheAttemptWithItsReason)
{
    const auto log =
        std::filesystem::temp_directory_path() / ("qrx-net-refused-" + std::to_string(::getpid()) + ".log");
    ASSERT_TRUE(OpenLogFile(log));
    GuestCredentials guest;
    guest.qrxId = 7;
    guest.authIp = "127.0.0.1";
    guest.authLogin = "Guest7";
    guest.authGCT = "ABCDEFGHIJKLMNOPQRSTUV";
    guest.authTok = "00112233445566778899aabbccddeeff";
    // The server's datagram numbered 1, as the login answer or its refusal is, signed with
    // `key`.
    const auto fromServer =
        [](std::uint8_t type, std::uint8_t id, std::string_view text, const std::vector<std::uint8_t>& key)
    {
        const std::vector<std::uint8_t> payload = WriteInfoText(text);
        QRXSeriC::MInfo m;
        m.header = {type, id, 1, 0, 1};
        // The header part states the size of the text that follows it, so it has to be set from
        // the payload actually appended.
        m.payloadLength = static_cast<std::uint16_t>(payload.size());
        std::vector<std::uint8_t> bytes = MessageBytes(m, payload);
        return *SignDatagram(key, bytes);
    };
    struct Case
    {
        const char* what;
        std::string text;
        std::string shown;
    };
    // In the second row the escape character, the line end and the two bytes of the accented
    // letter go, while "[2J" and the space are printable and stay: "full[2J now". An empty reason
    // becomes "refused", so that an empty `loginRefusal` can stand for no refusal at all.
    const Case cases[] = {
        {"a reason", "the server holds 8 players of your address",
         "the server holds 8 players of your address"},
        {"control characters and bytes past ASCII left out", "full\x1b[2J\n\xc3\xa9 now", "full[2J now"},
        {"no reason", "", "refused"},
        {"a reason cut to its limit", std::string(300, 'x'),
         std::string(QRXNetClient::LoginRefusalLimit, 'x')},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        NetClient = std::make_unique<QRXNetClient>();
        NetClient->Login(guest);
        // Copied, because the refusal empties the client's key and the test still has to sign
        // later datagrams with it.
        const std::vector<std::uint8_t> key = NetClient->key;
        // Another key's refusal is no refusal of this login.
        NetClient->HandleDatagram(
            fromServer(SCCmd, 0, "forged", std::vector<std::uint8_t>(DatagramKeySize, 1)));
        EXPECT_TRUE(NetClient->loginRefusal.empty());
        NetClient->HandleDatagram(fromServer(SCCmd, 0, c.text, key));
        EXPECT_EQ(NetClient->loginRefusal, c.shown);
        EXPECT_FALSE(NetClient->connected);
        // The attempt is over: an answer that comes after it is not taken. The
        // credentials stay for the same login to be made again.
        EXPECT_TRUE(NetClient->key.empty());
        // ASSERT, as the next line reads through `credentials`.
        ASSERT_TRUE(NetClient->credentials);
        EXPECT_EQ(NetClient->credentials->authLogin, "Guest7");
        // The refusal's other copies, once it was taken, are no refusal of their own: one
        // refusal spends one try.
        NetClient->loginRefusal.clear();
        // These carry the right signature for the attempt, so it is the attempt being over that
        // makes them count for nothing.
        for (int copy = 0; copy < 3; ++copy)
            NetClient->HandleDatagram(fromServer(SCCmd, 0, c.text, key));
        EXPECT_TRUE(NetClient->loginRefusal.empty());
        QRXSeriC::MLogin answer;
        answer.header = {SCLogin, 5, 1, 0, 1};
        std::vector<std::uint8_t> bytes = MessageBytes(answer, {});
        NetClient->HandleDatagram(*SignDatagram(key, bytes));
        EXPECT_FALSE(NetClient->connected);
        // The late answer names player 5; the id staying 0 shows that nothing of it was taken
        // over.
        EXPECT_EQ(NetClient->playerId, 0);
        // The next login starts without it.
        NetClient->Login(guest);
        EXPECT_TRUE(NetClient->loginRefusal.empty());
    }
    // Once the login is answered, an SCCmd changes nothing.
    NetClient = std::make_unique<QRXNetClient>();
    NetClient->Login(guest);
    const std::vector<std::uint8_t> key = NetClient->key;
    QRXSeriC::MLogin answer;
    answer.header = {SCLogin, 5, 1, 0, 1};
    std::vector<std::uint8_t> bytes = MessageBytes(answer, {});
    NetClient->HandleDatagram(*SignDatagram(key, bytes));
    ASSERT_TRUE(NetClient->connected);
    QRXSeriC::MInfo later;
    // Numbered 2, the next after the login answer, so that it is not merely dropped as a repeat of
    // number 1.
    later.header = {SCCmd, 0, 2, 0, 1};
    bytes = MessageBytes(later, {});
    NetClient->HandleDatagram(*SignDatagram(key, bytes));
    EXPECT_TRUE(NetClient->connected);
    EXPECT_TRUE(NetClient->loginRefusal.empty());
    LogFile.close();
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("W: GS login refused: the server holds 8 players of your address"),
              std::string::npos);
    // The text signed with another key must not show up in the log either.
    EXPECT_EQ(s.str().find("forged"), std::string::npos);
    std::filesystem::remove(log);
}
