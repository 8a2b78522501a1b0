// A real run as Tarvoset uploads it: the run engine's document of a fast run goes
// through SessionFlow::SubmitResults (the game data, the version and the captcha result
// added) and the HTTPS client to the web service. The run record it answers with is
// read as the run history reads it, and the result page of the run is fetched: every
// component (CPU, memory, GPU, drive) shows its scores in both. A run whose reply never
// came, kept and sent again, is stored once and answered as the first time; one refused
// by a full store (507) or for its address's budget (429) stays kept, as other
// refusals do, and goes at the next start. A version check whose session and report the
// store cannot keep is answered all the same, as Tarvoset reads it.
#include "Core/TextRating.h"
#include "Flow/RunHistory.h"
#include "Flow/SessionFlow.h"
#include "Network/ReplyParsing.h"
#include "Network/SSLHttps.h"
#include "Network/WebSession.h"
#include "StandIns/WebService/WebService.h"
#include "tests/StandIns/WebServiceFixture.h"
#include "tests/TempFolder.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
class Replies : public ISSLClientHandler
{
public:
    void OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body) override
    {
        kind = info.kind;
        text.assign(body.begin(), body.end());
        answered = true;
    }
    bool answered = false;
    RequestKind kind{};
    std::string text;
};

// The process-wide values the upload uses, put back afterwards; the upload keeps a
// copy of itself under "User/", so the test works in a folder of its own.
class WebServiceUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_savedSession = WebSession;
        m_savedSelection = BenchSelection;
        m_savedFolder = std::filesystem::current_path();
        std::filesystem::current_path(m_folder.Path());
    }
    void TearDown() override
    {
        std::filesystem::current_path(m_savedFolder);
        WebSession = m_savedSession;
        BenchSelection = m_savedSelection;
    }

    // Tarvoset's web settings pointed at the service.
    static void PointAt(const WebService& service)
    {
        WebSession.host = "localhost";
        WebSession.port = std::to_string(service.Port());
        WebSession.caFile = service.Certificates().caCertificate.string();
    }

    TempFolder m_folder{"qrx-upload-"};
    WebSessionValues m_savedSession;
    BenchSelectionFlags m_savedSelection;
    std::filesystem::path m_savedFolder;
};
} // namespace

TEST_F(WebServiceUploadTest, ARealRunShowsEveryComponentsScoresOnItsPageAndInItsRecord)
{
    WebService service(std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", (m_folder.Path() / "service").string()})));
    service.Start();
    PointAt(service);
    WebSession.sessionId.clear();
    WebSession.clientToken.clear();

    // A full run: both halves have arrived, a game was played, no captcha was asked for.
    boost::asio::io_context io;
    Replies replies;
    SessionFlow session(io, &replies);
    BenchSelection = {true, true, true, true};
    session.fullRun = false;
    session.levelStats.Reset(0);
    CubeGameScore game;
    game.redPoints = 3;
    game.shots = 12;
    game.hits = 7;
    game.pointsGained = 40;
    session.uploadedGameRows.push_back(game);
    const std::string document = RealRunDocument();
    session.runDocument.assign(document.begin(), document.end());
    session.SubmitResults();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!replies.answered && std::chrono::steady_clock::now() < limit)
    {
        io.poll();
        io.restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(replies.answered);
    ASSERT_EQ(replies.kind, GCPostFullBenchmarks);

    // The reply: the page's address, a line feed, the run record.
    const std::size_t end = replies.text.find('\n');
    ASSERT_NE(end, std::string::npos) << replies.text;
    const std::string address = replies.text.substr(0, end);
    RunRecord record;
    ReadRunRecord(record, nlohmann::json::parse(replies.text.substr(end + 1)));
    EXPECT_NEAR(record.version, 5.33f, 1e-4f);
    ASSERT_EQ(record.components.size(), 4u);
    EXPECT_EQ(record.PartsText(), "C|R|G|S (4)");
    for (const RealScore& score : RealScores)
    {
        const auto part = std::find_if(record.components.begin(), record.components.end(),
                                       [&](const RunComponent& c) { return c.type == score.type; });
        ASSERT_NE(part, record.components.end()) << score.type;
        EXPECT_FALSE(part->description.empty()) << score.type;
        const auto column = std::find_if(part->benchColumns.begin(), part->benchColumns.end(),
                                         [&](const auto& c) { return c.first == score.label; });
        ASSERT_NE(column, part->benchColumns.end()) << score.type << " " << score.label;
        EXPECT_NEAR(column->second, score.value, 1e-3) << score.label;
    }

    // The page of the run.
    RequestHead get;
    get.method = "GET";
    get.target = address.substr(address.find("/UserRun/"));
    const ServiceReply page = service.Handle(get, "");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("No scores."), std::string::npos);
    EXPECT_EQ(page.body.find("Unnamed part"), std::string::npos);
    EXPECT_NE(page.body.find("Memory Kit (RAM)"), std::string::npos);
    for (const RealScore& score : RealScores)
        EXPECT_NE(page.body.find(std::string("<td>") + score.label + "</td>"), std::string::npos)
            << score.label;
    service.Stop();
}

