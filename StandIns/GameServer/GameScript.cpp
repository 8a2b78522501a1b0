/*
 * Turns script text into a list of checked steps ordered by time. ParseGameScript splits a line
 * into words, finds the command's shape in Commands and passes its arguments through
 * CheckArgument, which gives back either a number or the text of what was expected. WholeNumber
 * and DecimalNumber refuse a word unless all of it is a number. The first bad line throws, so a
 * caller gets the whole script or nothing.
 */
#include "StandIns/GameServer/GameScript.h"

#include "Network/GameMessages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <variant>

std::string Printable(std::string text)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // count as below 0x20 and be replaced.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

namespace
{
// What a script argument must be.
enum class Argument
{
    BotId,
    Name,
    Ship,
    Location,
    Time,
    Coordinate,
    Fraction,
    Count,
    // Has its own limit, as Faults::Emit sends the whole count ahead of a single datagram.
    GarbageCount,
};

struct CommandShape
{
    std::vector<Argument> arguments;
    // path: any number of further points of three coordinates after its arguments.
    bool points = false;
};

const std::map<std::string, CommandShape, std::less<>>& Commands()
{
    using enum Argument;
    // A row only makes a command parse; acting on it is left to the code that reads the steps,
    // such as Faults::Apply.
    static const std::map<std::string, CommandShape, std::less<>> commands = {
        {"bot", {{BotId, Name, Ship}}},
        {"spawn", {{Location}}},
        {"path", {{Time, Coordinate, Coordinate, Coordinate}, true}},
        {"kill", {}},
        {"shadow", {}},
        {"logout", {}},
        {"loss", {{Fraction}}},
        {"duplicate", {{Fraction}}},
        {"reorder", {{Fraction}}},
        {"wrongkey", {{Count}}},
        {"silence", {}},
        {"seqjump", {}},
        {"oversize", {}},
        {"garbage", {{GarbageCount}}},
    };
    return commands;
}

// Decimal digits only, as a whole (no sign, blank or trailing text).
std::optional<long long> WholeNumber(std::string_view word)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops at the first character it cannot use, so "12x" is caught by the end check;
    // it also takes a minus, so "-0" needs the last test.
    if (error != std::errc() || end != word.data() + word.size() || word.starts_with('-'))
        return std::nullopt;
    return value;
}

// A finite decimal number, as a whole.
std::optional<double> DecimalNumber(std::string_view word)
{
    double value = 0.0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars reads "inf" and "nan" as numbers, hence the last test.
    if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The argument's value, or what it should have been.
std::variant<double, const char*> CheckArgument(Argument kind, std::string_view word)
{
    const auto whole = [&](long long low, long long high,
                           const char* what) -> std::variant<double, const char*>
    {
        const auto value = WholeNumber(word);
        if (!value || *value < low || *value > high) return what;
        return static_cast<double>(*value);
    };
    switch (kind)
    {
    case Argument::BotId:
        return whole(1, 255, "a bot id from 1 to 255");
    case Argument::Name:
        // Any word will do; ParseGameScript drops this 0.
        return 0.0;
    case Argument::Ship:
        return whole(0, ShipTypeCount - 1, "a ship type from 0 to 4");
    case Argument::Location:
    {
        // Negative locations too: the client's check of the spawn list is under test.
        const bool negative = word.starts_with('-');
        const auto value = WholeNumber(negative ? word.substr(1) : word);
        if (!value || *value > std::numeric_limits<std::int32_t>::max())
            return "a whole spawn location of 32 bits";
        return static_cast<double>(negative ? -*value : *value);
    }
    case Argument::Time:
    {
        const auto value = DecimalNumber(word);
        if (!value) return "a finite time in seconds";
        return *value;
    }
    case Argument::Coordinate:
    {
        const auto value = DecimalNumber(word);
        // Path points are narrowed to float when the bot's path is set, which is undefined for a
        // value beyond float's range.
        if (!value || std::abs(*value) > std::numeric_limits<float>::max())
            return "a coordinate within float";
        return *value;
    }
    case Argument::Fraction:
    {
        const auto value = DecimalNumber(word);
        if (!value || *value < 0.0 || *value > 1.0) return "a fraction from 0 to 1";
        return *value;
    }
    case Argument::Count:
        return whole(0, std::numeric_limits<int>::max(), "a whole count");
    case Argument::GarbageCount:
        return whole(0, MaxGarbageCount, "a whole count up to 10000");
    }
    return "known";
}
} // namespace

std::vector<GameScriptStep> ParseGameScript(const std::string& text)
{
    std::vector<GameScriptStep> steps;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line))
    {
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's place in the text.
        ++number;
        if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        GameScriptStep step;
        std::string at;
        if (!(words >> at)) continue;
        const auto time = DecimalNumber(at);
        if (!time) throw std::invalid_argument(fmt::format("script line {}: no time", number));
        step.at = *time;
        words >> step.command;
        for (std::string word; words >> word;)
            step.arguments.push_back(word);
        const auto shape = Commands().find(step.command);
        if (shape == Commands().end())
            throw std::invalid_argument(fmt::format("script line {}: unknown command", number));
        const std::size_t n = step.arguments.size();
        const std::size_t fixed = shape->second.arguments.size();
        // path takes 4 arguments, then 7, 10 and so on; 6 leaves 2 over and is refused. The first
        // test keeps n - fixed from wrapping below zero.
        if (n < fixed || (!shape->second.points && n > fixed) ||
            (shape->second.points && (n - fixed) % 3 != 0))
            throw std::invalid_argument(fmt::format("script line {}: wrong arguments", number));
        for (std::size_t i = 0; i < n; ++i)
        {
            const Argument kind = i < fixed ? shape->second.arguments[i] : Argument::Coordinate;
            const auto checked = CheckArgument(kind, step.arguments[i]);
            if (const auto* what = std::get_if<const char*>(&checked))
                throw std::invalid_argument(fmt::format("script line {}: {} {} is not {}", number,
                                                        step.command, Printable(step.arguments[i]), *what));
            // "bot 2 Ace 1" keeps three arguments but only the values 2 and 1, so a value's index
            // can differ from its argument's.
            if (kind != Argument::Name) step.values.push_back(std::get<double>(checked));
        }
        steps.push_back(std::move(step));
    }
    // The steps are run in list order up to the first one not yet due, so they must be sorted; the
    // sort is stable, so steps of equal time keep the script's order.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const GameScriptStep& a, const GameScriptStep& b) { return a.at < b.at; });
    return steps;
}
