// The game-server datagram: the seven-byte header with the reliable-sequence
// fields, the fixed part of each message type, the payloads that follow some of
// them, and the four-byte tag. One header for both ends: the client, the stand-in
// server, their tests and fuzz targets all read and write through it.
//
//     QRXSeriC::MPing ping{};                       // zero fields
//     ping.header.mtype = CSPing;
//     std::vector<std::uint8_t> bytes = MessageBytes(ping, {});     // + payload
//     auto datagram = SignDatagram(key, bytes);                     // + tag (null: unsigned)
//
//     DatagramCheck c = CheckDatagram(bytes, key);   // TooShort, BadTag or Ok
//     QRXSeriC::MessageHeader h = HeaderOf(bytes);
//     if (BodyIsWhole(body)) auto m = MessageAs<QRXSeriC::MSpawn>(body);
//
// Every field is little-endian and packed; this build is for little-endian
// machines only. A datagram is the fixed part, the payload (its length in the fixed
// part), then the tag: the first 4 bytes of HMAC-MD5 over everything before it.
// Nothing here touches a socket or a log. Pure functions; any thread.
#pragma once

#include "Network/ReplyParsing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

static_assert(std::endian::native == std::endian::little, "the game-server messages are little-endian in memory");

inline constexpr std::uint16_t GameServerPort = 1234;
inline constexpr std::size_t DatagramTagSize = 4;
inline constexpr std::size_t MessageHeaderSize = 7;
inline constexpr std::size_t MinimumDatagramSize = MessageHeaderSize + DatagramTagSize;
// The largest datagram a peer accepts.
inline constexpr std::size_t MaximumDatagramSize = 2928;
inline constexpr std::size_t DatagramKeySize = 16;
inline constexpr float ClientProgramVersion = 5.33f;
inline constexpr std::size_t PlayerListLimit = 101;
inline constexpr std::size_t PlayerNameLimit = 15;
inline constexpr std::uint8_t ShipTypeCount = 5;

enum MessageType : std::uint8_t
{
    CSLogin = 0,
    SCLogin = 1,
    CSPos = 2,
    SCPos = 3,
    CSPing = 4,
    SCPing = 5,
    CSLogout = 6,
    SCLogout = 7,
    CSKill = 8,
    SCKill = 9,
    CSSpawn = 10,
    SCSpawn = 11,
    SCBlobHeader = 12,
    CSStateHist = 13,
    SCStateHist = 14,
    CSShdSta = 15,
    CSInfo = 16,
    CSCmd = 17,
    SCCmd = 18,
    MessageTypeCount = 19,
};

namespace QRXSeriC
{
#pragma pack(push, 1)
struct MessageHeader
{
    std::uint8_t mtype = 0;
    std::uint8_t mpid = 0;
    std::uint16_t mrqseq = 0;
    std::uint8_t mrqreqresend = 0;
    std::uint16_t mrqlastokseq = 0;
};

struct MLogin
{
    MessageHeader header;
    std::int32_t loginId = 0;
    std::uint32_t address = 0; // first dotted octet in the most significant byte
    char login[16] = {};
    char gct[23] = {};
    float version = 0.0f;
    std::uint16_t payloadLength = 0;
};

struct WirePoseFields
{
    std::uint64_t packedOrientation = 0;
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    std::uint8_t fired = 0;
};

struct MPosition
{
    MessageHeader header;
    WirePoseFields pose;
    std::uint16_t pseq = 0;
    std::int32_t timeSinceSpawnUs = 0;
    std::uint16_t payloadLength = 0;
};

struct MPing
{
    MessageHeader header;
};

struct MLogout
{
    MessageHeader header;
};

struct MDummy
{
    MessageHeader header;
};

struct MKill
{
    MessageHeader header;
    std::int32_t victim = 0;
    std::int32_t killer = 0;
    float killTime = 0.0f;
    std::uint16_t nextSequence = 0;
    std::uint16_t reliableSequence = 0;
    std::uint16_t previousReliableSequence = 0;
    double baseTime = 0.0;
    double clockOffset = 0.0;
};

struct MSpawn
{
    MessageHeader header;
    std::int32_t location = 0;
    std::uint8_t killValue[4] = {};
    std::uint8_t shadow = 0;
    std::uint16_t pseq = 0;
    std::int32_t blobLength = 0;
    std::uint8_t despawn = 0;
    char name[16] = {};
    std::uint8_t shipType = 0;
};

struct MShadowStatus
{
    MessageHeader header;
    std::uint8_t source = 0;
    std::uint8_t status = 0;
    std::uint16_t pseq = 0;
    std::uint32_t payloadLength = 0;
};

// A text (WriteInfoText) as the payload: CSInfo, and SCCmd, which the server sends in
// place of the login answer to refuse a login (numbered 1, the text its reason).
struct MInfo
{
    MessageHeader header;
    std::uint16_t payloadLength = 0;
};

// The state-history message (type 14).
struct MStateHist
{
    MessageHeader header;
    double value = 0.0;
    std::int32_t index = 0;
    std::uint16_t payloadLength = 0;
};
#pragma pack(pop)

static_assert(sizeof(MessageHeader) == 7);
static_assert(sizeof(MLogin) == 60);
static_assert(sizeof(WirePoseFields) == 21);
static_assert(sizeof(MPosition) == 36);
static_assert(sizeof(MPing) == 7 && sizeof(MLogout) == 7 && sizeof(MDummy) == 7);
static_assert(sizeof(MKill) == 41);
static_assert(sizeof(MSpawn) == 40);
static_assert(sizeof(MShadowStatus) == 15);
static_assert(sizeof(MInfo) == 9);
static_assert(sizeof(MStateHist) == 21);
} // namespace QRXSeriC

