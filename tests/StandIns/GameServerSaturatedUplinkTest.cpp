// The game server on a saturated uplink, simulated: the core as its socket runs it, on an
// uplink of a given rate whose socket takes what fits in its buffer and refuses the rest,
// players at the client's pace on links of their own. Invariants over seeded mixes (no
// player dropped for what never left, each its share of what was sent, nothing numbered
// lost), ten movers and a near player on a third of what their play makes (the bench's
// round `uplink`), and a flooder of pings.

#include "GameServerRelayFixture.h"
#include "StandIns/GameServer/SendTurns.h"

namespace
{
// What the network adds to a datagram's bytes on the link (IPv4 and UDP headers).
constexpr std::size_t WireOverhead = 28;
// The simulation's step, the server's ticks and its relay rounds.
constexpr double StepSeconds = 0.001;
constexpr double TickSeconds = 1.0 / 120.0;
constexpr double RoundSeconds = 0.01;

// A mix of players on an uplink.
struct Mix
{
    // Each player's position payload, its link's delay each way, and its pings a frame
    // beyond the client's own (a flooder's).
    std::vector<std::size_t> payloads;
    std::vector<double> delays;
    std::vector<int> extraPings;
    // What each player's link loses each way.
    double loss = 0.0;
    std::uint32_t lossSeed = 0;
    // The uplink's rate as a share of what the play makes (positions to every other
    // player, an answer to each ping: UplinkDemand).
    double share = 1.0;
    // Seconds into the measured span at which the socket takes nothing, and for how long.
    double refuseAt = 0.0;
    double refuseFor = 0.0;
    // What the socket does not take is counted as sent and lost (as the server did when
    // sendmmsg had no room), not left to wait.
    bool asLost = false;
};

// The core as the server's socket runs it, on an uplink that carries `rate` bytes a second:
// a send buffer of `buffer` bytes that the link empties at that rate, each datagram
// reaching its player its link's delay after it left the buffer, nothing lost on the way.
// The socket takes what fits in its buffer and refuses the rest (as sendmmsg does with
// EAGAIN); while something waits, the core's waiting datagrams go once the buffer is half
// empty (as the socket's wait for room does). The players play as the client does: a
// position every other frame (payload bytes of their own), a ping in the others, the
// datagrams the server asks for sent again, on links of their own delay each way.
class GameServerUplinkTest : public GameServerRelayTest
{
protected:
    struct Player
    {
        Peer* peer = nullptr;
        std::size_t payload = 0;
        int extraPings = 0;
        // What reached it while measured, in bytes on the link.
        std::size_t received = 0;
    };
    static constexpr double MeasuredSeconds = 10.0;

    void SetUp() override
    {
        GameServerRelayTest::SetUp();
        m_players.clear();
        m_held = 0;
        m_departing.clear();
        m_lastDeparture = 0.0;
        m_rate = 0.0;
        m_refuses = false;
        m_asLost = false;
        m_measuring = false;
        m_frames = 0;
        m_send = [this](std::span<const GameServerCore::Outgoing> batch) { return Accept(batch); };
    }

