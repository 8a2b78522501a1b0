// The core's sending: what the owner's socket takes goes, the rest waits for its player's
// turn (GameServerCore.h: Sending).
#include "StandIns/GameServer/GameServerCore.h"

namespace
{
// Datagrams handed to the owner's send at once: as many as one sendmmsg takes.
constexpr std::size_t SendBatch = 64;

// The number a player's datagram carries (none: too short to carry one).
std::optional<std::uint16_t> NumberOf(const OutgoingDatagram& out)
{
    if (!out.datagram || out.datagram->size() < MinimumDatagramSize) return std::nullopt;
    return HeaderOf(*out.datagram).mrqseq;
}
} // namespace

void GameServerCore::Emit(const Endpoint& to, std::span<const std::uint8_t> key, std::uint8_t id,
                          const SharedDatagram& datagram)
{
    const std::size_t from = m_outgoing.size();
    m_faults.Emit(to, key, datagram, m_outgoing);
    // The faults may let out one they held back, of another player's.
    for (std::size_t i = from; i < m_outgoing.size(); ++i)
        if (m_outgoing[i].to == to) m_outgoing[i].player = id;
}

ReliableChannel* GameServerCore::ChannelOf(const Outgoing& out)
{
    if (out.player == 0) return nullptr;
    const auto client = m_clients.find(out.player);
    if (client == m_clients.end() || client->second.endpoint != out.to) return nullptr;
    return client->second.channel.get();
}

void GameServerCore::Send(std::span<const Outgoing> datagrams, const Sender& send, double now)
{
    // Behind what waits: the turns decide.
    if (!m_waiting.Empty() || datagrams.empty())
    {
        Unsent(datagrams, now);
        return;
    }
    const std::size_t went = send(datagrams);
    Unsent(datagrams.subspan(std::min(went, datagrams.size())), now);
}

void GameServerCore::Unsent(std::span<const Outgoing> datagrams, double now)
{
    for (const Outgoing& out : datagrams)
    {
        ReliableChannel* channel = ChannelOf(out);
        // Its player is gone: nothing more goes to it.
        if (out.player != 0 && !channel) continue;
        // No room to wait: it went as lost, as the network may lose it (the channel holds
        // that it left when it was made).
        if (!m_waiting.Push(out))
        {
            ++m_unsentShed;
            continue;
        }
        if (const auto number = NumberOf(out); channel && number) channel->NotLeft(*number, now);
    }
}

void GameServerCore::Fill(std::uint8_t id, double now)
{
    // The faults draw from one random source in the order of sending: no positions but
    // the rounds' then.
    if (m_faults.Active()) return;
    const auto client = m_clients.find(id);
    if (client == m_clients.end() || !client->second.dropKind.empty()) return;
    Client& to = client->second;
    m_pulled.clear();
    m_positions.Pull({id, to.channel.get(), to.endpoint, to.key}, now, m_pulled);
    for (const Outgoing& out : m_pulled)
    {
        if (!m_waiting.Push(out))
        {
            ++m_unsentShed;
            continue;
        }
        if (const auto number = NumberOf(out)) to.channel->NotLeft(*number, now);
    }
}

bool GameServerCore::SendWaiting(const Sender& send, double now)
{
    const SendTurns::Fill fill = [&](std::uint8_t id) { Fill(id, now); };
    // Until the socket has no more room, or no player has anything more to be given.
    for (;;)
    {
        const std::span<const Outgoing> batch = m_waiting.Next(SendBatch, fill);
        if (batch.empty()) return true;
        const std::size_t went = std::min(send(batch), batch.size());
        for (std::size_t i = 0; i < went; ++i)
            if (ReliableChannel* channel = ChannelOf(batch[i]))
                if (const auto number = NumberOf(batch[i])) channel->Left(*number, now);
        const bool all = went == batch.size();
        m_waiting.Went(went);
        if (!all) return false;
    }
}
