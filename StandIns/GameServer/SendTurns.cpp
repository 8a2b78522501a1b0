#include "StandIns/GameServer/SendTurns.h"

static_assert(TurnBytes >= MaximumDatagramSize, "a turn sends a datagram of any size");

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

OutgoingDatagram SendTurns::Take()
{
    // Called only while something waits: a full round of turns finds it.
    for (;;)
    {
        Line& line = m_lines[m_turn.at];
        if (!line.datagrams.empty())
        {
            if (!m_turn.begun)
            {
                line.deficit += TurnBytes;
                m_turn.begun = true;
            }
            const std::size_t bytes = line.datagrams.front().datagram->size();
            if (bytes <= line.deficit)
            {
                OutgoingDatagram out = std::move(line.datagrams.front());
                line.datagrams.pop_front();
                line.deficit -= bytes;
                line.bytes -= bytes;
                m_bytes -= bytes;
                --m_count;
                // A line that empties keeps nothing for later: it had all it asked for.
                if (line.datagrams.empty()) line.deficit = 0;
                return out;
            }
        }
        m_turn.at = (m_turn.at + 1) % m_lines.size();
        m_turn.begun = false;
    }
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

std::span<const OutgoingDatagram> SendTurns::Next(std::size_t most)
{
    m_batch.clear();
    m_turnBefore = m_turn;
    for (std::size_t id = 0; id < m_lines.size(); ++id)
        m_deficitsBefore[id] = m_lines[id].deficit;
    while (m_batch.size() < most && !Empty())
        m_batch.push_back(Take());
    return m_batch;
}

void SendTurns::Went(std::size_t count)
{
    if (count >= m_batch.size())
    {
        m_batch.clear();
        return;
    }
    // Back where they were, the turns as they stood, and only what left taken again: the
    // turns are the same as if no more had been taken.
    for (std::size_t i = m_batch.size(); i-- > 0;)
        PutBack(m_batch[i]);
    m_batch.clear();
    m_turn = m_turnBefore;
    for (std::size_t id = 0; id < m_lines.size(); ++id)
        m_lines[id].deficit = m_deficitsBefore[id];
    for (std::size_t i = 0; i < count; ++i)
        Take();
}

void SendTurns::Forget(std::uint8_t id)
{
    Line& line = m_lines[id];
    m_count -= line.datagrams.size();
    m_bytes -= line.bytes;
    line = Line{};
}
