// The game-server datagram: the login's bytes, the cuts of its text fields, the
// checks every received datagram goes through, the player list and the header texts.

#include "Core/World/GameSerial.h"
#include "Network/Dictionary.h"
#include "Network/GameMessages.h"

#include <gtest/gtest.h>

namespace
{
// Both texts are longer than the login has room for, so BuildLogin has to cut them. The token is
// 32 hex digits, which make the 16 key bytes 0 to 15.
GuestCredentials Credentials()
{
    GuestCredentials c;
    c.qrxId = 42;
    c.authIp = "10.0.0.1";
    c.authLogin = "ABCDEFGHIJKLMNOPQRST";        // 20 characters
    c.authGCT = "0123456789abcdefghijklmnopqrst"; // 30 characters
    c.authTok = "000102030405060708090a0b0c0d0e0f";
    return c;
}

// Takes the bytes by value because SignDatagram empties the vector it is given. The result is
// dereferenced unchecked, so the key must be one that can sign; an empty key gives null.
std::vector<std::uint8_t> Signed(std::vector<std::uint8_t> bytes, const std::vector<std::uint8_t>& key)
{
    return *SignDatagram(key, bytes);
}
} // namespace

TEST(GameMessages, LoginCarriesAddressVersionAndCutTexts)
{
    QRXSeriC::MLogin login = BuildLogin(Credentials());
    const std::vector<std::uint8_t> bytes = MessageBytes(login, {});
    // The offsets below add up to this: 7 header bytes, 4 for the id, 4 for the address, 16 and 23
    // for the texts with their zeros, then 4 and 2 more.
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(bytes[0], CSLogin);
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 7, bytes.begin() + 11)),
              (std::vector<std::uint8_t>{42, 0, 0, 0}));
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 11, bytes.begin() + 15)),
              (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x0A}));
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 54, bytes.begin() + 58)),
              (std::vector<std::uint8_t>{0x5C, 0x8F, 0xAA, 0x40}));
    // 15 characters and a zero; 22 characters and a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[15])), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(bytes[30], 0);
    // The second text starts right after the first one's zero at 30; its 22 characters fill 31 to
    // 52, which puts its own zero at 53.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[31])), "0123456789abcdefghijkl");
    EXPECT_EQ(bytes[53], 0);
    EXPECT_EQ(bytes[58], 0);
    EXPECT_EQ(bytes[59], 0);
}

