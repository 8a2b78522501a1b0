/*
 * Turns a JSON tree into compact text, and reads JSON text and integers back under limits.
 * DumpJsonV1 starts an empty string that Append fills by recursion; AppendString quotes string
 * values and member names alike, and JsonV1Number writes the floating-point ones. ParseJsonLimited
 * measures the nesting before the library builds a tree, which also bounds how deep Append
 * recurses when a parsed value is written again. The functions share no state.
 */
#include "Core/JsonV1.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <fmt/format.h>
#include <stdexcept>

namespace
{
void AppendString(std::string& out, const std::string& text)
{
    out += '"';
    for (const char ch : text)
    {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test for
        // control characters below; as unsigned it is 195.
        const auto c = static_cast<unsigned char>(ch);
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                out += fmt::format("\\u{:04x}", c);
            else
                out += ch;
        }
    }
    out += '"';
}

void Append(std::string& out, const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type())
    {
    case Type::null:
    case Type::discarded: out += "null"; break;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Type::number_float: out += JsonV1Number(value.get<double>()); break;
    case Type::string: AppendString(out, value.get_ref<const std::string&>()); break;
    // The whole value becomes null, so its place in the array or its member name is kept.
    case Type::binary: out += "null"; break;
    case Type::array:
    {
        out += '[';
        bool first = true;
        for (const auto& element : value)
        {
            if (!first) out += ',';
            first = false;
            Append(out, element);
        }
        out += ']';
        break;
    }
    case Type::object:
    {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            if (!first) out += ',';
            first = false;
            AppendString(out, it.key());
            out += ':';
            Append(out, it.value());
        }
        out += '}';
        break;
    }
    }
}
} // namespace

std::string JsonV1Number(double value)
{
    if (!std::isfinite(value)) return "null";
    // Even 17 digits need at most 24 characters, as in -1.7976931348623157e+308, so 32 leave room
    // for the terminating zero.
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    // Rounding to 15 digits lifts the largest doubles past DBL_MAX: their text would
    // read back as infinity, which JSON readers refuse.
    if (!std::isfinite(std::strtod(text, nullptr))) std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string DumpJsonV1(const nlohmann::json& value)
{
    std::string out;
    Append(out, value);
    return out;
}

nlohmann::json ParseJsonLimited(std::string_view text, int maxDepth)
{
    // The nesting is measured in one pass before the text is parsed, so the time follows
    // the text's length however its values are laid out (the library's callback parser
    // looks over the parent container at every closing bracket).
    int depth = 0;
    // Brackets inside strings do not count, and a quote after a backslash does not end the string:
    // {"a":"[\"["} reaches depth 1 only. Unbalanced closing brackets may take the depth below
    // zero; the parser refuses such text afterwards.
    bool inString = false, escaped = false;
    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '\0')
            break; // the parser reads no further
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                throw std::runtime_error("malformed JSON: nested deeper than " + std::to_string(maxDepth) +
                                         " levels");
        }
        else if (c == ']' || c == '}')
            --depth;
    }
    return nlohmann::json::parse(text);
}

int JsonInt(const nlohmann::json& value)
{
    constexpr auto low = std::numeric_limits<int>::min();
    constexpr auto high = std::numeric_limits<int>::max();
    bool inRange = true;
    // Unsigned comes first because is_number_integer holds for unsigned values too:
    // 18446744073709551615 read as a signed number would be -1 and pass.
    if (value.is_number_unsigned())
        inRange = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
    else if (value.is_number_integer())
        inRange = value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
    else if (value.is_number_float())
    {
        // Cutting before comparing lets 2147483647.9 pass as 2147483647, while 2147483648.0 is
        // refused.
        const double number = std::trunc(value.get<double>());
        inRange = number >= low && number <= high; // false for NaN too
    }
    if (!inRange) throw std::out_of_range(fmt::format("number {} is outside the range of int", value.dump()));
    return value.get<int>();
}
