// What the game-server play tests share: peers that play as the project's client does
// (positions 30 times a second while spawned and a ping in every other frame, a spawn
// asked for at once after each death, a kill sent for each hit on a player it has seen
// move since its spawn, four guns each firing again 0.475 s after it fired, eleven copies
// of each login, the server's requests answered, a login again from the socket it played
// on), and the rules every frame is checked against:
//   - no player is dropped, and none goes offline (the client's own watchdog,
//     ReliableQueue::CheckConnection, holds for every connected client);
//   - every login is answered within the 4 s the client waits: told it is in (SCLogin),
//     or refused (SCCmd), never told it is in and then dropped;
//   - every spawn and despawn the client asks for is answered within those 4 s;
//   - every kill of a player the server holds as spawned is confirmed at once.
// The core is driven directly on a scripted clock (GameServerRelayFixture.h).
#pragma once

#include "GameServerRelayFixture.h"

#include <functional>

namespace
{
// What the client waits for an answer (its login, its spawn) before it goes on offline.
constexpr double ClientWaitSeconds = 4.0;
constexpr int Guns = 4;
constexpr double GunSeconds = 0.475;
constexpr double Frame = 1.0 / 60.0;

class GameServerPlayTest : public GameServerRelayTest
{
protected:
    // What the test knows of a peer, as its client would know it.
    struct Seen
    {
        bool connected = false;
        bool refused = false;
        bool spawned = false;
        bool respawn = false;
        // When its login went, while it waits for the answer (< 0: none waits).
        double loginAt = -1.0;
        // When each spawn or despawn it asked for went, oldest first, until answered.
        std::deque<double> asked;
        // The others it holds as spawned, and the positions it read of each since.
        std::map<std::uint8_t, int> moving;
        std::array<double, Guns> guns{};
        std::uint8_t nextTarget = 1;
        int killsOfSpawned = 0;
        int killsConfirmed = 0;
        // Refusals of its logins it read; logouts of others it read.
        int refusals = 0;
        int logouts = 0;
    };

    void SetUp() override
    {
        GameServerRelayTest::SetUp();
        m_peers.clear();
        m_play.clear();
        m_hostile.clear();
        m_frame = 0;
        m_broken.clear();
        m_spawnedAtServer.reset();
        onTake = [this](Peer& peer, const QRXSeriC::MessageHeader& h, std::span<const std::uint8_t> body)
        { Heard(peer, h, body); };
    }

    void Heard(Peer& peer, const QRXSeriC::MessageHeader& h, std::span<const std::uint8_t> body)
    {
        Seen& p = m_play[&peer];
        // What a peer on a link without delay reads, the server has just done.
        const bool atServer = peer.delay == 0;
        switch (h.mtype)
        {
        case SCLogin:
            p.connected = true;
            p.loginAt = -1.0;
            break;
        case SCCmd:
            ++p.refusals;
            if (!p.connected)
            {
                p.refused = true;
                p.loginAt = -1.0;
            }
            break;
        case SCSpawn:
        {
            const bool despawn = MessageAs<QRXSeriC::MSpawn>(body).despawn != 0;
            if (h.mpid == peer.id)
            {
                if (!p.asked.empty()) p.asked.pop_front();
                p.spawned = !despawn;
            }
            else if (despawn)
                p.moving.erase(h.mpid);
            else
                p.moving[h.mpid] = 0;
            if (atServer) m_spawnedAtServer[h.mpid] = !despawn;
            break;
        }
        case SCKill:
        {
            const auto m = MessageAs<QRXSeriC::MKill>(body);
            const auto victim = static_cast<std::uint8_t>(m.victim);
            if (victim == peer.id && p.spawned)
            {
                p.spawned = false;
                p.respawn = true;
            }
            if (m.killer == peer.id) ++p.killsConfirmed;
            p.moving.erase(victim);
            if (atServer) m_spawnedAtServer[victim] = false;
            break;
        }
        case SCLogout:
            ++p.logouts;
            p.moving.erase(h.mpid);
            if (atServer) m_spawnedAtServer[h.mpid] = false;
            break;
        case SCPos:
            if (const auto seen = p.moving.find(h.mpid); seen != p.moving.end()) ++seen->second;
            break;
        default:
            break;
        }
    }

    // A client of an address of its own (or of `address`) on a link of `delay` each way
    // losing `loss`; it logs in, and spawns once in.
    // (`spawns`: it asks to spawn once in; else it stays in the lobby, pinging).
    Peer& Client(const std::string& address = "", double delay = 0.0, double loss = 0.0, bool spawns = true)
    {
        Peer& peer = NewPeer(address);
        peer.delay = delay;
        peer.loss = loss;
        LogIn(peer, spawns);
        return peer;
    }
    void LogIn(Peer& peer, bool spawns = true)
    {
        Seen& p = m_play[&peer];
        p = Seen{};
        p.respawn = spawns;
        p.loginAt = m_now;
        // The client's watchdog says why it goes offline.
        peer.queue.log = [this, &peer](const std::string& line) { Broken(peer, line); };
        Send(peer, BuildLogin(peer.guest));
    }
    // The client logs in again from its socket with new credentials, as after a game
    // whose logout was lost (`logout`: it was sent).
    void LogInAgain(Peer& peer, bool logout)
    {
        if (logout)
        {
            QRXSeriC::MLogout bye;
            bye.header.mtype = CSLogout;
            Send(peer, bye);
        }
        peer.formerKeys.push_back(peer.key);
        peer.guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        peer.key = DatagramKeyOf(peer.guest.authTok);
        peer.queue = ReliableQueue{};
        peer.id = 0;
        LogIn(peer);
    }
    void AskSpawn(Peer& peer, bool spawn)
    {
        QRXSeriC::MSpawn m;
        m.header.mtype = CSSpawn;
        m.despawn = spawn ? 0 : 1;
        m_play[&peer].asked.push_back(m_now);
        Send(peer, m);
    }
    void SendKill(Peer& killer, std::uint8_t victim)
    {
        Seen& p = m_play[&killer];
        if (m_spawnedAtServer[victim]) ++p.killsOfSpawned;
        Kill(killer, victim);
    }
    // The client's shots: a free gun fires at the next player it has seen move since its
    // spawn, a hit each time (only `target` when given).
    void Shoot(Peer& killer, std::uint8_t target = 0)
    {
        Seen& p = m_play[&killer];
        if (!p.spawned) return;
        const auto gun = std::find_if(p.guns.begin(), p.guns.end(), [&](double at) { return at <= m_now; });
        if (gun == p.guns.end()) return;
        for (int i = 0; i < 255; ++i, p.nextTarget = static_cast<std::uint8_t>(p.nextTarget % 255 + 1))
        {
            const std::uint8_t victim = p.nextTarget;
            const auto seen = p.moving.find(victim);
            if ((target != 0 && victim != target) || seen == p.moving.end() || seen->second < 2) continue;
            *gun = m_now + GunSeconds;
            SendKill(killer, victim);
            p.nextTarget = static_cast<std::uint8_t>(p.nextTarget % 255 + 1);
            return;
        }
    }

