// The fixture of the reliable channel's tests: one player's channel at the server, fed
// headers made by hand as the client stamps them, on a clock of the test's own.
#pragma once

#include "StandIns/GameServer/ReliableChannel.h"
#include "Network/Dictionary.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";
constexpr std::uint8_t Id = 7;
const std::vector<std::uint8_t> Key(DatagramKeySize, 0x11);

class ReliableChannelTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        UseDictionaryFile(Dictionary);
        m_channel.Open(m_now, {}, m_now);
    }
    // The server's next datagram to the player: a position of `payload` bytes.
    SharedDatagram Keep(std::size_t payload = 0, ReliableChannel::Kind kind = ReliableChannel::Kind::Other)
    {
        QRXSeriC::MPosition m;
        m.header.mtype = SCPos;
        const std::vector<std::uint8_t> bytes(payload, 0x5A);
        m.payloadLength = static_cast<std::uint16_t>(bytes.size());
        return m_channel.Keep(m, bytes, m_now, kind);
    }
    // The player's next datagram: it has received up to `acknowledged` without a gap, and
    // asks for the next one when `asks`.
    bool Hear(std::uint16_t acknowledged, bool asks = false)
    {
        return m_channel.Receive({CSPing, Id, ++m_sequence, static_cast<std::uint8_t>(asks), acknowledged},
                                 m_now);
    }
    // What goes again now, asked and unasked: the numbers.
    std::vector<std::uint16_t> Resent()
    {
        std::vector<std::uint16_t> numbers;
        if (const SharedDatagram again = m_channel.TakeResend(m_now))
            numbers.push_back(HeaderOf(*again).mrqseq);
        m_channel.ResendOverdue(m_now,
                                [&](const SharedDatagram& d) { numbers.push_back(HeaderOf(*d).mrqseq); });
        return numbers;
    }

    double m_now = 10.0;
    std::uint16_t m_sequence = 1;
    ReliableChannel m_channel{Id, Key, m_now, 0.05};
};
} // namespace
