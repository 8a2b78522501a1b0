/*
 * Turns game-server messages into bytes and back, and decides whether arrived bytes may be read. A
 * received datagram has to pass CheckDatagram, then, with its tag cut off, BodyIsWhole, before
 * PayloadOf may use the length it states. The type byte at offset 0 selects both the size of the
 * fixed part and the place of the length field, so FixedSizeOf and PayloadLengthOf must agree on
 * the structure of a type. Player lists and info texts share one compact size prefix, written by
 * WriteSize and read through CompactReader. No state outlives a call.
 */
#include "Network/GameMessages.h"

#include "Network/Dictionary.h"
#include "Platform/HexDigit.h"

#include <arpa/inet.h>
#include <array>
#include <openssl/crypto.h>
#include <fmt/format.h>
#include <stdexcept>

namespace
{
// Indexed by the type byte, so the order must follow the MessageType values. A type added to the
// enum without a name here would leave an empty text at the end, not a compile error.
constexpr std::array<std::string_view, MessageTypeCount> TypeNames = {
    "CSLogin", "SCLogin",      "CSPos",       "SCPos",       "CSPing",   "SCPing", "CSLogout",
    "SCLogout", "CSKill",      "SCKill",      "CSSpawn",     "SCSpawn",  "SCBlobHeader",
    "CSStateHist", "SCStateHist", "CSShdSta", "CSInfo",      "CSCmd",    "SCCmd",
};

// The game's compact size prefix (the serial form of the game's records), with the
// reading rules of that form: past its limit a count is 0, and a read past the end
// gives zeros and stops every later read.
class CompactReader
{
public:
    explicit CompactReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::uint8_t U8()
    {
        // Failure is sticky: m_position stops moving, so loops over a list run to their end on
        // zeros without a bounds check of their own.
        if (m_failed || m_position >= m_bytes.size())
        {
            m_failed = true;
            return 0;
        }
        return m_bytes[m_position++];
    }
    // The first byte tells the width of the prefix: below 0x80 it is the count itself, from 0x80
    // two bytes, from 0xC0 four. The bytes 0x81 0x2C give (1 << 8) | 0x2C = 300.
    std::size_t Size(std::size_t limit)
    {
        if (m_failed) return 0;
        const std::uint8_t first = U8();
        std::size_t count = first;
        if (first >= 0xC0)
        {
            const std::size_t second = U8();
            const std::size_t low = U8() | (static_cast<std::size_t>(U8()) << 8);
            count = (static_cast<std::size_t>(first & 0x3F) << 24) | (second << 16) | low;
        }
        else if (first >= 0x80)
        {
            count = (static_cast<std::size_t>(first & 0x7F) << 8) | U8();
        }
        // A count over the limit also fails the reader, since the bytes after it can no longer be
        // matched to fields. The limit bounds what a caller allocates or loops over for a hostile
        // or damaged prefix.
        if (m_failed || count > limit)
        {
            m_failed = true;
            return 0;
        }
        return count;
    }
    bool Failed() const { return m_failed; }

private:
    // A view only: the bytes must outlive the reader.
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
    bool m_failed = false;
};

// The counterpart of CompactReader::Size, always choosing the shortest form. 300 (0x12C) becomes
// 0x81 0x2C, and 0x3FFF is the last count that fits two bytes, because the top two bits mark the
// form.
void WriteSize(std::vector<std::uint8_t>& out, std::size_t count)
{
    if (count < 0x80)
    {
        out.push_back(static_cast<std::uint8_t>(count));
    }
    else if (count <= 0x3FFF)
    {
        out.push_back(static_cast<std::uint8_t>((count >> 8) | 0x80));
        out.push_back(static_cast<std::uint8_t>(count & 0xFF));
    }
    else
    {
        // The last two bytes go low byte first, unlike the two-byte form: 0x4000 becomes C0 00 00
        // 40.
        out.push_back(static_cast<std::uint8_t>(((count >> 24) & 0x3F) | 0xC0));
        out.push_back(static_cast<std::uint8_t>((count >> 16) & 0xFF));
        out.push_back(static_cast<std::uint8_t>(count & 0xFF));
        out.push_back(static_cast<std::uint8_t>((count >> 8) & 0xFF));
    }
}
} // namespace

std::string_view MessageTypeName(std::uint8_t type)
{
    return type < TypeNames.size() ? TypeNames[type] : std::string_view("Unknown");
}

