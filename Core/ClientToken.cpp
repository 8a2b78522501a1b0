/*
 * Converts tokens between their plain, stored and cookie forms and keeps the settings and registry
 * copies in step. ReconcileClientTokens fills the shared WebSession from the stored copies, and
 * AdoptWebSessionToken later compares that state with the settings to decide what to write. Both
 * hand an accepted token to SetCookieAndGroup, which sets the cookie form and the event group
 * together. Length is the only test of whether a string counts as a token.
 */
#include "Core/ClientToken.h"

#include "Core/EventTrail.h"
#include "Core/IniFile.h"
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Network/WebSession.h"
#include "Platform/Registry.h"

#include <array>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>

namespace
{
constexpr const char* KeyPath = "SOFTWARE\\QRX";

// Put together on each call rather than kept as one constant.
std::array<std::uint8_t, 6> ScrambleKey()
{
    // Some entries are computed from others, so the order of assignment matters. Changing any byte
    // makes tokens already stored in settings or registry decode to something else.
    std::array<std::uint8_t, 6> key{};
    key[0] = 0x5A;
    key[3] = 0x3C;
    key[1] = static_cast<std::uint8_t>(key[0] ^ 0xE9); // 0xB3
    key[4] = static_cast<std::uint8_t>(key[3] + 0x4B); // 0x87
    key[2] = 0x1F;
    key[5] = static_cast<std::uint8_t>(key[2] * 3); // 0x5D
    return key;
}

std::u16string Widen(const std::string& text)
{
    std::u16string wide;
    // unsigned char keeps bytes above 0x7F from being sign-extended into wrong units.
    for (unsigned char c : text) wide.push_back(c);
    return wide;
}

void SetCookieAndGroup(const std::string& token)
{
    std::vector<std::uint8_t> bytes = HexToBytes(token);
    // 32 hexadecimal digits make 16 bytes, or 128 bits, which need 22 base64 characters of 6 bits;
    // substr cuts off anything after them, such as padding.
    WebSession.clientToken = EncodeBase64Url(bytes.data(), static_cast<std::uint32_t>(bytes.size()))
                                 .substr(0, CookieTokenLength);
    // The bytes are moved away last because the encoding above still reads them.
    EventTrail::SetGroupFromToken(std::move(bytes));
}
} // namespace

std::string ScrambleToken(std::string text)
{
    const std::array<std::uint8_t, 6> key = ScrambleKey();
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(static_cast<std::uint8_t>(text[i]) ^ key[i % key.size()]);
    return text;
}

std::string EncodeStoredToken(std::string_view token)
{
    const std::string scrambled = ScrambleToken(std::string(token));
    return EncodeBase64Url(scrambled.data(), static_cast<std::uint32_t>(scrambled.size()));
}

std::string DecodeStoredToken(std::string_view stored) { return ScrambleToken(DecodeBase64Url(stored)); }

std::vector<std::uint8_t> HexToBytes(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        // An odd last digit is read alone, so "ABC" gives 0xAB and 0x0C. A pair that does not
        // start like a number gives 0.
        char pair[3] = {text[i], i + 1 < text.size() ? text[i + 1] : '\0', '\0'};
        bytes.push_back(static_cast<std::uint8_t>(std::strtol(pair, nullptr, 16) & 0xff));
    }
    return bytes;
}

std::string CookieFormOfToken(std::string_view token)
{
    const std::vector<std::uint8_t> bytes = HexToBytes(token);
    return EncodeBase64Url(bytes.data(), static_cast<std::uint32_t>(bytes.size())).substr(0, CookieTokenLength);
}

void WriteClientToken(const std::string& stored)
{
    try
    {
        Registry::RegistryKey key = Registry::RegistryKey::Open(KeyPath, Registry::KeyReadWrite);
        key.SetStringValue("gct", Widen(stored));
        key.SetStringValue("version", Widen(fmt::format("{:.2f}", RegistryProgramVersion)));
    }
    catch (const std::exception& e)
    {
        LogLine("E: writing QRX reg value {}", e.what());
    }
}

std::string ReadClientToken()
{
    try
    {
        const Registry::RegistryKey key = Registry::RegistryKey::Open(KeyPath, Registry::KeyRead);
        // An absent value is not treated as a failure, so it returns empty without a log line.
        if (!key.HasValue("gct")) return {};
        std::string narrow;
        // Keeps the low byte of each unit, which undoes Widen.
        for (char16_t unit : key.GetStringValue("gct")) narrow.push_back(static_cast<char>(unit & 0xff));
        return narrow;
    }
    catch (const std::exception& e)
    {
        LogLine("E: reading QRX reg value {}", e.what());
        return {};
    }
}

void ReconcileClientTokens(IniStructure& settings, const IniFile& file)
{
    IniSection& deets = settings["deets"];
    WebSession.sessionId = deets.Has("gwt") ? DecodeStoredToken(deets["gwt"]) : std::string();
    std::string token = deets.Has("gct") ? DecodeStoredToken(deets["gct"]) : std::string();
    if (token.size() == ClientTokenLength)
    {
        // The settings copy wins: it overwrites whatever the registry holds.
        WriteClientToken(deets["gct"]);
    }
    else
    {
        const std::string stored = ReadClientToken();
        token = DecodeStoredToken(stored);
        if (token.size() == ClientTokenLength)
        {
            // The restored token also replaces the session identifier read above, so both settings
            // keys end up with the same stored text.
            deets["gct"] = stored;
            WebSession.sessionId = token;
            deets["gwt"] = stored;
            file.SaveSettingsFile(settings);
        }
    }
    if (token.size() == ClientTokenLength) SetCookieAndGroup(token);
}

void AdoptWebSessionToken(IniStructure& settings, const IniFile& file)
{
    IniSection& deets = settings["deets"];
    const std::string storedSession = deets.Has("gwt") ? DecodeStoredToken(deets["gwt"]) : std::string();
    const bool haveCookie = WebSession.clientToken.size() == CookieTokenLength;
    // Returns only when the session is already stored and a cookie form exists; if either is
    // missing, the work below runs.
    if (storedSession == WebSession.sessionId && haveCookie) return;

    deets["gwt"] = EncodeStoredToken(WebSession.sessionId);
    // Any session identifier was stored above, but only one of 32 characters can become the client
    // token, and a cookie form already present is left alone.
    if (!haveCookie && WebSession.sessionId.size() == ClientTokenLength)
    {
        const std::string stored = EncodeStoredToken(WebSession.sessionId);
        WriteClientToken(stored);
        deets["gct"] = stored;
        SetCookieAndGroup(WebSession.sessionId);
    }
    // With an empty path the changes stay in the settings object only.
    if (!file.Path().empty()) file.Write(settings);
}
