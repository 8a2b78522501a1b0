// Reading the header block of a web-service reply: the status line, the body length
// and the session cookie, as the HTTPS exchange needs them.
//
//     ReplyHeaders head = ParseReplyHeaders(block);   // block ends with "\r\n\r\n"
//     if (!head.statusFound) ... "Server responded unexpectedly"
//     std::optional<long long> length = ConvertContentLength(*head.contentLength);
//
// The rules are those of the exchange's patterns, matched by hand so that a long or
// hostile block costs linear time and no recursion:
//   status      the block begins "HTTP/<d>.<d> " then three digits, a blank and at
//               least one character up to the line's end, which must be CR LF
//   length      the first "Content-Length: " (case as written) whose line ends CR LF;
//               the text between them
//   session     the first "JSESSIONID=" followed on the same line by a ';'; the text
//               between them (the shortest)
// A "line" never crosses CR or LF.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct ReplyHeaders
{
    bool statusFound = false;
    int code = 0;
    // The status text from the code on, for example "500 Internal Server Error".
    std::string statusText;
    std::optional<std::string> contentLength;
    std::optional<std::string> sessionId;
};

ReplyHeaders ParseReplyHeaders(std::string_view block);

// The length: decimal digits only, with blanks or tabs around them; nothing for any
// other text (a sign, trailing text, no digits) or a value beyond the range of int.
std::optional<long long> ConvertContentLength(std::string_view text);

// What the exchange does next with a reply whose header block is `block`, when
// `buffered` bytes of its body came in with the block. The socket code only carries
// it out, so the reading can be checked (and fuzzed) from bytes alone.
struct ReplyStep
{
    enum class Action
    {
        Fail,    // write the failure line and end
        Deliver, // the body is whole: its first `length` buffered bytes go to the handler
        Read,    // read `remaining` more bytes, then deliver the `length` of the body
    };
    Action action = Action::Fail;
    // The failure line after "E: BC:<kind name> ", for example "Server error:500 Oops ".
    std::string failure;
    std::size_t remaining = 0;
    // The body's length (Content-Length): bytes that came beyond it are no part of it.
    std::size_t length = 0;
    // The session cookie of a 200 reply with a length line, taken even when the
    // length then fails.
    std::optional<std::string> sessionId;
};
ReplyStep NextReplyStep(std::string_view block, std::size_t buffered, std::size_t maxReplyBytes,
                        std::string_view supportAddress);

// A cookie value that can go into a Cookie header line as it is: no CR, LF, ';' or
// other control character.
bool IsSafeCookieValue(std::string_view value);
