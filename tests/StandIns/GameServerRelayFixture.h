// What the game server relay tests share: a peer that keeps a reliable queue as the
// client does (it acknowledges how far it has received without a gap and asks for what
// it misses), on a link that may delay and lose, and the core driven directly on a
// scripted clock by such peers.
#pragma once

#include "Network/Dictionary.h"
#include "Network/ReliableQueue.h"
#include "StandIns/Common/GuestCredentials.h"
#include "StandIns/GameServer/GameServer.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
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
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
using Endpoint = GameServerCore::Endpoint;

struct Peer
{
    Endpoint at;
    GuestCredentials guest;
    std::vector<std::uint8_t> key;
    std::uint8_t id = 0;
    ReliableQueue queue;
    // The players it knows (by spawn, gone at a logout) and the positions it read of each.
    std::map<std::uint8_t, std::string> known;
    std::map<std::uint8_t, int> positions;
    std::vector<float> xs; // the x of each position read, in order
    // The positions, spawns and kills it read in each player's name, and the greatest x
    // of the positions it read of each (those sent again come late).
    std::map<std::uint8_t, int> relayed;
    std::map<std::uint8_t, float> greatestX;
    // Datagrams it can take in a frame (0: any), the share its link loses each way, and
    // the link's delay each way.
    std::size_t perFrame = 0;
    double loss = 0.0;
    double delay = 0.0;
    std::size_t takenThisFrame = 0;
    // The keys of its logins before the last (a login again from its socket): what comes
    // under them is dropped, as the client drops a datagram whose tag is not its key's; so
    // is anything under another key when others' datagrams are expected at its socket.
    std::vector<std::vector<std::uint8_t>> formerKeys;
    bool foreignExpected = false;
    // Set: it acknowledges this number and nothing later, whatever it receives.
    std::optional<std::uint16_t> frozenAcknowledgement;
    // Set: what its link loses (either way) is drawn from a stream of its own, so that it
    // depends on its own datagrams alone, not on what the others send meanwhile; and the
    // datagrams (either way) its link never loses.
    std::optional<std::mt19937> losses;
    std::function<bool(const QRXSeriC::MessageHeader&)> spared;
};

class GameServerRelayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        m_core = std::make_unique<GameServerCore>(GameServerOptions{});
        m_lines.clear();
        m_inFlight.clear();
        m_core->log = [this](const std::string& line) { m_lines.push_back(line); };
    }

    // A peer of an address of its own, or of `address`.
    Peer& NewPeer(const std::string& address = "")
    {
        const int n = static_cast<int>(m_peers.size());
        auto peer = std::make_unique<Peer>();
        peer->at = Endpoint(boost::asio::ip::make_address_v4(
                                address.empty() ? fmt::format("127.2.{}.{}", n / 250, n % 250 + 1) : address),
                            static_cast<std::uint16_t>(21000 + n));
        peer->guest = IssueGuestCredentials(DefaultGuestSecret, "ABCDEFGHIJKLMNOPQRSTUV");
        peer->key = DatagramKeyOf(peer->guest.authTok);
        m_peers.push_back(std::move(peer));
        return *m_peers.back();
    }

    template <typename M>
    std::vector<std::uint8_t> Datagram(Peer& peer, M message, std::span<const std::uint8_t> payload = {})
    {
        peer.queue.Stamp(message.header, m_now);
        message.header.mpid = peer.id;
        if (peer.frozenAcknowledgement)
        {
            message.header.mrqreqresend = 0;
            message.header.mrqlastokseq = *peer.frozenAcknowledgement;
        }
        std::vector<std::uint8_t> bytes = MessageBytes(message, payload);
        // Kept for the server's requests, as the client keeps it (TakeResend).
        const SharedDatagram datagram = SignDatagram(peer.key, bytes);
        peer.queue.Remember(datagram);
        return *datagram;
    }
    // The datagram the server asks for again, when one is due, goes as the client sends it.
    void Resend(Peer& peer)
    {
        const SharedDatagram again = peer.queue.TakeResend(m_now);
        if (!again) return;
        if (peer.delay > 0)
        {
            if (!Lost(peer, *again)) Carry({m_now + peer.delay, &peer, true, *again});
            return;
        }
        m_core->HandleDatagram(peer.at, *again, m_now);
        Deliver(m_core->TakeOutgoing());
    }
    template <typename M>
    void Send(Peer& peer, M message, std::span<const std::uint8_t> payload = {})
    {
        const std::vector<std::uint8_t> datagram = Datagram(peer, message, payload);
        // The client sends its login eleven times.
        const int copies = message.header.mtype == CSLogin ? 11 : 1;
        if (peer.delay > 0)
        {
            for (int copy = 0; copy < copies; ++copy)
                if (!Lost(peer, datagram)) Carry({m_now + peer.delay, &peer, true, datagram});
            return;
        }
        for (int copy = 0; copy < copies; ++copy)
            m_core->HandleDatagram(peer.at, datagram, m_now);
        Deliver(m_core->TakeOutgoing());
    }
    bool Lost(Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        return peer.loss > 0 &&
               std::uniform_real_distribution<double>(0, 1)(peer.losses ? *peer.losses : m_random) <
                   peer.loss &&
               !(peer.spared && peer.spared(HeaderOf(datagram)));
    }
    void Ping(Peer& peer)
    {
        QRXSeriC::MPing ping;
        ping.header.mtype = CSPing;
        Send(peer, ping);
    }
    void Position(Peer& peer, float x, std::size_t payloadBytes = 0)
    {
        QRXSeriC::MPosition m;
        m.header.mtype = CSPos;
        m.pose.x = x;
        const std::vector<std::uint8_t> payload(payloadBytes, 0x5A);
        m.payloadLength = static_cast<std::uint16_t>(payload.size());
        Send(peer, m, payload);
    }
    void Spawn(Peer& peer)
    {
        QRXSeriC::MSpawn m;
        m.header.mtype = CSSpawn;
        Send(peer, m);
    }
    void Kill(Peer& peer, std::uint8_t victim)
    {
        QRXSeriC::MKill m;
        m.header.mtype = CSKill;
        m.victim = victim;
        Send(peer, m);
    }
    void Join(Peer& peer) { ASSERT_TRUE(TryJoin(peer)); }
    // A login and its proof when it is answered at once; false when it is not (refused,
    // or its answer waits).
    bool TryJoin(Peer& peer)
    {
        Send(peer, BuildLogin(peer.guest));
        if (peer.id == 0) return false;
        for (int probe = 0; probe < ProofProbes; ++probe)
            Ping(peer);
        return true;
    }
    // Whether the peer plays on, and so sends again what the server asks for at each tick,
    // as the client does each frame.
    virtual bool AnswersAsks(const Peer&) const { return true; }
    void Tick(double dt)
    {
        m_now += dt;
        for (auto& peer : m_peers)
            peer->takenThisFrame = 0;
        // What the slow links carry arrives, in the order it is due.
        while (!m_inFlight.empty() && m_inFlight.front().at <= m_now)
        {
            const InFlight arrived = std::move(m_inFlight.front());
            m_inFlight.pop_front();
            if (arrived.toServer)
            {
                m_core->HandleDatagram(arrived.peer->at, arrived.bytes, m_now);
                Deliver(m_core->TakeOutgoing());
            }
            else
                Take(*arrived.peer, arrived.bytes);
        }
        for (auto& peer : m_peers)
            if (peer->id != 0 && AnswersAsks(*peer)) Resend(*peer);
        m_core->Tick(m_now);
        Deliver(m_core->TakeOutgoing());
    }

    void Deliver(const std::vector<GameServerCore::Outgoing>& outgoing)
    {
        for (const auto& out : outgoing)
        {
            const auto peer =
                std::find_if(m_peers.begin(), m_peers.end(), [&](const auto& p) { return p->at == out.to; });
            if (peer == m_peers.end()) continue;
            if ((*peer)->delay > 0)
            {
                if (!Lost(**peer, *out.datagram))
                    Carry({m_now + (*peer)->delay, peer->get(), false, *out.datagram});
            }
            else if (!Lost(**peer, *out.datagram))
                Take(**peer, *out.datagram);
        }
    }
    void Take(Peer& peer, const std::vector<std::uint8_t>& datagram)
    {
        // What the buffer has no room for never comes.
        if (peer.perFrame > 0 && peer.takenThisFrame >= peer.perFrame) return;
        ++peer.takenThisFrame;
        if (CheckDatagram(datagram, peer.key) != DatagramCheck::Ok &&
            (peer.foreignExpected ||
             std::any_of(peer.formerKeys.begin(), peer.formerKeys.end(),
                         [&](const auto& key) { return CheckDatagram(datagram, key) == DatagramCheck::Ok; })))
            return;
        ASSERT_EQ(CheckDatagram(datagram, peer.key), DatagramCheck::Ok);
        const std::span<const std::uint8_t> body(datagram.data(), datagram.size() - DatagramTagSize);
        const QRXSeriC::MessageHeader h = HeaderOf(datagram);
        if (peer.queue.CheckReceive(h, m_now)) return;
        switch (h.mtype)
        {
        case SCLogin: peer.id = h.mpid; break;
        case SCSpawn:
        {
            const auto m = MessageAs<QRXSeriC::MSpawn>(body);
            peer.known[h.mpid] = FieldText(m.name, sizeof m.name);
            ++peer.relayed[h.mpid];
            break;
        }
        case SCKill: ++peer.relayed[h.mpid]; break;
        case SCLogout: peer.known.erase(h.mpid); break;
        case SCPos:
        {
            ++peer.positions[h.mpid];
            ++peer.relayed[h.mpid];
            // Copied out of the packed message: a reference to it would be misaligned.
            const float x = MessageAs<QRXSeriC::MPosition>(body).pose.x;
            peer.xs.push_back(x);
            peer.greatestX[h.mpid] = std::max(peer.greatestX[h.mpid], x);
            break;
        }
        default: break;
        }
        if (onTake) onTake(peer, h, body);
    }

    std::size_t LinesWith(const std::string& part) const
    {
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& line)
                                                       { return line.find(part) != std::string::npos; }));
    }

    // Called with each datagram a peer reads (what its reliable queue passes), once read.
    std::function<void(Peer&, const QRXSeriC::MessageHeader&, std::span<const std::uint8_t> body)> onTake;
    std::unique_ptr<GameServerCore> m_core;
    double m_now = 10.0;
    std::vector<std::unique_ptr<Peer>> m_peers;
    std::vector<std::string> m_lines;
    std::mt19937 m_random{58};
    // Datagrams on a slow link, to the server or to its peer.
    struct InFlight
    {
        double at = 0.0;
        Peer* peer = nullptr;
        bool toServer = false;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<InFlight> m_inFlight;
    // Puts a datagram on its way, after those due no later than it.
    void Carry(InFlight flight)
    {
        const auto at = std::upper_bound(m_inFlight.begin(), m_inFlight.end(), flight.at,
                                         [](double due, const InFlight& f) { return due < f.at; });
        m_inFlight.insert(at, std::move(flight));
    }
};
} // namespace
