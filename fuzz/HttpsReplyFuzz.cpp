// The HTTPS client's reading of a reply as the exchange carries it out: the header
// block up to the first blank line, then NextReplyStep on it with the bytes that came
// in with the block; a "Read" takes exactly the bytes it asks for from the rest of
// the stream, then the handler gets the body's `length` of what is buffered. The first byte
// picks how many of the bytes after the block came with it and the reply cap. A
// reply that reaches the handler must be exactly its Content-Length long and within
// the cap; a failure is one log line; a session cookie taken is one the next request
// either sends as one header line or refuses.
#include "Network/ReplyHeaders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{
bool OneLine(std::string_view text)
{
    return text.find_first_of("\r\n") == std::string_view::npos;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t end = input.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0; // the exchange waits for the blank line
    const std::string_view block = input.substr(0, end + 4);
    const std::string_view stream = input.substr(end + 4);
    // Bits 0-3: sixteenths of the rest that came with the block; bits 4-7: the cap.
    const std::size_t buffered = stream.size() * (data[0] & 0x0F) / 15;
    const std::size_t cap = (data[0] >> 4) == 0 ? std::size_t{64} << 20 : std::size_t{1} << (data[0] >> 4);

    const ReplyStep step = NextReplyStep(block, buffered, cap, "support@example.org");
    if (step.sessionId && IsSafeCookieValue(*step.sessionId) && !OneLine("JSESSIONID=" + *step.sessionId + ";"))
        std::abort();
    if (step.action == ReplyStep::Action::Fail)
    {
        if (step.failure.empty() || !OneLine(step.failure)) std::abort();
        return 0;
    }
    if (!step.failure.empty()) std::abort();

    std::size_t available = buffered;
    if (step.action == ReplyStep::Action::Read)
    {
        if (step.remaining == 0) std::abort();
        if (stream.size() - buffered < step.remaining) return 0; // the stream ends first: a read error
        available += step.remaining;
    }
    if (step.length > available) std::abort();
    const std::size_t delivered = step.length;
    const ReplyHeaders head = ParseReplyHeaders(block);
    const auto length = ConvertContentLength(head.contentLength.value_or(""));
    if (!head.statusFound || head.code != 200 || !length) std::abort();
    if (delivered != static_cast<std::size_t>(*length) || delivered > cap) std::abort();
    return 0;
}
