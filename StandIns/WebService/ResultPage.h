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
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

struct ComponentScores
{
    std::string family; // "Processor", "Graphics Card", "Drive", "Memory Kit", ...
    std::string model;
    std::vector<std::pair<std::string, double>> scores;
};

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

struct ResultPageView
{
    long long id = 0;
    std::string kind;
    long long receivedMs = 0;
    std::vector<std::pair<std::string, std::string>> system;
    std::vector<ComponentScores> components;
    // Per component, per score: its standing among all stored runs.
    std::vector<std::vector<ScoreStats>> stats;
};

std::string RenderResultPage(const ResultPageView& view);
std::string RenderNotFoundPage(const std::string& what);
// The sign-in page: this service keeps no accounts, so there is nothing to sign in to.
std::string RenderSignInPage();