    // What the play of `mix` makes a second, in bytes on the link.
    static double UplinkDemand(const Mix& mix)
    {
        const std::size_t players = mix.payloads.size();
        double demand = 0.0;
        for (std::size_t i = 0; i < players; ++i)
            demand += 30.0 * static_cast<double>(players - 1) *
                          static_cast<double>(sizeof(QRXSeriC::MPosition) + mix.payloads[i] +
                                              DatagramTagSize + WireOverhead) +
                      30.0 * static_cast<double>(sizeof(QRXSeriC::MPing) + DatagramTagSize + WireOverhead);
        return demand;
    }
    // The positions a player would have been sent while measured, in bytes on the link.
    static double Wanted(const Mix& mix, std::size_t player)
    {
        double wanted = 0.0;
        for (std::size_t j = 0; j < mix.payloads.size(); ++j)
            if (j != player)
                wanted += MeasuredSeconds * 30.0 *
                          static_cast<double>(sizeof(QRXSeriC::MPosition) + mix.payloads[j] +
                                              DatagramTagSize + WireOverhead);
        return wanted;
    }
    // The players of `mix` join over an uplink without a limit, play 2 s on the mix's
    // uplink, are measured for MeasuredSeconds (the socket refusing as the mix says), and
    // play 3 s more without a limit, on links that lose nothing.
    void Play(const Mix& mix)
    {
        for (std::size_t i = 0; i < mix.payloads.size(); ++i)
        {
            Peer& peer = NewPeer();
            Join(peer);
            peer.delay = mix.delays[i];
            peer.loss = mix.loss;
            peer.losses.emplace(mix.lossSeed * 1000 + static_cast<std::uint32_t>(i));
            m_players.push_back({&peer, mix.payloads[i], mix.extraPings.empty() ? 0 : mix.extraPings[i]});
        }
        m_core->relayInRounds = true;
        m_nextRound = m_nextTick = m_nextFrame = m_now;
        m_asLost = mix.asLost;
        Limit(UplinkDemand(mix) * mix.share);
        Run(2.0);
        m_measuring = true;
        if (mix.refuseFor > 0)
        {
            Run(mix.refuseAt);
            m_refuses = true;
            Run(mix.refuseFor);
            m_refuses = false;
            Run(MeasuredSeconds - mix.refuseAt - mix.refuseFor);
        }
        else
            Run(MeasuredSeconds);
        m_measuring = false;
        m_measuredDrops = Drops();
        for (Player& player : m_players)
            player.peer->loss = 0.0;
        Limit(0.0);
        Run(3.0);
    }
    // The uplink's rate in bytes a second (0: no limit); its buffer holds 0.15 s of it, as
    // a socket's default buffer holds some 200 datagrams in the kernel's queue on a few
    // megabits a second.
    void Limit(double rate)
    {
        m_rate = rate;
        m_buffer = static_cast<std::size_t>(std::max(4096.0, rate * 0.15));
    }

