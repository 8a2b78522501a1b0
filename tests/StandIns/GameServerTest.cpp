// The game-server client against the stand-in server on loopback, frames stepped
// on a scripted clock: login, ping, spawns, positions, kills, state history and
// logout; each scripted fault; and datagrams of random bytes. The game's side is a
// recorder of what the client hands over.

#include "Core/Log.h"
#include "Network/Dictionary.h"
#include "Network/NetClient.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"
#include "tests/Network/WithoutMac.h"
#include "tests/TempFolder.h"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";

// Each test's server gets an address of its own, so tests may run side by side.
std::string TestAddress(int test)
{
    return fmt::format("127.22.{}.{}", getpid() % 250 + 1, test);
}

struct RecordedEvents final : GameEvents
{
    double now = 100.0;
    QRXNetClient* client = nullptr;
    bool spawned = false;
    // Asks to spawn on the login answer, as a headless program does.
    bool spawnAtLogin = false;
    int offline = 0;
    std::vector<std::string> events;
    std::vector<PositionFields> positions;

    double Now() override { return now; }
    bool Headless() override { return false; }
    bool CockpitSpawned() override { return spawned; }
    std::uint8_t OwnShipType() override { return 2; }
    void ContinueOffline() override
    {
        if (!client->connected) return;
        ++offline;
        client->credentialsFrozen = true;
        client->Logout();
    }
    void LoggedIn(std::int32_t loginId, const std::vector<PlayerListEntry>& players) override
    {
        std::string text = fmt::format("login {}", loginId);
        for (const auto& p : players)
            text += fmt::format(" {}:{}:{}", p.id, p.name, p.shipType);
        events.push_back(text);
        if (spawnAtLogin) client->RequestSpawn(true);
    }
    void Position(const PositionFields& p) override { positions.push_back(p); }
    void PlayerLoggedOut(std::uint8_t id) override { events.push_back(fmt::format("logout {}", id)); }
    void Kill(int victim, int killer, float) override { events.push_back(fmt::format("kill {} by {}", victim, killer)); }
    void Spawn(const SpawnFields& s) override
    {
        events.push_back(fmt::format("{} {} {} at {} ship {}{}", s.shadow ? "shadow" : s.despawn ? "despawn" : "spawn",
                                     s.id, s.name, s.location, s.shipType, s.blob.empty() ? "" : " blob"));
        if (s.id == client->playerId && !s.shadow) spawned = !s.despawn;
    }
    void StateHistory(const std::vector<std::uint8_t>& snapshot, double, std::int32_t index) override
    {
        events.push_back(fmt::format("history {} {}b", index, snapshot.size()));
    }
    void LoggedOut(std::uint8_t ownId) override { events.push_back(fmt::format("own logout {}", ownId)); }

    bool Has(const std::string& text) const { return std::find(events.begin(), events.end(), text) != events.end(); }
};

class GameServerLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        ASSERT_TRUE(OpenLogFile(m_folder.Path() / "client.log"));
    }
    void TearDown() override
    {
        m_client.reset();
        m_server.reset();
        LogFile.close();
    }

    void StartServer(int test, const std::string& script = "", std::uint32_t seed = 1,
                     std::size_t slotsPerAddress = DefaultSlotsPerAddress)
    {
        GameServerOptions options;
        options.address = TestAddress(test);
        options.script = script;
        options.seed = seed;
        options.slotsPerAddress = slotsPerAddress;
        m_server = std::make_unique<StandInGameServer>(m_serverIo, options);
        m_server->clock = [this] { return m_events.now; };
        m_server->Core().log = [this](const std::string& line) { m_serverLines.push_back(line); };
        m_server->Start(false);
        MakeClient(options.address);
    }

    void MakeClient(const std::string& address)
    {
        m_client = std::make_unique<QRXNetClient>();
        m_client->serverAddress = address;
        m_client->events = &m_events;
        m_events.client = m_client.get();
    }

    void Poll()
    {
        for (int round = 0; round < 3; ++round)
        {
            m_client->IoContext().poll();
            m_serverIo.poll();
        }
    }

    // One frame: the clock moves, both sides run, the client pings as the game does.
    void Frame(double dt = 1.0 / 60.0, bool ping = true)
    {
        m_events.now += dt;
        Poll();
        if (m_server) m_server->Step(m_events.now);
        Poll();
        if (m_client->connected || m_client->playerId != 0)
        {
            m_client->TakeResend(m_events.now);
            if (ping) m_client->SendPing();
        }
        Poll();
    }

    template <typename Done>
    bool FramesUntil(Done done, int limit = 600)
    {
        for (int i = 0; i < limit && !done(); ++i)
            Frame();
        return done();
    }

    GuestCredentials Guest()
    {
        return IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV", m_client->serverAddress);
    }

    void LogInAndSpawn()
    {
        m_client->Login(Guest());
        ASSERT_TRUE(FramesUntil([&] { return m_client->connected; }));
        m_client->RequestSpawn(true);
        ASSERT_TRUE(FramesUntil([&] { return m_events.spawned; }));
    }

    std::string ClientLog() const
    {
        std::ifstream in(m_folder.Path() / "client.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool ServerLogged(const std::string& part) const
    {
        return std::any_of(m_serverLines.begin(), m_serverLines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

    // A datagram as the server would send it to this client.
    std::vector<std::uint8_t> FromServer(QRXSeriC::MessageHeader header, std::vector<std::uint8_t> rest = {})
    {
        std::vector<std::uint8_t> bytes(sizeof header + rest.size());
        std::memcpy(bytes.data(), &header, sizeof header);
        std::copy(rest.begin(), rest.end(), bytes.begin() + sizeof header);
        return *SignDatagram(m_client->key, bytes);
    }

    TempFolder m_folder{"qrx-gs-"};
    RecordedEvents m_events;
    boost::asio::io_context m_serverIo;
    std::unique_ptr<StandInGameServer> m_server;
    std::unique_ptr<QRXNetClient> m_client;
    std::vector<std::string> m_serverLines;
};

const char* BotScript = R"(
0 bot 7 Robin 1
0.2 spawn 3
0.2 path 1.5 0 0 0 10 0 0 10 10 0
0.6 shadow
1.0 kill
)";
} // namespace

TEST_F(GameServerLinkTest, SessionRunsFromLoginToLogout)
{
    StartServer(1, BotScript);
    const GuestCredentials guest = Guest();
    m_client->Login(guest);
    ASSERT_TRUE(FramesUntil([&] { return m_client->connected; }));
    // The id is drawn at random; never the bot's.
    const int id = m_client->playerId;
    EXPECT_NE(id, 0);
    EXPECT_NE(id, 7);
    EXPECT_EQ(m_events.events.at(0), fmt::format("login {} 7:Robin:1", -guest.qrxId));
    // The client's pings acknowledge the probes as they come: one a frame.
    int frames = 0;
    for (; frames < 60 && m_server->Core().ClientCount() == 0; ++frames)
        Frame();
    EXPECT_LE(frames, ProofProbes);
    EXPECT_TRUE(ServerLogged(fmt::format("I: pid:{} logged in as {}", id, guest.authLogin)));
    // The ten copies of the login are repeats to the server: one client only.
    EXPECT_EQ(m_server->Core().ClientCount(), 1u);
    EXPECT_EQ(m_server->Core().UnprovenLoginCount(), 0u);

    for (int i = 0; i < 30; ++i)
        Frame();
    EXPECT_GE(m_client->pingCount, 25u);
    EXPECT_GT(m_client->pingTimes[0], 0.0f);
    EXPECT_LT(m_client->pingTimes[0], 100.0f);

    m_client->SendInfo("StartBetaSession runId:7\nforged");
    m_client->RequestSpawn(true);
    ASSERT_TRUE(FramesUntil([&] { return m_events.spawned; }));
    EXPECT_TRUE(m_events.Has(fmt::format("spawn {} {} at {} ship 2", id, guest.authLogin, id % 8)))
        << ::testing::PrintToString(m_events.events);
    EXPECT_TRUE(std::any_of(m_events.events.begin(), m_events.events.end(),
                            [](const std::string& e) { return e.starts_with("history 0 "); }));
    EXPECT_TRUE(ServerLogged(fmt::format("I: CSInfo pid:{} StartBetaSession runId:7?forged", id)));

    // The bot spawns, flies its path at 30 Hz, is shadow-spawned and kills us.
    ASSERT_TRUE(FramesUntil([&] { return m_events.Has(fmt::format("kill {} by 7", id)); }));
    EXPECT_TRUE(m_events.Has("spawn 7 Robin at 3 ship 1"));
    EXPECT_TRUE(m_events.Has("shadow 7 Robin at 1 ship 1 blob"));
    ASSERT_GE(m_events.positions.size(), 15u);
    EXPECT_EQ(m_events.positions.front().id, 7);
    for (std::size_t i = 1; i < m_events.positions.size(); ++i)
        EXPECT_EQ(m_events.positions[i].pseq, m_events.positions[i - 1].pseq + 1);
    EXPECT_FALSE(m_events.positions.back().payload.empty());

    // Our kill of the bot, after spawning again.
    m_events.spawned = false;
    m_client->RequestSpawn(true);
    ASSERT_TRUE(FramesUntil([&] { return m_events.spawned; }));
    // The bot was killed by nobody yet: it is still spawned.
    m_client->SendKill(7, 1, 2, 0.5, 0.1);
    ASSERT_TRUE(FramesUntil([&] { return m_events.Has(fmt::format("kill 7 by {}", id)); }));
    EXPECT_TRUE(ServerLogged(fmt::format("I: pid:{} killed pid:7", id)));

    QRXSeriC::WirePoseFields pose;
    m_client->SendPosition(pose, CompressPayload(std::vector<std::uint8_t>{}), 1.5);
    EXPECT_EQ(m_client->positionSequence, 1);

    m_events.spawned = false;
    m_client->Logout();
    EXPECT_FALSE(m_client->connected);
    EXPECT_TRUE(m_client->key.empty());
    EXPECT_TRUE(m_events.Has(fmt::format("own logout {}", id)));
    Frame();
    EXPECT_TRUE(ServerLogged(fmt::format("I: pid:{} logged out", id)));
    EXPECT_EQ(m_server->Core().ClientCount(), 0u);

    const std::string log = ClientLog();
    EXPECT_NE(log.find("I: Logging into GS:" + guest.authLogin), std::string::npos);
    EXPECT_NE(log.find(fmt::format("I: P0 requesting spawn:true pid:{}", id)), std::string::npos);
    EXPECT_NE(log.find(fmt::format("I: pid:{} died", id)), std::string::npos);
    EXPECT_NE(log.find("I: Logging out of GS"), std::string::npos);
    EXPECT_EQ(log.find(guest.authTok), std::string::npos); // the key never reaches the log
    EXPECT_EQ(log.find("hmac check failed"), std::string::npos) << log;

    // A second login starts over from sequence 1 on the same receive loop.
    m_client->Login(Guest());
    ASSERT_TRUE(FramesUntil([&] { return m_client->connected; }));
    EXPECT_NE(m_client->playerId, 0);
    EXPECT_TRUE(FramesUntil([&] { return m_server->Core().ClientCount() == 1; }));
}

TEST_F(GameServerLinkTest, ALoginOverItsAddresssSlotsIsRefusedAndALoginAgainFromItsSocketIsAnswered)
{
    // One slot an address; every client here comes from the same loopback address.
    StartServer(26, "", 1, 1);
    m_client->Login(Guest());
    ASSERT_TRUE(FramesUntil([&] { return m_server->Core().ClientCount() == 1; }));
    const int first = m_client->playerId;

    // A second client of the address is refused before it is told it is in, and the
    // client ends its attempt with the reason.
    RecordedEvents otherEvents;
    QRXNetClient other;
    other.serverAddress = m_client->serverAddress;
    other.events = &otherEvents;
    otherEvents.client = &other;
    other.Login(Guest());
    for (int i = 0; i < 60 && other.loginRefusal.empty(); ++i)
    {
        other.IoContext().poll();
        Frame();
        other.IoContext().poll();
    }
    EXPECT_EQ(other.loginRefusal, "the server holds 1 player of your address");
    EXPECT_FALSE(other.connected);
    EXPECT_TRUE(otherEvents.events.empty()) << ::testing::PrintToString(otherEvents.events);
    EXPECT_TRUE(ServerLogged("refused: the address holds 1 slots"));
    EXPECT_NE(ClientLog().find("W: GS login refused: the server holds 1 player of your address"),
              std::string::npos);
    EXPECT_EQ(m_server->Core().ClientCount(), 1u);

    // The first client logs in again from its socket, its logout lost: answered, it
    // takes its own player's place.
    m_client->connected = false;
    m_client->Login(Guest());
    ASSERT_TRUE(FramesUntil([&] { return m_client->connected; }));
    EXPECT_NE(m_client->playerId, first);
    ASSERT_TRUE(
        FramesUntil([&] { return ServerLogged(fmt::format("I: pid:{} replaced by a new login", first)); }));
    EXPECT_EQ(m_server->Core().ClientCount(), 1u);
    m_client->RequestSpawn(true);
    EXPECT_TRUE(FramesUntil([&] { return m_events.spawned; }));
}

TEST_F(GameServerLinkTest, ASpawnAskedForBeforeTheLoginIsProvedIsReadOnceItIs)
{
    // The request leaves inside the handler of the login answer, before the client has
    // taken in the probe behind it: it acknowledges the answer only. The login takes it
    // all the same, and it is answered as the player's first request once the login is
    // proved; nothing of the client's is missing then.
    StartServer(4);
    m_events.spawnAtLogin = true;
    m_client->Login(Guest());
    ASSERT_TRUE(FramesUntil([&] { return m_client->connected; }));
    const int id = m_client->playerId;
    ASSERT_TRUE(FramesUntil([&] { return m_events.spawned; })) << ::testing::PrintToString(m_serverLines);
    EXPECT_TRUE(ServerLogged(fmt::format("I: pid:{} spawned", id)));
    EXPECT_EQ(m_server->Core().ClientCount(), 1u);
    EXPECT_EQ(m_server->Core().MissingCount(), 0u);
}

TEST_F(GameServerLinkTest, WrongSecretIsRefusedAndAbsentServerReportsAnError)
{
    StartServer(2);
    GuestCredentials forged = Guest();
    forged.authTok = std::string(32, '0');
    m_client->Login(forged);
    for (int i = 0; i < 30; ++i)
        Frame();
    EXPECT_FALSE(m_client->connected);
    EXPECT_TRUE(ServerLogged("login of " + forged.authLogin + " refused"));

    // Nobody listens at this address: the kernel's refusal is a receive error, which
    // changes nothing while not connected.
    m_server.reset();
    MakeClient(TestAddress(3));
    m_client->Login(Guest());
    for (int i = 0; i < 30; ++i)
        Frame();
    EXPECT_FALSE(m_client->connected);
    EXPECT_EQ(m_events.offline, 0);

    // Not an address: the login ends with its exception line.
    MakeClient("gs.example");
    m_client->Login(Guest());
    EXPECT_NE(ClientLog().find("E: Gameserver login exception:"), std::string::npos);
}

TEST_F(GameServerLinkTest, ScriptedFaults)
{
    struct Case
    {
        int test;
        const char* script;
        bool linkFails; // the watchdog or the receive path ends the link
        const char* clientLine;
    };
    const Case cases[] = {
        {10, "0 loss 0.3", false, ""},
        {11, "0 duplicate 0.5", false, ""},
        {12, "0 reorder 0.5", false, ""},
        {13, "0.1 wrongkey 3", false, "E: hmac check failed mh:mtype:"},
        {14, "0.1 silence", true, "connection lost, no contact for"},
        {15, "0.1 seqjump", true, "mrq recv sync error"},
        {16, "0.1 oversize", true, ""},
        {17, "0.1 garbage 20", false, ""},
    };
    const std::string bot = "0 bot 9 Bob 0\n0 spawn 2\n0 path 20 0 0 0 100 0 0\n";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.script);
        m_serverLines.clear();
        m_events = RecordedEvents();
        StartServer(c.test, bot + c.script, 7);
        LogInAndSpawn();
        for (int i = 0; i < 6 * 60 && m_client->connected; ++i)
        {
            Frame();
            if (m_client->connected && !m_client->queue.CheckConnection(m_events.now, 0.0)) m_events.ContinueOffline();
        }
        EXPECT_EQ(!m_client->connected, c.linkFails);
        if (*c.clientLine)
        {
            EXPECT_NE(ClientLog().find(c.clientLine), std::string::npos);
        }
        // Every bot position arrived once, in whatever order.
        std::set<std::uint16_t> seen;
        for (const auto& p : m_events.positions)
            EXPECT_TRUE(seen.insert(p.pseq).second) << "pseq " << p.pseq << " applied twice";
        if (!c.linkFails)
        {
            EXPECT_GT(m_events.positions.size(), 100u);
            // The next valid answer to a ping still adds a round trip.
            const std::size_t before = m_client->pingCount;
            Frame();
            Frame();
            EXPECT_GT(m_client->pingCount, before);
        }
        m_client.reset();
        m_server.reset();
    }
}

