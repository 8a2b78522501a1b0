// The run history: the run records the web service returns for each upload, kept one
// file per run in "User/RunHistory" (relative to the install folder, the current
// folder), loaded into memory on demand, annotated with a user note and removable.
//
//     SaveRunRecord(replyBytes);               // the upload's reply handler
//     ScanRunHistory(true);                    // the history window, while
//                                              //   HistoryRescanPending is set
//     for (auto& [number, record] : RunHistory)
//         Show(number, record.systemName, record.PartsText());
//     record.note = text; SaveRunNote(record, number);
//     SelectedRunId = number; RemoveSelectedRun();   // into "User/RunHistory/Removed"
//
// A run's file is named by its number in plain decimal (an optional "-" and digits,
// within a signed 32-bit integer); other names are ignored. Its content is the JSON
// object as the service sent it, with "v_urnote" added once a note was saved. Every
// write goes to a temporary file that is renamed over the target, so a crash leaves
// the old file or the new one, never half of either.
//
// Main thread only: the process-wide state below has no lock.
#pragma once

#include "Flow/Widgets.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// RunComponent (one rated component) and ComponentDetailsWindows come with the
// details windows (Flow/Widgets.h).

// The component's label, also the title of its details window: "Run: <SelectedRunId>
// <type>", then "." and the ordinal from the second one of a type on ("Run: 12 SSD.2").
std::string RunComponentLabel(const RunComponent& component);

// One run as the web service rated it.
struct RunRecord
{
    float version = 0.0f;      // "urqrxver"
    std::int64_t runId = 0;    // "urid": 0 for a selective run
    std::int64_t timestamp = 0; // "urts": milliseconds since 1970-01-01 UTC
    std::int32_t status = 0;   // "urstatus": 0-100
    std::string systemName;    // "urmsname"
    std::string systemLink;    // "urmsurl"
    std::string warning;       // "urrjwarn"
    std::string note;          // "v_urnote"
    nlohmann::json document;   // the whole object as read, to write the note back
    std::vector<RunComponent> components; // "userComponents"
    std::string partsText;     // cache of PartsText

    // The first letter of each component type with its count from 2 on, joined by
    // "|", then the number of components: "C|G|S2|R (5)". Cached.
    const std::string& PartsText();
};

// Loaded records by run number.
extern std::map<std::int32_t, RunRecord> RunHistory;
// The run selected in the history window; 0: none.
extern std::int32_t SelectedRunId;
// The folder must be scanned again: a record was saved, or a scan stopped early.
extern bool HistoryRescanPending;
// At most this many new records are loaded by one ScanRunHistory call.
inline constexpr int RunHistoryScanBatch = 5;
// The note field holds this many bytes.
inline constexpr std::size_t RunNoteMaxBytes = 63;

// A whole file name as a run number: an optional leading "-" and at least one digit,
// nothing else, within the range of int32; nullopt otherwise.
std::optional<std::int32_t> ParseRunNumber(std::string_view name);

// Stores a received record as a new run numbered MaxRunId() + 1 (or, once the largest
// number is taken, the smallest free positive one). Throws std::runtime_error when the
// file cannot be written; does nothing when the folder cannot be made.
void SaveRunRecord(const std::vector<std::uint8_t>& bytes);
// The largest run number among the folder's regular files; 0 when none or no folder.
// Filesystem failures other than a missing folder throw std::filesystem_error.
std::int32_t MaxRunId();
// Loads up to RunHistoryScanBatch new records; keep = false starts from scratch.
void ScanRunHistory(bool keep);
// Fills the record from its JSON object; throws on a wrongly typed field or a
// component whose type is not three characters ("Invalid component").
void ReadRunRecord(RunRecord& record, const nlohmann::json& json);
// Writes the record back with its note; false (logged) on failure.
bool SaveRunNote(RunRecord& record, std::int32_t number);
// Moves the selected run's file into "User/RunHistory/Removed" and drops it.
void RemoveSelectedRun();

// The note as the note field shows it: at most RunNoteMaxBytes bytes, cut before a
// UTF-8 character that would not fit whole.
std::string NoteForEditing(std::string_view note);

// The field readers: nothing when the key is absent; "E: Processing field:<key>"
// logged and the error passed on when the value has the wrong type.
void ReadFloatField(const nlohmann::json& json, const char* key, float& out);
void ReadInt64Field(const nlohmann::json& json, const char* key, std::int64_t& out);
void ReadIntField(const nlohmann::json& json, const char* key, std::int32_t& out);
void ReadStringField(const nlohmann::json& json, const char* key, std::string& out);
