// The stand-in game server against peers that do not play by the rules, with
// hand-made datagrams: an address that never shows it receives (a forged sender),
// logins that would take every slot, peers that never acknowledge or keep asking
// for the same datagram, peers that skip their own numbers (behind what the server's
// socket dropped, too), and peers that make it write a line per datagram. The core
// is driven directly on a scripted clock; the reflection case runs the server on a
// loopback socket.

#include "Network/Dictionary.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <unistd.h>
#include <utility>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;

// A peer as the test plays it: its address, credentials, the id its login answer
// gave, its own sequence, the newest number it has received from the server and the
// number of the last datagram it heard, which it acknowledges as the client does.
struct Peer
{
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    std::uint16_t sequence = 0;
    std::uint16_t received = 0;
    std::uint16_t heard = 0;
    // False: the peer keeps acknowledging what it had when it stopped.
    bool acknowledges = true;
    std::uint16_t acknowledged = 0;
    std::uint64_t bytesIn = 0;  // from the server
    std::uint64_t bytesOut = 0; // to the server
    std::map<std::uint16_t, int> copies; // of each sequence number received
    std::vector<std::pair<std::uint8_t, std::uint8_t>> messages; // type and id of each
};

Peer MakePeer(int n, const GuestCredentials& guest, const std::string& address = "127.0.0.2")
{
    Peer p;
    p.at = Endpoint(boost::asio::ip::make_address_v4(address), static_cast<std::uint16_t>(20000 + n));
    p.guest = guest;
    p.key = DatagramKeyOf(guest.authTok);
    return p;
}

GuestCredentials NewGuest()
{
    return IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
}

// The peer's next datagram: its id, its next sequence number, its acknowledgement,
// signed with its key. The id, resend request and acknowledgement of `header`
// override them when it is given.
template <typename M>
std::vector<std::uint8_t> Datagram(Peer& peer, M message, std::span<const std::uint8_t> payload = {},
                                   std::optional<QRXSeriC::MessageHeader> header = std::nullopt)
{
    if (peer.acknowledges) peer.acknowledged = peer.heard;
    message.header.mpid = peer.id;
    message.header.mrqseq = ++peer.sequence;
    message.header.mrqlastokseq = peer.acknowledged;
    if (header)
    {
        message.header.mpid = header->mpid;
        message.header.mrqreqresend = header->mrqreqresend;
        message.header.mrqlastokseq = header->mrqlastokseq;
    }
    std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
    return *SignDatagram(peer.key, bytes);
}

QRXSeriC::MPing Ping()
{
    QRXSeriC::MPing m;
    m.header.mtype = CSPing;
    return m;
}

// A position datagram of the largest size a peer accepts.
QRXSeriC::MPosition FullPosition(std::vector<std::uint8_t>& payload)
{
    QRXSeriC::MPosition m;
    m.header.mtype = CSPos;
    payload.assign(MaximumDatagramSize - sizeof m - DatagramTagSize, 0x5A);
    m.payloadLength = static_cast<std::uint16_t>(payload.size());
    return m;
}

class GameServerPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        Restart();
    }
    // A fresh server; the peers are forgotten.
    void Restart(const GameServerOptions& options = {})
    {
        m_core = std::make_unique<GameServerCore>(options);
        m_core->log = [this](const std::string& line) { m_lines.push_back(line); };
        m_peers.clear();
        m_lines.clear();
    }

    void Deliver(Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        peer.bytesOut += datagram.size();
        m_core->HandleDatagram(peer.at, datagram, m_now);
        Distribute();
    }
    template <typename M>
    void Send(Peer& peer, M message, std::span<const std::uint8_t> payload = {},
              std::optional<QRXSeriC::MessageHeader> header = std::nullopt)
    {
        Deliver(peer, Datagram(peer, message, payload, header));
    }
    void Tick(double dt)
    {
        m_now += dt;
        m_core->Tick(m_now);
        Distribute();
    }

    // What the server sent goes to the peer it is addressed to: of the peers at its
    // endpoint, the one whose key passes its tag check. The others drop it, as the client
    // does: its bytes are counted at the endpoint's first peer, nothing else.
    void Distribute()
    {
        for (const auto& out : m_core->TakeOutgoing())
        {
            Peer* first = nullptr;
            Peer* owner = nullptr;
            for (Peer* p : m_peers)
                if (p->at == out.to)
                {
                    if (!first) first = p;
                    if (!owner && CheckDatagram(*out.datagram, p->key) == DatagramCheck::Ok) owner = p;
                }
            if (!owner)
            {
                if (first) first->bytesIn += out.datagram->size();
                continue;
            }
            Peer& p = *owner;
            p.bytesIn += out.datagram->size();
            const QRXSeriC::MessageHeader h = HeaderOf(*out.datagram);
            const std::uint16_t sequence = h.mrqseq; // not by reference into the packed header
            ++p.copies[sequence];
            p.messages.emplace_back(h.mtype, h.mpid);
            if (SequenceAhead(h.mrqseq, p.received)) p.received = h.mrqseq;
            p.heard = h.mrqseq;
            if (h.mtype == SCLogin) p.id = h.mpid;
        }
    }

    // A login and its ten copies, as the client sends them; the answer's id lands in
    // peer.id.
    void LogIn(Peer& peer)
    {
        if (std::find(m_peers.begin(), m_peers.end(), &peer) == m_peers.end()) m_peers.push_back(&peer);
        peer.sequence = 0;
        peer.id = 0;
        const std::vector<std::uint8_t> login = Datagram(peer, BuildLogin(peer.guest));
        for (int copy = 0; copy < 11; ++copy)
            Deliver(peer, login);
    }
    // Pings, each acknowledging what the peer heard last, as the client does: each
    // acknowledges a probe and brings the next, `count` of them (the whole proof).
    void Prove(Peer& peer, int count = ProofProbes)
    {
        for (int i = 0; i < count; ++i)
            Send(peer, Ping());
    }
    // A login answered and proved, as the client does.
    void Join(Peer& peer)
    {
        LogIn(peer);
        ASSERT_NE(peer.id, 0);
        Prove(peer);
    }
    // `count` peers on ports from `firstPort` on, each with credentials of its own or
    // all with `shared`, each from an address of its own unless `address` is given;
    // each logs in, and proves its login when `join` is set. The server's datagrams
    // find the peers by address, so they never move.
    std::vector<Peer> Crowd(int count, int firstPort, bool join, const std::optional<GuestCredentials>& shared = {},
                            const std::string& address = "")
    {
        std::vector<Peer> crowd;
        crowd.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
        {
            const std::string at = address.empty() ? fmt::format("127.1.{}.{}", i / 250, i % 250 + 1) : address;
            crowd.push_back(MakePeer(firstPort + i, shared ? *shared : NewGuest(), at));
            if (join)
                Join(crowd.back());
            else
                LogIn(crowd.back());
        }
        return crowd;
    }

    // The bucket of the table of logins still proving that the peer's login falls in.
    std::size_t BucketOf(const Peer& peer) const { return m_core->BucketOf(BuildLogin(peer.guest)); }

    std::size_t LinesWith(const std::string& part) const
    {
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line)
                                                       { return line.find(part) != std::string::npos; }));
    }

    std::unique_ptr<GameServerCore> m_core;
    double m_now = 10.0;
    std::vector<Peer*> m_peers;
    std::vector<std::string> m_lines;
};
} // namespace

