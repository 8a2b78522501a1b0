/*
 * Checks run documents and turns them into score lists, a JSON record and HTML pages. A text first
 * passes ShapeCheck, which counts its parts without building them, and only then is parsed into a
 * value. ExtractScores and SystemRows read that value, and BuildRunRecord and RenderResultPage
 * present scores already extracted. ShapeCheck's idea of what is a score or a row has to match
 * those two readers, so a change to one side needs the same change on the other.
 */
#include "StandIns/WebService/ResultPage.h"

#include "Core/JsonV1.h"
#include "StandIns/WebService/HttpRequest.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace
{
// A text that reads whole as a number (finite or not).
std::optional<double> NumberInText(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    double number = 0.0;
    // from_chars takes no leading blank or plus sign, and the end test refuses leftovers: "12.5"
    // reads, "12 fps" does not. "inf" and "nan" do read, while "1e999" is out of range and gives
    // nothing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// A text or number that reads whole as a finite number.
std::optional<double> NumberOf(const nlohmann::json& value)
{
    std::optional<double> number;
    if (value.is_number())
        number = value.get<double>();
    else if (value.is_string())
        number = NumberInText(value.get_ref<const std::string&>());
    // Drops the infinities and NaN that NumberInText lets through, so callers treat a text such as
    // "inf" as plain text.
    return number && std::isfinite(*number) ? number : std::nullopt;
}

// All modes bound the nesting. The two document modes also bound components, scores and system
// rows; StoredDocument leaves out the total of values, the number of "componentInfo" members and
// the text lengths.
enum class CheckMode
{
    Payload,        // any payload: its values and nesting
    RunDocument,    // an upload: and the run document's bounds and scores
    StoredDocument, // a run stored before the bounds: the shape bounds alone
};

// One pass over a JSON text (the JSON library's event parser, which builds nothing
// and keeps no stack of its own beyond a bit per level) that counts what a parsed
// value would hold and stops at the first bound it passes. It reads the run
// document's parts as ExtractScores and SystemRows do; where they would keep one of
// several members of the same name, it counts all of them, so that its counts are
// never below theirs.
class ShapeCheck
{
public:
    using json = nlohmann::json;
    explicit ShapeCheck(CheckMode mode) : m_mode(mode) {}

    // 0 within the bounds, else the status the text is refused with.
    int status = 0;

    // The numbers given to Scalar and Number are text lengths for the row count: 4 for null, 5 for
    // false (true is shorter), and 20 for the longest 64-bit integers, such as
    // -9223372036854775808.
    bool null() { return Scalar(4); }
    bool boolean(bool) { return Scalar(5); }
    bool number_integer(json::number_integer_t value) { return Number(static_cast<double>(value), 20); }
    bool number_unsigned(json::number_unsigned_t value) { return Number(static_cast<double>(value), 20); }
    // The text is the number as written in the document, so its length can be far above what the
    // value needs; Number caps it.
    bool number_float(json::number_float_t value, const json::string_t& text) { return Number(value, text.size()); }
    bool string(json::string_t& text) { return String(text); }
    // JSON text has no binary values; the parser's interface asks for this callback all the same.
    bool binary(json::binary_t&) { return Refuse(400); }
    bool start_object(std::size_t) { return Open(true); }
    bool start_array(std::size_t) { return Open(false); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return Refuse(400); }

    // Runs before the member's value is read, and leaves the name in the frame where Value and
    // String look it up. A frame is there, since a name only comes after its object was opened.
    bool key(json::string_t& name)
    {
        if (m_mode == CheckMode::Payload) return true;
        if (!AnyText(name)) return false;
        Frame& frame = m_frames.back();
        switch (frame.role)
        {
        case Role::Root:
        case Role::Component: frame.key = name; return true;
        case Role::ComponentInfo:
            frame.key = name;
            // Each member starts its own byte count, so MaxTextBytes holds for one member and not
            // for the whole object.
            m_rowBytes = 0;
            return (++m_infoMembers <= MaxInfoMembers || m_mode == CheckMode::StoredDocument) && Name(name.size())
                       ? true
                       : Refuse(413);
        case Role::SystemInfo:
            m_rowBytes = 0;
            // Never set back, so the rows of a repeated "systemInfo" add up.
            return ++m_systemRows <= MaxSystemRows && Name(name.size()) ? true : Refuse(413);
        case Role::SystemValue:
        // The 3 stands for two quotes and a colon: the name abc takes 6 bytes as "abc": in the
        // row's JSON.
        case Role::InfoValue: return RowText(name.size() + 3);
        case Role::BenchObject:
        case Role::BenchEntry: return Name(name.size()) ? true : Refuse(413);
        default: return true;
        }
    }

private:
    // A container gets its role when it opens, from its parent's role and, in the root and in a
    // component, the member name. Containers inside Other stay Other, so nothing in them is taken
    // for a row or a score.
    enum class Role
    {
        Root,          // the document
        SystemInfo,    // its "systemInfo" object: one page row a member
        SystemValue,   // a row's value (within it, one that is no text: shown as its JSON)
        Components,    // its "components" array
        Component,     // an object in it
        ComponentInfo, // its "componentInfo"
        InfoValue,     // a member's value in it (within it, one that is no text)
        BenchObject,   // its "benchmarks" as an object of named results
        BenchArray,    // its "benchmarks" as an array of result objects
        BenchEntry,    // an object in that array
        Other,
    };
    // One for each open container, the innermost last.
    struct Frame
    {
        Role role;
        std::string key; // the member being read, where the role asks for it
    };

    bool Refuse(int code)
    {
        status = code;
        return false;
    }

    // A stored document's texts are cut when its page shows them; an upload's are
    // bounded.
    bool Name(std::size_t bytes) const { return m_mode == CheckMode::StoredDocument || bytes <= MaxNameBytes; }

    // Every text and name of an upload, wherever it stands.
    bool AnyText(const std::string& text)
    {
        // The other modes pass here: a stored run's long texts must still load.
        if (m_mode != CheckMode::RunDocument) return true;
        if (text.find('\0') != std::string::npos) return Refuse(400);
        return text.size() <= MaxOtherTextBytes ? true : Refuse(413);
    }

    // Every value, before it is read: counted, and its place in the document found.
    bool Value(bool container, bool object)
    {
        // The mode test comes first, so a stored document's values are not even counted.
        if (m_mode != CheckMode::StoredDocument && ++m_values > MaxJsonValues) return Refuse(413);
        if (m_mode == CheckMode::Payload) return true;
        // Must be set back for each value: InRow reads it right after, and a leftover role would
        // count this value towards an earlier row.
        m_role = Role::Other;
        if (m_frames.empty())
        {
            // A root that is no object is not refused here; it gets no role, and ExtractScores and
            // SystemRows find nothing in it.
            if (object) m_role = Role::Root;
            return true;
        }
        const Frame& parent = m_frames.back();
        switch (parent.role)
        {
        case Role::Root:
            if (object && parent.key == "systemInfo") m_role = Role::SystemInfo;
            if (container && !object && parent.key == "components") m_role = Role::Components;
            break;
        case Role::SystemInfo:
        case Role::SystemValue:
            // Passes the role down, so everything nested in a row's value counts towards that row.
            m_role = Role::SystemValue;
            break;
        case Role::Components:
            // Counts elements that are no objects too, although ExtractScores skips them; the
            // count may be above its result but not below.
            if (++m_components > MaxRunComponents) return Refuse(413);
            if (object)
            {
                m_role = Role::Component;
                // The limit for one component starts afresh, while m_scores runs on over the whole
                // document.
                m_componentScores = 0;
            }
            break;
        case Role::Component:
            if (object && parent.key == "componentInfo")
            {
                m_role = Role::ComponentInfo;
                m_infoMembers = 0;
            }
            if (container && parent.key == "benchmarks") m_role = object ? Role::BenchObject : Role::BenchArray;
            break;
        case Role::ComponentInfo:
        case Role::InfoValue:
            m_role = Role::InfoValue;
            break;
        case Role::BenchArray:
            // Only objects directly in the array hold results. A container inside an entry falls
            // to the default case, as ExtractScores takes no score from one.
            if (object) m_role = Role::BenchEntry;
            break;
        default: break;
        }
        return true;
    }

    bool Open(bool object)
    {
        // Has to come first: it finds the role that the row test and the new frame use.
        if (!Value(true, object)) return false;
        // Tested before the push, so exactly MaxJsonDepth containers can be open at once and one
        // more is refused.
        if (m_frames.size() >= static_cast<std::size_t>(MaxJsonDepth)) return Refuse(400);
        // The two bytes are the brackets. The value {"a":true} counts 2 here, 4 for its name and 5
        // for true: 11, where its JSON has 10 characters.
        if (InRow() && !RowText(2)) return false;
        m_frames.push_back({m_role, {}});
        return true;
    }

    bool Close()
    {
        // m_role is left as it was; the next Value call sets it.
        m_frames.pop_back();
        return true;
    }

    // A value that is no container, no text and no number.
    bool Scalar(std::size_t textBytes)
    {
        if (!Value(false, false)) return false;
        return InRow() ? RowText(textBytes) : true;
    }

    bool Number(double value, std::size_t textBytes)
    {
        if (!Value(false, false)) return false;
        // As JSON a number takes some 20 characters at most, however it was written.
        if (InRow()) return RowText(std::min<std::size_t>(textBytes, 24));
        const Role parent = m_frames.empty() ? Role::Other : m_frames.back().role;
        // A number counts as a score only as a direct member of a results object; one standing
        // straight in a "benchmarks" array does not.
        if (parent == Role::BenchObject || parent == Role::BenchEntry) return Score(value);
        return true;
    }

    bool String(const std::string& text)
    {
        // Every string is counted as a value before its length is looked at, so a text over both
        // bounds is refused for the count.
        if (!Value(false, false)) return false;
        if (m_mode == CheckMode::Payload) return true;
        if (!AnyText(text)) return false;
        const Frame* parent = m_frames.empty() ? nullptr : &m_frames.back();
        if (!parent) return true;
        // A family is a name; a member's text as it is, a text within a member's other
        // value with its quotes.
        if (parent->role == Role::ComponentInfo && parent->key == "familyGroup" && !Name(text.size()))
            return Refuse(413);
        // A text that is itself the member's value is shown bare; one deeper inside is shown as
        // JSON, hence two more bytes for its quotes.
        if (InRow())
            return RowText(text.size() +
                           (parent->role == Role::SystemInfo || parent->role == Role::ComponentInfo ? 0 : 2));
        switch (parent->role)
        {
        case Role::BenchObject:
        case Role::BenchEntry:
            // A text that reads as a number is a score, as in ExtractScores: "12.5" counts as
            // 12.5. "inf" lands here as well, and IsHonestScore then refuses an upload that holds
            // it.
            if (const auto number = NumberInText(text)) return Score(*number);
            // A test's name, which prefixes the labels of the entry's scores.
            return parent->role == Role::BenchEntry && !Name(text.size()) ? Refuse(413) : true;
        default: return true;
        }
    }

    bool Score(double value)
    {
        // Only an upload is judged by the value; a stored run's score is counted whatever it is.
        if (m_mode == CheckMode::RunDocument && !IsHonestScore(value)) return Refuse(400);
        if (++m_componentScores > MaxComponentScores || ++m_scores > MaxRunScores) return Refuse(413);
        return true;
    }

    // Within a system row's or a "componentInfo" member's value.
    bool InRow() const { return m_role == Role::SystemValue || m_role == Role::InfoValue; }

    // Bytes of the system row or "componentInfo" member being read (its value as JSON,
    // about).
    bool RowText(std::size_t bytes)
    {
        m_rowBytes += bytes;
        return m_mode == CheckMode::StoredDocument || m_rowBytes <= MaxTextBytes ? true : Refuse(413);
    }

    CheckMode m_mode;
    // Empty before the root opens and after it closes, so the code that looks at the parent tests
    // for that.
    std::vector<Frame> m_frames;
    Role m_role = Role::Other; // of the value being read
    std::size_t m_values = 0;
    std::size_t m_components = 0;
    // Since the last component opened.
    std::size_t m_componentScores = 0;
    // Over the whole document.
    std::size_t m_scores = 0;
    std::size_t m_systemRows = 0;
    // Since the last "componentInfo" opened.
    std::size_t m_infoMembers = 0;
    // Since the last member name of "systemInfo" or "componentInfo".
    std::size_t m_rowBytes = 0;
};

// 0 when the text is within the mode's bounds, else the status it is refused with.
int ShapeStatus(std::string_view text, CheckMode mode)
{
    ShapeCheck check(mode);
    const bool whole = nlohmann::json::sax_parse(text.begin(), text.end(), &check);
    // The parser returns false both for a refusal and for malformed text; 400 stands in where no
    // callback left a status.
    return whole ? 0 : (check.status != 0 ? check.status : 400);
}

nlohmann::json ReadChecked(std::string_view text, CheckMode mode)
{
    // The counting pass goes first, so that a text over the bounds is refused before memory is
    // spent on its values.
    if (const int status = ShapeStatus(text, mode); status != 0)
        throw HttpError(status, status == 413 ? "Payload Too Large" : "Bad Request");
    try
    {
        return ParseJsonLimited(text);
    }
    catch (const std::exception&)
    {
        // The parser's own errors become a 400 too, so callers have one exception type to handle
        // for a bad text.
        throw HttpError(400, "Bad Request");
    }
}

std::string TextOf(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    // A number is given as its JSON text, so a model written as 970 reads "970". Other kinds, and
    // a missing member, give an empty string.
    if (found->is_number()) return found->dump();
    return {};
}

std::string FormatScore(double value)
{
    // Six significant digits without trailing zeros: 12.50 gives "12.5" and 1234567 gives
    // "1.23457e+06".
    return fmt::format("{:.6g}", value);
}

std::string FormatTime(long long ms)
{
    // Whole seconds only: 1500 ms gives "1970-01-01 00:00:01 UTC".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    // The _r form fills the caller's struct, where gmtime would use one shared between threads.
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// Passed to fmt::format as an argument, not as part of the format text, so its braces need no
// doubling. The fill and the median mark are placed absolutely inside .bar, whose relative
// position their percentages refer to.
constexpr const char* Style = R"(
body{font-family:DejaVu Sans,sans-serif;margin:24px;background:#f4f5f7;color:#1d2330}
h1{font-size:26px;margin:0 0 4px} h2{font-size:20px;margin:0 0 8px}
.meta{color:#5b6475;margin-bottom:18px}
section{background:#fff;border-radius:8px;padding:14px 18px;margin-bottom:14px;box-shadow:0 1px 3px #0002}
table{border-collapse:collapse;width:100%} td,th{padding:4px 8px;text-align:left;font-size:14px}
tr:nth-child(even){background:#f7f8fa}
.bar{position:relative;height:14px;background:#e3e6ec;border-radius:3px;width:360px}
.fill{position:absolute;left:0;top:0;bottom:0;background:#3b7ddd;border-radius:3px}
.median{position:absolute;top:-3px;bottom:-3px;width:2px;background:#d9822b}
.legend{color:#5b6475;font-size:13px}
.family{color:#5b6475;font-size:14px}
.more{color:#5b6475;font-style:italic}
)";
} // namespace

bool IsHonestScore(double value)
{
    // Both ends belong to the range: 0 and MaxScoreValue pass, while -1 and NaN do not.
    return std::isfinite(value) && value >= 0.0 && value <= MaxScoreValue;
}

nlohmann::json ReadRunDocument(std::string_view text)
{
    return ReadChecked(text, CheckMode::RunDocument);
}

nlohmann::json ReadPayloadJson(std::string_view text)
{
    return ReadChecked(text, CheckMode::Payload);
}

std::optional<nlohmann::json> ReadStoredDocument(std::string_view text)
{
    try
    {
        // A refusal becomes an empty optional here, since there is no upload to answer with a
        // status.
        return ReadChecked(text, CheckMode::StoredDocument);
    }
    catch (const HttpError&)
    {
        return std::nullopt;
    }
}

std::string Shortened(std::string text, std::size_t bytes)
{
    if (text.size() <= bytes) return text;
    // Leaves room for the three dots: at a limit of 10, a 12-byte text is cut at 7. If byte 7 is
    // the second byte of a two-byte character, the cut moves back to 6 and the whole character
    // goes. A limit below 3 gives the dots alone.
    std::size_t end = bytes >= 3 ? bytes - 3 : 0;
    // Not within a character's UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text + "...";
}

std::string ComponentType(const std::string& family)
{
    if (family == "Processor") return "CPU";
    if (family == "Graphics Card") return "GPU";
    if (family == "Drive") return "SSD";
    if (family == "Memory Kit") return "RAM";
    // Also the answer for an empty family, when neither the document nor the labels told one.
    return "OTH";
}

// The first label that matches a rule decides, so the order of the scores matters where labels
// point to different families. No match gives an empty string.
std::string FamilyOfScores(const std::vector<std::pair<std::string, double>>& scores)
{
    // The names the benchmark programs and the run engine give their results.
    for (const auto& [label, value] : scores)
    {
        if (label.ends_with("RAMBench")) return "Memory Kit";
        if (label.ends_with("CPUBench")) return "Processor";
        if (label.starts_with("dx09") || label.starts_with("dx10")) return "Graphics Card";
        if (label == "sequentialRead" || label == "sequentialWrite") return "Drive";
    }
    return {};
}

std::string ComponentTitle(const ComponentScores& part)
{
    if (!part.model.empty()) return part.model;
    if (!part.family.empty()) return part.family;
    return "Unnamed part";
}

std::vector<ComponentScores> ExtractScores(const nlohmann::json& document)
{
    std::vector<ComponentScores> parts;
    if (!document.is_object()) return parts;
    const auto components = document.find("components");
    if (components == document.end() || !components->is_array()) return parts;
    for (const auto& component : *components)
    {
        // Skipped elements leave no gap, so a part's index can be lower than its index in the
        // document.
        if (!component.is_object()) continue;
        ComponentScores part;
        const auto info = component.find("componentInfo");
        if (info != component.end())
        {
            // TextOf copes with a "componentInfo" that is no object and gives empty texts.
            part.family = TextOf(*info, "familyGroup");
            part.model = TextOf(*info, "phyModel");
        }
        const auto benchmarks = component.find("benchmarks");
        if (benchmarks != component.end() && benchmarks->is_object())
        {
            for (const auto& [key, value] : benchmarks->items())
                if (const auto number = NumberOf(value)) part.scores.emplace_back(key, *number);
        }
        else if (benchmarks != component.end() && benchmarks->is_array())
        {
            for (const auto& bench : *benchmarks)
            {
                if (!bench.is_object()) continue;
                std::string prefix;
                // The JSON library walks members in name order, so the first text by name becomes
                // the prefix. This needs a pass of its own: in {"fps": 60, "name": "dx09"} the
                // score comes before the text. The result is the label "dx09 fps" with 60, from
                // which FamilyOfScores tells a graphics card.
                for (const auto& [key, value] : bench.items())
                    if (value.is_string() && !NumberOf(value) && !value.get_ref<const std::string&>().empty())
                    {
                        prefix = value.get<std::string>() + " ";
                        break;
                    }
                for (const auto& [key, value] : bench.items())
                    if (const auto number = NumberOf(value)) part.scores.emplace_back(prefix + key, *number);
            }
        }
        // Must follow the scores, since the guess reads their labels. A family given in the
        // document is kept.
        if (part.family.empty()) part.family = FamilyOfScores(part.scores);
        // A component without scores is kept too; the page shows it with a note.
        parts.push_back(std::move(part));
    }
    return parts;
}

nlohmann::json BuildRunRecord(long long id, long long receivedMs, const nlohmann::json& document,
                              const std::vector<ComponentScores>& components, const std::string& pageAddress)
{
    nlohmann::json record = nlohmann::json::object();
    // Null when the document has none; TextOf then gives empty texts and the name falls back to
    // "Unnamed PC".
    const nlohmann::json systemInfo =
        document.is_object() && document.contains("systemInfo") ? document["systemInfo"] : nlohmann::json();
    record["urid"] = id;
    record["urts"] = receivedMs;
    record["urstatus"] = 100;
    const auto joined = [&](const char* first, const char* second)
    {
        std::string name = TextOf(systemInfo, first);
        const std::string more = TextOf(systemInfo, second);
        // The space goes in only between two texts, so a lone model does not start with one.
        if (!more.empty()) name += (name.empty() ? "" : " ") + more;
        return name;
    };
    std::string name = joined("compSysManu", "compSysModel");
    if (name.empty()) name = joined("mbManu", "mbModel");
    record["urmsname"] = name.empty() ? std::string("Unnamed PC") : name;
    record["urmsurl"] = pageAddress;
    record["urrjwarn"] = "";
    if (systemInfo.is_object() && systemInfo.contains("qrxVersion"))
        if (const auto version = NumberOf(systemInfo["qrxVersion"])) record["urqrxver"] = *version;
    nlohmann::json list = nlohmann::json::array();
    for (const ComponentScores& part : components)
    {
        // An array with one object per score keeps the order and any repeated labels, which a
        // single object would lose.
        nlohmann::json columns = nlohmann::json::array();
        for (const auto& [label, value] : part.scores)
            columns.push_back({{label, value}});
        list.push_back({{"uctype", ComponentType(part.family)},
                        {"ucstatus", 100},
                        {"ucurl", pageAddress},
                        {"ucdesc", part.model.empty() ? part.family : part.model},
                        {"ucdisq", ""},
                        {"ucbenchcols", columns}});
    }
    record["userComponents"] = list;
    return record;
}

std::vector<std::pair<std::string, std::string>> SystemRows(const nlohmann::json& document)
{
    std::vector<std::pair<std::string, std::string>> rows;
    if (!document.is_object()) return rows;
    const auto info = document.find("systemInfo");
    if (info == document.end() || !info->is_object()) return rows;
    // Values that are no text appear as JSON on one line. The replace handler puts a substitute
    // character for invalid UTF-8, where the default would throw.
    for (const auto& [key, value] : info->items())
        rows.emplace_back(key, value.is_string() ? value.get<std::string>()
                                                 : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return rows;
}

// Texts that come from the run go through EscapeHtml before they join the page; numbers, times and
// ComponentType's fixed codes go in as they are.
std::string RenderResultPage(const ResultPageView& view)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    html += fmt::format("<title>Run {} - QRX results</title><style>{}</style></head><body>\n", view.id, Style);
    html += fmt::format("<h1>Run {}</h1><div class=\"meta\">{} run, uploaded {}</div>\n", view.id,
                        view.kind == "selective" ? "Selective" : "Full", FormatTime(view.receivedMs));

    html += "<section id=\"system\"><h2>System</h2><table>\n";
    for (const auto& [name, text] : view.system)
        html += "<tr><th>" + EscapeHtml(name) + "</th><td>" + EscapeHtml(text) + "</td></tr>\n";
    html += "</table>";
    // Gives nothing for a count of 0, so callers can append it untested. A count of 1 gives "1
    // more row of the system table is not shown."
    const auto more = [](long long count, const char* one, const char* many)
    {
        return count > 0 ? fmt::format("<p class=\"more\">{} more {} not shown.</p>", count, count == 1 ? one : many)
                         : std::string();
    };
    html += more(view.moreSystemRows, "row of the system table is", "rows of the system table are");
    html += "</section>\n";

    for (std::size_t c = 0; c < view.components.size(); ++c)
    {
        const ComponentScores& part = view.components[c];
        // moreScores and stats run parallel to the components by index; either may be shorter, and
        // a missing entry counts as 0 or as empty statistics.
        const std::string moreScores = more(c < view.moreScores.size() ? view.moreScores[c] : 0,
                                            "score of this component is", "scores of this component are");
        html += "<section class=\"component\"><h2>" + EscapeHtml(ComponentTitle(part)) +
                "</h2><div class=\"family\">" + EscapeHtml(part.family) + " (" + ComponentType(part.family) +
                ")</div>\n";
        if (part.scores.empty())
        {
            html += "<p>No scores.</p>" + moreScores + "</section>\n";
            continue;
        }
        html += "<table><tr><th>Score</th><th>Value</th><th>Against all stored runs</th><th>Best</th>"
                "<th>Median</th></tr>\n";
        for (std::size_t s = 0; s < part.scores.size(); ++s)
        {
            const auto& [label, value] = part.scores[s];
            const ScoreStats stats = c < view.stats.size() && s < view.stats[c].size() ? view.stats[c][s] : ScoreStats{};
            // Never 0, so the divisions below hold: without a best value the score is its own
            // scale, and a score of 0 is measured against 1.
            const double scale = stats.best > 0.0 ? stats.best : (value > 0.0 ? value : 1.0);
            // With a best of 200, a score of 50 fills 25.0% and a median of 120 puts the mark at
            // 60.0%. The best can leave out extreme values, so a score of 500 would give 250% and
            // is held at 100.
            const double fill = std::clamp(value / scale * 100.0, 0.0, 100.0);
            const double median = std::clamp(stats.median / scale * 100.0, 0.0, 100.0);
            html += fmt::format("<tr><td>{}</td><td>{}</td><td><div class=\"bar\"><div class=\"fill\" "
                                "style=\"width:{:.1f}%\"></div><div class=\"median\" style=\"left:{:.1f}%\">"
                                "</div></div></td><td>{}</td><td>{}</td></tr>\n",
                                EscapeHtml(label), FormatScore(value), fill, median, FormatScore(stats.best),
                                FormatScore(stats.median));
        }
        // The number of runs is taken from the component's first score and shown for the whole
        // table.
        html += fmt::format("</table>{}<div class=\"legend\">Bars: this run against the best of {} stored runs "
                            "(leaving out values far above the rest); the orange mark is their median.</div>"
                            "</section>\n",
                            moreScores, view.stats.size() > c && !view.stats[c].empty() ? view.stats[c][0].runs : 0);
    }
    // Tested before the empty case, so a page whose components were all left out does not claim
    // that the run holds none.
    if (view.moreComponents > 0)
        html += "<section>" + more(view.moreComponents, "component of this run is", "components of this run are") +
                "</section>\n";
    else if (view.components.empty())
        html += "<section><p>This run holds no components.</p></section>\n";
    html += "</body></html>\n";
    return html;
}

std::string RenderNotFoundPage(const std::string& what)
{
    // The text may repeat what was asked for, so it is escaped.
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Not found</title></head><body><h1>Not "
           "found</h1><p>" +
           EscapeHtml(what) + "</p></body></html>\n";
}

std::string RenderSignInPage()
{
    // Takes no input: the only thing filled in is the style sheet shared with the result page.
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in - QRX</title>"
        "<style>{}</style></head><body>\n<h1>Sign in</h1>\n<section><p>This web service keeps no "
        "accounts: every copy of Tarvoset that talks to it is served as a guest, and its runs are "
        "stored and shown without signing in.</p><p>You can close this page and go back to "
        "Tarvoset.</p></section>\n</body></html>\n",
        Style);
}
