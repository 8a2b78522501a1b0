/*
 * Checks the binary form of sizes, input blocks, shadow data, snapshots and the cockpit state.
 * Values go through a SerialWriter or a function built on it, and the result is compared with
 * expected bytes or lengths before it is read back, since a round trip alone would miss a mistake
 * shared by writer and reader. Damaged data is read too, to pin down which error is reported and
 * which fields survive.
 */
#include "Core/World/Cockpit.h"
#include "Core/World/GameSerial.h"

#include <gtest/gtest.h>

namespace
{
std::vector<std::uint8_t> SizeBytes(std::size_t n)
{
    SerialWriter w;
    w.Size(n);
    return w.Take();
}
} // namespace

TEST(GameSerial, CompactSizePrefix)
{
    // Up to 127 the size is its own byte. Up to 16383 it takes two, high byte first with 0x80
    // added: 16383 is 0x3FFF and becomes BF FF. From 16384 on, four bytes start with C0, and in
    // these cases the last two hold the value low byte first: 20000 is 0x4E20 and ends in 20 4E.
    const struct
    {
        std::size_t count;
        std::vector<std::uint8_t> bytes;
    } cases[] = {{0, {0x00}},
                 {100, {0x64}},
                 {127, {0x7F}},
                 {128, {0x80, 0x80}},
                 {200, {0x80, 0xC8}},
                 {16383, {0xBF, 0xFF}},
                 {16384, {0xC0, 0x00, 0x00, 0x40}},
                 {20000, {0xC0, 0x00, 0x20, 0x4E}}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(SizeBytes(c.count), c.bytes) << c.count;
        SerialReader r(c.bytes);
        // The argument is the largest size accepted, set far above the cases here so that it plays
        // no part.
        EXPECT_EQ(r.Size(1u << 30), c.count);
        EXPECT_TRUE(r.Ok() && r.AtEnd()) << c.count;
    }
}

TEST(GameSerial, InputBlockRoundTripAndLayout)
{
    const InputBlock block{{8, 9}, {2}, {}, -3, 300, -1, 1.0f / 480.0f};
    const std::vector<std::uint8_t> bytes = InputBlockBytes(block);
    // 3 lists (2 + 1 + 0 codes with their sizes), two i16, one i8, one f32.
    EXPECT_EQ(bytes.size(), 3u + 2u + 1u + 2u + 2u + 1u + 4u);
    // Each list is its size followed by its codes: 2 8 9, then 1 2, then 0 for the empty one. The
    // mouse movement therefore starts at byte 6.
    EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6)),
              (std::vector<std::uint8_t>{2, 8, 9, 1, 2, 0}));
    EXPECT_EQ(bytes[6], 0xFD); // -3 little-endian
    EXPECT_EQ(bytes[7], 0xFF);
    EXPECT_EQ(InputBlockFromBytes(bytes), block);
}

TEST(GameSerial, ExpandFlagsSetsListedActionsAndIgnoresOthers)
{
    InputState in;
    // Codes 12 and 200 stand for no action in their lists and must leave the flags alone.
    in.block = {{8, 9, 12}, {3, 200}, {0}, 5, -6, 2, 0.0f};
    in.heldFlags[0] = true; // stale flags are cleared
    in.ExpandFlags();
    for (int i = 0; i < KeyActionCount; ++i)
        EXPECT_EQ(in.heldFlags[i], i == 8 || i == 9) << i;
    for (int i = 0; i < MouseActionCount; ++i)
    {
        EXPECT_EQ(in.pressedFlags[i], i == 3) << i;
        EXPECT_EQ(in.releasedFlags[i], i == 0) << i;
    }
    EXPECT_EQ(in.mouseDx, 5);
    EXPECT_EQ(in.mouseDy, -6);
    EXPECT_EQ(in.wheel, 2);
}