// Fields of the packed structures are copied before formatting: a reference to one
// may be misaligned.
std::string FormatHeader(const QRXSeriC::MessageHeader& h)
{
    const int mpid = h.mpid, seq = h.mrqseq, resend = h.mrqreqresend, lastOk = h.mrqlastokseq;
    return fmt::format("mtype:{}, mpid:{}, mrqseq:{}, mrqreqresend:{}, mrqlastokseq:{} ", MessageTypeName(h.mtype),
                       mpid, seq, resend, lastOk);
}

std::string FormatHeaderBrief(const QRXSeriC::MessageHeader& h)
{
    const int mpid = h.mpid, seq = h.mrqseq;
    return fmt::format("{} mrqseq:{}_{}", MessageTypeName(h.mtype), mpid, seq);
}

std::size_t FixedSizeOf(std::uint8_t type)
{
    using namespace QRXSeriC;
    switch (type)
    {
    case CSLogin:
    case SCLogin: return sizeof(MLogin);
    case CSPos:
    case SCPos: return sizeof(MPosition);
    case CSKill:
    case SCKill: return sizeof(MKill);
    case CSSpawn:
    case SCSpawn: return sizeof(MSpawn);
    case SCStateHist: return sizeof(MStateHist);
    case CSShdSta: return sizeof(MShadowStatus);
    case CSInfo:
    case SCCmd: return sizeof(MInfo);
    // Types without fields of their own, and unknown ones, count as a bare header. CSStateHist is
    // among them, although SCStateHist has a larger fixed part.
    default: return MessageHeaderSize;
    }
}

DatagramCheck CheckDatagram(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> key)
{
    if (datagram.size() < MinimumDatagramSize) return DatagramCheck::TooShort;
    // The size check above keeps this subtraction from wrapping and leaves at least a full header
    // in the body.
    const std::span<const std::uint8_t> body = datagram.first(datagram.size() - DatagramTagSize);
    std::array<std::uint8_t, DatagramTagSize> tag{};
    // A tag that cannot be made matches none.
    if (!HmacInto(HmacDigest::Md5, key, body, tag)) return DatagramCheck::BadTag;
    // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
    // tell how much of a tag matched.
    return CRYPTO_memcmp(tag.data(), datagram.data() + body.size(), tag.size()) == 0 ? DatagramCheck::Ok
                                                                                     : DatagramCheck::BadTag;
}

QRXSeriC::MessageHeader HeaderOf(std::span<const std::uint8_t> datagram)
{
    return MessageAs<QRXSeriC::MessageHeader>(datagram);
}

namespace
{
// The payload's length as the fixed part states it; -1 for a negative blob length.
long long PayloadLengthOf(std::span<const std::uint8_t> body)
{
    using namespace QRXSeriC;
    switch (body[0])
    {
    case CSLogin:
    case SCLogin: return MessageAs<MLogin>(body).payloadLength;
    case CSPos:
    case SCPos: return MessageAs<MPosition>(body).payloadLength;
    case CSSpawn:
    case SCSpawn:
    {
        // The only signed length among these types, hence the separate negative case. The others
        // are unsigned and fit a long long without turning negative.
        const MSpawn spawn = MessageAs<MSpawn>(body);
        return spawn.blobLength < 0 ? -1 : spawn.blobLength;
    }
    case SCStateHist: return MessageAs<MStateHist>(body).payloadLength;
    case CSShdSta: return MessageAs<MShadowStatus>(body).payloadLength;
    case CSInfo:
    case SCCmd: return MessageAs<MInfo>(body).payloadLength;
    default: return 0;
    }
}
} // namespace

bool BodyIsWhole(std::span<const std::uint8_t> body)
{
    // The order matters: body[0] needs a byte to be there, the length field can be read only once
    // the fixed part is complete, and body.size() - fixed must not wrap. A spawn with blobLength
    // 10 needs 40 + 10 bytes: 49 fail, 50 pass, and surplus bytes are accepted.
    if (body.size() < MessageHeaderSize) return false;
    const std::size_t fixed = FixedSizeOf(body[0]);
    if (body.size() < fixed) return false;
    const long long payload = PayloadLengthOf(body);
    return payload >= 0 && static_cast<unsigned long long>(payload) <= body.size() - fixed;
}

std::span<const std::uint8_t> PayloadOf(std::span<const std::uint8_t> body)
{
    const std::size_t fixed = FixedSizeOf(body[0]);
    // Without BodyIsWhole, a length of -1 would become a huge size here and the span would reach
    // outside the body.
    return body.subspan(fixed, static_cast<std::size_t>(PayloadLengthOf(body)));
}

