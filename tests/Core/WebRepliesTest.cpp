// The application's handling of the web service's replies, against the service on
// loopback, and the PreBench and browser helpers around it.
#include "AppFixture.h"

#include "Core/PayloadCodec.h"
#include "Core/World/BenchIcons.h"
#include "Core/WebReplies.h"
#include "Flow/InterfaceState.h"
#include "Flow/PreBench.h"
#include "Network/Browser.h"
#include "Network/Update.h"
#include "Network/WebSession.h"
#include "Platform/StopRequests.h"
#include "StandIns/WebService/WebService.h"
#include "tests/TempFolder.h"

#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>

namespace
{
// Runs the application against a real WebService on a free loopback port. The service's requests
// are caught by requestTap, run records by RunRecordSink and opened addresses by BrowserStarter,
// so a test can look at both ends of an exchange. Nothing waits in the background on the test's
// side: replies arrive while PollUntil calls PollNetwork. The web session is a global; it is saved
// before the base set-up and restored after the base tear-down.
class WebRepliesTest : public AppFixture
{
protected:
    void SetUp() override
    {
        m_saved = WebSession;
        AppFixture::SetUp();
        WebSession.sessionId.clear();
        WebSession.clientToken.clear();
        // These values and flags are globals that replies and commands change, so each test starts
        // from a known state rather than from what the test before it left.
        PreBenchReplyValues = {};
        NoCaptchaRequired = SignInRequested = BenchHistoryOpen = false;
        RunRecordSink = [this](const std::vector<std::uint8_t>& bytes) { m_records.emplace_back(bytes.begin(), bytes.end()); };
        BrowserStarter = [this](const std::string& address)
        {
            m_opened.push_back(address);
            return true;
        };
    }
    void TearDown() override
    {
        // The service goes first: its tap uses m_tapMutex and m_requests, which are declared after
        // m_service and would be destroyed before it if it lived on until the fixture's own
        // destruction.
        m_service.reset();
        // The sink holds a pointer to this fixture, or references to a test's locals, and must not
        // outlive them.
        RunRecordSink = nullptr;
        AppFixture::TearDown();
        WebSession = m_saved;
    }

    // Replaces a running service with a new one and points WebSession at it. Only the host, port
    // and CA file are set, so a session id or client token from an earlier exchange carries over
    // to the new service. The data folder is the same for each start within a test.
    void StartService(std::vector<std::string> options = {})
    {
        m_service.reset();
        // Port 0 lets the system pick a free port; the real one is read back through Port() after
        // Start.
        options.insert(options.end(), {"--port", "0", "--data", (m_data.Path() / "service").string()});
        // std::get throws when the parser returned something other than options, so a mistyped
        // option fails the test here.
        m_service = std::make_unique<WebService>(std::get<ServiceOptions>(ParseServiceOptions(options)));
        // Set before Start, so that no request can come in untapped. The lock is needed because
        // the tap and the test may run on different threads.
        m_service->requestTap = [this](const std::string& request)
        {
            std::lock_guard lock(m_tapMutex);
            m_requests.push_back(request);
        };
        m_service->Start();
        WebSession.host = "localhost";
        WebSession.port = std::to_string(m_service->Port());
        WebSession.caFile = m_service->Certificates().caCertificate.string();
    }

    // Polls until `done` holds (a 20 s limit only keeps a broken build from hanging).
    template <typename Done>
    static bool PollUntil(Done done)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < limit)
        {
            PollNetwork();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Asked once more after the loop, so a condition that came true in the last poll before
        // the limit still counts.
        return done();
    }

    // Sends one request and waits until it is finished. There is no completion callback to wait
    // for: the request counts as done once nothing owns it any more, which the weak pointer shows.
    void Exchange(std::shared_ptr<SSLHttps> request)
    {
        std::weak_ptr<SSLHttps> pending = request;
        request->Run(true);
        // The function's own reference has to go, or the weak pointer could never expire. For the
        // same reason callers must not keep a copy of the pointer.
        request.reset();
        EXPECT_TRUE(PollUntil([&] { return pending.expired(); }));
    }

