// The in-program list of console lines of Tarvoset and its "Log" window: the lines the
// program shows as console text (ShowConsoleText, the lowest-frame-rate line) are
// appended here; the window lists them with a text filter, colours, Clear and Copy.
//
//     AppLogConsole.AppendLine("%s", engineLine.c_str());   // outside text: never the format
//     AppLogConsole.AppendLine("Lowest fps:%.0f", fps);
//     if (LogConsoleOpen) AppLogConsole.Draw(&LogConsoleOpen);  // inside an ImGui frame
//
// Memory is bounded: a line keeps at most 1023 bytes, and once more than 1100 lines
// are held the 100 oldest go, so the list stays between 1001 and 1100 lines when full
// (the array moves once per hundred appends). The line count also drives the progress
// bar of a benchmark run. Main thread only; no lock.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// How a console line is coloured.
enum class LogLineTone
{
    Default,
    Error,   // contains "[error]": (1.0, 0.4, 0.4, 1.0)
    Comment, // begins with "# ": (1.0, 0.8, 0.6, 1.0)
};
LogLineTone ToneOfLogLine(std::string_view line);

class LogConsole
{
public:
    static constexpr std::size_t MaxLines = 1100;
    static constexpr std::size_t TrimLines = 100;
    static constexpr std::size_t LineBuffer = 1024; // a line keeps LineBuffer - 1 bytes

    LogConsole() = default;
    ~LogConsole() { Clear(); }
    LogConsole(const LogConsole&) = delete;
    LogConsole& operator=(const LogConsole&) = delete;

    // printf-style; the format must be the program's own text (the compiler checks it).
    void AppendLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Clear();
    // The "Log" window; `open` is its close button (and the title bar's "Close Console").
    // `extraFlags` are added to the window's (the no-input flags in the frame the mouse
    // became captured).
    void Draw(bool* open, ImGuiWindowFlags extraFlags = ImGuiWindowFlags_None);

    std::size_t LineCount() const { return m_lines.size(); }
    const std::vector<std::string>& Lines() const { return m_lines; }

    ImGuiTextFilter filter;
    bool autoScroll = true;
    bool scrollToBottom = true;

private:
    std::vector<std::string> m_lines;
};

// The one console of the program.
extern LogConsole AppLogConsole;
