// The web service's view of an uploaded run: the scores it finds in a run document,
// the run record it answers an upload with, and the result page.
//
//     std::vector<ComponentScores> parts = ExtractScores(document);
//     std::string html = RenderResultPage(view);   // every uploaded text escaped
//
// A run document holds "systemInfo" (an object of texts) and "components" (an array;
// each element has "componentInfo" with "familyGroup" and "phyModel", and
// "benchmarks", an array of objects). Every member of a benchmark object whose text
// (or number) reads whole as a number is a score, labelled by the member's name,
// prefixed by the object's first non-numeric text (its test name) when it has one.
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

// The three-letter type of a family ("Processor" CPU, "Graphics Card" GPU, "Drive"
// SSD, "Memory Kit" RAM; others "OTH").
std::string ComponentType(const std::string& family);

// The record answered with an upload: urid, urts, urstatus, urmsname, urmsurl,
// urrjwarn, urqrxver and userComponents (uctype, ucstatus, ucurl, ucdesc, ucdisq,
// ucbenchcols).
nlohmann::json BuildRunRecord(long long id, long long receivedMs, const nlohmann::json& document,
                              const std::vector<ComponentScores>& components, const std::string& pageAddress);

struct ResultPageView
{
    long long id = 0;
    std::string kind;
    long long receivedMs = 0;
    nlohmann::json document;
    std::vector<ComponentScores> components;
    // Per component, per score: its standing among all stored runs.
    std::vector<std::vector<ScoreStats>> stats;
};

std::string RenderResultPage(const ResultPageView& view);
std::string RenderNotFoundPage(const std::string& what);