    WebSessionValues m_saved;
    TempFolder m_data{"qrx-replies-"};
    std::unique_ptr<WebService> m_service;
    std::vector<std::string> m_records;
    std::vector<std::string> m_opened;
    // Guards m_requests, which the service's tap fills; hold it whenever the list is read while
    // the service runs.
    std::mutex m_tapMutex;
    std::vector<std::string> m_requests;
};

// The text of a form field of a request, decoded with the payload codec.
std::string DecodedField(const std::string& request, const std::string& name)
{
    // An absent field gives empty text, so a test that searches the result fails on its own
    // expectation.
    const std::size_t at = request.find(name + "=");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 1;
    // For the last field find returns npos; the length is then larger than the rest of the text,
    // and substr stops at the end.
    const std::string encoded = request.substr(from, request.find('&', from) - from);
    const auto bytes = InflateBytes(DecodeBase64Url(encoded));
    return {bytes.begin(), bytes.end()};
}

// A form body with one graphics card and one benchmark result. The name passed in comes back as
// the component's description in the run record, and a different name makes a different document.
std::string Upload(const std::string& gpuName)
{
    // The json library makes an object of a braced list whose elements are all pairs starting with
    // a string, and an array of other lists. The extra braces thus make components and benchmarks
    // arrays of one object each.
    nlohmann::json document = {
        {"systemInfo", {{"osName", "Debian"}}},
        {"components",
         {{{"componentInfo", {{"familyGroup", "Graphics Card"}, {"phyModel", gpuName}}},
           {"benchmarks", {{{"bt", "cube"}, {"fps", "120.5"}}}}}}}};
    return "payload=" + EncodePayload(document.dump());
}
} // namespace

// Sends the version check to a service set up differently for each case and compares the resulting
// session state, captcha level and log line. In the cases with a version word other than ok the
// level still becomes 0, so the captcha part of a reply counts even when the version part stops
// the flow.
TEST_F(WebRepliesTest, TheVersionCheckReplyDecidesTheFlow)
{
    // A captchaLevel of -1 stands for both a reply without a level and no usable reply, since -1
    // is also the value set before each check.
    struct Case
    {
        std::vector<std::string> options;
        SessionState state;
        int captchaLevel;
        std::string line;
    };
    const Case cases[] = {
        {{}, SessionState::Welcome, 0, "C: Version 5.33 ok"},
        {{"--captcha", "none"}, SessionState::Welcome, -1, "I: CH:GCPostCheckVersion Result ok"},
        {{"--captcha", "3"}, SessionState::Welcome, 3, "I: CH:GCPostCheckVersion Result ok"},
        {{"--version-word", "block"}, SessionState::ServerUpgrading, 0, "I: CH:GCPostCheckVersion Result block"},
        {{"--version-word", "notok"}, SessionState::AutoUpgradeFailed, 0,
         "E: CHGCPostCheckVersion server manifest: no program file Tarvoset"},
        {{"--version-word", "force_manual_download"}, SessionState::AutoUpgradeFailed, 0,
         "E: CHGCPostCheckVersion Incremental update not possible\r\n"},
        {{"--version-word", "none"}, SessionState::AutoUpgradeFailed, 0, "E: CHGCPostCheckVersion [json.exception"},
        {{"--force-status", "500"}, SessionState::CheckVersion, -1, "E: BC:GCPostCheckVersion Server error:500"},
    };
    for (const Case& c : cases)
    {
        StartService(c.options);
        Session->SetState(SessionState::CheckVersion);
        // Put back for each case, so that a level or flag taken from the previous reply cannot
        // pass for this one's.
        Session->levelStats.Reset(-1);
        NoCaptchaRequired = false;
        m_app->RunCommands({static_cast<std::int32_t>(AppCommand::CheckVersion)});
        // After a server error the state stays at CheckVersion, so there is no change to wait for
        // and the log line has to serve instead.
        if (c.state == SessionState::CheckVersion)
            PollUntil([&] { return LogHas(c.line); });
        else
            PollUntil([&] { return Session->state != SessionState::CheckVersion; });
        EXPECT_EQ(Session->state, c.state) << c.line << "\n" << Log();
        EXPECT_EQ(Session->levelStats.level, c.captchaLevel) << c.line;
        // Only a level of 0 from a reply that was processed lifts the captcha; the -1 of the
        // second case does not, although the session reaches Welcome there too.
        EXPECT_EQ(NoCaptchaRequired, c.captchaLevel == 0 && c.state != SessionState::CheckVersion) << c.line;
        EXPECT_TRUE(LogHas(c.line)) << c.line << "\n" << Log();
    }
    // The first reply's session became the client token; the check sent the PreBench
    // request once, and the reference values came back.
    EXPECT_EQ(WebSession.sessionId.size(), 32u);
    EXPECT_EQ(WebSession.clientToken.size(), 22u);
    EXPECT_TRUE(PreBenchReplyValues.referenceData);
    EXPECT_DOUBLE_EQ(PreBenchReplyValues.means[0], 4.2);
    EXPECT_GT(PreBenchReplyValues.frequencyHigh[0], PreBenchReplyValues.frequencyLow[0]);
}

