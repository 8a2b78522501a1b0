/*
 * Keeps the user's past runs as numbered JSON files in one folder and mirrors them in the
 * RunHistory map, whose key is the file's number. A saved run only becomes a file and raises
 * HistoryRescanPending; ScanRunHistory later parses files into records, a limited batch per call.
 * Field readers check types and ranges, so a damaged file is logged and left out while the others
 * still load. Notes are written back into the same file, and a removed run is moved to a second
 * folder before it leaves the map.
 */
#include "Flow/RunHistory.h"

#include "Core/Assets.h"
#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/UserFiles.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Flow/RunDocumentView.h"
#include "Platform/AtomicFile.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

// Keyed by the number in the file name, not by the record's own runId, which comes from inside the
// document.
std::map<std::int32_t, RunRecord> RunHistory;
std::int32_t SelectedRunId = 0;
// Set when a record was written or a scan stopped at its batch limit; the next scan clears it
// first.
bool HistoryRescanPending = false;

namespace
{
// Run records are the user's own data: readable by the user only.
constexpr mode_t RunFileMode = 0600;

fs::path RunFilePath(std::string_view folder, std::int32_t number)
{
    return fs::path(std::string(folder)) / std::to_string(number);
}

// One folder level; the parent must exist already.
bool EnsureDirectory(const fs::path& path)
{
    const fs::file_status status = fs::status(path);
    if (fs::is_directory(status)) return true;
    std::error_code error;
    fs::create_directory(path, error);
    if (error)
    {
        LogLine("E: Failed to create directory:{} error:{}", path.string(), error.message());
        return false;
    }
    LogLine("D: Created directory:{}", path.string());
    return true;
}

// Every valid run number among the folder's regular files.
std::set<std::int32_t> RunNumbersInFolder()
{
    // The set is sorted, which callers rely on: its last element is the largest number, and a walk
    // from the front meets the gaps in order.
    std::set<std::int32_t> numbers;
    const fs::path folder(UserFile(RunHistoryFolder));
    if (!fs::is_directory(fs::status(folder))) return numbers;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    {
        if (!entry.is_regular_file()) continue;
        if (const auto number = ParseRunNumber(entry.path().filename().string())) numbers.insert(*number);
    }
    return numbers;
}

// A JSON number as int64, the way the record's integer fields take it: a floating
// value is truncated; one that does not fit is an error rather than a wrapped value.
std::int64_t NumberAsInt64(const nlohmann::json& value)
{
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float())
    {
        // The range is tested before the cast because converting an out-of-range double to an
        // integer is undefined behaviour. A value such as -2.7 becomes -2.
        const double d = value.get<double>();
        // 2^63 is exactly representable; every double below it and at or above -2^63
        // converts without overflow.
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        throw std::out_of_range("number out of range");
    }
    throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()),
                                             &value);
}

std::int32_t NumberAsInt32(const nlohmann::json& value)
{
    // Unsigned values are compared in their own type before narrowing: 2147483647 passes and
    // 2147483648 throws.
    if (value.is_number_unsigned())
    {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            throw std::out_of_range("number out of range");
        return static_cast<std::int32_t>(u);
    }
    const std::int64_t v = NumberAsInt64(value);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("number out of range");
    return static_cast<std::int32_t>(v);
}

float NumberAsFloat(const nlohmann::json& value)
{
    // The explicit check keeps booleans out, which get<float> alone would accept as 0 or 1.
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()),
                                                 &value);
    return value.get<float>();
}

// Shared path of the four public field readers. An absent key leaves the target as it was, so the
// record's defaults stand. A key that is present with the wrong type, null included, is logged by
// name and the exception passes on, which makes the scan skip the whole file.
template <typename Convert>
void ReadField(const nlohmann::json& json, const char* key, Convert convert)
{
    if (!json.is_object()) return;
    const auto it = json.find(key);
    if (it == json.end()) return;
    try
    {
        convert(*it);
    }
    catch (const std::exception&)
    {
        LogLine("E: Processing field:{}", key);
        throw;
    }
}