TEST_F(GameServerPeerTest, ALoginHoldsASlotOnlyOnceItsAddressProvesItReceives)
{
    // What the login's datagram with a client id carries at one of its probes.
    enum class Answer
    {
        Probe,    // the probe's number: what the client acknowledges
        Before,   // the number before it (the answer's 1, or the probe before): sent before it came
        Answer,   // the answer's number 1 at a later probe: overtaken
        First,    // the first probe's number at the third: overtaken
        Nothing,  // 0
        Unsent,   // 2, a number never sent
        Next,     // the probe's number + 1: a guess that misses by one
        OtherId,  // the probe's number with an id no login of the endpoint holds
        OtherKey, // the probe's number with the login's id, signed with another credential
    };
    enum class Outcome
    {
        Passes, // on to the next probe, or a player after the last
        Waits,  // the login stays; the probe goes again once a while has passed
        Next,   // the login stays; the next datagram that still acknowledges the probe before
                // brings the third (two in flight)
        Ends,   // the login ends, with a line and nothing else
        Ignored // not the login's: it stays as it was
    };
    struct Case
    {
        const char* what;
        Answer answer;
        Outcome outcome;
        int fromProbe = 0; // the case is tried at each probe from this one on
    };
    const Case cases[] = {
        {"the answer's id and the probe's number", Answer::Probe, Outcome::Passes},
        {"the number before the probe", Answer::Before, Outcome::Waits},
        {"the answer's number at a later probe", Answer::Answer, Outcome::Waits, 1},
        {"the first probe's number at the third", Answer::First, Outcome::Waits, 2},
        {"nothing acknowledged", Answer::Nothing, Outcome::Ends},
        {"a number never sent", Answer::Unsent, Outcome::Ends},
        {"the number after the probe's", Answer::Next, Outcome::Ends},
        {"another id and the probe's number", Answer::OtherId, Outcome::Ignored},
        {"another credential's tag", Answer::OtherKey, Outcome::Ignored},
    };
    QRXSeriC::MPosition position;
    position.header.mtype = CSPos;
    std::set<int> ids;
    for (const Case& c : cases)
        for (int step = c.fromProbe; step < ProofProbes; ++step)
        {
            SCOPED_TRACE(fmt::format("{}, probe {}", c.what, step + 1));
            Restart();
            Peer player = MakePeer(2, NewGuest(), "127.0.0.3");
            Join(player);
            ids.insert(player.id);
            Peer peer = MakePeer(1, NewGuest());
            LogIn(peer);
            ASSERT_NE(peer.id, 0);
            // The answer once, then the first probe: numbered behind it, within the window.
            ASSERT_EQ(peer.copies[1], 1);
            ASSERT_EQ(peer.copies.size(), 2u);
            EXPECT_GE(peer.heard, 0x10000 - ProofWindow);
            // The probes before this step, each acknowledged as the client does; each
            // brings a new one.
            std::uint16_t before = 1;
            const std::uint16_t first = peer.heard;
            for (int i = 0; i < step; ++i)
            {
                before = peer.heard;
                Send(peer, Ping());
                ASSERT_EQ(peer.messages.size(), static_cast<std::size_t>(i + 3));
            }
            const std::uint16_t probe = peer.heard;
            EXPECT_GE(probe, 0x10000 - ProofWindow);
            EXPECT_EQ(m_core->ClientCount(), 1u);
            EXPECT_EQ(m_core->UnprovenLoginCount(), 1u);

            // Datagrams without an id (the login's copies, or a forger's) prove nothing, end
            // nothing and are not answered; nothing of the player reaches the login.
            const std::uint64_t quiet = peer.bytesIn;
            Peer stranger = peer;
            for (int i = 0; i < 3; ++i)
            {
                Send(stranger, Ping(), {}, QRXSeriC::MessageHeader{CSPing, 0, 0, 0, 1});
                Send(player, position);
            }
            EXPECT_EQ(peer.bytesIn, quiet);
            EXPECT_EQ(m_core->UnprovenLoginCount(), 1u);

            const auto other = static_cast<std::uint8_t>(peer.id % 255 + 1);
            std::uint8_t id = peer.id;
            std::uint16_t acknowledged = probe;
            switch (c.answer)
            {
            case Answer::Probe: break;
            case Answer::Before: acknowledged = before; break;
            case Answer::Answer: acknowledged = 1; break;
            case Answer::First: acknowledged = first; break;
            case Answer::Nothing: acknowledged = 0; break;
            case Answer::Unsent: acknowledged = 2; break;
            case Answer::Next: acknowledged = static_cast<std::uint16_t>(probe + 1); break;
            case Answer::OtherId:
                id = other;
                break;
            case Answer::OtherKey:
                break;
            }
            // A probe may be drawn equal to an earlier number (once in 12,288): the
            // number then means what that makes of it.
            Outcome outcome = c.outcome;
            if (outcome != Outcome::Ignored && id == peer.id && acknowledged == probe)
                outcome = Outcome::Passes;
            else if (outcome == Outcome::Ends && id == peer.id && peer.copies.contains(acknowledged))
                outcome = Outcome::Waits;
            // At the second probe the client acknowledges the first until the second comes:
            // the second datagram after the one that passed the first brings the third.
            if (outcome == Outcome::Waits && c.answer == Answer::Before && step == 1) outcome = Outcome::Next;
            const std::vector<std::uint8_t> key = peer.key;
            if (c.answer == Answer::OtherKey) peer.key = DatagramKeyOf(NewGuest().authTok);
            const std::size_t heard = peer.messages.size();
            Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, id, 0, 0, acknowledged});
            peer.key = key;
            const bool last = step == ProofProbes - 1;
            const bool joined = outcome == Outcome::Passes && last;
            EXPECT_EQ(m_core->ClientCount(), joined ? 2u : 1u);
            EXPECT_EQ(m_core->UnprovenLoginCount(), joined || outcome == Outcome::Ends ? 0u : 1u);
            // A new probe comes with each passed but the last; the last brings the arrival
            // of the player already in and is read as the ping it is, and the player's
            // positions follow.
            EXPECT_EQ(peer.messages.size(), heard + (outcome == Outcome::Passes ? 1 : 0) + (joined ? 1 : 0));
            const std::uint64_t answered = peer.bytesIn;
            Send(player, position);
            EXPECT_EQ(peer.bytesIn > answered, joined);
            EXPECT_EQ(LinesWith(fmt::format("I: pid:{} logged in as {}", peer.id, peer.guest.authLogin)), joined ? 1u : 0u);
            const std::string ended =
                fmt::format("W: login of {} from 127.0.0.2:20001 dropped: answered with pid:{} mrqlastokseq:{}",
                            peer.guest.authLogin, id, acknowledged);
            EXPECT_EQ(LinesWith(ended), outcome == Outcome::Ends ? 1u : 0u) << ::testing::PrintToString(m_lines);

            if (outcome == Outcome::Waits)
            {
                // The probe goes again once a while has passed (not before); at the second,
                // what acknowledges the first brings the third instead.
                Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, peer.id, 0, 0, acknowledged});
                EXPECT_EQ(peer.messages.size(), heard);
                Tick(ProbeInterval);
                Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, peer.id, 0, 0, before});
                EXPECT_EQ(peer.messages.size(), heard + 1);
                EXPECT_EQ(peer.heard == probe, step != 1);
            }
            if (outcome == Outcome::Next)
            {
                Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, peer.id, 0, 0, before});
                EXPECT_EQ(peer.messages.size(), heard + 1);
                EXPECT_NE(peer.heard, probe);
                EXPECT_GE(peer.heard, 0x10000 - ProofWindow);
            }
            if (outcome == Outcome::Ends)
            {
                // Nothing is charged to the address: the same endpoint logs in again at
                // once and gets in, and so does another port of the address.
                Join(peer);
                EXPECT_EQ(m_core->ClientCount(), 2u);
                Peer neighbour = MakePeer(3, NewGuest());
                Join(neighbour);
                EXPECT_EQ(m_core->ClientCount(), 3u);
            }
            else if (!joined)
            {
                // The rest of the proof, then a spawn request that is read.
                Prove(peer, ProofProbes - step);
                QRXSeriC::MSpawn spawn;
                spawn.header.mtype = CSSpawn;
                spawn.shipType = 3;
                Send(peer, spawn);
                EXPECT_EQ(m_core->ClientCount(), 2u);
                EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
                EXPECT_EQ(LinesWith(fmt::format("I: pid:{} spawned", peer.id)), 1u);
            }
        }
    // The first login of each fresh server: the id is drawn, not counted from 1 (twenty
    // equal draws of 255 would be far less likely than one in 2^150).
    EXPECT_GT(ids.size(), 1u);
}