TEST_F(GameServerLinkTest, RandomDatagramsChangeNothingAndValidOnesStillCount)
{
    StartServer(20, "0 bot 9 Bob 0\n");
    LogInAndSpawn();
    const std::size_t events = m_events.events.size();
    std::mt19937 random(42);
    auto bytes = [&](std::size_t n)
    {
        std::vector<std::uint8_t> b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        return b;
    };
    const std::uint16_t newest = m_client->queue.NewestReceived();
    for (int i = 0; i < 20000; ++i)
    {
        // Garbage of every length but 0 (an empty datagram ends the link), unsigned:
        // rejected before any state.
        m_client->HandleDatagram(bytes(random() % 119 + 1));
    }
    EXPECT_EQ(m_client->queue.NewestReceived(), newest);
    EXPECT_EQ(m_events.events.size(), events);
    EXPECT_TRUE(m_client->connected);

    // Signed datagrams with random types and bodies: whatever is applied, nothing
    // breaks and the player id stays ours.
    std::uint16_t seq = static_cast<std::uint16_t>(newest + 1);
    const std::uint8_t own = m_client->playerId;
    for (int i = 0; i < 20000; ++i)
    {
        QRXSeriC::MessageHeader h{static_cast<std::uint8_t>(random() % 21), static_cast<std::uint8_t>(random() % 3),
                                  seq++, 0, 0};
        // Ids 1 and 2 name other players (the own id may be either).
        if (h.mtype == SCLogout && h.mpid == own) h.mpid = static_cast<std::uint8_t>(3 - own);
        m_client->HandleDatagram(FromServer(h, bytes(random() % 64)));
    }
    EXPECT_EQ(m_client->playerId, own);
    EXPECT_TRUE(m_client->connected);

    // A repeated SCSpawn is applied once.
    QRXSeriC::MSpawn spawn;
    spawn.header = {SCSpawn, 5, seq++, 0, 0};
    spawn.location = 1;
    spawn.shipType = 3;
    SetFieldText(spawn.name, sizeof spawn.name, "Eve");
    std::vector<std::uint8_t> raw = MessageBytes(spawn, {});
    const std::vector<std::uint8_t> datagram = *SignDatagram(m_client->key, raw);
    const auto spawnsOfEve = [&]
    { return std::count(m_events.events.begin(), m_events.events.end(), "spawn 5 Eve at 1 ship 3"); };
    const auto before = spawnsOfEve();
    m_client->HandleDatagram(datagram);
    m_client->HandleDatagram(datagram);
    EXPECT_EQ(spawnsOfEve(), before + 1);

    // Id 0, a ship type past the list, or a payload reaching past the tag: ignored,
    // but the sequence moves on (no resend loop).
    for (const auto& [mpid, ship, blob] : {std::tuple{0, 1, 0}, std::tuple{5, 5, 0}, std::tuple{5, 1, 99}, std::tuple{5, 1, -4}})
    {
        QRXSeriC::MSpawn bad = spawn;
        bad.header = {SCSpawn, static_cast<std::uint8_t>(mpid), seq++, 0, 0};
        bad.shipType = static_cast<std::uint8_t>(ship);
        bad.blobLength = blob;
        bad.shadow = 1;
        std::vector<std::uint8_t> b = MessageBytes(bad, {});
        const auto count = m_events.events.size();
        m_client->HandleDatagram(*SignDatagram(m_client->key, b));
        EXPECT_EQ(m_events.events.size(), count);
        EXPECT_EQ(m_client->queue.NewestReceived(), static_cast<std::uint16_t>(seq - 1));
    }

    // The next valid SCPing answering our newest send adds a round trip.
    m_client->SendPing();
    const std::size_t pings = m_client->pingCount;
    m_client->HandleDatagram(FromServer({SCPing, 1, seq++, 0, m_client->queue.SendCounter()}));
    EXPECT_EQ(m_client->pingCount, pings + 1);
}

