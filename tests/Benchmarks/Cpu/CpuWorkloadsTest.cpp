/*
 * Checks the computations behind the CPU benchmark against fixed results: Base64 in both
 * directions, the floating-point kernel, the random generator and number formatting.
 */
#include "Benchmarks/Cpu/CpuWorkloads.h"
#include "Benchmarks/Cpu/CpuBenchmark.h"

#include <cmath>
#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

TEST(CpuWorkloads, Base64Cases)
{
    struct Case
    {
        Bytes bytes;
        const char* text;
    };
    // The alphabet uses '-' and '_' for 62 and 63, and '*' as padding. 0xFF splits into 111111
    // (63, '_') and 11 filled up to 110000 (48, 'w'), giving "_w**".
    const Case cases[] = {
        {{}, ""},
        {{0xFF}, "_w**"},
        {{'M'}, "TQ**"},
        {{'M', 'a'}, "TWE*"},
        {{'M', 'a', 'n'}, "TWFu"},
        {{0xFB, 0xFF}, "-_8*"},
        {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Base64Encode(c.bytes.data(), c.bytes.size()), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
    }
}

TEST(CpuWorkloads, Base64DecodeStopsAtTheFirstForeignCharacter)
{
    EXPECT_EQ(Base64Decode("TWFu!TWFu"), (Bytes{'M', 'a', 'n'}));
    EXPECT_EQ(Base64Decode("TWFu*TWFu"), (Bytes{'M', 'a', 'n'}));
    // Padding isn't needed to decode: three characters hold 18 bits, enough for two bytes. A
    // single one holds 6 and gives nothing.
    EXPECT_EQ(Base64Decode("TWE"), (Bytes{'M', 'a'}));
    EXPECT_EQ(Base64Decode("T"), Bytes{});
    EXPECT_TRUE(IsBase64UrlChar('-'));
    EXPECT_TRUE(IsBase64UrlChar('_'));
    EXPECT_TRUE(IsBase64UrlChar('z'));
    EXPECT_FALSE(IsBase64UrlChar('+'));
    EXPECT_FALSE(IsBase64UrlChar('/'));
    EXPECT_FALSE(IsBase64UrlChar('*'));
}

TEST(CpuWorkloads, Base64OfAWorkBlock)
{
    // A fresh state starts from fixed seeds, so the block is the same on each run.
    Xorshf96State random;
    std::vector<std::uint32_t> words(4096);
    for (auto& w : words)
        w = random.Next();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
    const std::string text = Base64Encode(bytes, 16384);
    // 16384 bytes are 5461 groups of three plus one byte: 5462 * 4 = 21848 characters, the last
    // two padding.
    EXPECT_EQ(text.size(), 21848u);
    EXPECT_EQ(text.substr(text.size() - 2), "**");
    EXPECT_EQ(Base64Decode(text), Bytes(bytes, bytes + 16384));
}

TEST(CpuWorkloads, FloatKernelFindsTheSquareRoot)
{
    double x = 32;
    x = std::tan(x) + x;
    x = std::sqrt(x) + x;
    x = std::cos(x) + x;
    x = std::log(x) + x;
    EXPECT_NEAR(x, 42.823062, 1e-6);
    const float r = FloatKernel();
    // Neighbouring floats near 6.5 are about 4.8e-7 apart, so the tolerance allows roughly two
    // steps.
    EXPECT_NEAR(r, 6.543933f, 1e-6);
    EXPECT_NEAR(r, std::sqrt(x), 1e-6);
}

TEST(CpuWorkloads, Xorshf96FromThePublishedSeeds)
{
    Xorshf96State state;
    EXPECT_EQ(state.Next(), 1588437975u);
    EXPECT_EQ(state.Next(), 2268752316u);
    EXPECT_EQ(state.Next(), 3071397075u);
    // The process-wide generator keeps its state: two calls never repeat the start.
    EXPECT_NE(Xorshf96(), Xorshf96());
}

TEST(CpuWorkloads, IntToText)
{
    EXPECT_EQ(IntToText(0), "0");
    // The largest 32-bit value must not turn negative.
    EXPECT_EQ(IntToText(4294967295u), "4294967295");
}