TEST(GameSerial, ContainerLimitsAndShortDataKeepWhatWasRead)
{
    // A held list of 101 codes is over the limit: the list is empty and the rest reads zero.
    SerialWriter w;
    w.ByteList(std::vector<std::uint8_t>(101, 1));
    // What follows the long list is valid: one pressed code and a movement of 7. That both still
    // read as empty and 0 shows that nothing is taken after the first error.
    w.ByteList(std::vector<std::uint8_t>{1});
    w.ByteList({});
    w.I16(7);
    SerialReader over(w.Bytes());
    const InputBlock b = ReadInputBlock(over);
    EXPECT_EQ(over.Error(), SerialError::InvalidData);
    EXPECT_TRUE(b.held.empty() && b.pressed.empty());
    EXPECT_EQ(b.mouseDx, 0);

    // Data ending inside the frame time: the lists stay, the rest is zero.
    std::vector<std::uint8_t> bytes = InputBlockBytes({{1}, {2}, {3}, 4, 5, 6, 0.5f});
    // The frame time is the last field and takes four bytes, so this cuts it in half and leaves
    // the wheel before it whole.
    bytes.resize(bytes.size() - 2);
    SerialReader shortReader(bytes);
    const InputBlock cut = ReadInputBlock(shortReader);
    EXPECT_EQ(shortReader.Error(), SerialError::Overflow);
    EXPECT_EQ(cut.held, std::vector<std::uint8_t>{1});
    EXPECT_EQ(cut.wheel, 6);
    EXPECT_EQ(cut.frameTime, 0.0f);

    // A byte block over 1024 bytes, and a bool that is neither 0 nor 1.
    ShadowData data;
    data.blocks = {std::vector<std::uint8_t>(1025, 0)};
    SerialError error{};
    // The oversized block fails, yet its place in the outer list remains, so the count is still 1.
    EXPECT_TRUE(ReadShadowData(WriteShadowData(data), &error).blocks.size() == 1);
    EXPECT_EQ(error, SerialError::InvalidData);
    const std::vector<std::uint8_t> badBool{2};
    SerialReader boolReader(badBool);
    EXPECT_FALSE(boolReader.Bool());
    EXPECT_EQ(boolReader.Error(), SerialError::InvalidData);
}

TEST(GameSerial, ShadowDataAndSnapshotRoundTrip)
{
    ShadowData data;
    data.blocks = {InputBlockBytes({{4}, {}, {}, 1, 2, 0, 0.002f}), {}};
    data.entries = {{40, 0x123456789ABCDEF0ull, {1, 2, 3}, 1, {{9, 9}}}};
    // The first block takes 13 bytes: three list sizes, one code, and 2 + 2 + 1 + 4 for the
    // numbers. With the entry's 27 bytes and the counts, the total is 44.
    const auto bytes = WriteShadowData(data);
    // Fixed fields of an entry: 2 + 8 + 12 + 1 bytes.
    EXPECT_EQ(bytes.size(), (1 + 1 + 13 + 1) + 1 + (23 + 1 + 3));
    SerialError error{};
    EXPECT_EQ(ReadShadowData(bytes, &error), data);
    EXPECT_EQ(error, SerialError::None);

    StateSnapshot s;
    s.time = 12.5;
    // The negative id and the -5 below check that keys and values keep their sign.
    s.poses[-3] = {{0, 0, 0, 1}, {4, 5, 6}, true, 2};
    s.poses[7] = {{0.5f, 0.5f, 0.5f, 0.5f}, {-1, -2, -3}, false, 4};
    s.byteMap[1] = 9;
    s.intMap[2] = -5;
    s.spawns[7] = {3, 1};
    s.blockMap[7] = {{1, 2, 3}};
    s.killers = {3, 5};
    s.despawns = {-3};
    SerialWriter w;
    WriteStateSnapshot(w, s);
    SerialReader r(w.Bytes());
    EXPECT_EQ(ReadStateSnapshot(r), s);
    EXPECT_TRUE(r.Ok() && r.AtEnd());
    EXPECT_EQ(FormatIdSet(s.killers), "{3, 5}");
}

TEST(GameSerial, CockpitStateIsItsBytes)
{
    CockpitState state;
    state.packedOrientation = 0x0102030405060708ull;
    state.position = {1.0f, 2.0f, 3.0f};
    state.started = 1;
    state.clock = 2.5f;
    const auto bytes = state.Bytes();
    // The packed orientation fills bytes 0 to 7, low byte first, and the position bytes 8 to 19,
    // which puts started at 20.
    EXPECT_EQ(bytes[0], 0x08);
    EXPECT_EQ(bytes[20], 1);
    EXPECT_EQ(bytes[21], 0); // padding stays zero
    CockpitState back;
    EXPECT_TRUE(back.Assign(bytes));
    EXPECT_EQ(back.Bytes(), bytes);
    EXPECT_FALSE(back.Assign(std::span(bytes).first(167)));
}
