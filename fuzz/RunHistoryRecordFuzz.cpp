// Run-history records: any file content as the history loads it (JSON, then the
// record's fields and components), the parts text and labels, the note written back,
// and any file name as a run number; the note field's cut of any text.
#include "Flow/RunHistory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utf8.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto number = ParseRunNumber(text))
        if (ParseRunNumber(std::to_string(*number)) != number) std::abort();

    const std::string note = NoteForEditing(text);
    if (note.size() > RunNoteMaxBytes || text.substr(0, note.size()) != note) std::abort();
    if (utf8::is_valid(text.begin(), text.end()) && !utf8::is_valid(note.begin(), note.end())) std::abort();

    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return 0;
    RunRecord record;
    try
    {
        ReadRunRecord(record, json);
    }
    catch (const std::exception&)
    {
        // Skipped as corrupt by the history.
        return 0;
    }
    record.PartsText();
    for (const RunComponent& component : record.components)
    {
        if (component.type.size() != 3 || component.ordinal < 1) std::abort();
        RunComponentLabel(component);
    }
    // What SaveRunNote writes: the document with the note, compact.
    record.document["v_urnote"] = note;
    try
    {
        record.document.dump();
    }
    catch (const nlohmann::json::type_error&)
    {
        // A note that is not UTF-8: the save reports it and keeps the old file.
    }
    return 0;
}
