// The "Bench history" window: the stored runs newest first, the selected run's
// components and headline facts, its web report, a note, details windows of its
// components and the removal of the run.
//
//     SetRunHistorySource(&source);                    // the application's store
//     DrawRunHistoryWindow(&BenchHistoryOpen, clock);  // every frame while open
//
// The window reads the runs through RunHistorySource, a small view of the run history
// store (Flow/RunHistory.h, the source used unless another is set), so it can be shown
// over fixture records too. Main thread only.
#pragma once

#include "Flow/RunHistory.h"
#include "Flow/Widgets.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One stored run as the window shows it: the store's record.
using HistoryRun = RunRecord;

class RunHistorySource
{
public:
    virtual ~RunHistorySource() = default;
    // Run number -> run.
    virtual std::map<std::int32_t, HistoryRun>& Runs() = 0;
    // Reads the folder again; `keep` keeps the runs already loaded.
    virtual void Scan(bool keep) = 0;
    // Stores the note of a run; false when it could not be written.
    virtual bool SaveNote(int runNumber, const std::string& note) = 0;
    // Moves the selected run away (after the user confirmed).
    virtual void RemoveSelected() = 0;
    virtual std::int32_t& SelectedRunId() = 0;
    virtual bool& RescanPending() = 0;
    virtual void OpenHistoryFolder() = 0;
};

// Null goes back to the store.
void SetRunHistorySource(RunHistorySource* source);
RunHistorySource* GetRunHistorySource();

// "Excellent (87th percentile)"; the word alone at 0 and below.
std::string StatusText(int status);
// "1 min", "2 days", "1 month", "2 years", "n/a" for a negative difference.
std::string TimeAgoText(std::int64_t milliseconds);
// The list's status glyph: a check mark above 35, else a cross.
const char* HistoryStatusGlyph(int status);

// Console lines the window shows (the saved-note notice); set by the application.
extern std::function<void(const std::string&)> HistoryConsoleLine;

// `extraFlags` are added to the window's own (the interface passes the no-input flags
// in the frame the mouse became captured).
void DrawRunHistoryWindow(bool* open, double clockSeconds, ImGuiWindowFlags extraFlags = ImGuiWindowFlags_None);
