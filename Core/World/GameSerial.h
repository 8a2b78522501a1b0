// The game's serial form and the records it carries: one frame of cockpit input
// (InputBlock), the shadow payload of a position message (ShadowData), and one entry
// of the players' state history (StateSnapshot). Position messages, recordings and
// shadow replays all use it, so its byte layout is fixed:
//
//   - values are their raw little-endian bytes (bool one byte 0/1);
//   - a container is its element count as a compact size, then its elements (maps
//     and sets in ascending key order, each map entry key then value);
//   - compact size: < 0x80 one byte; <= 0x3FFF two bytes (n >> 8 | 0x80, n & 0xFF);
//     larger four bytes (n >> 24 | 0xC0, n >> 16 & 0xFF, low 16 bits little-endian).
//
//     SerialWriter w;
//     WriteInputBlock(w, block);
//     SerialReader r(w.Bytes());
//     InputBlock back = ReadInputBlock(r);      // r.Error() tells whether it was whole
//
// Reading never throws. A count above the container's limit is InvalidData and the
// container stays empty; data that ends early is Overflow. After either error every
// further value reads as zero and every further container as empty, so a damaged
// record keeps what was read before the damage.
//
// Pure functions and plain records; any thread.
#pragma once

#include "Platform/Math.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

enum class SerialError
{
    None,
    InvalidData,
    Overflow,
};

class SerialWriter
{
public:
    SerialWriter() { m_bytes.reserve(128); }

    void U8(std::uint8_t v) { m_bytes.push_back(v); }
    void I8(std::int8_t v) { U8(static_cast<std::uint8_t>(v)); }
    void Bool(bool v) { U8(v ? 1 : 0); }
    void U16(std::uint16_t v) { Raw(&v, 2); }
    void I16(std::int16_t v) { Raw(&v, 2); }
    void U32(std::uint32_t v) { Raw(&v, 4); }
    void I32(std::int32_t v) { Raw(&v, 4); }
    void U64(std::uint64_t v) { Raw(&v, 8); }
    void F32(float v) { Raw(&v, 4); }
    void F64(double v) { Raw(&v, 8); }
    void Size(std::size_t count);
    // A byte list: compact size, then the bytes.
    void ByteList(std::span<const std::uint8_t> bytes);
    // Bytes without a size (fixed-length fields).
    void Raw(const void* data, std::size_t size);

    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }
    std::vector<std::uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<std::uint8_t> m_bytes;
};

class SerialReader
{
public:
    explicit SerialReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::uint8_t U8();
    std::int8_t I8() { return static_cast<std::int8_t>(U8()); }
    // A byte other than 0 or 1 is InvalidData and reads as false.
    bool Bool();
    std::uint16_t U16();
    std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
    std::uint32_t U32();
    std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
    std::uint64_t U64();
    float F32();
    double F64();
    // The count of a container of at most `limit` elements; 0 after any error.
    std::size_t Size(std::size_t limit);
    std::vector<std::uint8_t> ByteList(std::size_t limit);
    // Fills `out` whole, or with zeros when the data ends first.
    void Raw(void* out, std::size_t size);

