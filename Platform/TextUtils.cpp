/*
 * Converts text between UTF-8 and UTF-16 and cuts strings apart by position. Both conversions
 * repair bad input instead of failing, so callers get valid text whatever they pass. The cutting
 * functions search a view and copy out the result; only ToLowerInPlace and Trim change their
 * argument.
 */
#include "Platform/TextUtils.h"

#include <cerrno>
#include <fmt/format.h>
#include <iterator>
#include <utf8.h>

std::u16string Utf8ToWide(std::string_view text)
{
    std::u16string wide;
    if (text.empty()) return wide;
    std::string valid;
    // The checked utf8to16 throws on malformed input, so the repair has to come first.
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(wide));
    return wide;
}

std::string WideToUtf8(std::u16string_view text)
{
    std::string narrow;
    narrow.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The extra ++i skips the low half, which would otherwise be read again as
            // unpaired.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
        {
            cp = 0xFFFD;
        }
        // The unchecked append is enough because no surrogate gets this far and a pair cannot
        // exceed 0x10FFFF.
        utf8::unchecked::append(static_cast<utf8::uint32_t>(cp), std::back_inserter(narrow));
    }
    return narrow;
}

std::string WideToUtf8(const char16_t* text)
{
    if (text == nullptr) return {};
    return WideToUtf8(std::u16string_view(text));
}

std::vector<std::string> SplitText(std::string_view text, std::string_view delimiter)
{
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t at = text.find(delimiter, from); at != std::string_view::npos; at = text.find(delimiter, from))
    {
        pieces.emplace_back(text.substr(from, at - from));
        // An empty delimiter matches wherever the search starts, so the step of one is what lets
        // the loop end.
        from = at + (delimiter.empty() ? 1 : delimiter.size());
        if (from > text.size()) break;
    }
    pieces.emplace_back(from <= text.size() ? text.substr(from) : std::string_view{});
    return pieces;
}

bool EndsWith(std::string_view text, std::string_view suffix)
{
    // The size test must come first, or the subtraction would wrap for a suffix longer than the
    // text.
    return suffix.size() <= text.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string PnpInstanceTail(std::string_view text)
{
    const std::size_t b = text.rfind('\\');
    const std::size_t e = text.rfind('&');
    if (b == std::string_view::npos || e == std::string_view::npos) return {};
    // When the last "&" comes before the last "\" the unsigned difference wraps and
    // the tail runs to the end of the text.
    return std::string(text.substr(b, std::min(text.size() - b, e - b)));
}

std::string TextBetween(std::string_view text, std::string_view start, std::string_view end)
{
    const std::size_t s = text.find(start);
    if (s == std::string_view::npos) return {};
    const std::size_t a = s + start.size();
    const std::size_t e = text.rfind(end);
    if (e == std::string_view::npos) return {};
    // If the last `end` lies before a, e - a wraps and the rest of the text is returned: "x]y[z"
    // between "[" and "]" gives "z".
    return std::string(text.substr(a, std::min(text.size() - a, e - a)));
}

std::string& ToLowerInPlace(std::string& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

namespace
{
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

std::string TrimCopy(std::string_view text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && IsSpace(text[b])) ++b;
    while (e > b && IsSpace(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

void Trim(std::string& text)
{
    // TrimCopy returns a string of its own, so its view of `text` is no longer needed when the
    // assignment overwrites it.
    text = TrimCopy(text);
}

std::string WindowsErrorText()
{
    // Call this right after the failed call, since later library calls may change errno.
    return fmt::format("windows error code({})", static_cast<unsigned>(errno));
}
