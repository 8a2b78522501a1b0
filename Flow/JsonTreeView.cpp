/*
 * Draws a JSON value as an ImGui tree by recursion and turns its leaves into text. Draw first asks
 * Matches, so a subtree without a filter hit is left out whole; objects and structured arrays then
 * call Draw for their children one level deeper, and leaves end as one line. ContainsNoCase
 * decides both what a filter shows and what is highlighted, while an empty filter shows everything
 * without highlighting.
 */
#include "Flow/JsonTreeView.h"

#include "Core/EventTrail.h"
#include "Core/Locale.h"
#include "Flow/Widgets.h"

#include <cctype>
#include <fmt/format.h>
#include <imgui.h>

// Unsigned is tested first because is_number_integer is true for unsigned values too, and a number
// above the int64 range would be misread as signed. The L option adds the locale's grouping, so
// 16384 reads 16,384 in US English.
std::string JsonNumberText(const nlohmann::ordered_json& node)
{
    if (node.is_number_unsigned()) return fmt::format(UserDefaultLocale(), "{:L}", node.get<std::uint64_t>());
    if (node.is_number_integer()) return fmt::format(UserDefaultLocale(), "{:L}", node.get<std::int64_t>());
    if (node.is_number_float()) return fmt::format(UserDefaultLocale(), "{:L}", node.get<double>());
    return {};
}

std::string JsonValueText(const nlohmann::ordered_json& node)
{
    if (node.is_null()) return "null";
    if (node.is_boolean()) return node.get<bool>() ? "true" : "false";
    if (node.is_string()) return node.get<std::string>();
    if (node.is_number()) return JsonNumberText(node);
    return {};
}

// ordered_json keeps insertion order, so first means first in the document: {"b": 1, "a": "x"}
// gives x. Strings inside nested values are not looked at.
std::string FirstStringValue(const nlohmann::ordered_json& node)
{
    if (!node.is_object()) return {};
    for (const auto& [key, value] : node.items())
        if (value.is_string()) return value.get<std::string>();
    return {};
}

bool ContainsNoCase(std::string_view text, std::string_view needle)
{
    // An empty filter has to be a miss here, or Draw would highlight every text; Matches lets it
    // pass on its own.
    if (needle.empty()) return false;
    if (needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    {
        std::size_t j = 0;
        while (j < needle.size() && std::tolower(static_cast<unsigned char>(text[i + j])) ==
                                        std::tolower(static_cast<unsigned char>(needle[j])))
            ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

// A hit on a container's own key keeps that container but not its children, which Draw tests again
// one by one.
bool JsonTreeView::Matches(const nlohmann::ordered_json& node, const std::string& key) const
{
    if (filter.empty()) return true;
    if (ContainsNoCase(key, filter)) return true;
    if (node.is_object())
    {
        for (const auto& [k, value] : node.items())
            if (Matches(value, k)) return true;
        return false;
    }
    if (node.is_array())
    {
        for (const auto& element : node)
            if (Matches(element, "")) return true;
        return false;
    }
    return ContainsNoCase(JsonValueText(node), filter);
}

void JsonTreeView::Draw(const nlohmann::ordered_json& node, const std::string& key, int depth, int index) const
{
    if (!Matches(node, key)) return;
    const ImVec4 highlightColour(highlight[0], highlight[1], highlight[2], highlight[3]);
    // ImGui applies DefaultOpen only while it has no stored state for a node, so one the user
    // folded stays folded under a filter.
    const bool open = filter.empty() ? depth < defaultOpenDepth : true;
    const ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_SpanAvailWidth | (open ? ImGuiTreeNodeFlags_DefaultOpen : 0);

    if (node.is_object())
    {
        // Object nodes share the label ##node, so the address keeps their ids apart; a document
        // moved in memory loses its open state.
        ImGui::PushID(&node);
        std::string title;
        if (depth == 0 && !label.empty())
            title = std::string(label);
        else if (const std::string first = FirstStringValue(node); !first.empty())
            title = first;
        else
            title = key.empty() ? "(object)" : key;
        if (ImGui::TreeNodeEx("##node", flags, "%s", title.c_str()))
        {
            // Must come before the children, since it asks about the last item drawn. Opening a
            // node at depth 1 of a view named DD logs DDoT1.
            if (ImGui::IsItemToggledOpen()) EventTrail::Add(fmt::format("{}oT{}", name, depth));
            int member = 0;
            for (const auto& [k, value] : node.items())
                Draw(value, k, depth + 1, member++);
            ImGui::TreePop();
        }
        ImGui::PopID();
        return;
    }
    if (node.is_array())
    {
        ImGui::PushID(&node);
        // An empty array counts as structured, which leaves its key as a plain line instead of a
        // node to unfold.
        bool structured = node.empty();
        for (const auto& element : node)
            structured = structured || element.is_structured();
        if (structured)
        {
            if (!key.empty()) ImGui::TextUnformatted(key.c_str());
            ImGui::Indent();
            int element = 0;
            for (const auto& value : node)
            {
                Draw(value, value.is_object() ? FirstStringValue(value) : std::string(), depth + 1, element);
                ++element;
            }
            ImGui::Unindent();
        }
        else if (ImGui::TreeNodeEx("##array", flags, "%s", key.c_str()))
        {
            // The array is one line of text, so a hit in one element colours all of it.
            bool hit = false;
            for (const auto& value : node)
                hit = hit || ContainsNoCase(JsonValueText(value), filter);
            const std::string line = node.dump();
            if (hit)
                ImGui::TextColored(highlightColour, "%s", line.c_str());
            else
                ImGui::TextUnformatted(line.c_str());
            ImGui::TreePop();
        }
        ImGui::PopID();
        return;
    }

    ImGui::PushID(index);
    const std::string keyText = key.empty() ? std::string() : key + ":";
    const float start = ImGui::GetCursorPosX();
    if (!keyText.empty())
    {
        if (ContainsNoCase(keyText, filter))
            ImGui::TextColored(highlightColour, "%s", keyText.c_str());
        else
            ImGui::TextUnformatted(keyText.c_str());
        const float width = ImGui::CalcTextSize(keyText.c_str()).x;
        // With keyColumn 8, a key narrower than 64 pixels puts the value 73 pixels right of the
        // key's start; a wider key is followed directly by its value.
        if (keyColumn > 0 && width < static_cast<float>(keyColumn) * 9.0f - 8.0f)
            ImGui::SameLine(start + static_cast<float>(keyColumn) * 9.0f + 1.0f);
        else
            ImGui::SameLine();
    }
    if (node.is_string())
    {
        const std::string& text = node.get_ref<const std::string&>();
        if (CopyableText(nullptr, text, ContainsNoCase(text, filter) ? highlightColour : UiColour::Link))
            EventTrail::Add(fmt::format("{}cT{}_{}", name, depth, index));
    }
    else
    {
        const std::string text = JsonValueText(node);
        if (ContainsNoCase(text, filter))
            ImGui::TextColored(highlightColour, "%s", text.c_str());
        else
            ImGui::TextUnformatted(text.c_str());
    }
    ImGui::PopID();
}
