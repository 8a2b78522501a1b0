// The multiplayer road of the application against the stand-in web service and the
// stand-in game server on loopback, frames stepped on the scripted clock: guest
// credentials after a cubes game, login, the ping check, the ships game, the spawn,
// the second player's positions, a kill each way, the state history and the logout;
// the two ways the road goes offline; and a login refused for a full address, tried
// again until a slot is free or the tries are spent.

#include "AppFixture.h"

#include "Core/QRXMath.h"
#include "Core/World/Cockpit.h"
#include "Core/World/GameUpdate.h"
#include "Core/World/Players.h"
#include "Core/World/World.h"
#include "Core/WebReplies.h"
#include "Network/Dictionary.h"
#include "Network/WebSession.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"
#include "StandIns/WebService/WebService.h"
#include "tests/TempFolder.h"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";

std::string TestAddress(int test)
{
    return fmt::format("127.23.{}.{}", getpid() % 250 + 1, test);
}

const char* BotScript = R"(
0 bot 7 Robin 1
0.5 spawn 3
0.5 path 3 0 0 0 100 0 0 100 100 0
2.5 kill
)";

class GameServerFlowTest : public AppFixture
{
protected:
    void SetUp() override
    {
        m_saved = WebSession;
        AppFixture::SetUp();
        UseDictionaryFile(Dictionary);
        WebSession.clientToken = "ABCDEFGHIJKLMNOPQRSTUV";
        auto options = std::get<ServiceOptions>(
            ParseServiceOptions({"--port", "0", "--data", (m_data.Path() / "service").string()}));
        m_service = std::make_unique<WebService>(options);
        m_service->Start();
        WebSession.host = "localhost";
        WebSession.port = std::to_string(m_service->Port());
        WebSession.caFile = m_service->Certificates().caCertificate.string();
    }
    void TearDown() override
    {
        m_app->SetFrameHook(nullptr);
        m_neighbour.reset();
        AppFixture::TearDown();
        m_server.reset();
        m_service.reset();
        WebSession = m_saved;
    }

    void StartGameServer(int test, bool listening = true, std::size_t slotsPerAddress = DefaultSlotsPerAddress)
    {
        const std::string address = TestAddress(test);
        NetClient->serverAddress = address;
        if (!listening) return;
        GameServerOptions options;
        options.address = address;
        options.script = BotScript;
        options.slotsPerAddress = slotsPerAddress;
        m_server = std::make_unique<StandInGameServer>(m_serverIo, options);
        m_server->clock = [this] { return m_app->m_elapsedSeconds; };
        m_server->Core().log = [this](const std::string& line) { m_serverLines.push_back(line); };
        m_server->Start(false);
        m_app->SetFrameHook(
            [this]
            {
                m_serverIo.poll();
                if (m_server) m_server->Step(m_app->m_elapsedSeconds);
                m_serverIo.poll();
                // Another player of the address plays a frame: it reads, sends again
                // what is asked for and pings.
                if (m_neighbour)
                {
                    m_neighbour->IoContext().poll();
                    m_neighbour->TakeResend(m_app->m_elapsedSeconds);
                    m_neighbour->SendPing();
                }
            });
    }