TEST_F(WebRepliesTest, TheVersionCheckSendsTheClosedTrailWithTheIconTurns)
{
    StartService();
    // A trail taken once before in this run: the next check sends the trail, the
    // user's turns of the icons (two about y, three about x) as its last event.
    EventTrail::Add("TLBen");
    // Closes the first trail, so that TLPre below belongs to a second one.
    EventTrail::Take();
    EventTrail::Add("TLPre");
    // Turns are kept as angles in radians: 2 and 3 times a full circle of about 6.2831855. In the
    // trail X counts the turns about y and Y those about x, hence X2 Y3 below.
    IconTurnsAboutY = 2 * 6.2831855f;
    IconTurnsAboutX = 3 * 6.2831855f;
    Session->SetState(SessionState::CheckVersion);
    m_app->RunCommands({static_cast<std::int32_t>(AppCommand::CheckVersion)});
    ASSERT_TRUE(PollUntil([&] { return Session->state != SessionState::CheckVersion; })) << Log();
    std::string check;
    {
        std::lock_guard lock(m_tapMutex);
        // The check may not be the only request sent, so it is picked by its path; if several
        // match, the last one is kept.
        for (const std::string& request : m_requests)
            if (request.starts_with("POST /api/GCPostCheckVersion/")) check = request;
    }
    const std::string trail = DecodedField(check, "cepayload");
    EXPECT_NE(trail.find(",TLPre:"), std::string::npos) << trail;
    EXPECT_NE(trail.find(",X2 Y3:"), std::string::npos) << trail;
    // The angles are globals and would otherwise show up in the trail of a later test.
    IconTurnsAboutY = IconTurnsAboutX = 0.0f;
}

TEST_F(WebRepliesTest, AStopAskedForWhileTheFilesAreReadLeavesTheCheck)
{
    // The version check reads every installed file in the frame that starts it: a stop
    // that came meanwhile leaves the rest unread and sends nothing, so that the frame
    // ends and the quit begins.
    StartService();
    for (int i = 0; i < 20; ++i)
        std::ofstream(m_folder / "App" / ("file" + std::to_string(i))) << i;
    // Has to come before the raise: without a handler SIGHUP would end the test program itself.
    InstallCloseSignals();
    // raise returns only after the handler has run, so the stop is already noted when the command
    // starts.
    std::raise(SIGHUP);
    Session->SetState(SessionState::CheckVersion);
    m_app->RunCommands({static_cast<std::int32_t>(AppCommand::CheckVersion)});
    InstallCloseSignals(); // counts afresh for the tests after this one
    // Gives the signals back their normal effect, so that the test program can be interrupted
    // again.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signal, SIG_DFL);
    EXPECT_TRUE(LogHas("I: CheckVersion left off: the program is ending\r\n")) << Log();
    EXPECT_FALSE(LogHas("I: Checking version")) << Log();
    EXPECT_EQ(Session->state, SessionState::CheckVersion);
    // The service is still running, so the list is read under the lock as elsewhere.
    std::lock_guard lock(m_tapMutex);
    EXPECT_TRUE(m_requests.empty());
}

