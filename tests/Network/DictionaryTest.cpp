#include "Core/Assets.h"
#include "Network/Dictionary.h"
#include "Network/GameMessages.h"
#include "StandIns/Common/GuestCredentials.h"
#include "tests/Network/WithoutMac.h"
#include "tests/TempFolder.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace
{
const std::string Dictionary = std::string(QRX_TEST_BIN_DIR) + "/Media/QRX/QRXD1.dat";

class DictionaryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { UseDictionaryFile(Dictionary); }
};

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    for (const std::uint8_t b : bytes)
        text += fmt::format("{:02x}", b);
    return text;
}
} // namespace

TEST_F(DictionaryTest, TheBuiltDictionaryIsPinned)
{
    // Recordings and every peer depend on these exact bytes: a change here is a
    // change of the wire format.
    const std::vector<std::uint8_t> bytes = ReadFile(Dictionary);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_TRUE(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr));
    EXPECT_EQ(Hex({digest, digest + length}), "ed46761a8ae1c355a5a757dba656eb0e44af660fd59543812e6c49c6fe9b795d");
}

TEST_F(DictionaryTest, RoundTripWithoutMagicChecksumOrDictionaryId)
{
    for (const std::vector<std::uint8_t>& input :
         {std::vector<std::uint8_t>{}, Bytes("P1.Ann.L5"), std::vector<std::uint8_t>(5000, 7), ReadFile(Dictionary)})
    {
        const std::vector<std::uint8_t> frame = CompressPayload(input);
        ASSERT_FALSE(frame.empty());
        // No 28 B5 2F FD magic: the frame opens with its header descriptor, whose
        // checksum flag (bit 2) and dictionary-id size (bits 0-1) are clear.
        ASSERT_GE(frame.size(), 4u);
        EXPECT_NE(frame[0], 0x28);
        EXPECT_EQ(frame[0] & 0x07, 0);
        EXPECT_EQ(DecompressPayload(frame), input);
    }
    // Small serial forms shrink against the dictionary.
    const std::vector<std::uint8_t> dictionary = ReadFile(Dictionary);
    const std::vector<std::uint8_t> slice(dictionary.begin() + 100, dictionary.begin() + 300);
    EXPECT_LT(CompressPayload(slice).size(), 40u);
}

TEST_F(DictionaryTest, BadFramesThrowOrComeBackEmpty)
{
    // Above the caller's cap.
    const std::vector<std::uint8_t> big(2u << 20, 1);
    const std::vector<std::uint8_t> frame = CompressPayload(big);
    EXPECT_THROW(DecompressPayload(frame), std::runtime_error);
    EXPECT_EQ(DecompressPayload(frame, 4u << 20), big);
    // A header that cannot be read: empty.
    EXPECT_TRUE(DecompressPayload(std::vector<std::uint8_t>{}).empty());
    // Damaged content: an error, never zeros passed on as data.
    std::vector<std::uint8_t> damaged = CompressPayload(Bytes("a datagram payload of some length, with words"));
    damaged.resize(damaged.size() - 3);
    EXPECT_THROW(DecompressPayload(damaged), std::runtime_error);
    std::vector<std::uint8_t> flipped = CompressPayload(std::vector<std::uint8_t>(300, 9));
    flipped.back() ^= 0xFF;
    try
    {
        const auto out = DecompressPayload(flipped);
        EXPECT_EQ(out, std::vector<std::uint8_t>(300, 9)); // only if zstd could not tell
    }
    catch (const std::runtime_error&)
    {
    }
}

TEST_F(DictionaryTest, AnotherDictionaryFileIsReadByTheNextCall)
{
    const std::vector<std::uint8_t> dictionary = ReadFile(Dictionary);
    const std::vector<std::uint8_t> slice(dictionary.begin() + 100, dictionary.begin() + 300);
    const std::vector<std::uint8_t> frame = CompressPayload(slice);
    DecompressPayload(frame);

    TempFolder folder;
    const std::string other = (folder.Path() / "other.dat").string();
    std::ofstream(other, std::ios::binary) << std::string(4096, 'q');
    UseDictionaryFile(other);
    // The slice shrinks only against its own dictionary.
    EXPECT_GT(CompressPayload(slice).size(), frame.size());
    try
    {
        EXPECT_NE(DecompressPayload(frame), slice);
    }
    catch (const std::runtime_error&)
    {
    }
    UseDictionaryFile(Dictionary);
    EXPECT_EQ(DecompressPayload(frame), slice);
    EXPECT_EQ(CompressPayload(slice), frame);
}