    // Another player of the address (loopback, as the application's client), in once the
    // server holds it.
    void StartNeighbour()
    {
        m_neighbour = std::make_unique<QRXNetClient>();
        m_neighbour->serverAddress = NetClient->serverAddress;
        m_neighbour->Login(IssueGuestCredentials(DefaultGuestSecret, "ZYXWVUTSRQPONMLKJIHGFE", "127.0.0.1"));
        // The server and the neighbour alone: the application's frames start with the road.
        for (int round = 0; round < 2000 && m_server->Core().ClientCount() == 0; ++round)
        {
            m_neighbour->IoContext().poll();
            m_serverIo.poll();
            m_server->Step(m_app->m_elapsedSeconds);
            m_serverIo.poll();
            m_neighbour->IoContext().poll();
            m_neighbour->TakeResend(m_app->m_elapsedSeconds);
            m_neighbour->SendPing();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ASSERT_EQ(m_server->Core().ClientCount(), 1u);
    }

    SessionFlow& S() { return *Session; }

    // A headless instance moves its log to a file of its own once it has an id (the
    // server draws the ids).
    static std::string FullLog()
    {
        std::string log = Log();
        std::vector<std::filesystem::path> bots;
        if (std::filesystem::is_directory("User/Headless"))
            for (const auto& entry : std::filesystem::directory_iterator("User/Headless"))
                if (entry.path().extension() == ".log") bots.push_back(entry.path());
        std::sort(bots.begin(), bots.end());
        for (const auto& bot : bots)
            log += ReadText(bot.string());
        return log;
    }
    static bool Logged(const std::string& text) { return FullLog().find(text) != std::string::npos; }

    // Frames until `done`. The game server steps in the frames' time, which runs
    // far ahead of the clock; the web service answers in real time. While the
    // credentials are being fetched from it, the frames' time is held to the clock,
    // so a slow machine does not reach the request's time limit before the answer.
    template <typename Done>
    bool FramesUntil(Done done, double seconds = 20.0)
    {
        using Clock = std::chrono::steady_clock;
        const double limit = m_app->m_elapsedSeconds + seconds;
        const auto wallLimit = Clock::now() + std::chrono::seconds(60);
        std::optional<std::pair<Clock::time_point, double>> fetchStart; // clock, frames' time
        while (!done() && m_app->m_elapsedSeconds < limit && Clock::now() < wallLimit)
        {
            if (Session && Session->netState == NetSessionState::GettingCredsGW)
            {
                if (!fetchStart) fetchStart.emplace(Clock::now(), m_app->m_elapsedSeconds);
                const std::chrono::duration<double> ahead =
                    std::chrono::duration<double>(m_app->m_elapsedSeconds - fetchStart->second) -
                    (Clock::now() - fetchStart->first);
                if (ahead.count() > 0) std::this_thread::sleep_for(ahead);
            }
            else
                fetchStart.reset();
            if (m_app->Tick()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }

    // The cubes game is over: the road to the ships game starts.
    void StartRoad()
    {
        m_app->RunCommands({AppCommand::SwitchToCubes});
        S().SetCubesState(CubesState::Spawning);
        S().stateChanged = false;
        S().SetNetState(NetSessionState::Start);
    }

    void ExpectInOrder(const std::vector<std::string>& lines)
    {
        const std::string log = FullLog();
        std::size_t at = 0;
        for (const std::string& line : lines)
        {
            const std::size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing after the earlier ones: " << line << "\n" << log;
            at = found + line.size();
        }
    }

    WebSessionValues m_saved;
    TempFolder m_data{"qrx-gsflow-"};
    std::unique_ptr<WebService> m_service;
    boost::asio::io_context m_serverIo;
    std::unique_ptr<StandInGameServer> m_server;
    std::vector<std::string> m_serverLines;
    std::unique_ptr<QRXNetClient> m_neighbour;
};
} // namespace

TEST_F(GameServerFlowTest, CubesToShipsOnlineAndBack)
{
    StartGameServer(1);
    StartRoad();
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::CheckingPing; })) << FullLog();
    ASSERT_TRUE(NetClient->connected);
    const int id = NetClient->playerId;
    ASSERT_TRUE(FramesUntil([&] { return S().mode == SessionMode::ShipsGame; })) << FullLog();
    EXPECT_GT(NetClient->pingCount, 15u);

    ASSERT_TRUE(FramesUntil([&] { return S().sessionTime - S().stateStart > 1.1; }));
    S().SetShipsState(ShipsState::Spawning);
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::Spawned; })) << FullLog();
    ASSERT_TRUE(Cockpit && Cockpit->spawned);

    // The second player appears and flies; then it shoots us.
    ASSERT_TRUE(FramesUntil([&] { return RemoteMotionMap.contains(7); })) << FullLog();
    EXPECT_EQ(PlayerMap.at(7).name, "Robin");
    ASSERT_TRUE(FramesUntil([&] { return Logged("I: pid:7 died") || Logged(fmt::format("I: pid:{} died", id)); }, 5.0))
        << FullLog();
    EXPECT_TRUE(Logged("Destroyed by P7.Robin")) << FullLog();

    // Our hit on the second player, as the shot's hit test reports it.
    S().SetShipsState(ShipsState::Spawning);
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::Spawned && Cockpit->spawned; })) << FullLog();
    m_serverLines.clear();
    GameServer->SendKill(7, 2, 1, 0.5, 0.0);
    // The bot is no longer spawned once it killed: the server confirms what it can.
    ASSERT_TRUE(FramesUntil([&] { return !m_serverLines.empty(); }, 2.0));

    // What the server may not make of the local player or the world: a spawn at a
    // place that does not exist, a position that is not a number, an orientation
    // that no packing made, a message about id 0. Each keeps its place in the
    // sequence and is otherwise ignored.
    const auto forged = [&](auto message, std::vector<std::uint8_t> payload = {})
    {
        message.header.mrqseq = static_cast<std::uint16_t>(NetClient->queue.NewestReceived() + 1);
        std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
        NetClient->HandleDatagram(*SignDatagram(NetClient->key, bytes));
        const std::uint16_t seq = message.header.mrqseq;
        EXPECT_EQ(NetClient->queue.NewestReceived(), seq);
    };
    QRXSeriC::MSpawn spawn;
    spawn.header = {SCSpawn, 42};
    spawn.location = 99;
    forged(spawn);
    EXPECT_FALSE(PlayerMap.contains(42));
    EXPECT_TRUE(Logged("W: GS spawn of pid:42 at unknown location:99 ignored"));
    const std::string ownName = PlayerMap.at(0).name;
    spawn.header = {SCSpawn, 0};
    spawn.location = 1;
    spawn.despawn = 1;
    SetFieldText(spawn.name, sizeof spawn.name, "Mallory");
    forged(spawn);
    EXPECT_EQ(PlayerMap.at(0).name, ownName);
    EXPECT_TRUE(Cockpit->spawned);
    QRXSeriC::MPosition position;
    position.header = {SCPos, 42};
    position.pose.packedOrientation = PackQuaternion(QRX::Math::QuaternionIdentity());
    position.pose.x = std::numeric_limits<float>::quiet_NaN();
    forged(position);
    position.pose.x = 0.0f;
    position.pose.packedOrientation = ~0ull;
    forged(position);
    EXPECT_FALSE(RemoteMotionMap.contains(42));

    m_app->RunCommands({AppCommand::DisconnectGS});
    EXPECT_FALSE(NetClient->connected);
    ASSERT_TRUE(FramesUntil([&] { return m_server->Core().ClientCount() == 0; }, 2.0));

    const std::string botLog = fmt::format("User/Headless/Tarvoset_{:03}.log", id);
    ExpectInOrder({"I: GW Recv status mpinvite:true", "D: NetState GettingCredsGW -> ConnectingGS",
                   "I: Logging into GS:Guest", fmt::format("I: Moving logfile for headless bot pid:{} to:{}", id, botLog),
                   fmt::format("I: Opened logfile for headless bot pid:{} at:{}", id, botLog), "D: Guest loginid:-",
                   "D: NetState ConnectingGS -> CheckingPing", "D: PingOk:true",
                   fmt::format("I: P0 requesting spawn:true pid:{}", id), fmt::format("I: P0 spawned pid:{}", id),
                   "D: Got histNextS:", fmt::format("I: pid:{} died", id), "I: Logging out of GS"});
    EXPECT_EQ(FullLog().find("hmac check failed"), std::string::npos);
}