// The type's name; "Unknown" for a type byte past the table.
std::string_view MessageTypeName(std::uint8_t type);
// "mtype:SCPos, mpid:3, mrqseq:9, mrqreqresend:0, mrqlastokseq:8 "
std::string FormatHeader(const QRXSeriC::MessageHeader& header);
// "SCPos mrqseq:3_9"
std::string FormatHeaderBrief(const QRXSeriC::MessageHeader& header);

// The size of the type's fixed part (7 for the types that are a header only and for
// types this program does not know).
std::size_t FixedSizeOf(std::uint8_t type);

template <typename M>
std::vector<std::uint8_t> MessageBytes(const M& message, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> bytes;
    bytes.reserve(sizeof(M) + payload.size() + DatagramTagSize); // signing appends the tag in place
    bytes.resize(sizeof(M) + payload.size());
    std::memcpy(bytes.data(), &message, sizeof(M));
    if (!payload.empty()) std::memcpy(bytes.data() + sizeof(M), payload.data(), payload.size());
    return bytes;
}

enum class DatagramCheck
{
    TooShort, // under header plus tag: nothing of it may be read
    BadTag,   // not the key's tag, or the key's tag cannot be made (an empty key)
    Ok,
};
DatagramCheck CheckDatagram(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> key);
// The header of a datagram of at least MinimumDatagramSize bytes.
QRXSeriC::MessageHeader HeaderOf(std::span<const std::uint8_t> datagram);

// The message with its payload (the datagram without its tag) is whole: its fixed
// part is there and a payload or blob length in it reaches no further than the
// bytes that arrived. A negative blob length is not whole.
bool BodyIsWhole(std::span<const std::uint8_t> body);
// The payload that the fixed part announces (BodyIsWhole must hold).
std::span<const std::uint8_t> PayloadOf(std::span<const std::uint8_t> body);

template <typename M>
M MessageAs(std::span<const std::uint8_t> body)
{
    M message;
    std::memcpy(&message, body.data(), std::min(sizeof(M), body.size()));
    return message;
}

// A zero-padded text field as text: up to the first zero byte.
std::string FieldText(const char* field, std::size_t width);
void SetFieldText(char* field, std::size_t width, std::string_view text);

// CSLogin for the credentials: `authLogin` cut to 15 characters, `authGCT` to 22,
// `authIp` written as a number. A text that is not an IPv4 address throws
// std::invalid_argument.
QRXSeriC::MLogin BuildLogin(const GuestCredentials& credentials);
// The 16-byte key of an `authTok` (32 hexadecimal characters); other text throws
// std::invalid_argument.
std::vector<std::uint8_t> DatagramKeyOf(std::string_view authTok);

// One entry of the SCLogin player list.
struct PlayerListEntry
{
    std::uint8_t id = 0;
    std::string name;
    std::array<std::uint8_t, 4> killValue{};
    std::uint8_t shipType = 0;
    friend bool operator==(const PlayerListEntry&, const PlayerListEntry&) = default;
};
// Serialised as the game's serial form: compact size, then per entry the id, the
// name as compact size and bytes, the 4 bytes, the ship type. A count above its
// limit reads as 0, and data that ends early reads as zeros from there on.
std::vector<PlayerListEntry> ReadPlayerList(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> WritePlayerList(const std::vector<PlayerListEntry>& entries);
// The CSInfo payload: the text as compact size plus its bytes.
std::vector<std::uint8_t> WriteInfoText(std::string_view text);
std::string ReadInfoText(std::span<const std::uint8_t> bytes);