TEST_F(WebRepliesTest, ARestartThatFailsIsLoggedAndTheRunGoesOn)
{
    // An installed program that cannot be started: its interpreter does not exist.
    {
        // The file exists and may be executed, yet starting it fails, because the system cannot
        // find the interpreter named in its first line.
        std::ofstream program(m_folder / "Tarvoset", std::ios::binary | std::ios::trunc);
        program << "#!/nonexistent/qrx-interpreter\n";
    }
    std::filesystem::permissions(m_folder / "Tarvoset", std::filesystem::perms::owner_all);
    std::ofstream(m_folder / "Media/old.txt") << "kept";
    // Comes after old.txt is written: the manifest read below has to list that file, or there
    // would be no path to change.
    ASSERT_TRUE(RunUpdate(*m_app, true, nullptr, nullptr));
    // The release only moves a file: nothing to fetch, so the update installs at once
    // and restarts.
    nlohmann::json reply = nlohmann::json::parse(ReadText((m_folder / "User/manifest.dat").string()));
    // The manifest maps a digest to a path. A new path under an unchanged digest describes a move,
    // since the content wanted is already on the disk. The binding is a reference, so the
    // assignment changes the reply itself.
    for (auto& [digest, path] : reply["manifest"].items())
        if (path == "Media/old.txt") path = "Media/new.txt";
    reply["STATUS"] = {{"GCPostCheckVersion", "notok"}, {"CAPTCHAKILLSREQ", 0}};
    const std::string body = reply.dump();
    Session->SetState(SessionState::CheckVersion);
    // The reply is handed over directly, without a service, so all its effects are there when the
    // call returns.
    m_app->OnResponse({GCPostCheckVersion}, std::vector<std::uint8_t>(body.begin(), body.end()));
    EXPECT_EQ(Session->state, SessionState::AutoUpgradeFailed);
    // The failed restart must leave the log open, as the run goes on and still writes to it.
    EXPECT_TRUE(LogFile.is_open());
    EXPECT_TRUE(LogHas("I: CheckVersion upgrade completed ok, restarting:")) << Log();
    EXPECT_TRUE(LogHas("E: CHGCPostCheckVersion cannot start " + m_folder.generic_string() + "/Tarvoset: ")) << Log();
    // The update itself stays in place; only the restart failed.
    EXPECT_TRUE(std::filesystem::exists(m_folder / "Media/new.txt"));
}

TEST_F(WebRepliesTest, SignInOpensTheLoginPageWithTheTokenMaskedInTheLog)
{
    StartService({"--captcha", "2"});
    // A token set beforehand gives the test a known text to look for in the address and in the
    // log.
    WebSession.clientToken = "ABCDEFGHIJKLMNOPQRSTUV";
    SignInRequested = true;
    Session->SetState(SessionState::CheckVersion);
    m_app->RunCommands({static_cast<std::int32_t>(AppCommand::CheckVersion)});
    ASSERT_TRUE(PollUntil([&] { return Session->state == SessionState::Welcome; })) << Log();
    // An assertion, not an expectation, because the next check reads the first element.
    ASSERT_EQ(m_opened.size(), 1u);
    // The page is the service's, on its port.
    EXPECT_EQ(m_opened[0], "https://localhost:" + WebSession.port + "/page/login?tag=ABCDEFGHIJKLMNOPQRSTUV");
    EXPECT_TRUE(LogHas("I: Open browser:https://localhost:" + WebSession.port + "/page/login?tag=***\r\n")) << Log();
    // Searches the whole log, so the token must not appear in any other line either.
    EXPECT_FALSE(LogHas("ABCDEFGHIJKLMNOPQRSTUV"));
    // The request is used up by opening the page, so a later check does not open it again.
    EXPECT_FALSE(SignInRequested);
}

