/*
 * Turns the text of a run document into component rows and opens one details window per row. The
 * text is parsed with key order kept, each entry gets a type, an ordinal within that type, a
 * description and its numeric benchmarks, and the finished rows are then stored under titles built
 * from run, type and ordinal. Entries of an unexpected shape are skipped or filled with fallbacks,
 * and only a document that is no object at all throws.
 */
#include "Flow/RunDocumentView.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <map>

namespace
{
// The run engine's family names of its components.
const std::map<std::string, std::string, std::less<>> FamilyTypes{
    {"Processor", "CPU"},
    {"Graphics Card", "GPU"},
    {"Drive", "SSD"},
    {"Memory", "RAM"},
};

// A missing key and a value that is no string both give an empty string, so callers test for
// emptiness instead of catching exceptions.
std::string TextOf(const nlohmann::ordered_json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The RAM component carries only benchmarks, named "...RAMBench".
std::string TypeOf(const nlohmann::ordered_json& component)
{
    const auto info = component.find("componentInfo");
    if (info != component.end() && info->is_object())
    {
        const auto type = FamilyTypes.find(TextOf(*info, "familyGroup"));
        if (type != FamilyTypes.end()) return type->second;
    }
    // Reached also when a component has a family that the table does not list, so a benchmark key
    // containing "RAM" can still settle the type.
    const auto benchmarks = component.find("benchmarks");
    if (benchmarks != component.end() && benchmarks->is_object())
        for (const auto& [key, value] : benchmarks->items())
            if (key.find("RAM") != std::string::npos) return "RAM";
    return "---";
}
} // namespace

std::vector<RunComponent> ComponentsOfRunDocument(std::string_view documentText)
{
    // The ordered variant keeps the keys as written, so the benchmark columns come out in document
    // order instead of sorted by name.
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(documentText);
    if (!document.is_object()) throw nlohmann::ordered_json::type_error::create(302, "run document is not an object", &document);
    std::vector<RunComponent> components;
    const auto list = document.find("components");
    // An empty list is written as the empty string.
    if (list == document.end() || !list->is_array()) return components;
    std::map<std::string, int> seen;
    for (const nlohmann::ordered_json& entry : *list)
    {
        if (!entry.is_object()) continue;
        RunComponent component;
        component.type = TypeOf(entry);
        // A new map entry starts at 0, so the first GPU gets ordinal 1 and the second gets 2.
        component.ordinal = ++seen[component.type];
        component.disqualification = NotRatedNote;
        const auto info = entry.find("componentInfo");
        if (info != entry.end() && info->is_object()) component.description = TextOf(*info, "phyModel");
        if (component.description.empty()) component.description = component.type == "RAM" ? "Memory" : component.type;
        const auto benchmarks = entry.find("benchmarks");
        if (benchmarks != entry.end() && benchmarks->is_object())
            for (const auto& [name, value] : benchmarks->items())
            {
                if (!value.is_string()) continue;
                const std::string text = value.get<std::string>();
                float number = 0.0f;
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
                // The whole text must be consumed: "12.5" becomes a column, while "12.5 MB", an
                // empty string or a value outside float's range is dropped without a message.
                if (error == std::errc() && end == text.data() + text.size()) component.benchColumns.emplace_back(name, number);
            }
        components.push_back(std::move(component));
    }
    return components;
}

std::string RunComponentTitle(const std::string& run, const RunComponent& component)
{
    std::string title = fmt::format("Run: {} {}", run, component.type);
    // The first GPU of run "local" is titled "Run: local GPU", the second "Run: local GPU.2".
    if (component.ordinal >= 2) title += fmt::format(".{}", component.ordinal);
    return title;
}

void OpenRunDocumentDetails(const std::vector<RunComponent>& components, const std::string& run)
{
    for (const RunComponent& component : components)
        ComponentDetailsWindows[RunComponentTitle(run, component)] = {true, component};
}
