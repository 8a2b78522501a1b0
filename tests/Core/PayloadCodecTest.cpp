/*
 * Checks the payload text codec in both directions: zlib compression, then a URL form of base64
 * with '*' as fill, and back. Small helpers build byte strings and inputs that compress well or
 * not at all. Fixed literals pin the exact output, and larger inputs are compared with zlib
 * itself. The decoding tests cover cut, altered and oversized data, up to the result file reader
 * that refuses a document past its cap.
 */
#include "Core/PayloadCodec.h"
#include "Core/ResultFile.h"

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

namespace
{
// Takes ints because a braced list of char would reject constants such as 0xDA as narrowing where
// char is signed.
std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

std::string Deflate(std::string_view text)
{
    std::string out;
    DeflateBytes(text.data(), static_cast<std::uint32_t>(text.size()), out);
    return out;
}

std::string ToString(const std::vector<std::uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// Random bytes do not compress, so their stream is longer than the input.
std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // Keeps the low byte of each draw; mt19937's sequence is fixed by the standard, so a seed
    // gives the same bytes on each platform.
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string RepetitiveText(std::size_t n)
{
    std::string s;
    while (s.size() < n) s += "systemInfo cpuInfo components logs 0123456789 ";
    // The loop adds 46 characters at a time and can overshoot by up to 45, so the excess is cut to
    // give exactly n.
    s.resize(n);
    return s;
}

const std::string AbcStream = Bytes({0x78, 0xDA, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27});
} // namespace

TEST(PayloadCodec, WorkedExamples)
{
    EXPECT_EQ(EncodePayload(""), "eNoDAAAAAAE*");
    EXPECT_EQ(EncodePayload("abc"), "eNpLTEoGAAJNASc*");
    EXPECT_EQ(Deflate(""), Bytes({0x78, 0xDA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Deflate("abc"), AbcStream);
}

TEST(PayloadCodec, Base64UrlFill)
{
    struct Case
    {
        std::string in, out;
    };
    // One input byte gives two characters and "**", two give three and "*". FB FF splits into the
    // six-bit values 62, 63 and 60, which are '-', '_' and '8'.
    const Case cases[] = {
        {"", ""}, {"a", "YQ**"}, {"ab", "YWI*"}, {"abc", "YWJj"}, {Bytes({0xFB, 0xFF}), "-_8*"},
        {Bytes({0xFB, 0xFF, 0xBF}), "-_-_"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(EncodeBase64Url(c.in.data(), static_cast<std::uint32_t>(c.in.size())), c.out);
        EXPECT_EQ(DecodeBase64Url(c.out), c.in);
    }
}

TEST(PayloadCodec, DecodeStopsAtFirstForeignCharacter)
{
    EXPECT_EQ(DecodeBase64Url("eNpLTEoGAAJNASc*"), AbcStream);
    EXPECT_EQ(DecodeBase64Url("eNpLTEoGAAJNASc="), AbcStream);
    // The line break ends the decoding after four characters, so only their three bytes come back.
    EXPECT_EQ(DecodeBase64Url("eNpL\nTEoGAAJNASc*"), DecodeBase64Url("eNpL"));
    // '+' belongs to ordinary base64 but not to the URL alphabet, so it ends the text too.
    EXPECT_EQ(DecodeBase64Url("YWJj+YWJj"), "abc");
    EXPECT_EQ(DecodeBase64Url("YWJj\xC3\xA9YWJj"), "abc");
    // 4n+1 characters: the single leftover character decodes to nothing.
    EXPECT_EQ(DecodeBase64Url("YWJjY"), "abc");
    // The low bits that strict base64 requires to be zero are ignored.
    EXPECT_EQ(DecodeBase64Url("YR"), "a");
}

TEST(PayloadCodec, InflateReportsDamage)
{
    bool complete = false;
    EXPECT_EQ(ToString(InflateBytes(AbcStream, &complete)), "abc");
    EXPECT_TRUE(complete);

    // Five of eleven bytes: how much text comes out is left open, but it must be a true prefix of
    // "abc" and be reported as incomplete.
    const std::string truncated = AbcStream.substr(0, 5);
    const std::string prefix = ToString(InflateBytes(truncated, &complete));
    EXPECT_FALSE(complete);
    EXPECT_LE(prefix.size(), 2u);
    EXPECT_EQ(prefix, std::string("abc").substr(0, prefix.size()));

    EXPECT_EQ(ToString(InflateBytes(AbcStream + "trailing bytes", &complete)), "abc");
    EXPECT_TRUE(complete);

    std::string badChecksum = AbcStream;
    // The last byte is part of zlib's trailing checksum, so the text still comes out whole and
    // only the flag shows the damage.
    badChecksum.back() ^= 1;
    EXPECT_EQ(ToString(InflateBytes(badChecksum, &complete)), "abc");
    EXPECT_FALSE(complete);

    EXPECT_TRUE(InflateBytes("not zlib at all", &complete).empty());
    EXPECT_FALSE(complete);
    EXPECT_TRUE(InflateBytes("", &complete).empty());
    EXPECT_FALSE(complete);
}

// Sizes around the 32 KiB inflate and 128 KiB deflate chunks, checked against
// zlib's own one-shot calls.
TEST(PayloadCodec, MatchesZlibOneShotAcrossChunkSizes)
{
    const std::string inputs[] = {
        "x",
        RepetitiveText(32768),
        RepetitiveText(32769),
        RepetitiveText(1 << 20),
        RandomBytes(131072, 1),
        RandomBytes(300000, 2),
    };
    for (const auto& input : inputs)
    {
        SCOPED_TRACE(input.size());
        const std::string ours = Deflate(input);

        // compress2 reads this as the buffer's capacity and overwrites it with the length written,
        // hence the resize below.
        uLongf bound = compressBound(static_cast<uLong>(input.size()));
        std::string theirs(bound, '\0');
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(theirs.data()), &bound,
                            reinterpret_cast<const Bytef*>(input.data()), static_cast<uLong>(input.size()), 9),
                  Z_OK);
        theirs.resize(bound);
        // Byte equality ties DeflateBytes to the output of level 9, however it splits its input
        // into chunks.
        EXPECT_EQ(ours, theirs);

        bool complete = false;
        EXPECT_EQ(ToString(InflateBytes(theirs, &complete)), input);
        EXPECT_TRUE(complete);

        const std::string text = EncodePayload(input);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(DecodeBase64Url(text), ours);
    }
}

TEST(PayloadCodec, InflateStopsAtItsLimit)
{
    std::string packed;
    const std::string zeros(100000, '\0');
    DeflateBytes(zeros.data(), static_cast<std::uint32_t>(zeros.size()), packed);
    struct Case
    {
        std::size_t limit;
        bool complete;
    };
    for (const Case c : {Case{50000, false}, Case{99999, false}, Case{100000, true}, Case{SIZE_MAX, true}})
    {
        // Starts as the opposite of the expected value, so a call that left the flag untouched
        // would fail.
        bool complete = !c.complete;
        const std::vector<std::uint8_t> out = InflateBytes(packed, &complete, c.limit);
        // The limit is inclusive: 100000 bytes under a limit of 100000 are complete, under 99999
        // they are not.
        EXPECT_EQ(complete, c.complete) << c.limit;
        EXPECT_LE(out.size(), c.limit);
    }
}

TEST(PayloadCodec, ResultFileThatInflatesPastTheCapIsRefused)
{
    // About 1000:1: a result file of some 70 KB would make the launcher hold 64 MiB.
    const std::string document(MaxResultDocumentBytes + 1, ' ');
    const std::string file = EncodeResultFile(document);
    EXPECT_LT(file.size(), 200000u);
    // One byte over the cap gives no document at all, not a shortened one.
    EXPECT_EQ(DecodeResultFile(file), std::nullopt);
    const std::string fits(1000, ' ');
    EXPECT_EQ(DecodeResultFile(EncodeResultFile(fits)), fits);
}