TEST_F(GameServerPeerTest, ABlindSenderHasOneTryAtEachProbe)
{
    // 4,000 logins, each from an address of its own, 200 at a time, each batch past the
    // time of the one before (no more than the ids hold at once). The probes' numbers lie
    // in the window the client takes as repeats and spread over it (a uniform draw from
    // 12,288 gives some 3,400 distinct numbers, give or take 20), the ids over every id.
    //
    // Each login of the first 1,000 answers its probes as a sender that guessed right
    // would, up to one probe (the first, second or third), where it acknowledges another
    // number of the window: any one, as wrong as a blind guess almost always is. That ends
    // it: no second try, whatever number comes next. A guess is thus right once in
    // ProofWindow at each probe, drawn anew each time: the later probes spread as the first.
    std::set<std::uint16_t> probes;
    std::set<std::uint16_t> later;
    std::set<int> ids;
    // Every batch is kept: the test's peers are found by pointer.
    std::vector<std::vector<Peer>> batches;
    batches.reserve(20);
    constexpr int Batch = 200;
    for (int batch = 0; batch < 20; ++batch)
    {
        std::vector<Peer>& crowd = batches.emplace_back(Crowd(Batch, 30000 + batch * Batch, false));
        for (std::size_t i = 0; i < crowd.size(); ++i)
        {
            Peer& p = crowd[i];
            ASSERT_NE(p.id, 0);
            EXPECT_GE(p.heard, 0x10000 - ProofWindow);
            probes.insert(p.heard);
            ids.insert(p.id);
            if (batch >= 5) continue;
            const int wrongAt = static_cast<int>(i % ProofProbes);
            Prove(p, wrongAt);
            if (wrongAt > 0) later.insert(p.heard);
            // A number of the window it was never sent.
            auto miss = static_cast<std::uint16_t>(0x10000 - ProofWindow + (p.heard + i) % ProofWindow);
            while (p.copies.contains(miss))
                miss = static_cast<std::uint16_t>(miss == 0xFFFF ? 0x10000 - ProofWindow : miss + 1);
            for (const std::uint16_t guess : {miss, p.heard})
                Send(p, Ping(), {}, QRXSeriC::MessageHeader{CSPing, p.id, 0, 0, guess});
        }
        if (batch < 5)
        {
            EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
        }
        EXPECT_EQ(m_core->ClientCount(), 0u);
        // Past their time (those that answered nothing hold their ids until then).
        if (batch < 19) Tick(ReliableQueue::LagLimitSeconds + 0.1);
    }
    EXPECT_GT(probes.size(), 3000u);
    EXPECT_GT(ids.size(), 250u);
    EXPECT_GT(later.size(), 600u);
    EXPECT_EQ(LinesWith(" logged in as "), 0u);
    // The last 200 prove themselves: one player each.
    std::vector<Peer>& crowd = batches.back();
    std::set<int> given;
    for (Peer& p : crowd)
    {
        Prove(p);
        given.insert(p.id);
    }
    EXPECT_EQ(given.size(), crowd.size());
    EXPECT_EQ(m_core->ClientCount(), crowd.size());
}

TEST_F(GameServerPeerTest, ASenderAtANewcomersEndpointOrAddressShutsNoOneOut)
{
    // A login forged from 127.0.0.2:20001 before the player there logs in (a squatter):
    // the player's own login waits beside it, and each is answered with its own key.
    Peer squatter = MakePeer(1, NewGuest());
    LogIn(squatter);
    ASSERT_NE(squatter.id, 0);
    std::erase(m_peers, &squatter);
    Peer honest = MakePeer(1, NewGuest());
    LogIn(honest);
    ASSERT_NE(honest.id, 0);
    EXPECT_EQ(honest.copies[1], 1);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 2u);
    EXPECT_EQ(LinesWith("dropped"), 0u);
    // The player answers its first probe. A sender at its address (a NAT's other user,
    // or a forger) logs in with credentials of its own and answers wrongly, round after
    // round, from other ports and from the player's own port (with the player's id:
    // those of its id are tried first); and logs in from 20 ports without answering at
    // all. Each wrong answer ends the sender's own login only.
    Prove(honest, 1);
    std::vector<Peer> attackers;
    attackers.reserve(100);
    for (int round = 0; round < 50; ++round)
    {
        Peer& attacker = attackers.emplace_back(MakePeer(100 + round, NewGuest()));
        LogIn(attacker);
        ASSERT_NE(attacker.id, 0);
        Send(attacker, Ping(), {}, QRXSeriC::MessageHeader{CSPing, attacker.id, 0, 0, 0});
        Peer& twin = attackers.emplace_back(MakePeer(1, NewGuest()));
        LogIn(twin);
        ASSERT_NE(twin.id, 0);
        // Given an id no other login of the endpoint holds; with the player's: no login of
        // the endpoint with that id has its key.
        EXPECT_NE(twin.id, honest.id);
        EXPECT_NE(twin.id, squatter.id);
        Send(twin, Ping(), {}, QRXSeriC::MessageHeader{CSPing, honest.id, 0, 0, 0});
        EXPECT_EQ(m_core->UnprovenLoginCount(), 3u);
        Send(twin, Ping(), {}, QRXSeriC::MessageHeader{CSPing, twin.id, 0, 0, 0});
        Tick(0.04);
    }
    EXPECT_EQ(m_core->UnprovenLoginCount(), 2u);
    const std::vector<Peer> idle = Crowd(20, 200, false, {}, "127.0.0.2");
    EXPECT_EQ(m_core->UnprovenLoginCount(), 22u);
    // The player's login was never touched: it proves itself. The idle logins hold the
    // address's other slots a moment at most: the next login from the address is answered
    // within the longest wait for a slot and a sweep, and gets in. The squatter is still
    // there, and its datagrams go to no one.
    Prove(honest, ProofProbes - 1);
    EXPECT_EQ(m_core->ClientCount(), 1u);
    EXPECT_EQ(LinesWith(fmt::format("I: pid:{} logged in as {}", honest.id, honest.guest.authLogin)), 1u);
    Peer next = MakePeer(2, NewGuest());
    LogIn(next);
    for (double waited = 0; next.id == 0 && waited < SlotWaitLongestSeconds + ProvingSweepSeconds; waited += 0.05)
        Tick(0.05);
    ASSERT_NE(next.id, 0);
    Prove(next);
    EXPECT_EQ(m_core->ClientCount(), 2u);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 21u);
}