RunComponent ReadRunComponent(const nlohmann::json& json)
{
    RunComponent component;
    ReadStringField(json, "uctype", component.type);
    // The type must be exactly three bytes long; any other length rejects the entire record, not
    // just this component.
    if (component.type.size() != 3) throw std::runtime_error("Invalid component");
    ReadIntField(json, "ucstatus", component.status);
    ReadStringField(json, "ucurl", component.link);
    ReadStringField(json, "ucdesc", component.description);
    ReadStringField(json, "ucdisq", component.disqualification);
    // The null test may index only because contains came first: operator[] on a const object
    // requires the key to exist. Absent and null both mean no columns.
    if (json.contains("ucbenchcols") && !json["ucbenchcols"].is_null())
    {
        // The columns of all objects are joined into one list in array order, so [{"a":1},{"b":2}]
        // yields a, then b.
        for (const nlohmann::json& columns : json["ucbenchcols"])
        {
            if (!columns.is_object()) throw std::runtime_error("Invalid bench columns");
            for (const auto& [name, value] : columns.items())
                component.benchColumns.emplace_back(name, NumberAsFloat(value));
        }
    }
    return component;
}
} // namespace

// The label depends on SelectedRunId at the moment of the call, so it matches a component's window
// only while that component's run is the selected one.
std::string RunComponentLabel(const RunComponent& component)
{
    return RunComponentTitle(std::to_string(SelectedRunId), component);
}

// Groups components by the first letter of their type, in order of first appearance: CPU, GPU,
// GPU, SSD gives "C|G2|S (4)". The result is cached and is not rebuilt when components change
// later; clear partsText to force that.
const std::string& RunRecord::PartsText()
{
    if (!partsText.empty()) return partsText;
    std::vector<std::pair<char, int>> counts;
    for (const RunComponent& component : components)
    {
        const char letter = component.type.empty() ? '?' : component.type.front();
        auto it = std::find_if(counts.begin(), counts.end(), [letter](const auto& c) { return c.first == letter; });
        if (it == counts.end())
            counts.emplace_back(letter, 1);
        else
            ++it->second;
    }
    std::string text;
    for (const auto& [letter, count] : counts)
    {
        if (!text.empty()) text += '|';
        text += letter;
        if (count >= 2) text += std::to_string(count);
    }
    partsText = fmt::format("{} ({})", text, components.size());
    return partsText;
}

