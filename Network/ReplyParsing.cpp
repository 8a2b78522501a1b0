/*
 * Turns reply bodies into values for the reply handlers: JSON through the JSON library, result
 * replies by a cut at the first LF. The version check's body is parsed once and the object then
 * passed to the functions that pick out single entries, while the credentials reply is parsed and
 * read in one call. JSON of the wrong shape ends in an exception, so a caller gets no half-filled
 * result.
 */
#include "Network/ReplyParsing.h"

#include "Core/JsonV1.h"

#include <algorithm>
#include <stdexcept>

nlohmann::json ParseReplyJson(const std::vector<std::uint8_t>& body)
{
    return nlohmann::json::parse(body.begin(), body.end());
}

int CaptchaLevelOf(nlohmann::json& reply)
{
    // value() throws when there is no status object.
    return JsonInt(reply["STATUS"].value("CAPTCHAKILLSREQ", nlohmann::json(-1)));
}

std::string StatusWordOf(nlohmann::json& reply, const std::string& kindName)
{
    // On a reply that is not const, [] adds a missing entry as null and get then throws on that
    // null; the reply keeps the added entry.
    return reply["STATUS"][kindName].get<std::string>();
}

std::map<std::string, std::string> ServerManifestOf(const nlohmann::json& reply)
{
    return reply.at("manifest").get<std::map<std::string, std::string>>();
}

std::array<double, 4> FourNumbersOf(const nlohmann::json& text)
{
    // The numbers are JSON inside a JSON text, hence a second parse: the text "[1,2,3.5,4]" gives
    // 1, 2, 3.5 and 4.
    const nlohmann::json list = nlohmann::json::parse(text.get<std::string>());
    if (!list.is_array() || list.size() != 4) throw std::runtime_error("not an array of four numbers");
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < 4; ++i)
        values[i] = list.at(i).get<double>();
    return values;
}

ResultReply SplitResultReply(const std::vector<std::uint8_t>& body)
{
    ResultReply reply;
    const auto lineFeed = std::find(body.begin(), body.end(), static_cast<std::uint8_t>('\n'));
    reply.firstLine.assign(body.begin(), lineFeed);
    reply.hasLineFeed = lineFeed != body.end();
    // Without an LF the iterator is body.end(), and stepping past it would be undefined; record
    // then stays empty. A body "OK" with and without a closing LF differs in hasLineFeed alone.
    if (reply.hasLineFeed) reply.record.assign(lineFeed + 1, body.end());
    return reply;
}

GuestCredentials ParseGuestCredentials(const nlohmann::json& object)
{
    GuestCredentials credentials;
    credentials.qrxId = JsonInt(object.at("qrxId"));
    credentials.authGCT = object.at("authGCT").get<std::string>();
    credentials.authIp = object.at("authIp").get<std::string>();
    credentials.authLogin = object.at("authLogin").get<std::string>();
    credentials.authTok = object.at("authTok").get<std::string>();
    return credentials;
}

CredentialsReply ParseCredentialsReply(std::string_view body)
{
    const nlohmann::json reply = nlohmann::json::parse(body);
    const nlohmann::json& status = reply.at("STATUS");
    CredentialsReply result;
    result.invited = status.at("InviteMultiplayerBeta").get<bool>();
    // GuestCreds is looked up only after an invitation, so a reply that says false may leave it
    // out.
    if (result.invited) result.credentials = ParseGuestCredentials(status.at("GuestCreds"));
    return result;
}
