// The game server's promises to logins, simulated: households of honest clients of
// various sizes on links of their own (delay, loss), members killed and started again,
// and forged logins (well formed, never acknowledging a probe) at various rates from the
// households' own addresses and from others, all on a simulated clock, seed after seed.
//
// Every seed holds the safety promises: no id is told to a login while another login or
// a player that was told it still holds it; no address holds more players than its slots.
// Seeds "within limits" (forgers at 6 a second at most from the address of a near
// household of 6 at most, none from the others', and up to 1,000 a second from another
// address; households beyond their slots only on near links; links up to 500 ms each way,
// losing up to 3%) hold the honest promises too: each member gets in at its first try, in
// time for its client's own lag check, and is never told it is in and then lost; one
// started again gets in within 10 s (its client trying again after a refusal that says
// so, as the project's client does); members beyond their address's slots are refused
// with the refusal's text and never told they are in. Seeds "overload" (forgers up to
// 1,000 a second from another address and 60 from a household's, far households beyond
// their slots) hold only the safety promises.
//
// A seed repeats itself: SIM_SEED=N runs seed N alone, and SIM_LINES=1 prints the server's
// lines and each client's course when a seed fails.

#include "Network/Dictionary.h"
#include "Network/NetClient.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;

// The client's own waits: for its answer, and its lag check (ReliableQueue).
constexpr double AnswerWait = 4.0;
constexpr double LagLimit = ReliableQueue::LagLimitSeconds;
// How often a client that has its answer pings (and sends again what is asked for).
constexpr double PingInterval = 0.05;
constexpr double Frame = 1.0 / 60.0;
constexpr double TickInterval = 0.01;

struct Link
{
    double delay = 0.0; // each way
    double loss = 0.0;  // each way
};

// An honest client as the project's client plays it, as far as logins go.
struct Client
{
    enum class State
    {
        Off,      // not started, or killed
        Waiting,  // its login sent, no answer yet
        Answered, // told its id: proving, or a player
        Refused,  // refused, and not to try again (or tried enough)
        Offline,  // gave up: no answer in time, or its lag check failed
    };
    int household = 0;
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    Link link;
    State state = State::Off;
    // Bumped at each start and kill: events of an earlier life are dropped.
    int life = 0;
    std::uint8_t id = 0;
    std::uint16_t sequence = 0;
    std::uint16_t heard = 0;
    std::uint16_t acknowledged = 1;
    std::map<std::uint16_t, std::pair<double, std::vector<std::uint8_t>>> sent;
    double startedAt = 0.0; // its first try of this life
    double loginAt = 0.0;   // its latest try
    int tries = 0;
    bool in = false;
    bool everTold = false; // an answer of any try of this life reached it
    std::string refusal;
    std::string why; // why it went offline
    double inAt = -1.0;
    double answeredAt = -1.0; // when its answer reached it (this try)
    double movedAt = -1.0;    // when what it sent past its login was first acknowledged
};

class LoginSim
{
public:
    LoginSim(std::uint32_t seed, bool withinLimits) : m_random(seed), m_within(withinLimits)
    {
        GameServerOptions options;
        options.loginSeed = seed;
        options.seed = seed;
        m_core = std::make_unique<GameServerCore>(options);
        m_core->log = [this](const std::string& line) { m_lines.push_back(fmt::format("{:.3f} {}", m_now, line)); };
    }

