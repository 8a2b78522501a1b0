/*
 * Checks how one client token is kept in step between the settings file, the registry and the web
 * session. The settings and the registry hold the encoded form, the session's clientToken holds
 * the shorter cookie form, and ReconcileClientTokens fills whichever side lacks it. WebSession and
 * the registry root are process-wide, so the fixture clears the one and points the other into its
 * own folder before a test runs.
 */
#include "Core/ClientToken.h"

#include "Core/EventTrail.h"
#include "Core/IniFile.h"
#include "Network/WebSession.h"
#include "Platform/Registry.h"
#include "TestFolder.h"

#include <gtest/gtest.h>

namespace
{
const std::string Token = "0123456789abcdef0123456789ABCDEF";

class ClientTokenTest : public ::testing::Test
{
protected:
    ClientTokenTest() : folder("qrx-token-")
    {
        Registry::SetRoot(folder.Path() / "config");
        std::filesystem::create_directories("User");
        WebSession.sessionId.clear();
        WebSession.clientToken.clear();
    }
    // The destructor body runs before the members are destroyed, so the registry leaves the folder
    // while that still exists.
    ~ClientTokenTest() override { Registry::SetRoot({}); }

    std::u16string RegistryText(const std::string& name)
    {
        return Registry::RegistryKey::Open("SOFTWARE\\QRX", Registry::KeyRead).GetStringValue(name);
    }

    TestFolder folder;
    IniFile file{"User/settings.ini"};
    IniStructure settings;
};
} // namespace

TEST(TokenForms, ConversionsRoundTrip)
{
    // Scrambling is its own inverse: applying it twice gives the token back.
    EXPECT_EQ(ScrambleToken(ScrambleToken(Token)), Token);
    EXPECT_EQ(ScrambleToken(""), "");
    const std::string stored = EncodeStoredToken(Token);
    EXPECT_EQ(stored.size(), 44u);
    EXPECT_EQ(stored.back(), '*');
    EXPECT_EQ(DecodeStoredToken(stored), Token);
    EXPECT_EQ(CookieFormOfToken(Token).size(), 22u);

    // A digit left over at the end makes a byte of its own, so abc gives ab and 0c. A pair without
    // a leading hex digit gives 0, and 1g keeps the 1.
    EXPECT_EQ(HexToBytes("abc"), (std::vector<std::uint8_t>{0xab, 0x0c}));
    EXPECT_EQ(HexToBytes("zz1g"), (std::vector<std::uint8_t>{0x00, 0x01}));
    EXPECT_EQ(HexToBytes(Token).size(), 16u);
}

TEST_F(ClientTokenTest, NoTokenAnywhereLeavesEverythingUnset)
{
    ReconcileClientTokens(settings, file);
    EXPECT_TRUE(WebSession.clientToken.empty());
    EXPECT_TRUE(WebSession.sessionId.empty());
    // With nothing to store, no settings file is created either.
    EXPECT_FALSE(std::filesystem::exists("User/settings.ini"));
}

TEST_F(ClientTokenTest, SettingsCopyIsMirroredToTheRegistry)
{
    settings["deets"]["gct"] = EncodeStoredToken(Token);
    ReconcileClientTokens(settings, file);
    std::u16string wide;
    for (char c : EncodeStoredToken(Token)) wide.push_back(static_cast<char16_t>(c));
    EXPECT_EQ(RegistryText("gct"), wide);
    EXPECT_EQ(RegistryText("version"), u"5.33");
    EXPECT_EQ(WebSession.clientToken, CookieFormOfToken(Token));
}

TEST_F(ClientTokenTest, RegistryCopyRestoresTheSettings)
{
    // This fills the registry copy while the settings are still empty, so the values found in them
    // afterwards must have come from there.
    WriteClientToken(EncodeStoredToken(Token));
    ReconcileClientTokens(settings, file);
    EXPECT_EQ(settings["deets"]["gct"], EncodeStoredToken(Token));
    EXPECT_EQ(settings["deets"]["gwt"], EncodeStoredToken(Token));
    EXPECT_EQ(WebSession.sessionId, Token);
    EXPECT_EQ(WebSession.clientToken, CookieFormOfToken(Token));

    // Reading into a second structure shows that the token reached the disk and not just the
    // settings in memory.
    IniStructure reread;
    ASSERT_TRUE(file.Read(reread));
    EXPECT_EQ(reread["deets"]["gct"], EncodeStoredToken(Token));
}

TEST_F(ClientTokenTest, WrongLengthsCountAsNoToken)
{
    // 31 and 33 characters, one to either side of the accepted 32. Both are properly encoded, so
    // the length alone rejects them.
    for (const std::string& token : std::vector<std::string>{Token.substr(1), Token + "0"})
    {
        settings.Clear();
        settings["deets"]["gct"] = EncodeStoredToken(token);
        WebSession.clientToken.clear();
        ReconcileClientTokens(settings, file);
        EXPECT_TRUE(WebSession.clientToken.empty()) << token.size();
    }
}

TEST_F(ClientTokenTest, WrongRegistryTypeReadsAsEmpty)
{
    Registry::RegistryKey key = Registry::RegistryKey::Open("SOFTWARE\\QRX", Registry::KeyReadWrite);
    // The value exists under the right name but is a four-byte number, which is not turned into
    // text.
    key.SetValue("gct", {Registry::TypeDword, {1, 0, 0, 0}});
    EXPECT_EQ(ReadClientToken(), "");
}

TEST_F(ClientTokenTest, SessionIdentifierIsAdoptedOnce)
{
    WebSession.sessionId = Token;
    AdoptWebSessionToken(settings, file);
    EXPECT_EQ(settings["deets"]["gct"], EncodeStoredToken(Token));
    EXPECT_EQ(settings["deets"]["gwt"], EncodeStoredToken(Token));
    EXPECT_EQ(WebSession.clientToken, CookieFormOfToken(Token));
    EXPECT_TRUE(std::filesystem::exists("User/settings.ini"));

    // A later identifier is remembered but does not replace the client token.
    const std::string later = "ffffffffffffffffffffffffffffffff";
    WebSession.sessionId = later;
    AdoptWebSessionToken(settings, file);
    EXPECT_EQ(settings["deets"]["gwt"], EncodeStoredToken(later));
    EXPECT_EQ(settings["deets"]["gct"], EncodeStoredToken(Token));
}