TEST(GameMessages, LoginRejectsWhatIsNotAnAddressOrAKey)
{
    // "10.0.0" is a shorthand that some parsers accept, and "::1" is valid IPv6; only four decimal
    // parts up to 255 will do.
    for (const char* ip : {"", "localhost", "10.0.0", "10.0.0.256", "::1"})
    {
        GuestCredentials c = Credentials();
        c.authIp = ip;
        EXPECT_THROW(BuildLogin(c), std::invalid_argument) << ip;
    }
    // The capital F at the end shows that hex digits of either case are read.
    EXPECT_EQ(DatagramKeyOf("000102030405060708090a0b0c0d0e0F"),
              (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    // Wrong lengths on both sides of 32 digits, and a full-length token whose last digit is not
    // hex.
    for (const char* token : {"", "00", "000102030405060708090a0b0c0d0e0g", "000102030405060708090a0b0c0d0e0f00"})
        EXPECT_THROW(DatagramKeyOf(token), std::invalid_argument) << token;
}

TEST(GameMessages, DatagramChecksLengthThenTag)
{
    const std::vector<std::uint8_t> key(16, 7);
    QRXSeriC::MPing ping;
    ping.header.mtype = SCPing;
    const std::vector<std::uint8_t> datagram = Signed(MessageBytes(ping, {}), key);
    // A ping is a bare header, so 7 bytes plus the 4-byte tag make 11, and one byte less is
    // already too short.
    ASSERT_EQ(datagram.size(), 11u);
    EXPECT_EQ(CheckDatagram(datagram, key), DatagramCheck::Ok);
    EXPECT_EQ(CheckDatagram(std::span(datagram).first(10), key), DatagramCheck::TooShort);
    EXPECT_EQ(CheckDatagram(datagram, std::vector<std::uint8_t>(16, 0)), DatagramCheck::BadTag);
    std::vector<std::uint8_t> flipped = datagram;
    // One changed bit in the header is enough, since the tag covers the header too.
    flipped[3] ^= 1;
    EXPECT_EQ(CheckDatagram(flipped, key), DatagramCheck::BadTag);
}

TEST(GameMessages, BodiesWithShortFixedPartsOrLongLengthsAreNotWhole)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> body;
        bool whole;
    };
    // The claimed length and the number of bytes that really follow are set apart, so a body can
    // claim more than it carries.
    auto spawn = [](std::int32_t blob, std::size_t extra)
    {
        QRXSeriC::MSpawn m;
        m.header.mtype = SCSpawn;
        m.blobLength = blob;
        // With an empty payload MessageBytes gives the fixed part alone; resize then appends the
        // tail.
        std::vector<std::uint8_t> b = MessageBytes(m, {});
        b.resize(b.size() + extra, 9);
        return b;
    };
    auto position = [](std::uint16_t length, std::size_t extra)
    {
        QRXSeriC::MPosition m;
        m.header.mtype = SCPos;
        m.payloadLength = length;
        std::vector<std::uint8_t> b = MessageBytes(m, {});
        b.resize(b.size() + extra, 9);
        return b;
    };
    std::vector<std::uint8_t> shortPosition = position(0, 0);
    shortPosition.pop_back();
    // Exactly a header, with a type that has no name, so there is no fixed part to demand.
    std::vector<std::uint8_t> unknown(7, 0);
    unknown[0] = 200;
    // A body is whole when its claimed length fits in what follows: 5 claimed with 8 present
    // passes, 6 with 5 does not. The negative lengths catch a check that converts to unsigned or
    // overflows.
    const Case cases[] = {
        {"spawn without blob", spawn(0, 0), true},
        {"spawn with its blob", spawn(5, 5), true},
        {"spawn with a longer tail", spawn(5, 8), true},
        {"blob past the end", spawn(6, 5), false},
        {"negative blob", spawn(-1, 5), false},
        {"most negative blob", spawn(INT32_MIN, 5), false},
        {"position payload", position(3, 3), true},
        {"position payload past the end", position(4, 3), false},
        {"fixed part cut", shortPosition, false},
        {"unknown type, header only", unknown, true},
        {"under a header", std::vector<std::uint8_t>(6, 5), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BodyIsWhole(c.body), c.whole) << c.what;
    // The payload ends at the claimed 5 bytes; the 3 behind it are left out.
    EXPECT_EQ(PayloadOf(spawn(5, 8)).size(), 5u);
}

TEST(GameMessages, TypeNamesAndHeaderTexts)
{
    QRXSeriC::MessageHeader h{SCPos, 3, 9, 0, 8};
    EXPECT_EQ(FormatHeader(h), "mtype:SCPos, mpid:3, mrqseq:9, mrqreqresend:0, mrqlastokseq:8 ");
    // The brief form joins mpid and mrqseq, here 3 and 9, with an underscore.
    EXPECT_EQ(FormatHeaderBrief(h), "SCPos mrqseq:3_9");
    EXPECT_EQ(MessageTypeName(18), "SCCmd");
    for (int type : {19, 77, 255})
        EXPECT_EQ(MessageTypeName(static_cast<std::uint8_t>(type)), "Unknown");
    h.mtype = 255;
    EXPECT_EQ(FormatHeaderBrief(h), "Unknown mrqseq:3_9");
}

TEST(GameMessages, PlayerListRoundTripsInTheGameSerialForm)
{
    std::vector<PlayerListEntry> list = {{3, "Ann", {1, 2, 3, 4}, 1}, {200, std::string(15, 'x'), {}, 4}};
    const std::vector<std::uint8_t> bytes = WritePlayerList(list);
    EXPECT_EQ(ReadPlayerList(bytes), list);

    // The same compact sizes as the game's serial form.
    SerialWriter w;
    // Builds only the start of the list by hand: the count, the first id, the name's length and
    // its letters. The compare runs over these 6 bytes and leaves the rest of the list alone.
    w.Size(2);
    w.U8(3);
    w.Size(3);
    w.Raw("Ann", 3);
    EXPECT_TRUE(std::equal(w.Bytes().begin(), w.Bytes().end(), bytes.begin()));

    // A count past its limit reads as 0; data that ends early reads as zeros.
    std::vector<std::uint8_t> tooMany = {102};
    EXPECT_TRUE(ReadPlayerList(tooMany).empty());
    // Seven bytes hold the count, the id, the name's length, three letters and the first killValue
    // byte. The count was read whole, so two entries still come back, the second one all zeros.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 7);
    const auto partial = ReadPlayerList(cut);
    ASSERT_EQ(partial.size(), 2u);
    EXPECT_EQ(partial[0].name, "Ann");
    EXPECT_EQ(partial[0].killValue, (std::array<std::uint8_t, 4>{1, 0, 0, 0}));
    EXPECT_EQ(partial[1].id, 0);

    EXPECT_EQ(ReadInfoText(WriteInfoText("StartBetaSession runId:abc")), "StartBetaSession runId:abc");
}
