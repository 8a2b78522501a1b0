// The PreBench's view of a shell document (memory modules, drives): objects and
// arrays of objects as collapsible nodes titled by their first string value, leaves
// as "key: value" lines with the values in a column, strings copyable with a click,
// numbers in the user's locale, and a filter that highlights and opens matches.
//
//     JsonTreeView view{"DD", 8, "", 0, "", {0, 1, 0, 1}};
//     for (const auto& disk : drives) view.Draw(disk, "", 0, 0);
//
// Read-only while drawing; main thread only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

struct JsonTreeView
{
    std::string_view name;
    int keyColumn = 0;
    std::string_view label;
    int defaultOpenDepth = 0;
    std::string_view filter;
    float highlight[4] = {0, 1, 0, 1};

    void Draw(const nlohmann::ordered_json& node, const std::string& key, int depth, int index) const;
    bool Matches(const nlohmann::ordered_json& node, const std::string& key) const;
};

std::string JsonValueText(const nlohmann::ordered_json& node);
std::string JsonNumberText(const nlohmann::ordered_json& node);
std::string FirstStringValue(const nlohmann::ordered_json& node);
bool ContainsNoCase(std::string_view text, std::string_view needle);