TEST_F(WebServiceUploadTest, ARunKeptAsUndeliveredAndSentAgainIsStoredOnceAndAnsweredAsTheFirstTime)
{
    WebService service(std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", (m_folder.Path() / "service").string()})));
    // What arrives of the upload, as sent.
    std::mutex sentMutex;
    std::vector<std::string> sent;
    service.requestTap = [&](const std::string& request)
    {
        std::lock_guard lock(sentMutex);
        sent.push_back(request.substr(request.find("\r\n\r\n") + 4));
    };
    service.Start();
    PointAt(service);
    WebSession.sessionId.clear();
    WebSession.clientToken.clear();
    BenchSelection = {true, true, true, true};
    const auto answer = [](boost::asio::io_context& io, const Replies& replies)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!replies.answered && std::chrono::steady_clock::now() < limit)
        {
            io.poll();
            io.restart();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return replies.answered;
    };

    boost::asio::io_context io;
    Replies first;
    {
        SessionFlow session(io, &first);
        session.fullRun = false;
        session.levelStats.Reset(0);
        const std::string document = RealRunDocument();
        session.runDocument.assign(document.begin(), document.end());
        session.SubmitResults();
        ASSERT_TRUE(answer(io, first));
    }
    ASSERT_EQ(service.Store().RunCount(), 1);
    ASSERT_EQ(sent.size(), 1u);

    // The reply was never handled (this handler, unlike Tarvoset's, never marks the run
    // delivered): the upload stays kept as Tarvoset keeps every one before sending it,
    // its kind, a line feed and the body, and goes again at the next start.
    const auto kept = std::filesystem::path(PendingRunsFolder) / "1.upload";
    std::ifstream file(kept, std::ios::binary);
    const std::string keptText((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(keptText, std::string(RequestKindNames.at(GCPostFullBenchmarks)) + "\n" + sent[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // another time of receipt
    Replies again;
    SessionFlow next(io, &again);
    next.SubmitPendingRun();
    ASSERT_TRUE(answer(io, again));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], sent[0]); // sent byte for byte as the first time
    EXPECT_EQ(again.text, first.text); // the page's address and the record, its time too
    EXPECT_EQ(service.Store().RunCount(), 1);
    service.Stop();
}

TEST_F(WebServiceUploadTest, ARunRefusedForRoomIsKeptAsUndeliveredAndGoesOnceThereIsRoom)
{
    BenchSelection = {true, true, true, true};
    boost::asio::io_context io;
    const auto connect = [&](WebService& service)
    {
        service.Start();
        PointAt(service);
    };
    // Polls until the upload's exchange is over, answered or not.
    const auto exchange = [&](SessionFlow& session)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((session.uploadInFlight && !session.uploadRequest.expired()) && std::chrono::steady_clock::now() < limit)
        {
            io.poll();
            io.restart();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        session.CheckUpload();
    };
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const struct
    {
        const char* status; // as the service's error output says it
        std::function<void(StoreLimits&)> refusing;
        long long stored; // before the upload, from Tarvoset's address
    } cases[] = {
        // Room for the messages, sessions and write-ahead log, and none to speak of for runs.
        {"507", [](StoreLimits& limits)
         {
             limits = StoreLimitsFor(4 << 20);
             limits.storeBytes = ReservedBytes(limits) + 1;
         },
         0},
        // Tarvoset's address has stored its hour's budget (Tarvoset keeps the run just
        // the same; it does not read Retry-After).
        {"429", [](StoreLimits& limits) { limits.addressBytesPerHour = MinRunCharge; }, 1},
    };
    for (const auto& c : cases)
    {
        const auto data = m_folder.Path() / (std::string("service-") + c.status);
        ServiceOptions options =
            std::get<ServiceOptions>(ParseServiceOptions({"--port", "0", "--data", data.string()}));
        c.refusing(options.storeLimits);
        Replies refused;
        testing::internal::CaptureStderr();
        {
            WebService full(options);
            for (long long i = 0; i < c.stored; ++i)
                full.Store().AddRun("full", "s", {{"earlier", i}}, now, false, "127.0.0.1");
            connect(full);
            SessionFlow session(io, &refused);
            session.fullRun = false;
            session.levelStats.Reset(0);
            const std::string document = RealRunDocument();
            session.runDocument.assign(document.begin(), document.end());
            session.SubmitResults();
            exchange(session);
            EXPECT_FALSE(refused.answered) << c.status; // no reply is handed on
            EXPECT_FALSE(session.uploadInFlight) << c.status;
            EXPECT_EQ(session.pendingUploads.size(), 1u) << c.status;
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(PendingRunsFolder) / "1.upload")) << c.status;
            EXPECT_EQ(full.Store().RunCount(), c.stored) << c.status;
            full.Stop();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(std::string("refused with ") + c.status), std::string::npos) << said;

        // The next start, with room: the kept run goes and is stored.
        options.storeLimits = StoreLimits{};
        WebService roomy(options);
        connect(roomy);
        Replies delivered;
        SessionFlow next(io, &delivered);
        next.SubmitPendingRun();
        exchange(next);
        EXPECT_TRUE(delivered.answered) << c.status;
        EXPECT_EQ(roomy.Store().RunCount(), c.stored + 1) << c.status;
        roomy.Stop();
        // This handler never marks a run delivered (Tarvoset's does): the next case
        // starts with none kept.
        std::filesystem::remove_all(PendingRunsFolder);
    }
}