TEST_F(WebRepliesTest, ResultRepliesBringTheAddressAndTheRunRecord)
{
    StartService();
    auto& io = NetClient->IoContext();
    // The markup in the name must reach the record unchanged, which the ucdesc check below
    // confirms.
    const std::string body = Upload("Card <b>X</b>");

    NoCaptchaRequired = true;
    // The request gets a pointer to the body, so the body must live as long as the request; it
    // does, as Exchange waits until the request is gone.
    Exchange(std::make_shared<HttpsGCPostFullBenchmarks>(io, m_app, &body));
    const std::string prefix = "https://localhost:" + WebSession.port + "/UserRun/";
    // rfind from position 0 tests for a prefix: what follows it is the run's own part, which the
    // test does not know.
    EXPECT_EQ(Session->resultLink.rfind(prefix, 0), 0u) << Session->resultLink;
    EXPECT_TRUE(LogHas("C: Results ready to open"));
    ASSERT_EQ(m_records.size(), 1u);
    const auto record = nlohmann::json::parse(m_records[0]);
    EXPECT_EQ(record["userComponents"][0]["uctype"], "GPU");
    EXPECT_EQ(record["userComponents"][0]["ucdesc"], "Card <b>X</b>");
    EXPECT_TRUE(IsServiceAddress(Session->resultLink));

    // With a captcha asked for, the record is not kept. (Another run: the service stores
    // the same document sent again only once.)
    NoCaptchaRequired = false;
    const std::string second = Upload("Card Y");
    Exchange(std::make_shared<HttpsGCPostFullBenchmarks>(io, m_app, &second));
    EXPECT_EQ(m_records.size(), 1u);

    // The selective results follow their own path: the state moves on to showing them, and the
    // record is kept although NoCaptchaRequired is still false from the step before.
    Session->SetState(SessionState::AwaitSelectiveResults);
    Exchange(std::make_shared<HttpsGCPostSelBenchmarks>(io, m_app, &body));
    EXPECT_EQ(Session->state, SessionState::ShowSelectiveResults);
    ASSERT_EQ(m_records.size(), 2u);
    // The record of a selective run carries 0 as its urid.
    EXPECT_EQ(nlohmann::json::parse(m_records[1])["urid"], 0);
    EXPECT_TRUE(BenchHistoryOpen);
    // Three although the first and the last body are the same text: one came as a full and one as
    // a selective run, and the two are stored apart.
    EXPECT_EQ(m_service->Store().RunCount(), 3);
}

TEST_F(WebRepliesTest, AKeptUploadGoesOnlyOnceItsRunRecordIsSaved)
{
    StartService();
    NoCaptchaRequired = true;
    const std::filesystem::path pending = m_folder / "User/PendingRuns/1.upload";
    std::filesystem::create_directories(pending.parent_path());
    // The successful save comes first and removes the file; the second round writes it anew and
    // ends with the file still there.
    for (const bool saveFails : {false, true})
    {
        SCOPED_TRACE(saveFails ? "the save fails" : "the save succeeds");
        // A kept upload is the name of its request on the first line, then the form body as it
        // will be sent.
        std::ofstream(pending, std::ios::binary) << "GCPostFullBenchmarks\n" << Upload("Card");
        bool keptAtSave = false;
        // Says that the sink was called, not that the save worked: it is set before the throw, so
        // the poll ends in both rounds.
        bool saved = false;
        // Takes the place of the fixture's sink. It looks for the file while the save is under
        // way, a moment the test cannot observe from outside.
        RunRecordSink = [&](const std::vector<std::uint8_t>&)
        {
            keptAtSave = std::filesystem::exists(pending);
            saved = true;
            if (saveFails) throw std::runtime_error("disk full");
        };
        Session->SubmitPendingRun();
        ASSERT_TRUE(PollUntil([&] { return saved; })) << Log();
        // While the record is written the upload is still there to fall back on.
        EXPECT_TRUE(keptAtSave);
        // Saved: the upload has done its work. Not saved: it stays for the next start.
        EXPECT_EQ(std::filesystem::exists(pending), saveFails);
    }
    EXPECT_TRUE(LogHas("E: Run record not kept: disk full; the run stays kept for the next start")) << Log();
}

