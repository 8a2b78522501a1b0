#include "StandIns/GameServer/SendTurns.h"

bool SendTurns::Push(const OutgoingDatagram& out)
{
    Line& line = m_lines[out.player];
    const std::size_t bytes = out.datagram->size();
    if (line.bytes + bytes > (out.player == 0 ? OthersWaitingBytes : PlayerWaitingBytes)) return false;
    line.datagrams.push_back(out);
    line.bytes += bytes;
    m_bytes += bytes;
    ++m_count;
    return true;
}

void SendTurns::SetDeficit(std::size_t id, std::size_t deficit)
{
    m_changes.emplace_back(id, m_lines[id].deficit);
    m_lines[id].deficit = deficit;
}

std::optional<OutgoingDatagram> SendTurns::Take(const Fill& fill)
{
    // Ends once a whole round of turns finds every line empty, filled or not.
    for (std::size_t empty = 0; empty < m_lines.size();)
    {
        Line& line = m_lines[m_turn.at];
        // A player given more at its turn, or as its line empties during it: it goes on
        // with what is left of its turn.
        if (line.datagrams.empty() && m_turn.at != 0 && fill) fill(static_cast<std::uint8_t>(m_turn.at));
        if (line.datagrams.empty())
        {
            ++empty;
            // It had all it wanted: it keeps nothing for later.
            if (line.deficit > 0) SetDeficit(m_turn.at, 0);
        }
        else
        {
            empty = 0;
            if (!m_turn.begun)
            {
                SetDeficit(m_turn.at, line.deficit + TurnBytes);
                m_turn.begun = true;
            }
            const std::size_t bytes = line.datagrams.front().datagram->size();
            const std::size_t cost = bytes + DatagramHeaders;
            if (cost <= line.deficit)
            {
                OutgoingDatagram out = std::move(line.datagrams.front());
                line.datagrams.pop_front();
                SetDeficit(m_turn.at, line.deficit - cost);
                line.bytes -= bytes;
                m_bytes -= bytes;
                --m_count;
                return out;
            }
        }
        m_turn.at = (m_turn.at + 1) % m_lines.size();
        m_turn.begun = false;
    }
    return std::nullopt;
}

void SendTurns::PutBack(const OutgoingDatagram& out)
{
    Line& line = m_lines[out.player];
    const std::size_t bytes = out.datagram->size();
    line.datagrams.push_front(out);
    line.bytes += bytes;
    m_bytes += bytes;
    ++m_count;
}

std::span<const OutgoingDatagram> SendTurns::Next(std::size_t most, const Fill& fill)
{
    m_batch.clear();
    m_before.clear();
    m_changes.clear();
    while (m_batch.size() < most)
    {
        m_before.emplace_back(m_turn, m_changes.size());
        std::optional<OutgoingDatagram> out = Take(fill);
        if (!out) break;
        m_batch.push_back(std::move(*out));
    }
    m_before.resize(m_batch.size());
    return m_batch;
}

void SendTurns::Went(std::size_t count)
{
    if (count < m_batch.size())
    {
        // The turns and deficits as they stood when the first that did not leave was
        // taken, and it and those after it back at the heads of their lines. What `fill`
        // gave meanwhile stays where it is, behind them.
        const auto [turn, changes] = m_before[count];
        for (std::size_t i = m_changes.size(); i-- > changes;)
            m_lines[m_changes[i].first].deficit = m_changes[i].second;
        m_turn = turn;
        for (std::size_t i = m_batch.size(); i-- > count;)
            PutBack(m_batch[i]);
    }
    m_batch.clear();
    m_before.clear();
    m_changes.clear();
}

void SendTurns::Forget(std::uint8_t id)
{
    Line& line = m_lines[id];
    m_count -= line.datagrams.size();
    m_bytes -= line.bytes;
    line = Line{};
}
