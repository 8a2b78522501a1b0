/*
 * Paints the statistics window and the row of component check boxes with ImGui calls, so both
 * drawing functions must run inside a frame. DrawOverlay passes the load, display and mouse
 * figures to StatusTextLine as a level, which picks the text colour and the marker; display and
 * mouse know only good or bad and pass 0 or 100. DrawBenchmarkSelection edits the shared
 * BenchSelection flags in place, takes back a change that breaks its rules, and marks an accepted
 * one in BenchIconPulse.
 */
#include "Flow/Overlay.h"

#include "Core/EventTrail.h"
#include "Core/Sounds.h"
#include "Core/TextRating.h"
#include "Flow/IconGlyphs.h"
#include "Flow/Widgets.h"
#include "Network/WebSession.h"

#include <fmt/format.h>
#include <imgui.h>

std::array<float, 4> BenchIconPulse{};

namespace
{
const ImVec4 Red{1.0f, 0.0f, 0.0f, 1.0f};
const ImVec4 Orange{1.0f, 0.549f, 0.0f, 1.0f};
const ImVec4 Green{0.0f, 1.0f, 0.0f, 1.0f};

const char* const RefreshHint = "Increase your monitor's refresh rate by clicking:\nWindows Start > Settings > "
                                "System > Display > Advanced display settings";
const char* const MouseHint = "Use your mouse's setup software to increase the report/poll rate\nThis is "
                              "normally supported on gaming and higher end mice";

// Built on the first frame and kept: the setting may change later, the line does not.
const std::string& VersionLine()
{
    static const std::string line = FormatVersionLine(WebSession.topLevelDomain);
    return line;
}
} // namespace

std::string FormatVersionLine(const std::string& topLevelDomain)
{
    const std::string suffix = topLevelDomain == "com" ? "" : " " + topLevelDomain;
    return fmt::format("Tarvoset v{:.2f}{}{}", TarvosetVersion, "", suffix);
}

// Both limits are exclusive: a level of 50 gives plain text with an orange marker, 80 gives red
// text and a red marker, and exactly 66.66 is still orange.
void StatusTextLine(float level, const std::string& text, const char* hint)
{
    const char* marker = Icon::Check;
    ImVec4 markerColour = Green;
    if (level > 66.66f)
    {
        // The text goes in as an argument, not as the format, so a per cent sign in a load line is
        // printed as it is.
        ImGui::TextColored(Red, "%s", text.c_str());
        if (hint != nullptr) HoverTooltip(hint);
        marker = Icon::Warning;
        markerColour = Red;
    }
    else
    {
        ImGui::TextUnformatted(text.c_str());
        if (level > 33.33f)
        {
            marker = Icon::Warning;
            markerColour = Orange;
        }
    }
    // The offset counts from the window's left edge, so the markers form one column whatever the
    // text length: at the overlay's width of 400 it starts at 376.
    ImGui::SameLine(ImGui::GetWindowWidth() - 16.0f - 8.0f);
    ImGui::TextColored(markerColour, "%s", marker);
}

void DrawOverlay(const OverlayFigures& figures)
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot (0, 1) makes this the place of the window's bottom-left corner. With a work area
    // 1080 high starting at 0, the bottom edge lies at 1070 and the top at 906.
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + OverlayMargin,
                                   viewport->WorkPos.y + viewport->WorkSize.y - OverlayMargin),
                            ImGuiCond_Always, ImVec2(0.0f, 1.0f));
    ImGui::SetNextWindowSize(ImVec2(OverlayWidth, OverlayHeight), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.85f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                   ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    // The result of Begin is not needed here: ImGui wants the matching End even when the window is
    // collapsed or clipped.
    ImGui::Begin("IMGui overlay", nullptr, flags);
    if (figures.fpsText.empty())
    {
        ImGui::TextUnformatted("Initializing ...");
    }
    else
    {
        ImGui::TextUnformatted(figures.fpsText.c_str());
        StatusTextLine(figures.cpuBackgroundLoad, figures.cpuText, nullptr);
        StatusTextLine(figures.gpuBackgroundLoad, figures.gpuText, nullptr);
        // The ratio is measured in single precision and compared in double: 57/60
        // (0.94999...) is below the limit.
        StatusTextLine(static_cast<double>(figures.refreshRatio) < 0.95 ? 100.0f : 0.0f, figures.displayText,
                       RefreshHint);
        // A rate of 450 is still red with the hint; 451 is the first green one.
        StatusTextLine(figures.maxMouseRate > 450 ? 0.0f : 100.0f, figures.mouseText, MouseHint);
        const std::string net = fmt::format("{}{}", figures.netText, figures.netStatusText);
        if (figures.netStatusText.find("failed") != std::string::npos)
            ImGui::TextColored(Red, "%s", net.c_str());
        else
            ImGui::TextUnformatted(net.c_str());
        ImGui::TextUnformatted(figures.timingText.c_str());
    }
    ImGui::TextUnformatted(VersionLine().c_str());
    ImGui::End();
}

void DrawBenchmarkSelection(bool exclusive)
{
    static const char* const labels[] = {"CPU", "GPU", "SSD", "RAM"};
    bool* const flags[] = {&BenchSelection.cpu, &BenchSelection.gpu, &BenchSelection.ssd, &BenchSelection.ram};

    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPos(ImVec2(26.0f, y + 10.0f));
    int changed = -1;
    for (int i = 0; i < 4; ++i)
    {
        // Checkbox has already flipped the flag when it returns true, so the tests below see the
        // new state and a refusal has to write the old value back.
        if (ImGui::Checkbox(labels[i], flags[i]))
        {
            const bool anySet = BenchSelection.cpu || BenchSelection.gpu || BenchSelection.ssd || BenchSelection.ram;
            if (!anySet)
            {
                // At least one component stays selected.
                PlayErrorSound();
                *flags[i] = true;
            }
            else if (exclusive && AllBenchmarksSelected())
            {
                // With CPU, GPU and SSD ticked, ticking RAM completes the set, so RAM is cleared
                // again. Unticking a box never ends up here, because the set is then incomplete.
                PlayErrorSound();
                *flags[i] = false;
            }
            else
            {
                EventTrail::Add(labels[i]);
                changed = i;
            }
        }
        ImGui::SameLine();
    }
    // Only an accepted change sets the index, so a refused click starts no animation. Labels,
    // flags and pulses share one order and must be changed together.
    if (changed >= 0) BenchIconPulse[static_cast<std::size_t>(changed)] = 1.0f;
    ImGui::NewLine();
    // The panel takes 45 units of height from where it began, whatever the height of the check
    // boxes.
    ImGui::SetCursorPosY(y + 45.0f);
}
