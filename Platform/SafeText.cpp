/*
 * Rewrites byte strings so that they hold valid UTF-8, stay on one line, or both. ValidUtf8 and
 * LineSafe lose information; EscapePathName keeps it, and UnescapePathName turns its output back
 * into the original bytes. The octal form is shared: LineSafe and EscapePathName write it through
 * AppendOctal.
 */
#include "Platform/SafeText.h"

#include <utf8.h>

namespace
{
bool IsControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Byte 0x0A gives "\012". The first digit is at most 3, since 255 >> 6 is 3, and UnescapePathName
// relies on that range.
void AppendOctal(std::string& out, unsigned char c)
{
    out += '\\';
    out += static_cast<char>('0' + (c >> 6));
    out += static_cast<char>('0' + ((c >> 3) & 7));
    out += static_cast<char>('0' + (c & 7));
}

// The length of the valid UTF-8 sequence at `at`, 0 when none starts there.
std::size_t ValidSequenceLength(std::string_view text, std::size_t at)
{
    auto it = text.begin() + static_cast<std::ptrdiff_t>(at);
    const auto start = it;
    // On success validate_next moves `it` past the sequence, so the distance from `start` is its
    // length.
    if (utf8::internal::validate_next(it, text.end()) != utf8::internal::UTF8_OK) return 0;
    return static_cast<std::size_t>(it - start);
}
} // namespace

std::string ValidUtf8(std::string_view text)
{
    if (utf8::is_valid(text.begin(), text.end())) return std::string(text);
    std::string valid;
    valid.reserve(text.size() + 8);
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    return valid;
}

std::string LineSafe(std::string_view text)
{
    if (!HasControlCharacter(text) && utf8::is_valid(text.begin(), text.end())) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    // Repairing first is enough: bytes of a multi-byte sequence are 0x80 or above, so escaping
    // control bytes cannot break one.
    for (const char ch : ValidUtf8(text))
    {
        const auto c = static_cast<unsigned char>(ch);
        if (IsControl(c))
            AppendOctal(out, c);
        else
            out += ch;
    }
    return out;
}

std::string EscapePathName(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80)
        {
            // The backslash is escaped too, so a name that really contains the text "\012" becomes
            // "\134012" and is not read back as a line feed.
            if (IsControl(c) || c == '\\')
                AppendOctal(out, c);
            else
                out += text[i];
            ++i;
            continue;
        }
        const std::size_t length = ValidSequenceLength(text, i);
        if (length == 0)
        {
            // Only this one byte is escaped; the next may start a valid sequence.
            AppendOctal(out, c);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string UnescapePathName(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // A first digit up to 3 keeps the result within a byte: "\377" is 3*64 + 7*8 + 7 = 255. An
        // incomplete escape is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7')
        {
            out +=
                static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            // The loop's own step adds the fourth character.
            i += 3;
        }
        else
        {
            out += text[i];
        }
    }
    return out;
}

bool HasControlCharacter(std::string_view text)
{
    for (const char ch : text)
        if (IsControl(static_cast<unsigned char>(ch))) return true;
    return false;
}
