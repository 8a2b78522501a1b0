/*
 * Turns the header block of a web-service reply into the exchange's next move: fail with a line to
 * log, deliver the body, or read more of it. NextReplyStep has the block scanned by hand, tests
 * the findings in a fixed order and stops at the first that fails. The length stays text until the
 * status has passed, so that a failure line can quote what the server sent. No state is kept
 * between calls.
 */
#include "Network/ReplyHeaders.h"

#include <climits>
#include <string>

namespace
{
bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The end of the line that starts at `from`: the first CR or LF, or the end.
std::size_t LineEnd(std::string_view text, std::size_t from)
{
    while (from < text.size() && !IsLineBreak(text[from]))
        ++from;
    return from;
}

// The bound is tested first: a line that runs to the end of the text, or a CR as its last
// character, gives false rather than a read past the end.
bool EndsWithCrLfAt(std::string_view text, std::size_t at)
{
    return at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n';
}
} // namespace

ReplyHeaders ParseReplyHeaders(std::string_view block)
{
    ReplyHeaders head;

    // "^HTTP/\d\.\d (\d{3} .+)\r\n"
    constexpr std::string_view Prefix = "HTTP/";
    // The size test must stand before the indexed ones; 14 also leaves room for one character of
    // status text at 13.
    if (block.starts_with(Prefix) && block.size() >= 14 && IsDigit(block[5]) && block[6] == '.' &&
        IsDigit(block[7]) && block[8] == ' ' && IsDigit(block[9]) && IsDigit(block[10]) && IsDigit(block[11]) &&
        block[12] == ' ')
    {
        const std::size_t end = LineEnd(block, 13);
        // "HTTP/1.1 200 OK" has its CR at 15, so the text is the 6 characters from 9, "200 OK".
        // With nothing after the blank, end stays 13 and no status is found.
        if (end > 13 && EndsWithCrLfAt(block, end))
        {
            head.statusFound = true;
            head.statusText = std::string(block.substr(9, end - 9));
            head.code = (block[9] - '0') * 100 + (block[10] - '0') * 10 + (block[11] - '0');
        }
    }

    // "Content-Length: (.*)\r\n"
    constexpr std::string_view LengthName = "Content-Length: ";
    for (std::size_t at = block.find(LengthName); at != std::string_view::npos;
         at = block.find(LengthName, at + 1))
    {
        const std::size_t from = at + LengthName.size();
        const std::size_t end = LineEnd(block, from);
        // A match whose line does not end CR LF is passed over and the search goes on. An empty
        // value still counts as found; ConvertContentLength refuses it later.
        if (EndsWithCrLfAt(block, end))
        {
            head.contentLength = std::string(block.substr(from, end - from));
            break;
        }
    }

    // "JSESSIONID=(.*?);"
    constexpr std::string_view SessionName = "JSESSIONID=";
    for (std::size_t at = block.find(SessionName); at != std::string_view::npos;
         at = block.find(SessionName, at + 1))
    {
        const std::size_t from = at + SessionName.size();
        std::size_t end = from;
        while (end < block.size() && !IsLineBreak(block[end]) && block[end] != ';')
            ++end;
        // "JSESSIONID=abc; Path=/" gives "abc". When a line break or the end comes before any ';',
        // the match does not count and a later one may.
        if (end < block.size() && block[end] == ';')
        {
            head.sessionId = std::string(block.substr(from, end - from));
            break;
        }
    }
    return head;
}

std::optional<long long> ConvertContentLength(std::string_view text)
{
    // A negative or partly numeric length would be taken as a body already complete
    // (or cut short): such a reply is refused, not read.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t from = 0, to = text.size();
    while (from < to && blank(text[from]))
        ++from;
    while (to > from && blank(text[to - 1]))
        --to;
    if (from == to) return std::nullopt;
    long long value = 0;
    for (std::size_t at = from; at < to; ++at)
    {
        if (!IsDigit(text[at])) return std::nullopt;
        value = value * 10 + (text[at] - '0');
        // Testing after each digit keeps value at INT_MAX or less before the next multiplication,
        // so long long cannot overflow however many digits follow.
        if (value > INT_MAX) return std::nullopt;
    }
    return value;
}

ReplyStep NextReplyStep(std::string_view block, std::size_t buffered, std::size_t maxReplyBytes,
                        std::string_view supportAddress)
{
    // The action starts as Fail, so an early return has to set the failure line alone.
    ReplyStep step;
    const ReplyHeaders head = ParseReplyHeaders(block);
    if (!head.statusFound)
    {
        step.failure = "Server responded unexpectedly";
        return step;
    }
    // Must come before the test for 200, which would report a 302 as a plain server error.
    if (head.code == 302)
    {
        step.failure = "Blocked: email your ip to " + std::string(supportAddress);
        return step;
    }
    if (head.code != 200)
    {
        step.failure = "Server error:" + head.statusText + " ";
        return step;
    }
    if (!head.contentLength)
    {
        step.failure = "Server responded without content length";
        return step;
    }
    step.sessionId = head.sessionId;
    // A length that does not convert ends the exchange rather than throwing; one
    // beyond the cap is not read at all.
    const std::optional<long long> length = ConvertContentLength(*head.contentLength);
    if (!length)
    {
        step.failure = "Server sent an invalid content length:" + *head.contentLength;
        return step;
    }
    // ConvertContentLength refuses a sign, so the value is not negative and the cast keeps it. A
    // length equal to the cap passes.
    if (static_cast<unsigned long long>(*length) > maxReplyBytes)
    {
        step.failure = "Reply too large:" + std::to_string(*length) + " bytes";
        return step;
    }
    const auto wanted = static_cast<std::size_t>(*length);
    step.length = wanted;
    // With 100 bytes wanted and 30 buffered, 70 remain to be read; a length of 0 is delivered
    // without a read.
    if (buffered >= wanted)
        step.action = ReplyStep::Action::Deliver;
    else
    {
        step.action = ReplyStep::Action::Read;
        step.remaining = wanted - buffered;
    }
    return step;
}

bool IsSafeCookieValue(std::string_view value)
{
    for (const char c : value)
    {
        // Where char is signed, a byte from 0x80 up would be negative and fall below 0x20; the
        // cast lets such bytes pass.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ';') return false;
    }
    return true;
}
