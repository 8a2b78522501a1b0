// The web service's view of an uploaded run: the scores it finds in a run document,
// the run record it answers an upload with, and the result page.
//
//     std::vector<ComponentScores> parts = ExtractScores(document);
//     std::string html = RenderResultPage(view);   // every uploaded text escaped
//
// A run document holds "systemInfo" (an object of texts) and "components" (an array;
// each element has "componentInfo" with "familyGroup" and "phyModel", and
// "benchmarks"). The run engine writes "benchmarks" as an object of named results,
// each a text ("43.4"): every member whose text (or number) reads whole as a number
// is a score labelled by its name. The benchmark programs' own reply form, an array
// of objects, is read too: each object's numeric members, labelled by the member's
// name prefixed by the object's first non-numeric text (its test name) when it has
// one. A component without "familyGroup" (the memory of a machine whose SMBIOS table
// cannot be read has no "componentInfo" at all) takes the family its scores measure.
// Documents of other shapes give fewer scores, never an error.
//
// What a run document may hold is bounded (below), and ReadRunDocument checks it in
// one pass over the text before any of it is built: a document beyond a bound is
// refused for what it costs, whatever it says.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The bounds of a run document. A real one (the run engine's, completed by Tarvoset)
// holds a processor, the memory, one component per graphics card and per drive: some
// 4 components on a laptop, some 40 on a workstation with 8 cards and 30 drives.
// A component has at most 16 scores (the processor: 5 thread counts by 3 modes and
// its latency), a run some 250 on such a workstation; the system table has some 30
// rows; labels are at most some 30 bytes, models and system texts at most some 100.
// Each bound is several times what such a machine writes.
inline constexpr std::size_t MaxRunComponents = 128;
inline constexpr std::size_t MaxComponentScores = 64;
inline constexpr std::size_t MaxRunScores = 1024;
inline constexpr std::size_t MaxSystemRows = 256;
// A score's label, a system row's name, a benchmark's test name, a family.
inline constexpr std::size_t MaxNameBytes = 128;
// A model, a system row's text, any other member of a component's "componentInfo"
// (as JSON where it is no text).
inline constexpr std::size_t MaxTextBytes = 512;
// Members of a component's "componentInfo": a real one has at most some 20 (a drive's).
inline constexpr std::size_t MaxInfoMembers = 64;
// Any other text of a run document, and any member's name: a log line, the game's
// score history of a long session (some 50 bytes a game).
inline constexpr std::size_t MaxOtherTextBytes = 64u << 10;
// Values of any kind in a payload: a real run has some 300 (most of them its log
// lines), one of a machine with 100 drives some 6,000. Bounds what the parsed value
// costs, some 100 bytes a value.
inline constexpr std::size_t MaxJsonValues = 65536;
// A score above this is no measurement. The highest honest ones are frame rates of
// the simplest scene on the fastest cards and drive rates of memory-backed drives,
// some 10^5 (frames a second, MB/s); the processor's and memory's are lower still.
inline constexpr double MaxScoreValue = 1e9;

// Whether a score is a measurement that counts in the standings: finite, not
// negative, at most MaxScoreValue. (Runs stored before the bound may hold others:
// their pages show them, the standings leave them out.)
bool IsHonestScore(double value);

// A run document's text, checked and parsed: refused with HttpError (HttpRequest.h)
// 413 beyond a bound above or MaxJsonValues, 400 when it is no JSON, is nested deeper
// than MaxJsonDepth (Core/JsonV1.h), holds a score that is no honest value
// (negative, not finite, above MaxScoreValue), or a text or name holding a NUL
// character (shown, it would look like the text before it). Members that are not
// scores (texts that read as no number) are no error, as before.
nlohmann::json ReadRunDocument(std::string_view text);

// Any other payload's JSON text: refused with HttpError 413 beyond MaxJsonValues,
// 400 when it is no JSON or nested deeper than MaxJsonDepth; checked before it is
// built.
nlohmann::json ReadPayloadJson(std::string_view text);

// A document stored before the bounds (its page rows are made from it once): the
// bounds on the number of components, scores and system rows apply; the number of
// values, the texts' lengths and the scores' values do not (its page shows each text
// cut to its bound; a score that is no honest value stays out of the standings).
// Nothing when it is beyond a bound or no JSON: its page then shows the scores
// stored with it.
std::optional<nlohmann::json> ReadStoredDocument(std::string_view text);

// The text cut to at most `bytes` bytes at a character's start, with "..." in
// place of what is cut.
std::string Shortened(std::string text, std::size_t bytes);

struct ComponentScores
{
    std::string family; // "Processor", "Graphics Card", "Drive", "Memory Kit", ...
    std::string model;
    std::vector<std::pair<std::string, double>> scores;
};

// A score's standing among the stored runs (RunStore::Stats): each run counts once,
// with its best value of the score. `best` is the highest value that is not far above
// the rest (a few runs with outlandish values do not move it), `median` the median of
// all of them.
struct ScoreStats
{
    double best = 0.0;
    double median = 0.0;
    long long runs = 0;
};

std::vector<ComponentScores> ExtractScores(const nlohmann::json& document);

// The family a component's scores measure ("Memory Kit" for "1CoreReadRAMBench", ...);
// empty when they name none.
std::string FamilyOfScores(const std::vector<std::pair<std::string, double>>& scores);

// What a component is called: its model, else its family, else "Unnamed part".
std::string ComponentTitle(const ComponentScores& part);

// The three-letter type of a family ("Processor" CPU, "Graphics Card" GPU, "Drive"
// SSD, "Memory Kit" RAM; others "OTH").
std::string ComponentType(const std::string& family);

// The record answered with an upload: urid, urts, urstatus, urmsname, urmsurl,
// urrjwarn, urqrxver and userComponents (uctype, ucstatus, ucurl, ucdesc, ucdisq,
// ucbenchcols, one {label: value} object per score). The machine's name comes from
// systemInfo's compSysManu and compSysModel (else the board's mbManu and mbModel), the
// version from systemInfo's qrxVersion, which Tarvoset sets before uploading.
nlohmann::json BuildRunRecord(long long id, long long receivedMs, const nlohmann::json& document,
                              const std::vector<ComponentScores>& components, const std::string& pageAddress);

// The system table of a run's page: the members of the document's "systemInfo" in
// order, each with its text (a value that is not a text as its JSON).
std::vector<std::pair<std::string, std::string>> SystemRows(const nlohmann::json& document);

// A run's page shows at most the bounds of a run document: runs stored before the
// bounds may hold more, which the page counts and does not show.
struct ResultPageView
{
    long long id = 0;
    std::string kind;
    long long receivedMs = 0;
    std::vector<std::pair<std::string, std::string>> system;
    std::vector<ComponentScores> components;
    // Per component, per score: its standing among all stored runs.
    std::vector<std::vector<ScoreStats>> stats;
    // What is not shown: system rows, components, and per component its scores.
    long long moreSystemRows = 0;
    long long moreComponents = 0;
    std::vector<long long> moreScores;
};

std::string RenderResultPage(const ResultPageView& view);
std::string RenderNotFoundPage(const std::string& what);
// The sign-in page: this service keeps no accounts, so there is nothing to sign in to.
std::string RenderSignInPage();
