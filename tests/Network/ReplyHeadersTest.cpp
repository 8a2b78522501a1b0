/*
 * Feeds literal replies to the parsing functions and compares the results, table by table. A
 * header block goes through ParseReplyHeaders, which hands back the length as text;
 * ConvertContentLength then decides, in a test of its own, whether such text is a number. JSON
 * replies go through CaptchaLevelOf and ParseGuestCredentials, where range and kind errors surface
 * as exceptions. The cases share no state, and the table tests print the input of a failed
 * expectation.
 */
#include "Network/ReplyHeaders.h"
#include "Network/ReplyParsing.h"

#include <gtest/gtest.h>

TEST(ReplyHeadersTest, StatusLengthAndSessionFollowTheMatchingRules)
{
    struct Case
    {
        std::string block;
        bool status;
        // Without a matching status line the code is 0 and the text empty. With one, the text
        // includes the code: "404 Not Found", not "Not Found".
        int code;
        std::string statusText;
        std::optional<std::string> length;
        // No value means that no cookie matched, an empty one that it matched with nothing in it
        // ("JSESSIONID=;"). The closing semicolon must stand on the cookie's own line: the one in
        // the following "X: y;" does not count.
        std::optional<std::string> session;
    };
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 12\r\n\r\n", true, 200, "200 OK", "12", std::nullopt},
        {"HTTP/1.1 404 Not Found\r\n\r\n", true, 404, "404 Not Found", std::nullopt, std::nullopt},
        // The status text needs at least one character and a CR LF end.
        {"HTTP/1.0 200 \r\n\r\n", false, 0, "", std::nullopt, std::nullopt},
        {"HTTP/1.0 200 OK\n\r\n", false, 0, "", std::nullopt, std::nullopt},
        {" HTTP/1.0 200 OK\r\n\r\n", false, 0, "", std::nullopt, std::nullopt},
        {"HTTP/10 200 OK\r\n\r\n", false, 0, "", std::nullopt, std::nullopt},
        // Lower-case names are not the length header.
        {"HTTP/1.0 200 OK\r\ncontent-length: 3\r\n\r\n", true, 200, "200 OK", std::nullopt, std::nullopt},
        // The first length line that ends in CR LF counts.
        {"HTTP/1.0 200 OK\r\nContent-Length: 1\nContent-Length: 2\r\n\r\n", true, 200, "200 OK", "2",
         std::nullopt},
        {"HTTP/1.0 200 OK\r\nSet-Cookie: JSESSIONID=abc; Path=/\r\n\r\n", true, 200, "200 OK", std::nullopt, "abc"},
        {"HTTP/1.0 200 OK\r\nSet-Cookie: JSESSIONID=abc\r\nX: y;\r\n\r\n", true, 200, "200 OK", std::nullopt,
         std::nullopt},
        {"HTTP/1.0 200 OK\r\nSet-Cookie: JSESSIONID=;\r\n\r\n", true, 200, "200 OK", std::nullopt, ""},
        {"", false, 0, "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
    {
        const ReplyHeaders head = ParseReplyHeaders(c.block);
        EXPECT_EQ(head.statusFound, c.status) << c.block;
        EXPECT_EQ(head.code, c.code) << c.block;
        EXPECT_EQ(head.statusText, c.statusText) << c.block;
        EXPECT_EQ(head.contentLength, c.length) << c.block;
        EXPECT_EQ(head.sessionId, c.session) << c.block;
    }
}

// Blanks before and after the digits are accepted, blanks between them are not. The result is a
// long long, yet the limit is that of a 32-bit int: 2147483647 passes and 2147483648 is refused.
TEST(ReplyHeadersTest, ContentLengthIsDecimalDigitsOrNothing)
{
    // A sign or trailing text is no length: "-5" would pass as a complete body.
    const std::pair<std::string, std::optional<long long>> cases[] = {
        {"12", 12},          {"  7", 7},        {"7 \t", 7},           {"0", 0},
        {"15abc", std::nullopt}, {"-4", std::nullopt}, {"-5", std::nullopt}, {"+3", std::nullopt},
        {"1 2", std::nullopt}, {"0x10", std::nullopt}, {" ", std::nullopt},
        {"", std::nullopt},  {"abc", std::nullopt}, {"- 1", std::nullopt}, {"2147483647", 2147483647LL},
        {"2147483648", std::nullopt}, {"-2147483648", std::nullopt}, {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(ConvertContentLength(text), value) << text;
}

// Whole numbers in the service's JSON replies: a number beyond int is refused like a
// value of the wrong kind, never converted.
TEST(ReplyJsonTest, NumbersBeyondIntAreRefused)
{
    const auto captcha = [](const char* text)
    {
        nlohmann::json reply = nlohmann::json::parse(text);
        return CaptchaLevelOf(reply);
    };
    EXPECT_EQ(captcha(R"({"STATUS":{"CAPTCHAKILLSREQ":3}})"), 3);
    // A missing key inside STATUS gives -1, while a missing STATUS throws, as the last case shows.
    EXPECT_EQ(captcha(R"({"STATUS":{}})"), -1);
    // 1e30 is valid JSON, so parsing succeeds and the refusal comes from the conversion. The type
    // is std::out_of_range, which nlohmann's own out_of_range does not derive from.
    EXPECT_THROW(captcha(R"({"STATUS":{"CAPTCHAKILLSREQ":1e30}})"), std::out_of_range);
    EXPECT_THROW(captcha(R"({"STATUS":{"CAPTCHAKILLSREQ":"3"}})"), nlohmann::json::type_error);
    EXPECT_THROW(captcha(R"({"NOSTATUS":1})"), nlohmann::json::type_error);

    nlohmann::json guest = {{"qrxId", 7}, {"authGCT", "g"}, {"authIp", "127.0.0.1"}, {"authLogin", "l"}, {"authTok", "t"}};
    EXPECT_EQ(ParseGuestCredentials(guest).qrxId, 7);
    // This is 2 to the power of 32: cut down to its low 32 bits it would become 0 and pass for an
    // ordinary id.
    guest["qrxId"] = 4294967296.0;
    EXPECT_THROW(ParseGuestCredentials(guest), std::out_of_range);
}
