/*
 * Stores console lines in a bounded vector and draws them as a filtered, coloured list. AppendLine
 * formats and trims; Draw reads the same vector, and its buttons and context menus are handled
 * before the lines are listed, so Clear and Copy take effect in the same frame.
 */
#include "Flow/LogConsole.h"

#include <cstdarg>
#include <cstdio>
#include <iterator>

LogConsole AppLogConsole;

// The error test comes first, so a line such as "# [error] x" is an error, not a comment.
LogLineTone ToneOfLogLine(std::string_view line)
{
    if (line.find("[error]") != std::string_view::npos) return LogLineTone::Error;
    if (line.starts_with("# ")) return LogLineTone::Comment;
    return LogLineTone::Default;
}

void LogConsole::AppendLine(const char* format, ...)
{
    char buffer[LineBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    buffer[sizeof buffer - 1] = 0;
    m_lines.emplace_back(buffer);
    if (m_lines.size() > MaxLines)
        m_lines.erase(m_lines.begin(), m_lines.begin() + static_cast<std::ptrdiff_t>(TrimLines));
}

void LogConsole::Clear()
{
    m_lines.clear();
    // clear alone would keep the vector's capacity.
    m_lines.shrink_to_fit();
}

void LogConsole::Draw(bool* open, ImGuiWindowFlags extraFlags)
{
    ImGui::SetNextWindowSize(ImVec2(520, 600), ImGuiCond_FirstUseEver);
    if (!ImGui::Begin("Log", open, extraFlags))
    {
        // ImGui needs End even when Begin returns false.
        ImGui::End();
        return;
    }
    if (ImGui::BeginPopupContextItem())
    {
        if (ImGui::MenuItem("Close Console")) *open = false;
        ImGui::EndPopup();
    }

    if (ImGui::Button("Clear")) Clear();
    ImGui::SameLine();
    bool copy = ImGui::Button("Copy");
    ImGui::SameLine();
    filter.Draw("Filter", 180.0f);
    ImGui::Separator();

    ImGui::BeginChild("ScrollingRegion", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
    if (ImGui::BeginPopupContextWindow())
    {
        if (ImGui::Selectable("Clear")) Clear();
        if (ImGui::Selectable("Copy")) copy = true;
        ImGui::EndPopup();
    }

    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 1));
    // ImGui records the text drawn up to LogFinish, so the clipboard gets just the lines that pass
    // the filter.
    if (copy) ImGui::LogToClipboard();
    for (const std::string& line : m_lines)
    {
        const char* begin = line.c_str();
        const char* end = begin + line.size();
        if (!filter.PassFilter(begin, end)) continue;
        const LogLineTone tone = ToneOfLogLine(line);
        if (tone == LogLineTone::Error)
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.4f, 0.4f, 1.0f));
        else if (tone == LogLineTone::Comment)
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.8f, 0.6f, 1.0f));
        ImGui::TextUnformatted(begin, end);
        if (tone != LogLineTone::Default) ImGui::PopStyleColor();
    }
    if (copy) ImGui::LogFinish();

    // The list follows new lines while it stands at its end; a user who has scrolled up is left
    // there.
    if (scrollToBottom || (autoScroll && ImGui::GetScrollY() >= ImGui::GetScrollMaxY()))
        ImGui::SetScrollHereY(1.0f);
    scrollToBottom = false;

    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::End();
}