    void Run(double seconds)
    {
        Plan(seconds);
        for (double t = 0; t < seconds; t += TickInterval)
            At(t, [this] { Step([&] { m_core->Tick(m_now); }); });
        while (!m_events.empty() && m_events.begin()->first <= seconds)
        {
            auto first = m_events.begin();
            m_now = first->first;
            auto run = std::move(first->second);
            m_events.erase(first);
            run();
            if (::testing::Test::HasFatalFailure()) return;
        }
        m_now = seconds;
        Judge();
        if (::testing::Test::HasFailure() && std::getenv("SIM_LINES"))
        {
            for (const std::string& line : m_lines)
                std::printf("%s\n", line.c_str());
            for (std::size_t n = 0; n < m_clients.size(); ++n)
            {
                const Client& c = m_clients[n];
                std::printf("client %zu household %d %s:%d id %d state %d in %d tries %d login %.3f answered %.3f "
                            "moved %.3f in at %.3f refusal '%s' why '%s'\n",
                            n, c.household, c.at.address().to_string().c_str(), c.at.port(), c.id,
                            static_cast<int>(c.state), c.in, c.tries, c.loginAt, c.answeredAt, c.movedAt, c.inAt,
                            c.refusal.c_str(), c.why.c_str());
            }
        }
    }

private:
    double Uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(m_random); }
    int Between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(m_random); }
    bool Chance(double p) { return Uniform(0, 1) < p; }

    void At(double t, std::function<void()> run) { m_events.emplace(t, std::move(run)); }

    // Credentials as the web service issues them, numbered by the simulation (so a seed
    // repeats itself).
    GuestCredentials Guest(std::string token)
    {
        GuestCredentials guest;
        guest.qrxId = ++m_guests;
        guest.authLogin = fmt::format("Guest{}", guest.qrxId);
        guest.authGCT = std::move(token);
        guest.authIp = "127.0.0.1";
        guest.authTok = GuestToken(DefaultGuestSecret, guest.qrxId, guest.authLogin, guest.authGCT);
        return guest;
    }

    // The seed's households, forgers and restarts.
    void Plan(double seconds)
    {
        const int households = Between(1, 4);
        for (int h = 0; h < households; ++h)
        {
            const std::string address = fmt::format("127.5.{}.{}", h, 1);
            // Beyond its slots only on a near link within limits.
            const bool crowded = Chance(0.3);
            Link link;
            if (crowded && m_within)
                link = {Uniform(0.0, 0.02), 0.0};
            else
            {
                const double delay = Uniform(0.0, 0.5);
                link = {delay, Chance(0.5) ? Uniform(0.0, 0.03) : 0.0};
            }
            const int size =
                crowded ? Between(static_cast<int>(DefaultSlotsPerAddress) + 1, 12) : Between(1, 8);
            m_sizes.push_back(size);
            const double start = Uniform(0.5, 3.0);
            // Forged logins from the household's address. Within limits only beside a near
            // household of 6 at most, 6 a second at most, fewer beside more members:
            // each holds a slot a moment after each answer it is sent, and a login held
            // behind them waits its turn (beside a far household, or more of them, a member
            // may wait for its answer longer than its client's lag check allows).
            const bool forged = Chance(0.5) && (!m_within || size == 1 || (link.delay <= 0.25 && !crowded && size <= 6));
            const bool together = Chance(0.5) || (m_within && crowded && forged);
            for (int i = 0; i < size; ++i)
            {
                Client& c = NewClient(h, address, link);
                const double at = together ? start : start + Uniform(0.0, 4.0);
                At(at, [this, n = m_clients.size() - 1] { Start(n); });
                (void)c;
            }
            // Members killed and started again (a new program: new credentials, a new port).
            if (!crowded && Chance(0.5))
                for (double t = start + Uniform(6.0, 10.0); t < seconds - 12.0; t += Uniform(6.0, 10.0))
                {
                    const std::size_t victim = m_households[static_cast<std::size_t>(h)]
                                                           [static_cast<std::size_t>(Between(0, size - 1))];
                    const double back = Uniform(0.2, 2.0);
                    At(t, [this, victim, back] { Restart(victim, back); });
                }
            const double most = size == 1 ? 12.0 : crowded ? 6.0 : static_cast<double>(8 - std::min(size, 7));
            if (forged) Forge(address, m_within ? Uniform(1.0, most) : Uniform(1.0, 60.0), seconds);
        }
        // Forged logins from an address nobody plays from: within limits 10-200 a second, and
        // 1,000 a second in one seed of ten.
        if (Chance(0.7))
        {
            const double rate = !m_within ? Uniform(200.0, 1000.0) : Chance(0.1) ? 1000.0 : Uniform(10.0, 200.0);
            Forge("127.6.0.1", rate, seconds);
        }
    }

    Client& NewClient(int household, const std::string& address, Link link)
    {
        if (static_cast<std::size_t>(household) >= m_households.size())
            m_households.resize(static_cast<std::size_t>(household) + 1);
        Client& c = m_clients.emplace_back();
        c.household = household;
        c.at = Endpoint(boost::asio::ip::make_address_v4(address), static_cast<std::uint16_t>(m_nextPort++));
        c.guest = Guest(fmt::format("SIMCLIENT{:013}", m_nextPort));
        c.key = DatagramKeyOf(c.guest.authTok);
        c.link = link;
        m_households[static_cast<std::size_t>(household)].push_back(m_clients.size() - 1);
        return c;
    }

    void Forge(const std::string& address, double rate, double seconds)
    {
        for (double t = Uniform(0.0, 1.0 / rate); t < seconds; t += -std::log(Uniform(1e-9, 1.0)) / rate)
            At(t,
               [this, address]
               {
                   const GuestCredentials guest = Guest(fmt::format("FORGED{:016}", m_forged++));
                   const std::vector<std::uint8_t> key = DatagramKeyOf(guest.authTok);
                   QRXSeriC::MLogin login = BuildLogin(guest);
                   login.header.mrqseq = 1;
                   std::vector<std::uint8_t> bytes = MessageBytes(login, {});
                   const SharedDatagram datagram = SignDatagram(key, bytes);
                   const Endpoint from(boost::asio::ip::make_address_v4(address),
                                       static_cast<std::uint16_t>(Between(1024, 65535)));
                   const int copies = Between(1, 11);
                   Step(
                       [&]
                       {
                           for (int i = 0; i < copies; ++i)
                               m_core->HandleDatagram(from, *datagram, m_now);
                       });
               });
    }

    // The client starts (again): its login and its copies, as the client sends them.
    void Start(std::size_t n)
    {
        Client& c = m_clients[n];
        ++c.life;
        c.state = Client::State::Waiting;
        c.startedAt = m_now;
        c.tries = 0;
        c.everTold = false;
        c.in = false;
        c.inAt = -1.0;
        c.refusal.clear();
        Try(n);
    }

    void Try(std::size_t n)
    {
        Client& c = m_clients[n];
        ++c.tries;
        c.state = Client::State::Waiting;
        c.loginAt = m_now;
        c.id = 0;
        c.sequence = 0;
        c.heard = 0;
        c.acknowledged = 1;
        c.sent.clear();
        QRXSeriC::MLogin login = BuildLogin(c.guest);
        login.header.mrqseq = ++c.sequence;
        std::vector<std::uint8_t> bytes = MessageBytes(login, {});
        const std::vector<std::uint8_t> datagram = *SignDatagram(c.key, bytes);
        c.sent[1] = {m_now, datagram};
        for (int copy = 0; copy < 11; ++copy)
            ToServer(n, datagram);
        const int life = c.life;
        const int tries = c.tries;
        // No answer in time: it gives up.
        At(m_now + AnswerWait,
           [this, n, life, tries]
           {
               Client& waiting = m_clients[n];
               if (waiting.life == life && waiting.tries == tries && waiting.state == Client::State::Waiting)
                   GoOffline(waiting, "no answer");
           });
    }

    void Restart(std::size_t n, double after)
    {
        Client& c = m_clients[n];
        if (c.state != Client::State::Answered || !c.in) return;
        // Killed: it sends nothing more, and what comes finds no one.
        ++c.life;
        c.state = Client::State::Off;
        // A new program: new credentials from a new port.
        c.at = Endpoint(c.at.address(), static_cast<std::uint16_t>(m_nextPort++));
        c.guest = Guest(fmt::format("SIMCLIENT{:013}", m_nextPort));
        c.key = DatagramKeyOf(c.guest.authTok);
        ++m_restarts;
        At(m_now + after,
           [this, n]
           {
               Start(n);
               m_restarted.push_back(n);
           });
    }

    void GoOffline(Client& c, std::string why)
    {
        c.state = Client::State::Offline;
        c.why = std::move(why);
        c.in = false;
    }

    void ToServer(std::size_t n, const std::vector<std::uint8_t>& datagram)
    {
        const Client& c = m_clients[n];
        if (Chance(c.link.loss)) return;
        const Endpoint from = c.at;
        At(m_now + c.link.delay, [this, from, datagram]
           { Step([&] { m_core->HandleDatagram(from, datagram, m_now); }); });
    }

    // Runs the server's step, then looks at what it sent.
    template <typename Run> void Step(Run run)
    {
        run();
        for (const auto& out : m_core->TakeOutgoing())
        {
            const QRXSeriC::MessageHeader h = HeaderOf(*out.datagram);
            if (h.mtype == SCLogin) Told(h.mpid, out.to);
            for (std::size_t n = 0; n < m_clients.size(); ++n)
            {
                Client& c = m_clients[n];
                if (c.at != out.to || c.state == Client::State::Off) continue;
                if (CheckDatagram(*out.datagram, c.key) != DatagramCheck::Ok) continue;
                if (Chance(c.link.loss)) continue;
                const int life = c.life;
                At(m_now + c.link.delay, [this, n, life, datagram = out.datagram]
                   { Receive(n, life, *datagram); });
            }
        }
        Check();
    }

    // An answer telling `id` goes to `to`: no other login or player told it still holds it.
    void Told(std::uint8_t id, const Endpoint& to)
    {
        const auto teller = m_told.find(id);
        if (teller != m_told.end() && teller->second != to)
        {
            EXPECT_FALSE(m_core->HoldsId(teller->second, id))
                << fmt::format("pid:{} told to {}:{} while {}:{} holds it at {:.3f}", id,
                               to.address().to_string(), to.port(), teller->second.address().to_string(),
                               teller->second.port(), m_now);
        }
        m_told[id] = to;
    }

    void Check()
    {
        for (std::size_t h = 0; h < m_households.size(); ++h)
        {
            const auto address = boost::asio::ip::make_address_v4(fmt::format("127.5.{}.1", h));
            EXPECT_LE(m_core->PlayersAt(address), DefaultSlotsPerAddress) << "household " << h << " at " << m_now;
        }
    }

    void Receive(std::size_t n, int life, const std::vector<std::uint8_t>& datagram)
    {
        Client& c = m_clients[n];
        if (c.life != life) return;
        const QRXSeriC::MessageHeader h = HeaderOf(datagram);
        if (c.state == Client::State::Waiting)
        {
            if (h.mtype == SCCmd && h.mrqseq == 1)
            {
                const auto body = std::span(datagram).first(datagram.size() - DatagramTagSize);
                c.refusal = ReadInfoText(body.subspan(sizeof(QRXSeriC::MInfo)));
                if (QRXNetClient::RefusalTriedAgain(c.refusal) && c.tries < QRXNetClient::RefusedLoginTries)
                {
                    c.state = Client::State::Off;
                    const int tries = c.tries;
                    At(m_now + QRXNetClient::RefusedLoginWaitSeconds, [this, n, life, tries]
                       {
                           Client& again = m_clients[n];
                           if (again.life == life && again.tries == tries && again.state == Client::State::Off)
                               Try(n);
                       });
                }
                else
                    c.state = Client::State::Refused;
                return;
            }
            if (h.mtype != SCLogin) return;
            c.state = Client::State::Answered;
            c.answeredAt = m_now;
            c.movedAt = -1.0;
            c.everTold = true;
            c.id = h.mpid;
            c.heard = 1;
            // Its first ping in its next frame (what came with the answer read first), then
            // one every PingInterval.
            At(m_now + Frame, [this, n, life] { Ping(n, life); });
            return;
        }
        if (c.state != Client::State::Answered) return;
        c.heard = h.mrqseq;
        if (SequenceAhead(h.mrqlastokseq, c.acknowledged) &&
            !SequenceAhead(h.mrqlastokseq, c.sequence))
        {
            c.acknowledged = h.mrqlastokseq;
            if (c.movedAt < 0) c.movedAt = m_now;
        }
        // A datagram of the server's own sequence past the answer: it is a player.
        if (!c.in && h.mrqseq >= 2 && h.mrqseq < 30000)
        {
            c.in = true;
            c.inAt = m_now;
        }
        // What the server asks for goes again.
        if (h.mrqreqresend != 0)
            if (const auto again = c.sent.find(static_cast<std::uint16_t>(h.mrqlastokseq + 1));
                again != c.sent.end())
                ToServer(n, again->second.second);
    }

    void Ping(std::size_t n, int life)
    {
        Client& c = m_clients[n];
        if (c.life != life || c.state != Client::State::Answered) return;
        // The client's own lag check: what it sent last acknowledged went this long ago.
        if (const auto acked = c.sent.find(c.acknowledged);
            acked != c.sent.end() && m_now - acked->second.first > LagLimit)
        {
            GoOffline(c, fmt::format("lag {:.2f} s", m_now - acked->second.first));
            return;
        }
        QRXSeriC::MPing ping;
        ping.header = {CSPing, c.id, ++c.sequence, 0, c.heard};
        std::vector<std::uint8_t> bytes = MessageBytes(ping, {});
        const std::vector<std::uint8_t> datagram = *SignDatagram(c.key, bytes);
        c.sent[c.sequence] = {m_now, datagram};
        while (c.sent.size() > 512)
            c.sent.erase(c.sent.begin());
        ToServer(n, datagram);
        At(m_now + PingInterval, [this, n, life] { Ping(n, life); });
    }

    void Judge()
    {
        EXPECT_EQ(std::count_if(m_lines.begin(), m_lines.end(), [](const std::string& line)
                                { return line.find("went to another login first") != std::string::npos; }),
                  0);
        if (!m_within) return;
        for (std::size_t h = 0; h < m_households.size(); ++h)
        {
            const std::vector<std::size_t>& members = m_households[h];
            const bool crowded = members.size() > DefaultSlotsPerAddress;
            std::size_t in = 0;
            for (const std::size_t n : members)
            {
                const Client& c = m_clients[n];
                if (c.state == Client::State::Off) continue; // killed at the end
                const std::string who = fmt::format("household {} ({} members, delay {:.3f} s, loss {:.3f}), "
                                                    "member {} started at {:.2f} s, try {} at {:.2f} s, "
                                                    "answered at {:.2f} s, acknowledged at {:.2f} s",
                                                    h, members.size(), c.link.delay, c.link.loss, n, c.startedAt,
                                                    c.tries, c.loginAt, c.answeredAt, c.movedAt);
                // Started less than 10 s before the end: judged only if it is in.
                if (m_now - c.startedAt < 10.0 && !c.in) continue;
                if (c.in) ++in;
                if (crowded)
                {
                    // In, or refused with the refusal's text and never told it is in.
                    if (!c.in)
                    {
                        EXPECT_EQ(c.state, Client::State::Refused) << who << ": " << c.why;
                        EXPECT_FALSE(c.everTold) << who;
                        EXPECT_TRUE(c.refusal.starts_with("the server holds ")) << who << ": " << c.refusal;
                    }
                    continue;
                }
                EXPECT_TRUE(c.in) << who << ": " << c.why << c.refusal;
                EXPECT_NE(c.state, Client::State::Offline) << who << ": " << c.why;
                // At its first try, but a member started again (its old self may still count).
                const bool restarted = std::find(m_restarted.begin(), m_restarted.end(), n) != m_restarted.end();
                if (!restarted)
                {
                    EXPECT_EQ(c.tries, 1) << who << ": " << c.refusal;
                }
                if (c.in)
                {
                    EXPECT_LE(c.inAt - c.startedAt, 10.0) << who;
                }
            }
            if (crowded)
            {
                EXPECT_EQ(in, DefaultSlotsPerAddress) << "household " << h;
            }
        }
    }

    std::mt19937 m_random;
    bool m_within;
    std::unique_ptr<GameServerCore> m_core;
    std::vector<std::string> m_lines;
    std::multimap<double, std::function<void()>> m_events;
    double m_now = 0.0;
    std::vector<Client> m_clients;
    std::vector<std::vector<std::size_t>> m_households;
    std::vector<int> m_sizes;
    std::vector<std::size_t> m_restarted;
    std::map<std::uint8_t, Endpoint> m_told;
    int m_nextPort = 20000;
    std::uint64_t m_forged = 0;
    int m_restarts = 0;
    int m_guests = 0;
};

void RunSeeds(bool within, std::uint32_t seeds)
{
    UseDictionaryFile(Dictionary);
    for (std::uint32_t seed = 1; seed <= seeds; ++seed)
    {
        if (const char* only = std::getenv("SIM_SEED"); only && std::to_string(seed) != only) continue;
        SCOPED_TRACE(fmt::format("seed {} ({})", seed, within ? "within limits" : "overload"));
        LoginSim sim(seed, within);
        sim.Run(40.0);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(GameServerLoginSimTest, WithinLimitsEveryPromiseHolds) { RunSeeds(true, 100); }

TEST(GameServerLoginSimTest, OverloadedTheSafetyPromisesHold) { RunSeeds(false, 40); }
} // namespace