// Credentials from a reply are stored unless they are frozen or the reply brings no invitation.
// Only a client in GettingCredsGW changes state: to ConnectingGS with credentials, to Spawning
// without. In the other states listed the state stays as it was, whether or not the credentials
// were taken.
TEST_F(WebRepliesTest, GuestCredentialsReachTheNetClientAndMoveTheNetState)
{
    const std::string body = "payload=" + EncodePayload("gct:ABCDEFGHIJKLMNOPQRSTUV CubesGame PreGame");
    struct Case
    {
        std::vector<std::string> options;
        NetSessionState before;
        bool frozen;
        bool credentials;
        NetSessionState after;
    };
    const Case cases[] = {
        {{}, NetSessionState::GettingCredsGW, false, true, NetSessionState::ConnectingGS},
        {{"--no-invite"}, NetSessionState::GettingCredsGW, false, false, NetSessionState::Spawning},
        {{}, NetSessionState::GettingCredsGW, true, false, NetSessionState::Spawning},
        {{}, NetSessionState::Spawned, false, true, NetSessionState::Spawned},
        // While a refused login waits for its next try: kept for it, the wait left as it is.
        {{}, NetSessionState::ConnectingGS, false, true, NetSessionState::ConnectingGS},
        // Once the last try was refused (the game server disabled): dropped.
        {{}, NetSessionState::ConnectingGS, true, false, NetSessionState::ConnectingGS},
    };
    for (const Case& c : cases)
    {
        StartService(c.options);
        // Cleared for each case, so that has_value() speaks of this reply alone.
        NetClient->credentials.reset();
        NetClient->credentialsFrozen = c.frozen;
        Session->SetNetState(c.before);
        // Here the reply goes to the net client rather than to the application, which received the
        // replies in the tests above.
        Exchange(std::make_shared<HttpsGCPostAimtrixResults>(NetClient->IoContext(), NetClient.get(), &body));
        EXPECT_EQ(NetClient->credentials.has_value(), c.credentials) << Log();
        EXPECT_EQ(Session->netState, c.after);
        if (c.credentials) { EXPECT_EQ(NetClient->credentials->authTok.size(), 32u); }
    }
    EXPECT_TRUE(LogHas("W: Creds out of sync, ignoring"));
    EXPECT_TRUE(LogHas("I: GW Recv status mpinvite:false"));
}

TEST_F(WebRepliesTest, PreBenchReferenceFailuresKeepWhatWasRead)
{
    // The lists are JSON text inside strings. CFMU is complete, CFSD lacks its closing bracket, so
    // the failure comes after the means were stored and before the RAM frequency is read.
    nlohmann::json reply = {{"PBREP", {{"CFMU", "[1,2,3,4]"}, {"CFSD", "[1,2"}, {"CSAM", 3}, {"RFM", 3200}}}};
    ApplyPreBenchReply(reply);
    EXPECT_DOUBLE_EQ(PreBenchReplyValues.means[3], 4.0);
    EXPECT_FALSE(PreBenchReplyValues.referenceData);
    EXPECT_EQ(PreBenchReplyValues.ramFrequencyReference, 0); // the function ended at the failure
    EXPECT_TRUE(LogHas("W: exception handling pbrep:"));

    // A sample count beyond int is a failure of its own, not a wrapped number.
    PreBenchReplyValues = {};
    // Too large for a 64-bit integer, the sample count is parsed as a floating-point number, which
    // is why the message shows it as 8.222222222222222e+24.
    reply = nlohmann::json::parse(
        R"({"PBREP":{"CFMU":"[4.6,4.5,4.4,8.3]","CFSD":"[0.2,0.2,0.2,0.2]","CSAM":8222222222222222222222212}})");
    ApplyPreBenchReply(reply);
    EXPECT_FALSE(PreBenchReplyValues.referenceData);
    EXPECT_TRUE(LogHas("W: exception handling pbrep: number 8.222222222222222e+24 is outside the range of int"))
        << Log();

    // The RAM frequency is taken even when the reply has no reference lists at all.
    reply = {{"PBREP", {{"RFM", 3200}}}};
    PreBenchReplyValues.hasBattery = false;
    ApplyPreBenchReply(reply);
    EXPECT_EQ(PreBenchReplyValues.ramFrequencyReference, 3200);
    EXPECT_TRUE(PreBenchReplyValues.ramFrequencyOk);
}

