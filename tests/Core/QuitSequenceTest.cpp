/*
 * Runs the application's quit path: the instance lock is released, and the collected event trail
 * is sent in one last message post, for which the program waits a limited time. A fake post,
 * installed through the application's factory, stays alive until the test releases it, so the wait
 * can be ended after a chosen number of sleeps or never. Other cases have nothing to send, fail to
 * start, or use the real post against a closed port.
 */
#include "AppFixture.h"

#include "Core/PayloadCodec.h"
#include "Core/Sounds.h"

#include "Network/WebSession.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace
{
// A message post that stays pending until the test lets it go, or that cannot start.
class FakePost : public SSLHttps
{
public:
    FakePost(boost::asio::io_context& io, ISSLClientHandler* handler, bool failToStart)
        : SSLHttps(io, handler, GCPostMsg), m_failToStart(failToStart)
    {
    }
    void Run(bool connect) override
    {
        if (m_failToStart) throw std::runtime_error("resolve: Host not found");
        // The post owns itself while pending, so it outlives the quit code's own pointer until
        // Release breaks the cycle.
        if (connect) keepAlive = shared_from_this();
    }
    std::shared_ptr<SSLHttps> keepAlive;

private:
    bool m_failToStart;
};

class QuitSequenceTest : public AppFixture
{
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // Past the version check, which would take the trail with it.
        Session->state = SessionState::Welcome;
        m_savedWeb = WebSession;
    }

    // Installs the fake; it finishes after `sleeps` rounds of the quit wait (never
    // when negative).
    void UseFakePost(int sleeps, bool failToStart = false)
    {
        m_app->SetQuitPostFactory(
            [this, failToStart](boost::asio::io_context& io, ISSLClientHandler* handler,
                                const std::string& body)
            {
                ++m_posts;
                m_body = body;
                auto post = std::make_shared<FakePost>(io, handler, failToStart);
                m_post = post;
                return post;
            });
        // Runs at each sleep of the quit wait with the number so far; a negative value never
        // matches, so that post stays unanswered.
        m_onPlainSleep = [this, sleeps](int count)
        {
            if (count == sleeps) Release();
        };
    }

    // The whole quit, waiting included, happens inside this one Tick.
    bool QuitFrame()
    {
        PostQuitMessage(0);
        return m_app->Tick();
    }

    void Release()
    {
        // The locked pointer keeps the post alive while its own reference is cleared; it is
        // destroyed when this statement ends, if nothing else holds it.
        if (auto post = m_post.lock()) post->keepAlive.reset();
    }

    void TearDown() override
    {
        // Frees a post that was never answered, which would otherwise keep itself alive past the
        // application and its handler.
        Release();
        AppFixture::TearDown();
        WebSession = m_savedWeb;
    }

    WebSessionValues m_savedWeb;

    int m_posts = 0;
    std::string m_body;
    std::weak_ptr<FakePost> m_post;
};
} // namespace

TEST_F(QuitSequenceTest, PostsTheEventTrailAndWaitsForTheRequest)
{
    InstanceMutex = std::make_unique<SingleInstance>("TarvosetInstMutex", m_folder / "run");
    ASSERT_TRUE(InstanceMutex->Acquire("x"));
    EventTrail::Add("TLBen");
    UseFakePost(3);
    ASSERT_TRUE(QuitFrame());

    EXPECT_EQ(InstanceMutex, nullptr); // released first
    EXPECT_TRUE(AudioOff);
    ASSERT_EQ(m_posts, 1);
    // Nothing may still hold the post once the wait is over.
    EXPECT_TRUE(m_post.expired());
    const std::string& body = m_body;
    ASSERT_EQ(body.rfind("payload=", 0), 0u);
    bool complete = false;
    // "payload=" is 8 characters long; what follows is base64 text around a zlib stream.
    const auto json = InflateBytes(DecodeBase64Url(body.substr(8)), &complete);
    ASSERT_TRUE(complete);
    const std::string text(json.begin(), json.end());
    EXPECT_EQ(text.rfind(R"([{"LM":"CEV{)", 0), 0u) << text;
    EXPECT_NE(text.find(":0,TLBen:0,R}"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(","MT":"GCLog"}])"), std::string::npos) << text;
    EXPECT_EQ(EventTrail::EventCount(), 0);

    // Ele0 and MouCap0 of the start, then TLBen.
    EXPECT_TRUE(LogHas("D: Quit ec:3 updating:false"));
    EXPECT_TRUE(LogHas("D: Quit post 300ms"));
    EXPECT_EQ(m_plainSleeps, 3);
}

TEST_F(QuitSequenceTest, NothingIsPostedWithoutEventsOrDuringAnUpdate)
{
    UseFakePost(1);
    // Empties the trail, which already holds events from the start of the application.
    EventTrail::Take();
    ASSERT_TRUE(QuitFrame());
    EXPECT_TRUE(LogHas("D: Quit ec:0 updating:false"));

    EventTrail::Add("TLBen");
    Session->SetState(SessionState::Updating);
    ASSERT_TRUE(QuitFrame());
    EXPECT_TRUE(LogHas("D: Quit ec:1 updating:true"));
    // Covers both quits: the first had no events, the second had one but came during an update.
    EXPECT_EQ(m_posts, 0);
    EXPECT_FALSE(LogHas("D: Quit post"));
}

TEST_F(QuitSequenceTest, AnUnansweredPostDelaysTheExitBy49Rounds)
{
    EventTrail::Add("TLBen");
    UseFakePost(-1);
    ASSERT_TRUE(QuitFrame());
    // The last round reaches the limit without sleeping, so 49 sleeps are logged as 5000 ms.
    EXPECT_EQ(m_plainSleeps, 49);
    EXPECT_TRUE(LogHas("D: Quit post 5000ms"));
}

TEST_F(QuitSequenceTest, APostThatCannotStartStillEndsTheProgram)
{
    EventTrail::Add("TLBen");
    UseFakePost(1, true);
    ASSERT_TRUE(QuitFrame());
    EXPECT_TRUE(LogHas("E: Quit post failed: resolve: Host not found"));
}

TEST_F(QuitSequenceTest, TheRealMessagePostEndsAfterOnePoll)
{
    // A loopback port nobody listens on: the connection is refused at once.
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
        // leaving a port number without a listener.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        WebSession.port = std::to_string(probe.local_endpoint().port());
    }
    WebSession.host = "127.0.0.1";
    EventTrail::Add("TLBen");
    // No factory is set here, so the quit makes its real post, and the refused connection ends the
    // wait in its first round.
    ASSERT_TRUE(QuitFrame());
    EXPECT_TRUE(LogHas("E: BC:GCPostMsg Connect failed"));
    EXPECT_TRUE(LogHas("D: Quit post 100ms"));
}
