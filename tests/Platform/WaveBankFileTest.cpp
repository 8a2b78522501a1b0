/*
 * Checks the wave bank format from both sides: what EncodeWaveBank writes, ParseWaveBank must give
 * back, and a damaged copy must be refused with a message naming the fault. Both tests start from
 * the same two entries, one mono and one stereo. The damage is done at fixed byte offsets, so a
 * change of the layout means changing those offsets too.
 */
#include "Platform/WaveBankFile.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace
{
std::vector<QRX::WaveBankEntry> TwoEntries()
{
    return {{22050, 1, {0, 1, -1, 32767, -32768}}, {44100, 2, {5, -5}}};
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}
} // namespace

TEST(WaveBankFile, EntriesComeBackAsWritten)
{
    const auto entries = TwoEntries();
    const auto bytes = QRX::EncodeWaveBank(entries);
    // A 16-byte header, two 16-byte table rows and 5 + 2 samples of 2 bytes: 62 bytes.
    ASSERT_EQ(bytes.size(), 16u + 2 * 16 + 7 * 2);
    const auto back = QRX::ParseWaveBank(bytes);
    ASSERT_EQ(back.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(back[i].sampleRate, entries[i].sampleRate);
        EXPECT_EQ(back[i].channels, entries[i].channels);
        EXPECT_EQ(back[i].samples, entries[i].samples);
    }
    EXPECT_TRUE(QRX::ParseWaveBank(QRX::EncodeWaveBank({})).empty());
}

TEST(WaveBankFile, DamagedFilesAreRefusedWithWhatIsWrong)
{
    const auto good = QRX::EncodeWaveBank(TwoEntries());
    // Entry 1's table row is at 32: offset, size, rate, channels and bits.
    const struct
    {
        const char* name;
        // Size 0xFFFFFFFE added to an offset in 32 bits wraps to 2 below that offset, so a plain
        // sum would seem to fit. Size 2 is one 16-bit sample, half of a 4-byte stereo frame.
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* message;
    } cases[] = {
        {"empty", [](auto& b) { b.clear(); }, "not a wave bank"},
        {"other magic", [](auto& b) { b[0] = 'X'; }, "not a wave bank"},
        {"table cut short", [](auto& b) { b.resize(40); }, "table of 2 entries"},
        {"huge count", [](auto& b) { Put32(b, 8, 0xFFFFFFFFu); }, "more than"},
        {"data cut short", [](auto& b) { b.pop_back(); }, "entry 1: data"},
        {"offset past the end", [](auto& b) { Put32(b, 32, 0xFFFFFFF0u); }, "entry 1: data"},
        {"size wraps past the end", [](auto& b) { Put32(b, 36, 0xFFFFFFFEu); }, "entry 1: data"},
        {"half a stereo frame", [](auto& b) { Put32(b, 36, 2); }, "not whole frames"},
        {"8-bit samples", [](auto& b) { b[46] = 8; }, "unsupported format"},
        {"three channels", [](auto& b) { b[44] = 3; }, "unsupported format"},
        {"zero rate", [](auto& b) { Put32(b, 40, 0); }, "unsupported format"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so damage doesn't add up.
        auto bytes = good;
        c.damage(bytes);
        try
        {
            QRX::ParseWaveBank(bytes);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