TEST_F(GameServerFlowTest, AbsentServerContinuesOfflineAfterFourSeconds)
{
    StartGameServer(2, false);
    StartRoad();
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::ConnectingGS; })) << FullLog();
    const double start = m_app->m_elapsedSeconds;
    ASSERT_TRUE(FramesUntil([&] { return Logged("Continue offline: server unreachable"); }, 6.0)) << FullLog();
    EXPECT_NEAR(m_app->m_elapsedSeconds - start, 4.0, 0.25);
    EXPECT_TRUE(NetClient->credentialsFrozen);
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::Spawned; }, 2.0)) << FullLog();
    EXPECT_FALSE(NetClient->connected);

    // A login answer that comes after the game went on offline does not pull it back
    // online: the client logs out again.
    QRXSeriC::MLogin answer;
    answer.header = {SCLogin, 1, 1};
    answer.loginId = -5;
    std::vector<std::uint8_t> bytes = MessageBytes(answer, {});
    NetClient->HandleDatagram(*SignDatagram(NetClient->key, bytes));
    EXPECT_FALSE(NetClient->connected);
    EXPECT_EQ(S().netState, NetSessionState::Spawned);
    ExpectInOrder({"Continue offline: server unreachable", "W: GS login answer after the connection was given up",
                   "I: Logging out of GS"});
}