    std::size_t Accept(std::span<const GameServerCore::Outgoing> batch)
    {
        std::size_t went = 0;
        for (const GameServerCore::Outgoing& out : batch)
        {
            const std::size_t bytes = out.datagram->size();
            const bool room = !m_refuses && (m_rate == 0 || m_held + bytes <= m_buffer);
            if (!room && !m_asLost) break;
            ++went;
            if (!room) continue;
            double departs = m_now;
            if (m_rate > 0)
            {
                departs =
                    std::max(m_now, m_lastDeparture) + static_cast<double>(bytes + WireOverhead) / m_rate;
                m_lastDeparture = departs;
                m_held += bytes;
                m_departing.emplace_back(departs, bytes);
            }
            if (Player* player = PlayerAt(out.to); player && !Lost(*player->peer, *out.datagram))
                Carry({departs + player->peer->delay, player->peer, false, *out.datagram});
        }
        return went;
    }
    Player* PlayerAt(const Endpoint& at)
    {
        const auto player = std::find_if(m_players.begin(), m_players.end(),
                                         [&](const Player& p) { return p.peer->at == at; });
        return player == m_players.end() ? nullptr : &*player;
    }
    void SendOut() { m_core->Send(m_core->TakeOutgoing(), m_send, m_now); }
    // A relay round as the socket runs one.
    void Round()
    {
        if (m_core->RelayWork() == 0) return;
        const bool waiting = m_core->Waiting();
        std::vector<GameServerCore::Outgoing> out;
        m_core->RelayPart(0, 1, m_now, &out);
        std::size_t went = 0;
        if (!waiting) went = Accept(out);
        m_core->Unsent(std::span<const GameServerCore::Outgoing>(out).subspan(went), m_now);
        m_core->EndRelayRound(m_now);
        SendOut();
    }
    void PlayFrame(Player& player)
    {
        Peer& peer = *player.peer;
        const auto toServer = [&](std::vector<std::uint8_t> datagram)
        {
            if (!Lost(peer, datagram)) Carry({m_now + peer.delay, &peer, true, std::move(datagram)});
        };
        if (const SharedDatagram again = peer.queue.TakeResend(m_now)) toServer(*again);
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        for (int i = 0; i < player.extraPings; ++i)
            toServer(Datagram(peer, ping));
        std::vector<std::uint8_t> datagram;
        if (m_frames % 2 == 0)
        {
            QRXSeriC::MPosition m;
            m.header.mtype = CSPos;
            m.pose.x = static_cast<float>(m_frames);
            const std::vector<std::uint8_t> payload(player.payload, 0x5A);
            m.payloadLength = static_cast<std::uint16_t>(payload.size());
            datagram = Datagram(peer, m, payload);
        }
        else
            datagram = Datagram(peer, ping);
        toServer(std::move(datagram));
    }
    void Step()
    {
        m_now += StepSeconds;
        while (!m_departing.empty() && m_departing.front().first <= m_now)
        {
            m_held -= m_departing.front().second;
            m_departing.pop_front();
        }
        while (!m_inFlight.empty() && m_inFlight.front().at <= m_now)
        {
            const InFlight arrived = std::move(m_inFlight.front());
            m_inFlight.pop_front();
            if (arrived.toServer)
            {
                m_core->HandleDatagram(arrived.peer->at, arrived.bytes, m_now);
                SendOut();
                continue;
            }
            if (m_measuring)
                if (Player* player = PlayerAt(arrived.peer->at))
                    player->received += arrived.bytes.size() + WireOverhead;
            Take(*arrived.peer, arrived.bytes);
        }
        if (m_now >= m_nextRound)
        {
            m_nextRound += RoundSeconds;
            Round();
        }
        // What waits goes at each tick, and whenever the buffer is half empty.
        bool tick = false;
        if (m_now >= m_nextTick)
        {
            m_nextTick += TickSeconds;
            m_core->Tick(m_now);
            SendOut();
            tick = true;
        }
        if (m_core->Waiting() && (tick || m_rate == 0 || m_held <= m_buffer / 2))
            m_core->SendWaiting(m_send, m_now);
        if (m_now >= m_nextFrame)
        {
            m_nextFrame += Frame;
            ++m_frames;
            for (Player& player : m_players)
                PlayFrame(player);
        }
        // What waits stays within the players' bounds.
        ASSERT_LE(m_core->WaitingBytes(), m_players.size() * PlayerWaitingBytes + OthersWaitingBytes);
        ASSERT_LE(m_core->KeptBytes(), m_players.size() * (MaxUnacknowledgedBytes + MaximumDatagramSize));
    }
    void Run(double seconds)
    {
        const double until = m_now + seconds;
        while (m_now < until && !HasFatalFailure())
            Step();
    }
    // Lines of players the server dropped, for whatever reason.
    std::vector<std::string> Drops() const
    {
        std::vector<std::string> drops;
        for (const std::string& line : m_lines)
            if (line.find(" dropped: ") != std::string::npos || line.find("silent") != std::string::npos)
                drops.push_back(line);
        return drops;
    }
    // What the measured players received in all, in bytes.
    double ReceivedInAll() const
    {
        double all = 0.0;
        for (const Player& player : m_players)
            all += static_cast<double>(player.received);
        return all;
    }
    // Shares, in bytes on the link, as max-min fairness has them: each player got its
    // equal share of what was sent, or what it wanted when that was less; and one that got
    // less than it wanted got as much as any other. Within 15% (a socket that took nothing
    // for seconds leaves lines of different lengths to the turns; without one, within 5%
    // in the runs of this test so far).
    void ExpectShares(const Mix& mix, const std::string& what)
    {
        const double equal = ReceivedInAll() / static_cast<double>(m_players.size());
        double most = 0.0;
        for (const Player& player : m_players)
            most = std::max(most, static_cast<double>(player.received));
        for (std::size_t i = 0; i < m_players.size(); ++i)
        {
            SCOPED_TRACE(
                fmt::format("player {} of {} (payload {}), {}", i, m_players.size(), mix.payloads[i], what));
            const double got = static_cast<double>(m_players[i].received);
            EXPECT_GE(got, 0.85 * std::min(Wanted(mix, i), equal));
            if (got < 0.9 * Wanted(mix, i))
            {
                EXPECT_GE(got, 0.85 * most);
            }
        }
    }