TEST_F(GameServerLinkTest, ReceiveLoopOutlivesAMessageThatThrows)
{
    StartServer(21);
    LogInAndSpawn();
    // The server goes; a peer at its address sends what the client cannot read.
    const std::string address = m_client->serverAddress;
    m_server.reset();
    boost::asio::ip::udp::socket peer(m_serverIo, {boost::asio::ip::make_address_v4(address), GameServerPort});
    const boost::asio::ip::udp::endpoint client(boost::asio::ip::make_address_v4("127.0.0.1"), m_client->LocalPort());
    std::uint16_t seq = static_cast<std::uint16_t>(m_client->queue.NewestReceived() + 1);
    QRXSeriC::MStateHist history;
    history.header = {SCStateHist, 1, seq++, 0, 0};
    // A frame header (single segment, 8-byte content size) declaring 1 GiB: more
    // than a payload may hold, so decompressing it throws.
    const std::vector<std::uint8_t> broken = {0xE0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00};
    history.payloadLength = static_cast<std::uint16_t>(broken.size());
    std::vector<std::uint8_t> bytes = MessageBytes(history, broken);
    peer.send_to(boost::asio::buffer(*SignDatagram(m_client->key, bytes)), client);
    Poll();
    EXPECT_NE(ClientLog().find("E: Gameserver receive exception:"), std::string::npos) << ClientLog();

    m_client->SendPing();
    const std::size_t pings = m_client->pingCount;
    QRXSeriC::MPing pong;
    pong.header = {SCPing, 1, seq++, 0, m_client->queue.SendCounter()};
    bytes = MessageBytes(pong, {});
    peer.send_to(boost::asio::buffer(*SignDatagram(m_client->key, bytes)), client);
    Poll();
    EXPECT_EQ(m_client->pingCount, pings + 1);
}

