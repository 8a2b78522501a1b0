/*
 * Turns input blocks, shadow data and state snapshots into compact byte strings and back. Fields
 * go out bare, without tags or names, so a writer and its reader must handle the same fields in
 * the same order; a list or map is preceded by its count. A read error stays in the reader and
 * does not stop the calls that follow, which go on with zeros and empty lists. What was read can
 * be relied on only after a look at the reader's error.
 */
#include "Core/World/GameSerial.h"

#include <cstring>

// ---- Writer ---------------------------------------------------------------------

void SerialWriter::Raw(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
}

// The top bits of the first byte tell the length of the code: counts up to 127 take one byte, up
// to 16383 two with the first at 0x80 to 0xBF, and larger ones four starting at 0xC0 or above,
// with 30 bits for the value. For example, 300 is 0x12C and becomes 0x81 0x2C.
void SerialWriter::Size(std::size_t count)
{
    if (count < 0x80)
    {
        U8(static_cast<std::uint8_t>(count));
    }
    else if (count <= 0x3FFF)
    {
        U8(static_cast<std::uint8_t>((count >> 8) | 0x80));
        U8(static_cast<std::uint8_t>(count & 0xFF));
    }
    else
    {
        U8(static_cast<std::uint8_t>(((count >> 24) & 0x3F) | 0xC0));
        U8(static_cast<std::uint8_t>((count >> 16) & 0xFF));
        U16(static_cast<std::uint16_t>(count & 0xFFFF));
    }
}

void SerialWriter::ByteList(std::span<const std::uint8_t> bytes)
{
    Size(bytes.size());
    Raw(bytes.data(), bytes.size());
}

// ---- Reader ---------------------------------------------------------------------

void SerialReader::Raw(void* out, std::size_t size)
{
    // Comparing with the bytes left avoids a sum of position and size that could wrap. A failed
    // read fills the output with zeros, which gives the callers' unset variables a value, and
    // leaves the position where it was.
    if (m_error != SerialError::None || m_bytes.size() - m_position < size)
    {
        Fail(SerialError::Overflow);
        std::memset(out, 0, size);
        return;
    }
    std::memcpy(out, m_bytes.data() + m_position, size);
    m_position += size;
}

std::uint8_t SerialReader::U8()
{
    std::uint8_t v;
    Raw(&v, 1);
    return v;
}

bool SerialReader::Bool()
{
    const std::uint8_t v = U8();
    if (v > 1)
    {
        Fail(SerialError::InvalidData);
        return false;
    }
    return v == 1;
}

// The bytes are copied as they lie, here and in the wider types below, so numbers are taken in the
// machine's own byte order.
std::uint16_t SerialReader::U16()
{
    std::uint16_t v;
    Raw(&v, 2);
    return v;
}

std::uint32_t SerialReader::U32()
{
    std::uint32_t v;
    Raw(&v, 4);
    return v;
}

std::uint64_t SerialReader::U64()
{
    std::uint64_t v;
    Raw(&v, 8);
    return v;
}

float SerialReader::F32()
{
    float v;
    Raw(&v, 4);
    return v;
}

double SerialReader::F64()
{
    double v;
    Raw(&v, 8);
    return v;
}

// Holds the count to the caller's limit, so that callers can size a container by the result. Zero
// means an empty list or a failure, and either way a loop over the count does not run; the error
// tells them apart.
std::size_t SerialReader::Size(std::size_t limit)
{
    if (m_error != SerialError::None) return 0;
    const std::uint8_t first = U8();
    std::size_t count = first;
    if (first >= 0xC0)
    {
        // Read in separate statements because the operands of | have no fixed order of evaluation,
        // and the bytes must be taken in sequence.
        const std::size_t second = U8();
        const std::size_t low = U16();
        count = (static_cast<std::size_t>(first & 0x3F) << 24) | (second << 16) | low;
    }
    else if (first >= 0x80)
    {
        count = (static_cast<std::size_t>(first & 0x7F) << 8) | U8();
    }
    // A code cut off after 0x85 would otherwise count as 1280, since the missing byte reads as
    // zero.
    if (m_error != SerialError::None) return 0;
    if (count > limit)
    {
        Fail(SerialError::InvalidData);
        return 0;
    }
    return count;
}

std::vector<std::uint8_t> SerialReader::ByteList(std::size_t limit)
{
    const std::size_t count = Size(limit);
    if (count == 0) return {};
    // A count within the limit can still exceed the bytes left; checking before the vector is made
    // spares the allocation.
    if (m_bytes.size() - m_position < count)
    {
        Fail(SerialError::Overflow);
        return {};
    }
    std::vector<std::uint8_t> bytes(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position),
                                    m_bytes.begin() + static_cast<std::ptrdiff_t>(m_position + count));
    m_position += count;
    return bytes;
}

