/*
 * Puts a script's faults on outgoing datagrams. Apply turns a script step into state, and Emit
 * passes a datagram through that state: silence first, then changes to its bytes, then extra
 * datagrams put in front of it, then loss, holding back and duplication. One-shot faults and
 * counts are used up as datagrams go out, while a share stays until another step replaces it.
 */
#include "StandIns/GameServer/Faults.h"

#include "Network/Dictionary.h"

#include <cstring>

bool Faults::Apply(const GameScriptStep& step)
{
    const auto& v = step.values;
    if (step.command == "loss")
        m_loss = v[0];
    else if (step.command == "duplicate")
        m_duplicate = v[0];
    else if (step.command == "reorder")
        m_reorder = v[0];
    else if (step.command == "wrongkey")
        m_wrongKey = static_cast<int>(v[0]);
    else if (step.command == "silence")
        m_silent = true;
    else if (step.command == "seqjump")
        m_sequenceJump = true;
    else if (step.command == "oversize")
        m_oversize = true;
    else if (step.command == "garbage")
        m_garbage = static_cast<int>(v[0]);
    else
        return false;
    return true;
}

bool Faults::Active() const
{
    // A datagram still held counts after reorder is back at 0, as a later Emit has to release it.
    return m_silent || m_loss > 0 || m_duplicate > 0 || m_reorder > 0 || m_wrongKey > 0 || m_sequenceJump ||
           m_oversize || m_garbage > 0 || m_heldBack.has_value();
}

void Faults::Emit(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> key,
                  SharedDatagram datagram, std::vector<OutgoingDatagram>& out)
{
    if (m_silent) return;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (m_wrongKey > 0)
    {
        --m_wrongKey;
        // Works on a copy without the tag: the kept datagram is shared, and a resend must still
        // find it as it was.
        std::vector<std::uint8_t> bytes(datagram->begin(), datagram->end() - DatagramTagSize);
        datagram = SignDatagram(std::vector<std::uint8_t>(DatagramKeySize, 0x5A), bytes);
        if (!datagram) return;
    }
    if (m_sequenceJump)
    {
        m_sequenceJump = false;
        std::vector<std::uint8_t> bytes(datagram->begin(), datagram->end() - DatagramTagSize);
        // Wraps at 16 bits: 60000 becomes 14464. Signed again with the right key, so the number
        // alone is wrong.
        const std::uint16_t jumped = static_cast<std::uint16_t>(HeaderOf(bytes).mrqseq + 20000);
        std::memcpy(bytes.data() + 2, &jumped, 2);
        datagram = SignDatagram(key, bytes);
        if (!datagram) return;
    }
    if (m_oversize)
    {
        m_oversize = false;
        out.push_back({to, std::make_shared<std::vector<std::uint8_t>>(3000, 0x33)});
    }
    // Never empty: an empty datagram tells the client that the link is over.
    for (; m_garbage > 0; --m_garbage)
    {
        auto junk =
            std::make_shared<std::vector<std::uint8_t>>(std::uniform_int_distribution<int>(1, 80)(m_random));
        for (auto& b : *junk)
            b = static_cast<std::uint8_t>(m_random());
        out.push_back({to, junk});
    }
    // A lost datagram stays kept, so a resend can still bring it.
    if (m_loss > 0 && chance(m_random) < m_loss) return;
    OutgoingDatagram sent{to, datagram};
    // Holds one at a time: with A held, B goes out first and A right behind it.
    if (m_reorder > 0 && !m_heldBack && chance(m_random) < m_reorder)
    {
        m_heldBack = sent;
        return;
    }
    out.push_back(sent);
    if (m_heldBack)
    {
        out.push_back(*m_heldBack);
        m_heldBack.reset();
    }
    if (m_duplicate > 0 && chance(m_random) < m_duplicate) out.push_back(sent);
}