TEST_F(GameServerFlowTest, SilencedServerLosesTheConnection)
{
    StartGameServer(3);
    StartRoad();
    ASSERT_TRUE(FramesUntil([&] { return S().mode == SessionMode::ShipsGame; })) << FullLog();
    ASSERT_TRUE(NetClient->connected);
    m_server->Core().Silence();
    ASSERT_TRUE(FramesUntil([&] { return !NetClient->connected; }, 5.0)) << FullLog();
    // The server's last datagrams may leave the client's newest unacknowledged: its lag
    // check can then end the connection before the silence does.
    const char* reason = Logged("connection lost, no contact for") ? "connection lost, no contact for"
                                                                    : "exceeds:3s, closing connection";
    ExpectInOrder({reason, "Continue offline: network unstable"});
    EXPECT_TRUE(NetClient->credentialsFrozen);
}

TEST_F(GameServerFlowTest, ALoginRefusedForAFullAddressIsTriedAgainAndGetsInOnceASlotIsFree)
{
    // One slot an address, held by another player of it.
    StartGameServer(4, true, 1);
    StartNeighbour();
    StartRoad();
    ASSERT_TRUE(FramesUntil([&] { return Logged("W: GS login refused:"); })) << FullLog();
    const double refusedAt = m_app->m_elapsedSeconds;
    EXPECT_EQ(S().netState, NetSessionState::ConnectingGS);
    EXPECT_FALSE(NetClient->credentialsFrozen);
    // The other player leaves meanwhile: the next try gets in, and the road goes on.
    m_neighbour->Logout();
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::CheckingPing; })) << FullLog();
    // The wait, then the answer's round trip (frames that run ahead of the clock).
    EXPECT_GE(m_app->m_elapsedSeconds - refusedAt, QRXNetClient::RefusedLoginWaitSeconds);
    EXPECT_LT(m_app->m_elapsedSeconds - refusedAt, QRXNetClient::RefusedLoginWaitSeconds + 1.0);
    ASSERT_TRUE(FramesUntil([&] { return S().mode == SessionMode::ShipsGame; })) << FullLog();
    EXPECT_TRUE(NetClient->connected);
    ExpectInOrder({"I: Logging into GS:Guest", "W: GS login refused: the server holds 1 player of your address",
                   "C: Login refused: the server holds 1 player of your address; trying again in 2 s (1 of 3)",
                   "I: Logging into GS:Guest", "D: NetState ConnectingGS -> CheckingPing", "D: PingOk:true"});
    EXPECT_FALSE(Logged("Continue offline"));
}

TEST_F(GameServerFlowTest, ALoginRefusedOnEveryTryGoesOfflineAndTakesNoCredentialsAfter)
{
    StartGameServer(5, true, 1);
    StartNeighbour();
    StartRoad();
    ASSERT_TRUE(FramesUntil([&] { return Logged("W: GS login refused:"); })) << FullLog();
    const double refusedAt = m_app->m_elapsedSeconds;
    ASSERT_TRUE(FramesUntil([&] { return Logged("C: Continue offline: login refused:"); })) << FullLog();
    // The tries' waits and their refusals' round trips.
    const double tries = QRXNetClient::RefusedLoginTries * QRXNetClient::RefusedLoginWaitSeconds;
    EXPECT_GE(m_app->m_elapsedSeconds - refusedAt, tries);
    EXPECT_LT(m_app->m_elapsedSeconds - refusedAt, tries + 1.5);
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::Spawned; }, 2.0)) << FullLog();
    EXPECT_TRUE(NetClient->credentialsFrozen);
    EXPECT_FALSE(NetClient->connected);
    std::string log = FullLog();
    std::size_t refusals = 0;
    for (std::size_t at = 0; (at = log.find("W: GS login refused: the server holds 1 player of your address", at)) !=
                             std::string::npos;
         ++at)
        ++refusals;
    EXPECT_EQ(refusals, 1u + QRXNetClient::RefusedLoginTries);
    ExpectInOrder({"(1 of 3)", "(2 of 3)", "(3 of 3)",
                   "C: Continue offline: login refused: the server holds 1 player of your address"});
    EXPECT_EQ(m_server->Core().ClientCount(), 1u);

    // Credentials the web service hands out later are dropped: the game stays offline.
    S().SetNetState(NetSessionState::GettingCredsGW);
    ASSERT_TRUE(FramesUntil([&] { return S().netState != NetSessionState::GettingCredsGW; })) << FullLog();
    ASSERT_TRUE(FramesUntil([&] { return S().netState == NetSessionState::Spawned; }, 2.0)) << FullLog();
    EXPECT_FALSE(NetClient->credentials);
    log = FullLog();
    // No login after them.
    EXPECT_GT(log.rfind("I: GW Recv status mpinvite:true"), log.rfind("I: Logging into GS:"));
}