TEST(WebHelpersTest, SelectionPayloadIsEmptyOnlyWhenBothListsAre)
{
    // An empty array, an empty object and null all count as an empty list. As soon as one list has
    // an entry both are written, the empty one as [].
    const std::tuple<nlohmann::json, nlohmann::json, std::string> cases[] = {
        {nlohmann::json::array(), nullptr, ""},
        {nlohmann::json::object(), nlohmann::json::array(), ""},
        {nlohmann::json::array(), nlohmann::json::array({{{"slot", "A1"}}}),
         R"(PSJT{"drive":[],"memory":[{"slot":"A1"}]})"},
    };
    for (const auto& [drive, memory, text] : cases)
    {
        PreBenchSelections = {drive, memory};
        EXPECT_EQ(BuildSelectionPayload(), text);
    }
    // The selections are global and there is no fixture here to reset them.
    PreBenchSelections = {};
}

// An address passes only if scheme, host and port all match the service. The host is compared as a
// whole and without regard to case, so a longer name that merely begins with it fails. User names
// before the host, blanks and backslashes are refused, and a port must be written in plain digits:
// +8443 fails although many number parsers would read it as 8443.
TEST(WebHelpersTest, OnlyHttpsAddressesOnTheServiceHostOpen)
{
    const WebSessionValues saved = WebSession;
    WebSession.host = "bench.example";
    WebSession.port = "8443";
    const std::pair<std::string, bool> cases[] = {
        // No port is https's own 443, not the service's.
        {"https://bench.example/UserRun/1", false},
        {"https://bench.example:/UserRun/1", false},
        {"https://bench.example:+8443/UserRun/1", false},
        {"https://BENCH.example:8443/UserRun/1", true},
        {"https://bench.example:8443", true},
        {"https://bench.example:9000/UserRun/1", false},
        {"http://bench.example/UserRun/1", false},
        {"https://bench.example.evil.test/x", false},
        {"https://evil.test@bench.example/x", false},
        {"https://bench.example/x y", false},
        {"file:///etc/passwd", false},
        {"https://bench.example\\@evil.test/", false},
        {"", false},
    };
    for (const auto& [address, ok] : cases)
        EXPECT_EQ(IsServiceAddress(address), ok) << address;
    EXPECT_EQ(ServiceAddress("/Faq/x"), "https://bench.example:8443/Faq/x");
    // A service on https's own port: the address without one is the same place.
    WebSession.port = "443";
    EXPECT_TRUE(IsServiceAddress("https://bench.example/UserRun/1"));
    EXPECT_TRUE(IsServiceAddress("https://bench.example:443/UserRun/1"));
    EXPECT_FALSE(IsServiceAddress("https://bench.example:8443/UserRun/1"));
    // The value is replaced up to the next ampersand, so the parameters after it stay readable.
    EXPECT_EQ(MaskAddressTokens("https://h/page/login?tag=SECRET&x=1"), "https://h/page/login?tag=***&x=1");
    // The parameter's name has to match in full: stag ends in tag but keeps its value.
    EXPECT_EQ(MaskAddressTokens("https://h/a?stag=1&tag=S"), "https://h/a?stag=1&tag=***");
    WebSession = saved;
}

TEST(WebHelpersTest, PowerStatusFromTheSupplyFolder)
{
    TempFolder root("qrx-power-");
    // Writes one supply as a folder with a type file and one more file, the layout Linux uses for
    // its power supplies.
    const auto supply = [&](const std::string& name, const std::string& type, const std::string& file,
                            const std::string& value)
    {
        std::filesystem::create_directories(root.Path() / name);
        std::ofstream(root.Path() / name / "type") << type << "\n";
        std::ofstream(root.Path() / name / file) << value << "\n";
    };
    // A folder without supplies is a valid answer, no battery, unlike the missing folder at the
    // end, which gives no status at all.
    auto status = ReadPowerStatus(root.Path().string());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->hasBattery);
    // Mains present but not online, together with a battery that is present, means running on
    // battery.
    supply("AC", "Mains", "online", "0");
    supply("BAT0", "Battery", "present", "1");
    // The earlier status was read before the supplies existed, so the folder has to be read again.
    status = ReadPowerStatus(root.Path().string());
    EXPECT_TRUE(status->hasBattery);
    EXPECT_TRUE(status->onBattery);
    EXPECT_FALSE(ReadPowerStatus((root.Path() / "missing").string()));

}