TEST_F(WebServiceUploadTest, AVersionCheckTheStoreCannotKeepIsAnsweredAsTarvosetReadsIt)
{
    WebService service(std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", (m_folder.Path() / "service").string()})));
    // No room on the store's disk: every write is refused.
    service.Store().ReadFreeSpaceWith([](const std::filesystem::path&) { return 0LL; });
    service.Start();
    PointAt(service);
    WebSession.sessionId.clear();
    WebSession.clientToken.clear();

    // The first version check of a run, with its PreBench request, as Tarvoset sends it.
    boost::asio::io_context io;
    Replies replies;
    const std::string body =
        "pbpayload=" + EncodePayload(R"({"PBREQ":{"BAT":"00","CPM":"x","GPM":"y","RF":3200,"RPM":"z"}})") + "&";
    testing::internal::CaptureStderr();
    std::make_shared<HttpsGCPostCheckVersion>(io, &replies, std::string(40, 'A'), &body)->Run(true);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!replies.answered && std::chrono::steady_clock::now() < limit)
    {
        io.poll();
        io.restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    service.Stop();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(replies.answered);
    ASSERT_EQ(replies.kind, GCPostCheckVersion);
    nlohmann::json reply = ParseReplyJson({replies.text.begin(), replies.text.end()});
    EXPECT_EQ(CaptchaLevelOf(reply), 0);
    EXPECT_EQ(StatusWordOf(reply, "GCPostCheckVersion"), "ok");
    EXPECT_TRUE(reply["PBREP"].is_object());
    // No session was stored, and none is given: the client sends none next, and the
    // service then gives another.
    EXPECT_EQ(WebSession.sessionId, "");
    EXPECT_EQ(reply["NOTSTORED"], nlohmann::json({"session", "PBREQ"}));
    EXPECT_EQ(service.Store().SessionCount(), 0);
    EXPECT_EQ(service.Store().MessageCount(), 0);
    EXPECT_NE(said.find("the store's disk has 0.0 MiB free"), std::string::npos) << said;
}
