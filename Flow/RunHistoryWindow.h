// The "Bench history" window: the stored runs newest first, the selected run's
// components and headline facts, its web report, a note, details windows of its
// components and the removal of the run.
//
//     SetRunHistorySource(&source);                    // the application's store
//     DrawRunHistoryWindow(&BenchHistoryOpen, clock);  // every frame while open
//
// The window reads the runs through RunHistorySource, a small view of the run history
// store, so it can be shown over fixture records too. Main thread only.
#pragma once

#include "Flow/Widgets.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One stored run as the window shows it.
struct HistoryRun
{
    std::int64_t runId = 0;     // 0 = a selective run
    std::int64_t timestamp = 0; // milliseconds since 1970-01-01 UTC
    std::string partsText;      // "CPU GPU SSD RAM"
    int status = 0;
    std::string note;
    std::string warning;
    std::string systemName;
    std::string systemLink;
    std::vector<RunComponent> components;
};

class RunHistorySource
{
public:
    virtual ~RunHistorySource() = default;
    // Run number -> run.
    virtual const std::map<int, HistoryRun>& Runs() const = 0;
    // Reads the folder again; `keep` keeps the runs already loaded.
    virtual void Scan(bool keep) = 0;
    // Stores the note of a run; false when it could not be written.
    virtual bool SaveNote(int runNumber, const std::string& note) = 0;
    // Moves the selected run away (after the user confirmed).
    virtual void RemoveSelected() = 0;
    virtual int& SelectedRunId() = 0;
    virtual bool& RescanPending() = 0;
    virtual void OpenHistoryFolder() = 0;
};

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

void DrawRunHistoryWindow(bool* open, double clockSeconds);