TEST_F(GameServerPeerTest, APortSweepFromANewcomersAddressOnlyLandsBesideIt)
{
    // A forger who knows only the newcomers' address sends logins of its own from every
    // port of it, 20 before each newcomer's and then 5 each 0.3 s (each holds an id until
    // its time is up: more from the newcomers' own address would leave them none), while
    // newcomers prove themselves at a round trip of 0.3 s; some of the sweep's logins land
    // on the newcomers' own endpoints, and all of them count against the address's slots a
    // moment, or wait for them.
    std::vector<Peer> newcomers;
    newcomers.reserve(DefaultSlotsPerAddress);
    for (std::size_t i = 0; i < DefaultSlotsPerAddress; ++i)
        newcomers.push_back(MakePeer(static_cast<int>(i), NewGuest(), "127.0.0.5"));
    int port = 0;
    const auto sweep = [&](int count)
    {
        for (int i = 0; i < count; ++i, port = (port + 1) % 20)
        {
            Peer p = MakePeer(port, NewGuest(), "127.0.0.5");
            Deliver(p, Datagram(p, BuildLogin(p.guest)));
        }
    };
    for (Peer& p : newcomers)
    {
        sweep(20);
        LogIn(p);
    }
    // Each newcomer answers what it heard 0.3 s later (nothing before its answer).
    for (int step = 0; step < 20 && m_core->ClientCount() < newcomers.size(); ++step)
    {
        Tick(0.3);
        sweep(5);
        for (Peer& p : newcomers)
            if (p.id != 0) Send(p, Ping());
    }
    // Every newcomer got in, each told its id once; none of their logins was dropped.
    EXPECT_EQ(m_core->ClientCount(), newcomers.size());
    for (const Peer& p : newcomers)
    {
        EXPECT_EQ(p.copies.at(1), 1);
        EXPECT_EQ(LinesWith(fmt::format("login of {} from", p.guest.authLogin)), 0u);
    }
}

TEST_F(GameServerPeerTest, OneAddressHoldsItsBoundOfSlotsAndAnotherGetsIn)
{
    const auto told = [](const Peer& p, std::uint8_t type) {
        return std::any_of(p.messages.begin(), p.messages.end(),
                           [&](const auto& m) { return m.first == type; });
    };
    for (const std::size_t bound : {DefaultSlotsPerAddress, std::size_t{2}})
    {
        SCOPED_TRACE(bound);
        GameServerOptions options;
        options.slotsPerAddress = bound;
        Restart(options);
        // Twice as many credentials as its slots log in from one address at once: the first
        // `bound` are answered, the others wait for a slot, told nothing.
        std::vector<Peer> hoard = Crowd(2 * static_cast<int>(bound), 100, false, {}, "127.0.0.2");
        for (std::size_t i = 0; i < hoard.size(); ++i)
            EXPECT_EQ(hoard[i].id != 0, i < bound) << i;
        EXPECT_EQ(m_core->UnprovenLoginCount(), hoard.size());
        // The answered prove themselves; at the next look the others are refused, before
        // they were ever told they are in, and their pings go unanswered.
        for (std::size_t i = 0; i < bound; ++i)
            Prove(hoard[i]);
        EXPECT_EQ(m_core->ClientCount(), bound);
        for (int i = 0; i <= 10; ++i)
            Tick(ProvingSweepSeconds / 10);
        EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
        for (std::size_t i = bound; i < hoard.size(); ++i)
        {
            EXPECT_TRUE(told(hoard[i], SCCmd)) << i;
            EXPECT_FALSE(told(hoard[i], SCLogin)) << i;
            const std::uint64_t before = hoard[i].bytesIn;
            Send(hoard[i], Ping());
            EXPECT_EQ(hoard[i].bytesIn, before);
        }
        EXPECT_EQ(LinesWith("dropped"), 0u) << ::testing::PrintToString(m_lines);

        // While its players hold the bound, its logins are refused at once, each told so,
        // and a new player from another address gets in between them.
        Peer newcomer = MakePeer(1, NewGuest(), "127.0.0.3");
        for (int i = 0; i < 50; ++i)
        {
            Peer& more = hoard[bound + static_cast<std::size_t>(i) % bound];
            more.guest = NewGuest();
            more.key = DatagramKeyOf(more.guest.authTok);
            more.messages.clear();
            LogIn(more);
            EXPECT_EQ(more.id, 0);
            EXPECT_TRUE(told(more, SCCmd));
            if (i == 25) Join(newcomer);
        }
        EXPECT_EQ(m_core->ClientCount(), bound + 1);
        EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
        EXPECT_EQ(LinesWith(fmt::format("refused: the address holds {} slots", bound)), 3u)
            << ::testing::PrintToString(m_lines);

        // The address's players stop acknowledging, though they go on pinging: the lag
        // limit frees their slots within 3 s, and the address may log in again.
        for (Peer& p : hoard)
            p.acknowledges = false;
        for (int i = 0; i < 40; ++i)
        {
            Tick(0.1);
            for (std::size_t n = 0; n < bound; ++n)
                Send(hoard[n], Ping());
            Send(newcomer, Ping());
        }
        EXPECT_EQ(m_core->ClientCount(), 1u);
        Peer back = MakePeer(300, NewGuest());
        Join(back);
        EXPECT_EQ(m_core->ClientCount(), 2u);
    }
}

TEST_F(GameServerPeerTest, AMemberKeepsItsSlotThroughAStallAndACrashedOnesSlotGoesToItsRestart)
{
    // Eight players of one address, all pinging each 0.1 s but the one silent.
    std::vector<Peer> household = Crowd(static_cast<int>(DefaultSlotsPerAddress), 100, true, {}, "127.0.0.2");
    ASSERT_EQ(m_core->ClientCount(), DefaultSlotsPerAddress);
    const auto pingAllBut = [&](const Peer* quiet)
    {
        for (Peer& p : household)
            if (&p != quiet) Send(p, Ping());
    };
    // A ninth member logs in, and tries again each 2 s as the client does, `tries` times in
    // all from `at` seconds into the silence of `quiet`, which lasts `silence` seconds: how
    // many times it was answered.
    const auto ninth = [&](Peer& newcomer, const Peer& quiet, double silence, int tries)
    {
        int answered = 0;
        int tried = 0;
        for (double t = 0.0; t < silence + 0.05; t += 0.1)
        {
            if (tried < tries && t >= 2.0 * tried)
            {
                ++tried;
                newcomer.messages.clear();
                LogIn(newcomer);
                if (newcomer.id != 0)
                {
                    ++answered;
                    Prove(newcomer);
                }
            }
            Tick(0.1);
            pingAllBut(&quiet);
        }
        return answered;
    };
    // One stalls 2 s (its frame loop; the client's stalls go to 2 s): a ninth tries in
    // the meantime and is refused each time, told why; the stalled one keeps its slot.
    Peer& stalled = household.back();
    Peer refused = MakePeer(200, NewGuest(), "127.0.0.2");
    EXPECT_EQ(ninth(refused, stalled, 2.0, 2), 0);
    EXPECT_GE(LinesWith("refused: the address holds 8 slots"), 1u);
    Send(stalled, Ping());
    Tick(0.1);
    EXPECT_EQ(m_core->PlayersAt(stalled.at.address()), DefaultSlotsPerAddress);
    EXPECT_TRUE(m_core->HoldsId(stalled.at, stalled.id));
    EXPECT_EQ(LinesWith("silent, logged out"), 0u);
    // One stops without its logout (its program killed) and is started again at once (new
    // credentials, a new port): refused while its old self counts, it is in at its try
    // once the server logged the old one out silent, the others staying.
    Peer& gone = household.front();
    Peer again = MakePeer(201, NewGuest(), "127.0.0.2");
    EXPECT_EQ(ninth(again, gone, 5.0, 3), 1);
    EXPECT_EQ(LinesWith(fmt::format("I: pid:{} silent, logged out", gone.id)), 1u);
    EXPECT_TRUE(m_core->HoldsId(again.at, again.id));
    EXPECT_EQ(m_core->ClientCount(), DefaultSlotsPerAddress);
    EXPECT_EQ(m_core->PlayersAt(again.at.address()), DefaultSlotsPerAddress);
}

