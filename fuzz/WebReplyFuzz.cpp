// Reply parsing of every web request kind: the header block (status line, length,
// session cookie), the version-check JSON (captcha level, status word, manifest,
// PreBench reference), the result replies and the guest credentials. The first byte
// picks what the rest is read as; every failure must be a std::exception.
#include "Network/ReplyHeaders.h"
#include "Network/ReplyParsing.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::vector<std::uint8_t> body(data + 1, data + size);
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 4)
    {
    case 0: {
        const ReplyHeaders head = ParseReplyHeaders(text);
        if (head.statusFound && (head.code < 0 || head.code > 999)) __builtin_trap();
        if (head.contentLength) ConvertContentLength(*head.contentLength);
        if (head.sessionId && head.sessionId->find_first_of("\r\n;") != std::string::npos) __builtin_trap();
        break;
    }
    case 1:
        try
        {
            nlohmann::json reply = ParseReplyJson(body);
            CaptchaLevelOf(reply);
            const std::string word = StatusWordOf(reply, "GCPostCheckVersion");
            if (word == "notok") ServerManifestOf(reply);
            if (reply.contains("PBREP") && reply["PBREP"].is_object())
            {
                const nlohmann::json& p = reply["PBREP"];
                if (p.contains("CFMU")) FourNumbersOf(p.at("CFMU"));
                if (p.contains("CFSD")) FourNumbersOf(p.at("CFSD"));
            }
        }
        catch (const std::exception&)
        {
        }
        break;
    case 2: {
        const ResultReply reply = SplitResultReply(body);
        if (reply.firstLine.size() + reply.record.size() + (reply.hasLineFeed ? 1 : 0) != body.size())
            __builtin_trap();
        break;
    }
    default:
        try
        {
            ParseCredentialsReply(text);
        }
        catch (const std::exception&)
        {
        }
    }
    return 0;
}