    static constexpr double Frame = 1.0 / 60.0;
    std::vector<Player> m_players;
    GameServerCore::Sender m_send;
    double m_rate = 0.0;
    std::size_t m_buffer = 0;
    std::size_t m_held = 0;
    std::deque<std::pair<double, std::size_t>> m_departing;
    double m_lastDeparture = 0.0;
    bool m_refuses = false;
    bool m_asLost = false;
    bool m_measuring = false;
    std::vector<std::string> m_measuredDrops;
    long m_frames = 0;
    double m_nextRound = 0.0, m_nextTick = 0.0, m_nextFrame = 0.0;
};

// A mix drawn from `seed`: 3-10 players, positions of one payload or of each player's own
// (32-400 bytes), links of 0-150 ms each way losing nothing or (in half) up to 3%, an
// uplink of 15-110% of what the play makes, and in three of ten a socket that takes
// nothing for 1-6 s.
Mix DrawMix(std::uint32_t seed)
{
    std::mt19937 random(seed);
    Mix mix;
    const auto players = std::uniform_int_distribution<std::size_t>(3, 10)(random);
    const bool mixed = std::bernoulli_distribution(0.5)(random);
    std::uniform_int_distribution<std::size_t> payloadOf(32, 400);
    const std::size_t common = payloadOf(random);
    for (std::size_t i = 0; i < players; ++i)
    {
        mix.payloads.push_back(mixed ? payloadOf(random) : common);
        mix.delays.push_back(std::uniform_real_distribution<double>(0.0, 0.15)(random));
    }
    mix.share = std::uniform_real_distribution<double>(0.15, 1.1)(random);
    if (std::bernoulli_distribution(0.5)(random))
        mix.loss = std::uniform_real_distribution<double>(0.0, 0.03)(random);
    mix.lossSeed = seed;
    if (std::bernoulli_distribution(0.3)(random))
    {
        mix.refuseFor = std::uniform_real_distribution<double>(1.0, 6.0)(random);
        mix.refuseAt = 2.0;
    }
    return mix;
}
std::string Describe(const Mix& mix)
{
    return fmt::format(
        "{} players, payloads {}, uplink {:.2f} of the play, losing {:.3f} each way, refusing {:.1f} s",
        mix.payloads.size(), fmt::join(mix.payloads, "/"), mix.share, mix.loss, mix.refuseFor);
}
} // namespace

TEST_F(GameServerUplinkTest, UnderASaturatedUplinkNoPlayerIsDroppedAndEachGetsItsShare)
{
    // Invariants, over seeded mixes (DrawMix): while measured, no player dropped, and each
    // got its share of what was sent (ExpectShares); afterwards, on an uplink without a
    // limit, everything numbered reached its player (no gap left), nothing waits, and no
    // one was dropped.
    for (std::uint32_t seed = 1; seed <= 100; ++seed)
    {
        const Mix mix = DrawMix(seed);
        SCOPED_TRACE(fmt::format("seed {}: {}", seed, Describe(mix)));
        TearDown();
        SetUp();
        Play(mix);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(m_measuredDrops, std::vector<std::string>{});
        ExpectShares(mix, "seed " + std::to_string(seed));
        EXPECT_FALSE(m_core->Waiting());
        for (const Player& player : m_players)
            EXPECT_EQ(player.peer->queue.MissingCount(), 0u) << int(player.peer->id);
        EXPECT_EQ(Drops(), std::vector<std::string>{});
        EXPECT_EQ(m_core->UnsentShed(), 0u);
    }
}

TEST_F(GameServerUplinkTest,
       TenMoversAndANearPlayerOnAThirdOfTheirUplinkAreKeptThatRefusalsTakenAsSentWouldDrop)
{
    // Eleven players (ten movers and a near one) on an uplink of a third of what their play
    // makes. What the socket had no room for, taken as sent and lost, drops players (their
    // losses made good only through the same full socket, asks counted and lag timed on
    // copies that never left); left to wait for room, none.
    Mix mix;
    mix.payloads.assign(11, 64);
    mix.delays.assign(11, 0.0005);
    mix.share = 1.0 / 3.0;
    mix.asLost = true;
    Play(mix);
    EXPECT_GT(m_measuredDrops.size(), 0u) << "taken as sent";
    TearDown();
    SetUp();
    mix.asLost = false;
    Play(mix);
    EXPECT_EQ(Drops(), std::vector<std::string>{});
    ExpectShares(mix, "left to wait");
}

TEST_F(GameServerUplinkTest, APlayerFloodingPingsTakesNoMoreThanItsShareOfASaturatedUplink)
{
    // Six players at the client's pace and one pinging ten times a frame besides (600 pings
    // a second, each answered), on an uplink of 40% of what the six's play makes: the
    // flooder's answers wait in its own turns. The six keep their shares and none is
    // dropped; the flooder gets no more than its share, within a tenth.
    Mix mix;
    mix.payloads.assign(7, 100);
    mix.delays.assign(7, 0.02);
    mix.extraPings.assign(7, 0);
    mix.extraPings[6] = 10;
    mix.share = 0.4;
    Play(mix);
    for (const std::string& line : m_measuredDrops)
        EXPECT_NE(line.find(fmt::format("pid:{} ", m_players[6].peer->id)), std::string::npos) << line;
    const double equal = ReceivedInAll() / static_cast<double>(m_players.size());
    EXPECT_LE(static_cast<double>(m_players[6].received), 1.1 * equal);
    ExpectShares(mix, "beside a flooder");
}