TEST_F(GameServerPeerTest, ALoginMakesNothingItDoesNotUse)
{
    // A login the client would number 1, numbered further on: refused, with nothing
    // kept and no missing numbers (16383 once made 16,382 of them).
    for (const std::uint16_t sequence : {2, 1025, 16383, 40000, 65535})
    {
        SCOPED_TRACE(sequence);
        Peer peer = MakePeer(1, NewGuest());
        QRXSeriC::MLogin login = BuildLogin(peer.guest);
        login.header.mrqseq = sequence;
        std::vector<std::uint8_t> bytes = MessageBytes(login, {});
        Deliver(peer, *SignDatagram(peer.key, bytes));
        EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
        EXPECT_EQ(m_core->MissingCount(), 0u);
        EXPECT_EQ(m_core->KeptBytes(), 0u);
        EXPECT_EQ(LinesWith(fmt::format("refused: mrqseq:{}, a first datagram is numbered 1", sequence)), 1u);
        // Past the repeat limiter's window.
        Tick(1.0);
    }
    // A login whose proof comes 2,000 numbers on: dropped, nothing noted.
    Peer skipper = MakePeer(2, NewGuest());
    LogIn(skipper);
    skipper.sequence = 2002 - ProofProbes;
    Prove(skipper);
    EXPECT_EQ(m_core->UnprovenLoginCount() + m_core->ClientCount(), 0u);
    EXPECT_EQ(m_core->MissingCount(), 0u);
    EXPECT_EQ(LinesWith("dropped: 2000 of its datagrams missing"), 1u);

    // 255 logins wait at once.
    const std::vector<Peer> crowd = Crowd(255, 1000, false);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 255u);
}

TEST_F(GameServerPeerTest, ALongLoginAnswerWaitsForTheLoginsCopies)
{
    // A hundred players make the answer's player list longer than three times one login.
    const std::vector<Peer> players = Crowd(100, 100, true);
    ASSERT_EQ(m_core->ClientCount(), 100u);

    Peer late = MakePeer(1, NewGuest());
    m_peers.push_back(&late);
    const std::vector<std::uint8_t> login = Datagram(late, BuildLogin(late.guest));
    Deliver(late, login);
    EXPECT_EQ(late.bytesIn, 0u);
    // The client sends ten more copies; the answer leaves once they cover it, once.
    for (int copy = 0; copy < 10; ++copy)
        Deliver(late, login);
    ASSERT_NE(late.id, 0);
    EXPECT_EQ(late.copies[1], 1);
    EXPECT_GT(late.bytesIn, UnprovenReplyFactor * login.size());
    EXPECT_LE(late.bytesIn, UnprovenReplyFactor * late.bytesOut);
    Prove(late);
    EXPECT_EQ(m_core->ClientCount(), 101u);
}

TEST_F(GameServerPeerTest, OneCredentialHoldsOneSlotAndUnprovenLoginsHoldNone)
{
    // Logins of one credential from as many ports as may wait at once, each answering its
    // first probe, and of credentials that never prove themselves, as many as take the
    // other ids: they wait side by side, every id given, but to nobody who holds a slot.
    std::vector<Peer> ports =
        Crowd(static_cast<int>(ProvingPerCredential), 1000, false, NewGuest(), "127.0.0.2");
    for (Peer& p : ports)
        Prove(p, 1);
    std::vector<Peer> strangers = Crowd(255 - static_cast<int>(ProvingPerCredential), 2000, false);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 255u);
    EXPECT_EQ(m_core->ClientCount(), 0u);

    // The strangers read their answers and answer nothing more: once they have stopped
    // answering, a player still gets in, with its own slot, and the next login too, each
    // with the id of a login that never acknowledged a probe.
    for (Peer& p : strangers)
        Send(p, Ping(), {}, QRXSeriC::MessageHeader{CSPing, p.id, 0, 0, 1});
    Tick(1.1);
    Peer first = MakePeer(1, NewGuest());
    Join(first);
    Peer second = MakePeer(2, NewGuest());
    Join(second);
    EXPECT_EQ(m_core->ClientCount(), 2u);
    const std::size_t waiting = 255 - 2;
    EXPECT_EQ(m_core->UnprovenLoginCount(), waiting);

    // Two logins of the one credential prove themselves (two whose ids no player took):
    // the later replaces the earlier.
    std::vector<Peer*> twins;
    for (Peer& p : ports)
        if (p.id != first.id && p.id != second.id && twins.size() < 2) twins.push_back(&p);
    Prove(*twins[0]);
    EXPECT_EQ(m_core->ClientCount(), 3u);
    Prove(*twins[1]);
    EXPECT_EQ(m_core->ClientCount(), 3u);
    EXPECT_EQ(LinesWith(fmt::format("I: pid:{} replaced by a new login", twins[0]->id)), 1u);

    // The first player logs in again from another port: the older login goes, and the
    // other player hears of it.
    Peer again = MakePeer(3, first.guest);
    Join(again);
    EXPECT_EQ(m_core->ClientCount(), 3u);
    EXPECT_EQ(LinesWith(fmt::format("I: pid:{} replaced by a new login", first.id)), 1u);
    const auto told = std::make_pair(static_cast<std::uint8_t>(SCLogout), first.id);
    EXPECT_NE(std::find(second.messages.begin(), second.messages.end(), told), second.messages.end());
    // The old port is no one now: its datagrams are not read.
    const std::uint64_t before = first.bytesIn;
    Send(first, Ping());
    EXPECT_EQ(first.bytesIn, before);
}

TEST_F(GameServerPeerTest, ALoginGivesWayOnlyInItsBucketAndByItsStanding)
{
    // Logins of credentials of their own whose logins fall in the bucket of `peer`'s, each
    // from an endpoint of its own; they answer nothing.
    const GuestCredentials forged = NewGuest();
    int next = 0;
    const auto forgeInto = [&](const Peer& peer, int count)
    {
        const std::size_t bucket = BucketOf(peer);
        for (int sent = 0; sent < count; ++next)
        {
            GuestCredentials guest = forged;
            guest.qrxId = 1000000 + next;
            Peer p = MakePeer(0, guest);
            p.at =
                Endpoint(boost::asio::ip::address_v4(0x7F090000u + static_cast<std::uint32_t>(next % 65536)),
                         static_cast<std::uint16_t>(1024 + next / 65536));
            if (BucketOf(p) != bucket) continue;
            p.guest.authTok = GuestToken(DefaultGuestSecret, guest.qrxId, guest.authLogin, guest.authGCT);
            p.key = DatagramKeyOf(p.guest.authTok);
            Deliver(p, Datagram(p, BuildLogin(p.guest)));
            ++sent;
            m_now += 0.001;
        }
    };
    Peer early = MakePeer(1, NewGuest(), "127.0.0.3");
    Peer steady = MakePeer(2, NewGuest(), "127.0.0.4");
    while (BucketOf(steady) == BucketOf(early))
        steady.guest = NewGuest();
    steady.key = DatagramKeyOf(steady.guest.authTok);
    LogIn(early);
    LogIn(steady);
    // `steady` answers its first probe; `early` does not yet.
    Prove(steady, 1);
    // Seven more logins fill early's bucket; the eighth takes the place of the oldest
    // that answered no probe: early's.
    forgeInto(early, static_cast<int>(ProvingBucketSize) - 1);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 2 + ProvingBucketSize - 1);
    EXPECT_EQ(LinesWith("gave way"), 0u);
    forgeInto(early, 1);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 2 + ProvingBucketSize - 1);
    EXPECT_EQ(LinesWith(fmt::format("W: login of {} from 127.0.0.3:20001 dropped: gave way to a new login",
                                    early.guest.authLogin)),
              1u)
        << ::testing::PrintToString(m_lines);
    const std::uint64_t before = early.bytesIn;
    Send(early, Ping());
    EXPECT_EQ(early.bytesIn, before);
    // A login that answers stands above those that answer nothing: 30 logins in its
    // bucket push out only each other, and it proves itself.
    forgeInto(steady, 30);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 2 * ProvingBucketSize);
    Prove(steady, ProofProbes - 1);
    EXPECT_EQ(m_core->ClientCount(), 1u);

    // A login that has stopped answering gives way before newcomers still within their
    // first round trip, though it answered two probes at once and they none: it stands
    // above them, but its probe has gone unanswered for four round trips' floor.
    Peer stopped = MakePeer(3, NewGuest(), "127.0.0.5");
    while (BucketOf(stopped) == BucketOf(early) || BucketOf(stopped) == BucketOf(steady))
        stopped.guest = NewGuest();
    stopped.key = DatagramKeyOf(stopped.guest.authTok);
    LogIn(stopped);
    Prove(stopped, ProofProbes - 1);
    Tick(0.6);
    // Counted, not read from the log, whose lines of dropped logins are held back by now.
    const std::size_t waiting = m_core->UnprovenLoginCount();
    forgeInto(stopped, static_cast<int>(ProvingBucketSize) - 1);
    Tick(StallRoundTrips * RoundTripFloor - 0.6 + 0.05);
    EXPECT_EQ(m_core->UnprovenLoginCount(), waiting + ProvingBucketSize - 1);
    forgeInto(stopped, 1);
    EXPECT_EQ(
        LinesWith(fmt::format("W: login of {} from 127.0.0.5:20003 dropped: stopped answering, gave way to a "
                              "new login",
                              stopped.guest.authLogin)),
        1u)
        << ::testing::PrintToString(m_lines);

    // Those that do not prove themselves go within the lag limit; the player stays.
    for (int i = 0; i < 8; ++i)
    {
        Tick(0.5);
        Send(steady, Ping());
    }
    EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
    EXPECT_EQ(m_core->ClientCount(), 1u);
    EXPECT_GE(LinesWith("dropped: did not answer in time"), 1u);
}

