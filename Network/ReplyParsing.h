// Reading the web service's reply bodies: the JSON of the version check and of the
// guest credentials, and the text of the result replies. The reply handlers apply
// what these return; kept apart so that each reading can be checked (and fuzzed) on
// its own.
//
//     nlohmann::json reply = ParseReplyJson(body);             // throws parse_error
//     int level = CaptchaLevelOf(reply);                         // -1 when absent
//     std::string word = StatusWordOf(reply, "GCPostCheckVersion");   // throws
//
// Every failure is a std::exception (the JSON library's own errors, whose texts the
// handlers log). Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Credentials of a game-server session, as the web service hands them out
// ("GuestCreds"). The game server's address is a setting of the client, not a part
// of them.
struct GuestCredentials
{
    int qrxId = 0;
    std::string authGCT;
    std::string authIp;    // dotted IPv4 text
    std::string authLogin;
    std::string authTok;   // 32 hexadecimal characters: the 16-byte datagram key; never logged
};

nlohmann::json ParseReplyJson(const std::vector<std::uint8_t>& body);

// STATUS.CAPTCHAKILLSREQ, -1 when absent (STATUS must be an object).
int CaptchaLevelOf(nlohmann::json& reply);
// STATUS[kindName] as text; a missing word or another type throws.
std::string StatusWordOf(nlohmann::json& reply, const std::string& kindName);
// "manifest" as a map of text to text; missing or of another shape throws.
std::map<std::string, std::string> ServerManifestOf(const nlohmann::json& reply);
// A text holding a JSON array of exactly four numbers.
std::array<double, 4> FourNumbersOf(const nlohmann::json& text);

// A full-results reply: the text up to the first LF (all of it without one) and the
// bytes after that LF.
struct ResultReply
{
    std::string firstLine;
    bool hasLineFeed = false;
    std::vector<std::uint8_t> record;
};
ResultReply SplitResultReply(const std::vector<std::uint8_t>& body);

// The credentials object: qrxId an integer, the four others texts.
GuestCredentials ParseGuestCredentials(const nlohmann::json& object);

// {"STATUS": {"InviteMultiplayerBeta": bool, "GuestCreds": {...}}}.
struct CredentialsReply
{
    bool invited = false;
    std::optional<GuestCredentials> credentials;
};
CredentialsReply ParseCredentialsReply(std::string_view body);