TEST(GameServerScript, LinesParseOrThrow)
{
    const auto steps = ParseGameScript("# comment\n1.5 kill\n0 bot 3 Ann 2  # trailing\n\n0.5 path 2 1 2 3\n");
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].command, "bot");
    EXPECT_EQ(steps[1].command, "path");
    EXPECT_EQ(steps[2].at, 1.5);
    for (const char* bad : {"kill", "x kill", "1 fly", "1 path 2 1 2", "1 bot 3", "nan kill", "1 loss"})
        EXPECT_THROW(ParseGameScript(bad), std::invalid_argument) << bad;
}

TEST(GameServerScript, EveryArgumentIsCheckedWhenTheScriptIsRead)
{
    // Each bad line comes second, so the message must name line 2.
    const std::pair<const char*, const char*> bad[] = {
        {"0 loss x", "script line 2: loss x is not a fraction from 0 to 1"},
        {"0 loss 1.5", "script line 2: loss 1.5 is not a fraction from 0 to 1"},
        {"0 reorder nan", "script line 2: reorder nan is not a fraction from 0 to 1"},
        {"0 spawn x", "script line 2: spawn x is not a whole spawn location of 32 bits"},
        {"0 spawn 3000000000", "script line 2: spawn 3000000000 is not a whole spawn location of 32 bits"},
        {"0 path 1 1e39 0 0", "script line 2: path 1e39 is not a coordinate within float"},
        {"0 path 1 0 0 0 2 inf 3", "script line 2: path inf is not a coordinate within float"},
        {"0 path x 0 0 0", "script line 2: path x is not a finite time in seconds"},
        {"0 bot 99999999999 Ann 1", "script line 2: bot 99999999999 is not a bot id from 1 to 255"},
        {"0 bot 0 Ann 1", "script line 2: bot 0 is not a bot id from 1 to 255"},
        {"0 bot 3 Ann 5", "script line 2: bot 5 is not a ship type from 0 to 4"},
        {"0 bot 3 Ann 2x", "script line 2: bot 2x is not a ship type from 0 to 4"},
        {"0 garbage 200000000", "script line 2: garbage 200000000 is not a whole count up to 10000"},
        {"0 garbage 5x", "script line 2: garbage 5x is not a whole count up to 10000"},
        {"0 garbage -1", "script line 2: garbage -1 is not a whole count up to 10000"},
        {"0 wrongkey 2.5", "script line 2: wrongkey 2.5 is not a whole count"},
        {"0 wrongkey +3", "script line 2: wrongkey +3 is not a whole count"},
    };
    for (const auto& [line, message] : bad)
    {
        const std::string script = std::string("0 kill\n") + line + "\n";
        try
        {
            ParseGameScript(script);
            ADD_FAILURE() << line << " parsed";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ(e.what(), message);
        }
        // The server refuses it before it serves anyone, never in the middle of a session.
        GameServerOptions options;
        options.script = script;
        EXPECT_THROW(GameServerCore core(options), std::invalid_argument) << line;
    }

    // The limits themselves are taken, and the values come out as numbers.
    const auto steps = ParseGameScript("0 bot 255 Ann 4\n0 spawn -3\n0 path 1.5 -3.4e38 0 0 1 2 3\n"
                                       "0 loss 1\n0 wrongkey 0\n0 garbage 10000\n");
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0].values, (std::vector<double>{255, 4}));
    EXPECT_EQ(steps[1].values, (std::vector<double>{-3}));
    EXPECT_EQ(steps[2].values, (std::vector<double>{1.5, -3.4e38, 0, 0, 1, 2, 3}));
    EXPECT_EQ(steps[5].values, (std::vector<double>{10000}));
}