// ---- Input blocks ---------------------------------------------------------------

void WriteInputBlock(SerialWriter& writer, const InputBlock& block)
{
    writer.ByteList(block.held);
    writer.ByteList(block.pressed);
    writer.ByteList(block.released);
    writer.I16(block.mouseDx);
    writer.I16(block.mouseDy);
    writer.I8(block.wheel);
    writer.F32(block.frameTime);
}

InputBlock ReadInputBlock(SerialReader& reader)
{
    InputBlock block;
    block.held = reader.ByteList(ActionListLimit);
    block.pressed = reader.ByteList(ActionListLimit);
    block.released = reader.ByteList(ActionListLimit);
    block.mouseDx = reader.I16();
    block.mouseDy = reader.I16();
    block.wheel = reader.I8();
    block.frameTime = reader.F32();
    return block;
}

std::vector<std::uint8_t> InputBlockBytes(const InputBlock& block)
{
    SerialWriter writer;
    WriteInputBlock(writer, block);
    return writer.Take();
}

// The reader's error is not returned: fields past the end of a short input come back zero or
// empty. Where that matters, call ReadInputBlock with a reader whose error can be checked.
InputBlock InputBlockFromBytes(std::span<const std::uint8_t> bytes)
{
    SerialReader reader(bytes);
    return ReadInputBlock(reader);
}

void WriteByteBlocks(SerialWriter& writer, const ByteBlocks& blocks)
{
    writer.Size(blocks.size());
    for (const auto& block : blocks)
        writer.ByteList(block);
}

ByteBlocks ReadByteBlocks(SerialReader& reader)
{
    // The vector gets its full length before the blocks are read, so an error midway leaves the
    // announced count with the remaining blocks empty.
    ByteBlocks blocks(reader.Size(ByteBlockCountLimit));
    for (auto& block : blocks)
        block = reader.ByteList(ByteBlockSizeLimit);
    return blocks;
}

// ---- Shadow data ----------------------------------------------------------------

namespace
{
void WriteFloat3(SerialWriter& writer, QRX::Math::Float3 v)
{
    writer.F32(v.x);
    writer.F32(v.y);
    writer.F32(v.z);
}

QRX::Math::Float3 ReadFloat3(SerialReader& reader)
{
    QRX::Math::Float3 v;
    v.x = reader.F32();
    v.y = reader.F32();
    v.z = reader.F32();
    return v;
}
} // namespace

std::vector<std::uint8_t> WriteShadowData(const ShadowData& data)
{
    SerialWriter writer;
    WriteByteBlocks(writer, data.blocks);
    writer.Size(data.entries.size());
    for (const ShadowEntry& entry : data.entries)
    {
        writer.U16(entry.pseq);
        writer.U64(entry.packedOrientation);
        WriteFloat3(writer, entry.position);
        writer.U8(entry.fired);
        WriteByteBlocks(writer, entry.blocks);
    }
    return writer.Take();
}

std::vector<ShadowEntry> ReadShadowEntries(SerialReader& reader)
{
    // An entry ends with a block list of its own, so entries vary in size and one cannot be
    // reached without reading those before it.
    std::vector<ShadowEntry> entries(reader.Size(ShadowEntryLimit));
    for (ShadowEntry& entry : entries)
    {
        entry.pseq = reader.U16();
        entry.packedOrientation = reader.U64();
        entry.position = ReadFloat3(reader);
        entry.fired = reader.U8();
        entry.blocks = ReadByteBlocks(reader);
    }
    return entries;
}

// The data comes back even when reading failed, holding what was read up to that point, so pass
// error and check it for None before using the result. A null error is allowed.
ShadowData ReadShadowData(std::span<const std::uint8_t> bytes, SerialError* error)
{
    SerialReader reader(bytes);
    ShadowData data;
    data.blocks = ReadByteBlocks(reader);
    data.entries = ReadShadowEntries(reader);
    if (error) *error = reader.Error();
    return data;
}

// ---- State snapshots ------------------------------------------------------------

void WriteStateSnapshot(SerialWriter& writer, const StateSnapshot& snapshot)
{
    writer.F64(snapshot.time);
    writer.Size(snapshot.poses.size());
    for (const auto& [id, pose] : snapshot.poses)
    {
        writer.I32(id);
        writer.F32(pose.orientation.x);
        writer.F32(pose.orientation.y);
        writer.F32(pose.orientation.z);
        writer.F32(pose.orientation.w);
        WriteFloat3(writer, pose.position);
        writer.Bool(pose.fired);
        writer.U8(pose.shipType);
    }
    writer.Size(snapshot.byteMap.size());
    for (const auto& [id, value] : snapshot.byteMap)
    {
        writer.I32(id);
        writer.U8(value);
    }
    writer.Size(snapshot.intMap.size());
    for (const auto& [id, value] : snapshot.intMap)
    {
        writer.I32(id);
        writer.I32(value);
    }
    writer.Size(snapshot.spawns.size());
    for (const auto& [id, spawn] : snapshot.spawns)
    {
        writer.I32(id);
        writer.I32(spawn.location);
        writer.U8(spawn.shipType);
    }
    writer.Size(snapshot.blockMap.size());
    for (const auto& [id, blocks] : snapshot.blockMap)
    {
        writer.I32(id);
        WriteByteBlocks(writer, blocks);
    }
    // Killers go first, as ReadStateSnapshot expects; the two sets have the same form, so a swap
    // would raise no error.
    for (const auto* ids : {&snapshot.killers, &snapshot.despawns})
    {
        writer.Size(ids->size());
        for (const std::int32_t id : *ids)
            writer.I32(id);
    }
}