std::string FieldText(const char* field, std::size_t width)
{
    // A field filled to its full width has no zero byte; the text then ends at the width, so
    // nothing past the field is read.
    const char* end = static_cast<const char*>(std::memchr(field, 0, width));
    return std::string(field, end ? end : field + width);
}

void SetFieldText(char* field, std::size_t width, std::string_view text)
{
    // Clearing first pads a short text with zeros and removes what the field held before. A text
    // of `width` or more bytes leaves no terminator, so a caller that needs one passes a width one
    // smaller.
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(text.size(), width));
}

QRXSeriC::MLogin BuildLogin(const GuestCredentials& credentials)
{
    QRXSeriC::MLogin login;
    login.header.mtype = CSLogin;
    login.loginId = credentials.qrxId;
    in_addr address{};
    if (inet_pton(AF_INET, credentials.authIp.c_str(), &address) != 1)
        throw std::invalid_argument("authIp is not an IPv4 address");
    login.address = ntohl(address.s_addr);
    // A terminating zero always stays.
    SetFieldText(login.login, sizeof login.login - 1, credentials.authLogin);
    SetFieldText(login.gct, sizeof login.gct - 1, credentials.authGCT);
    login.version = ClientProgramVersion;
    return login;
}

std::vector<std::uint8_t> DatagramKeyOf(std::string_view authTok)
{
    if (authTok.size() != 2 * DatagramKeySize) throw std::invalid_argument("authTok is not 32 hexadecimal digits");
    std::vector<std::uint8_t> key(DatagramKeySize);
    for (std::size_t i = 0; i < key.size(); ++i)
    {
        const int high = HexDigit(authTok[2 * i]);
        const int low = HexDigit(authTok[2 * i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("authTok is not 32 hexadecimal digits");
        // Two digits make one byte, high half first: "3F" gives 3 << 4 | 15 = 0x3F.
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

std::vector<PlayerListEntry> ReadPlayerList(std::span<const std::uint8_t> bytes)
{
    CompactReader reader(bytes);
    const std::size_t count = reader.Size(PlayerListLimit);
    // The count is at most PlayerListLimit here. If the data fails later, the list keeps this
    // length and the remaining entries hold zeros and empty names.
    std::vector<PlayerListEntry> entries(count);
    for (PlayerListEntry& entry : entries)
    {
        entry.id = reader.U8();
        const std::size_t nameLength = reader.Size(PlayerNameLimit);
        for (std::size_t i = 0; i < nameLength; ++i)
            entry.name.push_back(static_cast<char>(reader.U8()));
        for (std::uint8_t& b : entry.killValue)
            b = reader.U8();
        entry.shipType = reader.U8();
    }
    return entries;
}

std::vector<std::uint8_t> WritePlayerList(const std::vector<PlayerListEntry>& entries)
{
    std::vector<std::uint8_t> out;
    // The prefix and the loop below must stop at the same limit. Cutting here and at the name
    // length keeps the output within what ReadPlayerList accepts; a 16-byte name loses its last
    // byte.
    WriteSize(out, std::min(entries.size(), PlayerListLimit));
    for (std::size_t n = 0; n < entries.size() && n < PlayerListLimit; ++n)
    {
        const PlayerListEntry& entry = entries[n];
        out.push_back(entry.id);
        const std::size_t nameLength = std::min(entry.name.size(), PlayerNameLimit);
        WriteSize(out, nameLength);
        out.insert(out.end(), entry.name.begin(), entry.name.begin() + static_cast<std::ptrdiff_t>(nameLength));
        out.insert(out.end(), entry.killValue.begin(), entry.killValue.end());
        out.push_back(entry.shipType);
    }
    return out;
}

std::vector<std::uint8_t> WriteInfoText(std::string_view text)
{
    std::vector<std::uint8_t> out;
    WriteSize(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

std::string ReadInfoText(std::span<const std::uint8_t> bytes)
{
    CompactReader reader(bytes);
    // A text cannot be longer than the data that carries it, so the data's size serves as the
    // limit. A length within it that still outruns the remaining bytes yields zero characters: 3,
    // 'a', 'b' reads as "ab" plus one zero.
    const std::size_t length = reader.Size(bytes.size());
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text.push_back(static_cast<char>(reader.U8()));
    return text;
}