TEST_F(GameServerPeerTest, ACrowdThatAnswersOnlyTheFirstProbeHoldsNothingForLong)
{
    // A crowd of real addresses logs in three times a second into the bucket of a
    // newcomer on a slow link (that is a flood of some 25,000 logins a second over the
    // whole table), each answering its first probe at once and no more. The newcomer
    // logs in after the crowd has filled its bucket, and answers each probe 0.3 s after
    // it came.
    Peer newcomer = MakePeer(1, NewGuest(), "127.0.0.3");
    const std::size_t bucket = BucketOf(newcomer);
    std::vector<Peer> crowd;
    crowd.reserve(64);
    int next = 0;
    const auto crowdLogsIn = [&]
    {
        for (;; ++next)
        {
            Peer p = MakePeer(0, NewGuest());
            p.at =
                Endpoint(boost::asio::ip::address_v4(0x7F0A0000u + static_cast<std::uint32_t>(next)), 4000);
            if (BucketOf(p) != bucket) continue;
            crowd.push_back(p);
            ++next;
            break;
        }
        // Its own place in m_peers: the crowd never moves (reserved), newest last.
        LogIn(crowd.back());
        Prove(crowd.back(), 1);
    };
    for (int i = 0; i < 12; ++i)
    {
        crowdLogsIn();
        Tick(1.0 / 3.0);
    }
    // Past a full bucket: each newcomer of the crowd pushed out one that stopped.
    EXPECT_EQ(m_core->UnprovenLoginCount(), ProvingBucketSize);
    EXPECT_GE(LinesWith("stopped answering, gave way"), 1u);
    LogIn(newcomer);
    ASSERT_NE(newcomer.id, 0);
    for (int probe = 0; probe < ProofProbes; ++probe)
        for (int step = 0; step < 3; ++step)
        {
            crowdLogsIn();
            Tick(0.1);
            // What it heard 0.3 s ago it acknowledges now.
            if (step == 2) Send(newcomer, Ping());
        }
    EXPECT_EQ(m_core->ClientCount(), 1u);
    EXPECT_EQ(LinesWith(fmt::format("I: pid:{} logged in as {}", newcomer.id, newcomer.guest.authLogin)), 1u)
        << ::testing::PrintToString(m_lines);
}

TEST_F(GameServerPeerTest, AnIdIsToldToOneLoginOnlyAndPassesOnlyByTheRuleByAddress)
{
    const auto toldToTryAgain = [](const Peer& p)
    {
        return std::any_of(p.messages.begin(), p.messages.end(),
                           [](const auto& m) { return m.first == SCCmd; });
    };
    // 253 logins from addresses of their own and two from 127.0.0.5, a moment apart: each
    // its own id.
    std::vector<Peer> crowd = Crowd(253, 100, false);
    std::vector<Peer> pair = {MakePeer(400, NewGuest(), "127.0.0.5"), MakePeer(401, NewGuest(), "127.0.0.5")};
    for (Peer& p : pair)
    {
        Tick(0.01);
        LogIn(p);
    }
    std::set<int> ids;
    for (const std::vector<Peer>* logins : {&crowd, &pair})
        for (const Peer& p : *logins)
            ids.insert(p.id);
    EXPECT_EQ(ids.size(), 255u);
    // Every id is held. The address whose logins that acknowledged no probe hold the most
    // gives its oldest to a login of an address holding fewer; that one, answered, is told
    // why in its answer's place.
    Peer late = MakePeer(1, NewGuest(), "127.0.0.3");
    LogIn(late);
    EXPECT_EQ(late.id, pair.front().id);
    EXPECT_TRUE(toldToTryAgain(pair.front()));
    EXPECT_EQ(LinesWith("dropped: its id went to a new login"), 1u);
    // With every address holding one, the next is refused, told to try again, and takes
    // nothing; so it is a second later, the others not heard since their answers (a far
    // client may be reading its own now).
    Peer later = MakePeer(2, NewGuest(), "127.0.0.4");
    for (const double wait : {0.0, 1.0})
    {
        Tick(wait);
        later.messages.clear();
        LogIn(later);
        EXPECT_EQ(later.id, 0) << wait;
        EXPECT_TRUE(toldToTryAgain(later)) << wait;
    }
    EXPECT_GE(LinesWith("refused: no client id is free"), 2u);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 255u);
    // All but one answer their first probe; the one that does not is heard (it read its
    // answer) and then answers nothing for four of its round trips: it holds its id no
    // longer, gives it to the next login before those that answered, and is told.
    Peer& laggard = crowd.front();
    for (Peer& p : crowd)
        if (&p != &laggard) Prove(p, 1);
    Send(laggard, Ping(), {}, QRXSeriC::MessageHeader{CSPing, laggard.id, 0, 0, 1});
    Tick(1.1);
    laggard.messages.clear();
    later.messages.clear();
    LogIn(later);
    EXPECT_EQ(later.id, laggard.id);
    EXPECT_TRUE(toldToTryAgain(laggard));
    EXPECT_EQ(LinesWith("dropped: its id went to a new login"), 2u);
    // The laggard's answers are no login's now; the new holder proves itself.
    Prove(laggard);
    EXPECT_EQ(m_core->ClientCount(), 0u);
    Prove(later);
    EXPECT_EQ(m_core->ClientCount(), 1u);
    // The others prove themselves, each with its own id.
    for (Peer& p : crowd)
        if (&p != &laggard) Prove(p, ProofProbes - 1);
    for (Peer* p : {&late, &pair.back()})
        Prove(*p);
    EXPECT_EQ(m_core->ClientCount(), 255u);
    EXPECT_EQ(m_core->UnprovenLoginCount(), 0u);
    EXPECT_EQ(LinesWith("went to another login first"), 0u);
    // With every id a player's, a login is refused to try again.
    Peer more = MakePeer(3, NewGuest(), "127.0.0.6");
    LogIn(more);
    EXPECT_EQ(more.id, 0);
    EXPECT_TRUE(toldToTryAgain(more));
}