    SerialError Error() const { return m_error; }
    bool Ok() const { return m_error == SerialError::None; }
    std::size_t Position() const { return m_position; }
    bool AtEnd() const { return m_position == m_bytes.size(); }
    void Fail(SerialError error)
    {
        if (m_error == SerialError::None) m_error = error;
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
    SerialError m_error = SerialError::None;
};

// ---- Records --------------------------------------------------------------------

inline constexpr std::size_t ActionListLimit = 100;
inline constexpr std::size_t ByteBlockCountLimit = 660;
inline constexpr std::size_t ByteBlockSizeLimit = 1024;
inline constexpr std::size_t ShadowEntryLimit = 100;
inline constexpr std::size_t SnapshotMapLimit = 101;
inline constexpr std::size_t SnapshotSetLimit = 10;

// Held flight actions (KeyAction), indices into InputState's held flags.
enum KeyAction : std::uint8_t
{
    SlideLeft = 0,
    SlideRight = 1,
    SlideUp = 2,
    SlideDown = 3,
    SlideForward = 4,
    SlideBack = 5,
    RollLeft = 6,
    RollRight = 7,
    KeyBrake = 8,
    KeyBoost = 9,
    KeyAim = 10,
    KeyActionCount = 11,
};

// Button actions begun or ended in a frame (MouseAction).
enum MouseAction : std::uint8_t
{
    MouseBrake = 0,
    MouseBoost = 1,
    MouseShoot = 2,
    MouseLockNext = 3,
    MousePowerUp = 4,
    MouseAction5 = 5,
    MouseActionCount = 6,
};

// One frame of the own cockpit's input.
struct InputBlock
{
    std::vector<std::uint8_t> held;     // KeyAction codes held this frame
    std::vector<std::uint8_t> pressed;  // MouseAction codes begun this frame
    std::vector<std::uint8_t> released; // MouseAction codes ended this frame
    std::int16_t mouseDx = 0;
    std::int16_t mouseDy = 0;
    std::int8_t wheel = 0;   // notches
    float frameTime = 0.0f;  // seconds the cockpit flew with this input
    friend bool operator==(const InputBlock&, const InputBlock&) = default;
};

void WriteInputBlock(SerialWriter& writer, const InputBlock& block);
InputBlock ReadInputBlock(SerialReader& reader);
// One block alone as bytes, and back (the byte blocks of ShadowData hold these).
std::vector<std::uint8_t> InputBlockBytes(const InputBlock& block);
InputBlock InputBlockFromBytes(std::span<const std::uint8_t> bytes);

using ByteBlocks = std::vector<std::vector<std::uint8_t>>;
void WriteByteBlocks(SerialWriter& writer, const ByteBlocks& blocks);
ByteBlocks ReadByteBlocks(SerialReader& reader);

// A catch-up item the server adds to a position message.
struct ShadowEntry
{
    std::uint16_t pseq = 0;
    std::uint64_t packedOrientation = 0;
    QRX::Math::Float3 position;
    std::uint8_t fired = 0;
    ByteBlocks blocks;
    friend bool operator==(const ShadowEntry&, const ShadowEntry&) = default;
};

// The payload of a position message: the input blocks since the previous one.
struct ShadowData
{
    ByteBlocks blocks;
    std::vector<ShadowEntry> entries;
    friend bool operator==(const ShadowData&, const ShadowData&) = default;
};

std::vector<std::uint8_t> WriteShadowData(const ShadowData& data);
ShadowData ReadShadowData(std::span<const std::uint8_t> bytes, SerialError* error = nullptr);
std::vector<ShadowEntry> ReadShadowEntries(SerialReader& reader);

// One player's pose in a state snapshot.
struct PlayerPose
{
    QRX::Math::Quaternion orientation;
    QRX::Math::Float3 position;
    bool fired = false;
    std::uint8_t shipType = 0;
    friend bool operator==(const PlayerPose&, const PlayerPose&) = default;
};

// A player that spawned in a snapshot.
struct SpawnRecord
{
    std::int32_t location = 0;
    std::uint8_t shipType = 0;
    friend bool operator==(const SpawnRecord&, const SpawnRecord&) = default;
};

// One entry of the players' state history.
struct StateSnapshot
{
    double time = 0.0;
    std::map<std::int32_t, PlayerPose> poses;
    std::map<std::int32_t, std::uint8_t> byteMap; // carried, not used here
    std::map<std::int32_t, std::int32_t> intMap;  // carried, not used here
    std::map<std::int32_t, SpawnRecord> spawns;
    std::map<std::int32_t, ByteBlocks> blockMap;  // carried, not used here
    std::set<std::int32_t> killers;
    std::set<std::int32_t> despawns;
    friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

void WriteStateSnapshot(SerialWriter& writer, const StateSnapshot& snapshot);
StateSnapshot ReadStateSnapshot(SerialReader& reader);
std::map<std::int32_t, PlayerPose> ReadPoseMap(SerialReader& reader);
std::map<std::int32_t, std::uint8_t> ReadByteMap(SerialReader& reader);
std::map<std::int32_t, std::int32_t> ReadIntMap(SerialReader& reader);
std::map<std::int32_t, SpawnRecord> ReadSpawnMap(SerialReader& reader);
std::map<std::int32_t, ByteBlocks> ReadBlockMap(SerialReader& reader);

// "{3, 5}": a set written the way the history's texts show it.
std::string FormatIdSet(const std::set<std::int32_t>& ids);