// If an id comes twice, the later pose replaces the earlier. An error does not end the loop, which
// runs on to the count with zeros; SnapshotMapLimit bounds that work.
std::map<std::int32_t, PlayerPose> ReadPoseMap(SerialReader& reader)
{
    std::map<std::int32_t, PlayerPose> poses;
    const std::size_t count = reader.Size(SnapshotMapLimit);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::int32_t id = reader.I32();
        PlayerPose pose;
        pose.orientation.x = reader.F32();
        pose.orientation.y = reader.F32();
        pose.orientation.z = reader.F32();
        pose.orientation.w = reader.F32();
        pose.position = ReadFloat3(reader);
        pose.fired = reader.Bool();
        pose.shipType = reader.U8();
        poses[id] = pose;
    }
    return poses;
}

std::map<std::int32_t, std::uint8_t> ReadByteMap(SerialReader& reader)
{
    std::map<std::int32_t, std::uint8_t> values;
    const std::size_t count = reader.Size(SnapshotMapLimit);
    for (std::size_t i = 0; i < count; ++i)
    {
        // The id needs its own statement: since C++17 the right side of an assignment is evaluated
        // first, so reading the id inside the brackets would take the value's byte before it. The
        // other maps keep to the same pattern.
        const std::int32_t id = reader.I32();
        values[id] = reader.U8();
    }
    return values;
}

std::map<std::int32_t, std::int32_t> ReadIntMap(SerialReader& reader)
{
    std::map<std::int32_t, std::int32_t> values;
    const std::size_t count = reader.Size(SnapshotMapLimit);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::int32_t id = reader.I32();
        values[id] = reader.I32();
    }
    return values;
}

std::map<std::int32_t, SpawnRecord> ReadSpawnMap(SerialReader& reader)
{
    std::map<std::int32_t, SpawnRecord> spawns;
    const std::size_t count = reader.Size(SnapshotMapLimit);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::int32_t id = reader.I32();
        SpawnRecord spawn;
        spawn.location = reader.I32();
        spawn.shipType = reader.U8();
        spawns[id] = spawn;
    }
    return spawns;
}

std::map<std::int32_t, ByteBlocks> ReadBlockMap(SerialReader& reader)
{
    std::map<std::int32_t, ByteBlocks> blocks;
    const std::size_t count = reader.Size(SnapshotMapLimit);
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::int32_t id = reader.I32();
        blocks[id] = ReadByteBlocks(reader);
    }
    return blocks;
}

namespace
{
// Repeated ids merge, so the set can be smaller than the count in front of it.
std::set<std::int32_t> ReadIdSet(SerialReader& reader)
{
    std::set<std::int32_t> ids;
    const std::size_t count = reader.Size(SnapshotSetLimit);
    for (std::size_t i = 0; i < count; ++i)
        ids.insert(reader.I32());
    return ids;
}
} // namespace

// Each call starts where the one before stopped, so the order must match WriteStateSnapshot; a
// misplaced call would take another field's bytes for a count. After an error the later maps and
// sets stay empty, because Size returns 0, and the caller holds a partial snapshot.
StateSnapshot ReadStateSnapshot(SerialReader& reader)
{
    StateSnapshot snapshot;
    snapshot.time = reader.F64();
    snapshot.poses = ReadPoseMap(reader);
    snapshot.byteMap = ReadByteMap(reader);
    snapshot.intMap = ReadIntMap(reader);
    snapshot.spawns = ReadSpawnMap(reader);
    snapshot.blockMap = ReadBlockMap(reader);
    snapshot.killers = ReadIdSet(reader);
    snapshot.despawns = ReadIdSet(reader);
    return snapshot;
}

std::string FormatIdSet(const std::set<std::int32_t>& ids)
{
    std::string text = "{";
    for (const std::int32_t id : ids)
    {
        // A length above 1 means an id already follows the brace: the ids 3 and 7 give {3, 7}, and
        // an empty set gives {}.
        if (text.size() > 1) text += ", ";
        text += std::to_string(id);
    }
    return text + "}";
}