// Accepts an optional minus sign followed by decimal digits and nothing else, so "", "-", "+5" and
// "12.json" give nullopt. Leading zeros are allowed, which means "7" and "007" both yield 7.
std::optional<std::int32_t> ParseRunNumber(std::string_view name)
{
    std::size_t i = 0;
    const bool negative = !name.empty() && name[0] == '-';
    if (negative) i = 1;
    if (i == name.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < name.size(); ++i)
    {
        const char c = name[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Past the range already: any further digit only grows it.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::int32_t MaxRunId()
{
    const std::set<std::int32_t> numbers = RunNumbersInFolder();
    return numbers.empty() ? 0 : *numbers.rbegin();
}

// Chooses the number before touching the disk: files 1, 2 and 5 lead to 6, and a missing or empty
// folder leads to 1. A folder that cannot be created only logs and returns, whereas a failed write
// throws, so callers must be ready for both.
void SaveRunRecord(const std::vector<std::uint8_t>& bytes)
{
    const std::set<std::int32_t> numbers = RunNumbersInFolder();
    std::int32_t number = 1;
    if (!numbers.empty())
    {
        const std::int32_t largest = *numbers.rbegin();
        if (largest < std::numeric_limits<std::int32_t>::max())
            number = largest + 1;
        else
        {
            // The largest number is taken: the smallest free positive one serves, so
            // the next record neither wraps to a negative number nor replaces a run.
            number = 1;
            // With 1, 2, 4 and 2147483647 in use, the candidate moves to 2, then 3, and stops at 4
            // because 3 is free. Zero and negative numbers are passed over.
            for (const std::int32_t used : numbers)
            {
                if (used < number) continue;
                if (used != number) break;
                ++number;
            }
        }
    }
    if (!EnsureDirectory(fs::path(UserFile(RunHistoryFolder)))) return;
    const fs::path path = RunFilePath(UserFile(RunHistoryFolder), number);
    std::string error;
    if (!WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                             RunFileMode, &error))
        throw std::runtime_error(fmt::format("WriteFileBytes failed on:{} {}", path.string(), error));
    LogLine("I: Wrote run result:{}", number);
    // The record is not put into RunHistory here; the flag asks for a scan to load it from the
    // file.
    HistoryRescanPending = true;
    PlayClickSound();
}

// With keep false the map is rebuilt from nothing; with keep true loaded records stay, unsaved
// edits included, and only files not yet in the map are read.
void ScanRunHistory(bool keep)
{
    if (!keep) RunHistory.clear();
    // Must be cleared before the loop, since reaching the batch limit sets it again.
    HistoryRescanPending = false;
    const fs::path folder(UserFile(RunHistoryFolder));
    if (!fs::is_directory(fs::status(folder))) return;
    int loaded = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        const std::optional<std::int32_t> number = ParseRunNumber(name);
        if (!number)
        {
            LogLine("E: Skipping invalid result file:{}", name);
            continue;
        }
        if (RunHistory.contains(*number))
        {
            // With keep true a number already in the map is the normal case and stays quiet. After
            // a clear it means two names gave the same number, such as "7" and "007", and the one
            // met first wins.
            if (!keep) LogLine("E: Skipping duplicate result file:{}", name);
            continue;
        }
        // Tested only once another unloaded file has turned up, so a folder holding exactly one
        // batch does not request a further scan. Files that fail to parse do not count, and being
        // absent from the map they are tried again by the next scan.
        if (loaded == RunHistoryScanBatch)
        {
            HistoryRescanPending = true;
            break;
        }
        try
        {
            const std::vector<std::uint8_t> bytes = ReadFile(entry.path().string());
            const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
            // Anything but an object would load as an empty run that cannot keep a note.
            if (!json.is_object()) throw std::runtime_error("not a run record");
            // Filled as a local and moved into the map only when complete, so an exception halfway
            // leaves no partial record behind.
            RunRecord record;
            ReadRunRecord(record, json);
            RunHistory.emplace(*number, std::move(record));
            ++loaded;
        }
        catch (const std::exception& e)
        {
            LogLine("E: Skipping corrupt result:{} {}", name, e.what());
        }
    }
}

void ReadFloatField(const nlohmann::json& json, const char* key, float& out)
{
    ReadField(json, key, [&out](const nlohmann::json& v) { out = NumberAsFloat(v); });
}

void ReadInt64Field(const nlohmann::json& json, const char* key, std::int64_t& out)
{
    ReadField(json, key, [&out](const nlohmann::json& v) { out = NumberAsInt64(v); });
}

void ReadIntField(const nlohmann::json& json, const char* key, std::int32_t& out)
{
    ReadField(json, key, [&out](const nlohmann::json& v) { out = NumberAsInt32(v); });
}

void ReadStringField(const nlohmann::json& json, const char* key, std::string& out)
{
    ReadField(json, key, [&out](const nlohmann::json& v) { out = v.get<std::string>(); });
}

// Expects a fresh record, because components are appended to what is there. Absent fields keep
// their defaults, while a malformed one throws.
void ReadRunRecord(RunRecord& record, const nlohmann::json& json)
{
    // The whole document is kept so that SaveRunNote can write back fields that this code does not
    // read.
    record.document = json;
    ReadFloatField(json, "urqrxver", record.version);
    ReadInt64Field(json, "urid", record.runId);
    ReadInt64Field(json, "urts", record.timestamp);
    ReadIntField(json, "urstatus", record.status);
    ReadStringField(json, "urmsname", record.systemName);
    ReadStringField(json, "urmsurl", record.systemLink);
    ReadStringField(json, "urrjwarn", record.warning);
    ReadStringField(json, "v_urnote", record.note);
    if (!json.is_object() || !json.contains("userComponents")) return;
    const nlohmann::json& components = json["userComponents"];
    if (components.is_null()) return;
    if (!components.is_array()) throw std::runtime_error("Invalid components");
    std::map<std::string, std::int32_t> perType;
    for (const nlohmann::json& element : components)
    {
        RunComponent component = ReadRunComponent(element);
        // Counts per type from 1 in array order; RunComponentTitle needs the ordinal to tell two
        // components of one type apart.
        component.ordinal = ++perType[component.type];
        record.components.push_back(std::move(component));
    }
}

bool SaveRunNote(RunRecord& record, std::int32_t number)
{
    try
    {
        // Stored under the key ReadRunRecord reads, so the note returns with the next load. The
        // in-memory document keeps the change even if writing fails.
        record.document["v_urnote"] = record.note;
        // Throws when the note holds invalid UTF-8; the handler below turns that into a logged
        // false.
        const std::string text = record.document.dump();
        if (!text.empty())
        {
            const fs::path path = RunFilePath(UserFile(RunHistoryFolder), number);
            std::string error;
            if (!WriteFileAtomically(path, text, RunFileMode, &error))
                throw std::runtime_error(fmt::format("WriteFileBytes failed on:{} {}", path.string(), error));
        }
        LogLine("I: Saved result:{}", number);
        PlayClickSound();
        return true;
    }
    catch (const std::exception& e)
    {
        LogLine("E: Unable save result:{} {}", number, e.what());
        return false;
    }
}

void RemoveSelectedRun()
{
    try
    {
        const std::int32_t number = SelectedRunId;
        if (!EnsureDirectory(fs::path(UserFile(RunHistoryRemovedFolder)))) return;
        std::error_code error;
        // The file moves first, so a failed rename leaves map, windows and selection as they were.
        // A file of the same number already in the removed folder is replaced.
        fs::rename(RunFilePath(UserFile(RunHistoryFolder), number), RunFilePath(UserFile(RunHistoryRemovedFolder), number), error);
        if (error)
        {
            LogLine("E: Failed to remove run:{} {}", number, error.message());
            return;
        }
        const auto it = RunHistory.find(number);
        if (it == RunHistory.end()) return;
        // Windows are closed while SelectedRunId still names this run, because the labels are
        // built from it, and before the erase that destroys the components.
        for (const RunComponent& component : it->second.components)
            ComponentDetailsWindows.erase(RunComponentLabel(component));
        LogLine("I: Removed run:{}", number);
        EventTrail::Add(fmt::format("HstDelUR{}", number));
        PlayClickSound();
        RunHistory.erase(it);
        // Selection goes to the next higher number, or to the highest left if there is none: from
        // 3, 5 and 8, removing 5 selects 8 and removing 8 selects 5. When the map becomes empty,
        // SelectedRunId keeps the removed number.
        const auto next = RunHistory.upper_bound(number);
        if (next != RunHistory.end())
            SelectedRunId = next->first;
        else if (!RunHistory.empty())
            SelectedRunId = RunHistory.rbegin()->first;
    }
    catch (const std::exception&)
    {
        LogLine("E: Unable to remove run");
    }
}

std::string NoteForEditing(std::string_view note)
{
    if (note.size() <= RunNoteMaxBytes) return std::string(note);
    // The byte at cut is the first one dropped, and the early return guarantees that it exists. If
    // it is the third byte of a three-byte character, cut moves back two and the whole character
    // goes.
    std::size_t cut = RunNoteMaxBytes;
    // Back up over continuation bytes (10xxxxxx) to the start of the character that
    // would be split, so the field never holds half a character.
    while (cut > 0 && (static_cast<unsigned char>(note[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(note.substr(0, cut));
}