TEST(GameServerScript, ABotsAgeIsHeldAtTheLargestItsMessagesCarry)
{
    // A bot flying for over 35 minutes (a scripted path of 5000 s) must not overflow
    // the 32-bit microseconds of its position messages.
    const struct
    {
        double seconds;
        std::int32_t microseconds;
    } cases[] = {{0.0, 0}, {-1.0, 0}, {1.5, 1500000}, {2147.0, 2147000000}, {2148.0, INT32_MAX}, {1e12, INT32_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(SpawnAgeMicroseconds(c.seconds), c.microseconds) << c.seconds;
}

TEST(GameServerFlood, ForgedLoginsBecomeAFewLinesAndACount)
{
    UseDictionaryFile(Dictionary);
    GameServerOptions options;
    GameServerCore core(options);
    std::vector<std::string> lines;
    core.log = [&](const std::string& line) { lines.push_back(line); };
    // Logins signed with a key the server never gave out.
    QRXSeriC::MLogin login;
    login.header.mtype = CSLogin;
    login.loginId = 5;
    SetFieldText(login.login, sizeof login.login, "Mallory");
    std::vector<std::uint8_t> bytes = MessageBytes(login, {});
    const std::vector<std::uint8_t> forged = *SignDatagram(std::vector<std::uint8_t>(16, 0x42), bytes);
    const GameServerCore::Endpoint from(boost::asio::ip::make_address_v4("127.0.0.9"), 4000);
    for (int i = 0; i < 5000; ++i)
        core.HandleDatagram(from, forged, 10.0 + i * 0.0001);
    EXPECT_EQ(lines.size(), 3u);
    core.Tick(10.6);
    EXPECT_EQ(lines.size(), 3u);
    core.Tick(11.1);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "E: login of Mallory refused: tag does not match");
    EXPECT_EQ(lines[3], "W: 4997 more \"login refused\" lines not logged in 0.5 s");
    EXPECT_EQ(core.ClientCount(), 0u);
}

TEST_F(GameServerLinkTest, AFloodOfBadTagsIsCountedNotLoggedLineByLine)
{
    StartServer(22);
    LogInAndSpawn();
    const std::vector<std::uint8_t> wrongKey(16, 0x42);
    std::uint16_t seq = static_cast<std::uint16_t>(m_client->queue.NewestReceived() + 1);
    constexpr int Sent = 20000;
    for (int i = 0; i < Sent; ++i)
    {
        QRXSeriC::MPing pong;
        pong.header = {SCPing, 1, seq++, 0, 0};
        std::vector<std::uint8_t> bytes = MessageBytes(pong, {});
        m_client->HandleDatagram(*SignDatagram(wrongKey, bytes));
    }
    // The lines written and the ones counted in the summaries so far.
    std::size_t written = 0;
    std::size_t counted = 0;
    std::string log;
    const auto tally = [&]
    {
        log = ClientLog();
        written = 0;
        for (std::size_t at = log.find("E: hmac check failed"); at != std::string::npos;
             at = log.find("E: hmac check failed", at + 1))
            ++written;
        counted = 0;
        const std::string summary = "W: ";
        for (std::size_t at = log.find(" more \"hmac check failed\""); at != std::string::npos;
             at = log.find(" more \"hmac check failed\"", at + 1))
        {
            const std::size_t from = log.rfind(summary, at) + summary.size();
            counted += std::stoul(log.substr(from, at - from));
        }
    };
    // A second's count follows once it is over (the flood may have taken several).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (tally(); written + counted < static_cast<std::size_t>(Sent) && std::chrono::steady_clock::now() < until;
         tally())
    {
        m_client->IoContext().poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Every bad datagram is accounted for, few of them line by line.
    EXPECT_EQ(written + counted, static_cast<std::size_t>(Sent)) << log;
    EXPECT_LE(written, 30u) << log;
    EXPECT_TRUE(m_client->connected);
}

TEST_F(GameServerLinkTest, ACredentialsReplyLogsInAndAnEmptyDatagramEndsTheLink)
{
    StartServer(23);
    const GuestCredentials guest = Guest();
    const std::string json = nlohmann::json{{"qrxId", guest.qrxId},
                                            {"authGCT", guest.authGCT},
                                            {"authIp", guest.authIp},
                                            {"authLogin", guest.authLogin},
                                            {"authTok", guest.authTok}}
                                 .dump();
    m_client->OnResponse({GCAuthTok}, std::vector<std::uint8_t>(json.begin(), json.end()));
    ASSERT_TRUE(FramesUntil([&] { return m_client->connected; })) << ClientLog();
    EXPECT_NE(ClientLog().find("I: Logging into GS:" + guest.authLogin), std::string::npos);

    // An empty datagram from the server's address: the link is over.
    const std::string address = m_client->serverAddress;
    m_server.reset();
    boost::asio::ip::udp::socket peer(m_serverIo, {boost::asio::ip::make_address_v4(address), GameServerPort});
    peer.send_to(boost::asio::buffer(std::string()),
                 boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), m_client->LocalPort()));
    for (int i = 0; i < 50 && m_client->connected; ++i)
    {
        Poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(m_events.offline, 1);
    EXPECT_FALSE(m_client->connected);
}