    // A frame of every client, `shoot` for the shooting, then the server's tick; the
    // rules checked.
    void PlayFrame(const std::function<void()>& shoot = {})
    {
        ++m_frame;
        for (auto& owned : m_peers)
        {
            Peer& peer = *owned;
            Seen& p = m_play[&peer];
            if (!p.connected || m_hostile.contains(&peer)) continue;
            Resend(peer);
            if (p.respawn)
            {
                p.respawn = false;
                AskSpawn(peer, true);
            }
            if (p.spawned && m_frame % 2 == 0)
                Position(peer, static_cast<float>(m_frame), 100);
            else
                Ping(peer);
        }
        if (shoot) shoot();
        Tick(Frame);
        CheckRules();
    }
    void Run(double seconds, const std::function<void()>& shoot = {})
    {
        for (double t = 0; t < seconds; t += Frame)
            PlayFrame(shoot);
    }

    void Broken(const Peer& peer, const std::string& what)
    {
        if (m_broken.size() < 20)
            m_broken.push_back(fmt::format("{} (pid:{}): {}", peer.guest.authLogin, peer.id, what));
    }
    void CheckRules()
    {
        for (auto& owned : m_peers)
        {
            Peer& peer = *owned;
            Seen& p = m_play[&peer];
            if (m_hostile.contains(&peer)) continue;
            if (p.loginAt >= 0 && m_now - p.loginAt > ClientWaitSeconds)
            {
                Broken(peer, "its login went unanswered");
                p.loginAt = -1.0;
            }
            if (!p.connected) continue;
            if (!p.asked.empty() && m_now - p.asked.front() > ClientWaitSeconds)
            {
                Broken(peer, "a spawn it asked for went unanswered");
                p.asked.pop_front();
            }
            if (!peer.queue.CheckConnection(m_now, 0.0))
            {
                Broken(peer, "offline");
                p.connected = false;
            }
            if (p.killsConfirmed != p.killsOfSpawned)
            {
                Broken(peer, fmt::format("{} of its {} kills of spawned players confirmed", p.killsConfirmed,
                                         p.killsOfSpawned));
                p.killsConfirmed = p.killsOfSpawned;
            }
        }
    }
    // The rules at the end of a row: what was asked is answered, no one was dropped (but
    // the hostile peers, which may be).
    void CheckEnd()
    {
        Run(ClientWaitSeconds + 0.5);
        for (auto& owned : m_peers)
            if (!m_play[owned.get()].asked.empty() && m_play[owned.get()].connected &&
                !m_hostile.contains(owned.get()))
                Broken(*owned, "a spawn it asked for went unanswered");
        if (m_hostile.empty())
        {
            EXPECT_EQ(PlayersDropped(), 0u) << ::testing::PrintToString(m_lines);
        }
        EXPECT_EQ(LinesWith("its address holds"), 0u);
        EXPECT_TRUE(m_broken.empty()) << ::testing::PrintToString(m_broken);
    }
    // A client plays by its rules while connected; a hostile peer is played by the test.
    bool AnswersAsks(const Peer& peer) const override
    {
        const auto p = m_play.find(&peer);
        return p != m_play.end() && p->second.connected && !m_hostile.contains(&peer);
    }
    // A hostile peer: played by the test itself, never by the client's rules, and judged
    // by none of them.
    Peer& Hostile(const std::string& address)
    {
        Peer& peer = NewPeer(address);
        m_hostile.insert(&peer);
        Join(peer);
        return peer;
    }
    // Lines of players dropped (not of logins that ended before they were players).
    std::size_t PlayersDropped() const
    {
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(),
                                                      [](const std::string& line) {
                                                          return line.starts_with("W: pid:") &&
                                                                 line.find(" dropped: ") != std::string::npos;
                                                      }));
    }
    std::size_t Connected() const
    {
        return static_cast<std::size_t>(
            std::count_if(m_play.begin(), m_play.end(),
                          [&](const auto& p) { return p.second.connected && !m_hostile.contains(p.first); }));
    }
    std::size_t Refused() const
    {
        return static_cast<std::size_t>(
            std::count_if(m_play.begin(), m_play.end(), [](const auto& p) { return p.second.refused; }));
    }

    std::map<const Peer*, Seen> m_play;
    std::set<const Peer*> m_hostile;
    std::vector<std::string> m_broken;
    std::bitset<256> m_spawnedAtServer;
    long m_frame = 0;
};

} // namespace