TEST_F(GameServerPeerTest, APeerPastItsBoundsIsDroppedWithALine)
{
    std::vector<std::uint8_t> payload;
    const QRXSeriC::MPosition position = FullPosition(payload);
    QRXSeriC::MPosition small;
    small.header.mtype = CSPos;

    // Each case runs with two players: `other`, which plays by the rules, and `peer`,
    // which does not; it returns a part of the line that drops `peer`.
    struct Case
    {
        const char* what;
        std::function<std::string(Peer& other, Peer& peer)> run;
    };
    const Case cases[] = {
        {"never acknowledges what it gets",
         [&](Peer& other, Peer& peer)
         {
             peer.acknowledges = false;
             // Full-size positions at the most a player has relayed, which the peer's window
             // thins, and pings of its own, each answered, faster than the bound allows
             // within the lag limit; the peer acknowledges nothing new.
             std::size_t kept = 0;
             for (int i = 0; i < 300 && m_core->ClientCount() == 2; ++i)
             {
                 Send(other, position, payload);
                 for (int ping = 0; ping < 40 && m_core->ClientCount() == 2; ++ping)
                     Send(peer, Ping());
                 kept = std::max(kept, m_core->KeptBytes());
                 Tick(1.0 / RelayRate);
             }
             // What it held never passed the bound by more than a datagram, and the one
             // who acknowledges holds next to nothing.
             EXPECT_LE(kept, MaxUnacknowledgedBytes + 2 * MaximumDatagramSize);
             EXPECT_LE(m_core->KeptBytes(), 2 * MaximumDatagramSize);
             return std::string(" datagrams not acknowledged");
         }},
        {"is sent what its window takes and acknowledges none of it",
         [&](Peer& other, Peer& peer)
         {
             peer.acknowledges = false;
             // Full-size positions at the most a player has relayed: its window holds them
             // back before the bound, and the lag limit drops it.
             std::size_t kept = 0;
             for (int i = 0; i < 300 && m_core->ClientCount() == 2; ++i)
             {
                 Send(other, position, payload);
                 Send(peer, Ping());
                 kept = std::max(kept, m_core->KeptBytes());
                 Tick(1.0 / RelayRate);
             }
             EXPECT_LE(kept, WindowCap + 2 * MaximumDatagramSize);
             return fmt::format("W: pid:{} dropped: mrqseq:2 not acknowledged in 3.0 s", peer.id);
         }},
        {"acknowledges late",
         [&](Peer& other, Peer& peer)
         {
             peer.acknowledges = false;
             // Small positions at 30 Hz: far from the bound in bytes, but never acknowledged.
             for (int i = 0; i < 200 && m_core->ClientCount() == 2; ++i)
             {
                 Send(other, small);
                 Send(peer, Ping());
                 Tick(1.0 / 30.0);
             }
             // Its proof acknowledged the last probe, which is no number of the
             // sequence: the answer to its proof is the first it left unacknowledged (the
             // lag limit and three round trips of some 30 ms).
             return fmt::format("W: pid:{} dropped: mrqseq:2 not acknowledged in 3.", peer.id);
         }},
        {"acknowledges what was never sent",
         [&](Peer&, Peer& peer)
         {
             const auto never = static_cast<std::uint16_t>(peer.received + 5);
             Send(peer, Ping(), {}, QRXSeriC::MessageHeader{CSPing, peer.id, 0, 0, never});
             return fmt::format("W: pid:{} dropped: acknowledges mrqseq:{}, never sent", peer.id, never);
         }},
        {"asks for one datagram for ever",
         [&](Peer& other, Peer& peer)
         {
             Send(other, position, payload);
             const std::uint16_t wanted = peer.received;
             EXPECT_EQ(peer.copies[wanted], 1);
             for (int i = 0; i < 100 && m_core->ClientCount() == 2; ++i)
             {
                 Send(peer, Ping(), {},
                      QRXSeriC::MessageHeader{CSPing, peer.id, 0, 1, static_cast<std::uint16_t>(wanted - 1)});
                 Send(other, Ping());
                 Tick(0.04);
             }
             // Its round trip is some 40 ms: its asks count one in two, once the resend
             // counted last could have reached it and its answer come back.
             EXPECT_GE(peer.copies[wanted], 1 + MaxResendsOfOne);
             EXPECT_LE(peer.copies[wanted], 1 + 2 * MaxResendsOfOne);
             return fmt::format("W: pid:{} dropped: asks for mrqseq:{} again after {} resends", peer.id, wanted,
                                MaxResendsOfOne);
         }},
        {"skips its own numbers",
         [&](Peer&, Peer& peer)
         {
             for (int i = 0; i < 3 && m_core->ClientCount() == 2; ++i)
             {
                 peer.sequence = static_cast<std::uint16_t>(peer.sequence + 600);
                 Send(peer, Ping());
             }
             return fmt::format("W: pid:{} dropped: 1200 of its datagrams missing", peer.id);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Restart();
        Peer other = MakePeer(1, NewGuest()), peer = MakePeer(2, NewGuest());
        Join(other);
        Join(peer);
        const std::string line = c.run(other, peer);
        EXPECT_EQ(m_core->ClientCount(), 1u);
        EXPECT_EQ(LinesWith(line), 1u) << line << "\n" << ::testing::PrintToString(m_lines);
        EXPECT_EQ(LinesWith("dropped"), 1u) << ::testing::PrintToString(m_lines);
        // The other player hears that it left.
        const auto told = std::make_pair(static_cast<std::uint8_t>(SCLogout), peer.id);
        EXPECT_NE(std::find(other.messages.begin(), other.messages.end(), told), other.messages.end());
    }
}

TEST_F(GameServerPeerTest, NumbersTheServersSocketDroppedAreNoPlayersMissing)
{
    // A peer skips its own numbers while the server's socket counts datagrams dropped (of
    // any sender: a flood it may send itself): a gap is the peer's own only beyond what
    // the socket dropped between its datagrams; it goes once its own pass MaxMissing.
    struct Case
    {
        const char* what;
        // Its login comes after the socket dropped `beforeLogin`; its proof skips
        // `proofSkip` numbers, the socket dropping `atProof` meanwhile. Then each gap:
        // the socket drops `dropsBefore` before the datagram ahead of it, `dropsBetween`
        // between that and the datagram after it, which skips `skip` numbers.
        std::uint64_t beforeLogin;
        int proofSkip;
        std::uint64_t atProof;
        struct Gap
        {
            std::uint64_t dropsBefore;
            std::uint64_t dropsBetween;
            int skip;
        };
        std::vector<Gap> gaps;
        // Empty: it stays.
        std::string line;
    };
    const Case cases[] = {
        {"skips 1,200 while the socket drops 1,200 between", 0, 0, 0, {{0, 1200, 1200}}, ""},
        {"skips 1,200 while the socket dropped as many before",
         0,
         0,
         0,
         {{1200, 0, 1200}},
         "1200 of its datagrams missing"},
        {"skips 1,200 while the socket drops 600 between", 0, 0, 0, {{0, 600, 1200}}, ""},
        {"hides 1,000 behind drops, then skips 1,100 of its own",
         0,
         0,
         0,
         {{0, 1000, 1000}, {0, 0, 1100}},
         "1100 of its datagrams missing"},
        {"hides 16,000 behind drops, then 4,000 more: the first numbers lie out of reach, a sync error",
         0,
         0,
         0,
         {{0, 16000, 16000}, {0, 4000, 4000}},
         "dropped: mrq sync error"},
        {"proves 2,000 numbers on while the socket drops 2,000", 5000, 2000, 2000, {}, ""},
        {"proves 2,000 numbers on, the socket's drops before its login",
         5000,
         2000,
         0,
         {},
         "2002 of its datagrams missing"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Restart();
        std::uint64_t dropped = c.beforeLogin;
        m_core->SocketDrops(dropped);
        Peer peer = MakePeer(1, NewGuest());
        LogIn(peer);
        ASSERT_NE(peer.id, 0);
        peer.sequence = static_cast<std::uint16_t>(peer.sequence + c.proofSkip);
        dropped += c.atProof;
        m_core->SocketDrops(dropped);
        Prove(peer);
        for (const auto& gap : c.gaps)
        {
            dropped += gap.dropsBefore;
            m_core->SocketDrops(dropped);
            Send(peer, Ping());
            dropped += gap.dropsBetween;
            m_core->SocketDrops(dropped);
            peer.sequence = static_cast<std::uint16_t>(peer.sequence + gap.skip);
            Send(peer, Ping());
        }
        EXPECT_EQ(m_core->ClientCount(), c.line.empty() ? 1u : 0u) << ::testing::PrintToString(m_lines);
        if (!c.line.empty())
        {
            EXPECT_EQ(LinesWith(c.line), 1u) << ::testing::PrintToString(m_lines);
        }
        EXPECT_LT(m_core->MissingCount(), ReliableQueue::Capacity);
    }
}

TEST_F(GameServerPeerTest, APlayersLinesPerDatagramAreLimitedPerPlayer)
{
    Peer flooder = MakePeer(1, NewGuest()), other = MakePeer(2, NewGuest());
    Join(flooder);
    Join(other);
    const std::vector<std::uint8_t> info = WriteInfoText("hello");
    QRXSeriC::MInfo infoMessage;
    infoMessage.header.mtype = CSInfo;
    infoMessage.payloadLength = static_cast<std::uint16_t>(info.size());
    QRXSeriC::MShadowStatus status;
    status.header.mtype = CSShdSta;
    QRXSeriC::MKill kill;
    kill.header.mtype = CSKill;
    kill.victim = 99;
    QRXSeriC::MSpawn spawn;
    spawn.header.mtype = CSSpawn;

    struct Case
    {
        const char* kind;
        std::function<void(Peer&, int)> send;
        const char* line;
    };
    const Case cases[] = {
        {"CSInfo", [&](Peer& p, int) { Send(p, infoMessage, info); }, "I: CSInfo pid:{} hello"},
        {"CSShdSta", [&](Peer& p, int) { Send(p, status); }, "I: CSShdSta pid:{} "},
        {"kill", [&](Peer& p, int) { Send(p, kill); }, "W: pid:{} kill of pid:99 not confirmed"},
        {"spawn",
         [&](Peer& p, int i)
         {
             spawn.despawn = static_cast<std::uint8_t>(i % 2);
             Send(p, spawn);
         },
         "I: pid:{} "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.kind);
        m_lines.clear();
        // 2000 datagrams in a second, then one of the other player's. Spawns beyond the
        // flooder's share wait for it (for no tick here): they make no line either.
        const std::uint64_t overShare = m_core->OverShare() + m_core->SpawnsWaited();
        for (int i = 0; i < 2000; ++i)
        {
            m_now += 0.0004;
            c.send(flooder, i);
        }
        c.send(other, 0);
        const std::uint64_t lines = 2000 - (m_core->OverShare() + m_core->SpawnsWaited() - overShare);
        const std::string flooderLine = fmt::format(fmt::runtime(c.line), flooder.id);
        EXPECT_EQ(LinesWith(flooderLine), 3u);
        EXPECT_EQ(LinesWith(fmt::format(fmt::runtime(c.line), other.id)), 1u);
        Tick(1.0);
        EXPECT_EQ(LinesWith(fmt::format("W: {} more \"{} pid:{}\" lines not logged", lines - 3, c.kind, flooder.id)),
                  1u)
            << ::testing::PrintToString(m_lines);
        EXPECT_LE(m_lines.size(), 8u);
    }
    EXPECT_EQ(m_core->ClientCount(), 2u);
}

// The reflection as it was found: a forged login, then forged pings asking for resends
// every 2.5 s, while a player sends full-size positions 30 times a second. The forger
// asks for recent numbers and for the login answer, and logs in again when its login
// is gone. Bytes in and out are counted at the forged address's own socket over 15 s
// of server time.
TEST(GameServerReflection, AnAddressThatNeverProvesItReceivesGetsAtMostThreeTimesItsBytes)
{
    UseDictionaryFile(Dictionary);
    boost::asio::io_context io;
    GameServerOptions options;
    options.address = fmt::format("127.24.{}.1", getpid() % 250 + 1);
    StandInGameServer server(io, options);
    double now = 10.0;
    server.clock = [&] { return now; };
    std::vector<std::string> lines;
    server.Core().log = [&](const std::string& line) { lines.push_back(line); };
    server.Start(false);
    const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address_v4(options.address), GameServerPort);

    using boost::asio::ip::udp;
    udp::socket victim(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    udp::socket player(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    victim.non_blocking(true);
    player.non_blocking(true);
    Peer forger = MakePeer(0, NewGuest());
    Peer honest = MakePeer(0, NewGuest());
    std::array<std::uint8_t, 4096> buffer{};
    // Reads what has arrived at a socket; the player learns its id and what to
    // acknowledge, the victim's bytes are only counted.
    const auto drain = [&](udp::socket& socket, Peer& peer)
    {
        for (;;)
        {
            boost::system::error_code error;
            udp::endpoint from;
            const std::size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, error);
            if (error) return;
            peer.bytesIn += n;
            const QRXSeriC::MessageHeader h = HeaderOf(std::span(buffer.data(), n));
            if (SequenceAhead(h.mrqseq, peer.received)) peer.received = h.mrqseq;
            peer.heard = h.mrqseq;
            if (h.mtype == SCLogin) peer.id = h.mpid;
        }
    };
    const auto send = [&](udp::socket& socket, Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        peer.bytesOut += datagram.size();
        socket.send_to(boost::asio::buffer(datagram), at);
    };
    const auto step = [&]
    {
        for (int round = 0; round < 3; ++round)
            io.poll();
        server.Step(now);
        io.poll();
        drain(victim, forger);
        drain(player, honest);
    };

    send(player, honest, Datagram(honest, BuildLogin(honest.guest)));
    // The limit bounds a hang, not a speed.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (honest.id == 0 && std::chrono::steady_clock::now() < limit)
    {
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(honest.id, 0);
    // Its proof: each ping acknowledges the probe heard last and brings the next.
    while (server.Core().ClientCount() == 0 && std::chrono::steady_clock::now() < limit)
    {
        send(player, honest, Datagram(honest, Ping()));
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.Core().ClientCount(), 1u);
    send(player, honest, Datagram(honest, QRXSeriC::MSpawn{{CSSpawn}}));

    const std::vector<std::uint8_t> login = Datagram(forger, BuildLogin(forger.guest));
    std::vector<std::uint8_t> payload;
    const QRXSeriC::MPosition position = FullPosition(payload);
    double nextPing = now;
    const double end = now + 15.0;
    for (int frame = 0; now < end; ++frame)
    {
        now += 1.0 / 120.0;
        if (frame % 4 == 0) send(player, honest, Datagram(honest, position, payload));
        if (now >= nextPing)
        {
            // From the forged address: the login (a repeat while it stands), then pings
            // asking for the answer again and for a recent number. It cannot know the id
            // the answer gave.
            nextPing += 2.5;
            send(victim, forger, login);
            const std::uint16_t recent = static_cast<std::uint16_t>(frame / 4);
            for (const std::uint16_t acknowledged : {std::uint16_t{0}, recent})
                send(victim, forger, Datagram(forger, Ping(), {}, QRXSeriC::MessageHeader{CSPing, 0, 0, 1, acknowledged}));
        }
        step();
    }
    step();

    // The answer went out (the forged address is a receiver to the server), and again
    // as asked, but only as far as the bytes in pay for it.
    EXPECT_GT(forger.bytesIn, UnprovenReplyFactor * login.size());
    EXPECT_LE(forger.bytesIn, UnprovenReplyFactor * forger.bytesOut)
        << forger.bytesIn << " bytes out for " << forger.bytesOut << " in";
    // The player was served all along.
    EXPECT_EQ(server.Core().ClientCount(), 1u);
    EXPECT_GT(honest.bytesIn, 0u);
}