TEST_F(GameServerLinkTest, WithoutAMacTheClientSendsNothingAndTakesNothing)
{
    StartServer(25);
    const GuestCredentials guest = Guest();
    // A login answer naming this client, its tag four zero bytes.
    QRXSeriC::MLogin answer;
    answer.header = {SCLogin, 5, 1, 0, 1};
    std::vector<std::uint8_t> forged = MessageBytes(answer, {});
    forged.insert(forged.end(), DatagramTagSize, 0);
    WithoutMac(
        [&]
        {
            m_client->Login(guest);
            m_client->HandleDatagram(forged);
        });
    EXPECT_NE(ClientLog().find("E: Gameserver login exception: CSLogin not sent: its tag cannot be made"),
              std::string::npos);
    EXPECT_FALSE(m_client->connected);
    EXPECT_TRUE(m_events.events.empty());
    for (int i = 0; i < 10; ++i)
        Frame();
    // Not a byte went, the unsigned login neither.
    EXPECT_EQ(m_client->sentCount, 0u);
    EXPECT_EQ(m_server->Core().UnprovenLoginCount(), 0u);
}

TEST(GameServerProgram, ABusyPortIsOneLineNamingItAndTheWayOut)
{
    // Another program holds port 1234 of the address.
    const std::string address = TestAddress(24);
    boost::asio::io_context io;
    boost::asio::ip::udp::socket holder(io, {boost::asio::ip::make_address_v4(address), GameServerPort});
    const std::string program = std::string(QRX_TEST_BIN_DIR) + "/GameServer/QRXGameServer";
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> words{program, "--address", address};
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    ASSERT_EQ(spawned, 0);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) != 0;)
    {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(said.starts_with(fmt::format("QRXGameServer: port 1234 of {} is in use by another program", address)))
        << said;
    EXPECT_NE(said.find("--address"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}