TEST(Signing, HmacMd5AndTheDatagramTag)
{
    // RFC 2202, test case 1: HMAC-MD5 = 92 94 72 7a 36 38 ...
    const std::vector<std::uint8_t> key(16, 0x0b);
    EXPECT_EQ(HmacMd5(key, Bytes("Hi There")), (std::vector<std::uint8_t>{0x92, 0x94, 0x72, 0x7a}));
    // RFC 2202, test case 2.
    EXPECT_EQ(Hex(HmacMd5(Bytes("Jefe"), Bytes("what do ya want for nothing?"))), "750c783e");

    std::vector<std::uint8_t> datagram = Bytes("seven!!payload");
    const auto tag = HmacMd5(key, datagram);
    const auto signedDatagram = SignDatagram(key, datagram);
    ASSERT_EQ(signedDatagram->size(), 18u);
    EXPECT_EQ(std::vector<std::uint8_t>(signedDatagram->end() - 4, signedDatagram->end()), tag);
    EXPECT_TRUE(datagram.empty()); // moved into the shared vector
}

TEST(Signing, ATagThatCannotBeMadeIsNoTag)
{
    const std::vector<std::uint8_t> key(16, 0x0b);
    std::vector<std::uint8_t> bytes = Bytes("seven!!payload");
    const std::vector<std::uint8_t> original = bytes;
    std::vector<std::uint8_t> datagram = bytes;
    const std::vector<std::uint8_t> signedDatagram = *SignDatagram(key, datagram);
    std::vector<std::uint8_t> zeroTag = original;
    zeroTag.insert(zeroTag.end(), 4, 0);

    // Where no tag can be made, each caller sees so, and a datagram with any tag
    // (four zero bytes, or the right one) fails its check.
    const auto cannotSign = [&](std::span<const std::uint8_t> withKey, const std::string& why)
    {
        SCOPED_TRACE(why);
        std::array<std::uint8_t, 4> out{1, 2, 3, 4};
        EXPECT_FALSE(HmacInto(HmacDigest::Md5, withKey, original, out));
        EXPECT_EQ(out, (std::array<std::uint8_t, 4>{}));
        EXPECT_TRUE(HmacMd5(withKey, original).empty());
        EXPECT_EQ(SignDatagram(withKey, bytes), nullptr);
        EXPECT_EQ(bytes, original); // left as it was
        EXPECT_EQ(CheckDatagram(zeroTag, withKey), DatagramCheck::BadTag);
        EXPECT_EQ(CheckDatagram(signedDatagram, withKey), DatagramCheck::BadTag);
    };
    // An empty key right after a call with a key: OpenSSL would have kept that key.
    ASSERT_EQ(HmacMd5(key, original).size(), 4u);
    cannotSign({}, "an empty key");
    // More bytes than the digest has.
    std::array<std::uint8_t, 17> tooLong{};
    EXPECT_FALSE(HmacInto(HmacDigest::Md5, key, original, tooLong));
    // No MAC from the providers: the digests are missing, as MD5 is under a
    // restricted provider.
    WithoutMac(
        [&]
        {
            cannotSign(key, "no MAC");
            std::array<std::uint8_t, 32> out{};
            EXPECT_FALSE(HmacInto(HmacDigest::Sha256, Bytes("secret"), original, out));
            EXPECT_THROW(GuestKey(DefaultGuestSecret, 1, "Guest1", "ABCDEFGHIJKLMNOPQRSTUV"), std::runtime_error);
        });
    // The rest of the process still signs.
    EXPECT_EQ(CheckDatagram(signedDatagram, key), DatagramCheck::Ok);
    EXPECT_THROW(GuestKey("", 1, "Guest1", "ABCDEFGHIJKLMNOPQRSTUV"), std::runtime_error);
}
