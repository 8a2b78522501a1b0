// A bare Dear ImGui context for window tests: no renderer, the default font, a fixed
// display size and time step. A frame runs the caller's drawing between NewFrame and
// Render; the texts of the frame's draw data are read back as runs of characters with
// their colour and place, so a test can find a label, check its colour and click it.
//
//     ImGuiHarness ui;
//     ui.Frame([&] { console.Draw(&open); });
//     ui.Click(ui.Find("Copy").centre, [&] { console.Draw(&open); });
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct TextRun
{
    std::string text;  // UTF-8; a gap of a space's width or more reads as one blank
    ImU32 colour = 0;  // of the first glyph
    ImVec2 min;        // top-left of the first glyph's quad
    ImVec2 max;        // bottom-right of the last glyph's quad
    // Per glyph: its first byte in `text` and its quad's left and right edges.
    struct Mark
    {
        std::size_t at;
        float left;
        float right;
    };
    std::vector<Mark> marks;
    ImVec2 Centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

class ImGuiHarness
{
public:
    explicit ImGuiHarness(ImVec2 display = {1280, 720})
    {
        m_context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        IndexGlyphs();
    }
    // Reads the frames of a context made elsewhere (an application's), which it
    // leaves alone: call ReadCurrentFrame after each of its frames.
    struct Attach
    {
    };
    explicit ImGuiHarness(Attach) { IndexGlyphs(); }
    void ReadCurrentFrame() { ReadRuns(ImGui::GetDrawData()); }
    ~ImGuiHarness()
    {
        if (m_context) ImGui::DestroyContext(m_context);
    }
    ImGuiHarness(const ImGuiHarness&) = delete;
    ImGuiHarness& operator=(const ImGuiHarness&) = delete;

    // Call after adding fonts to the atlas and building it again.
    void IndexGlyphs()
    {
        m_glyphs.clear();
        for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
            for (const ImFontGlyph& glyph : font->Glyphs)
                if (glyph.Visible) m_glyphs[{glyph.U0, glyph.V0}] = glyph;
    }

    // One frame; the texts drawn in it are kept for Runs and Find.
    void Frame(const std::function<void()>& draw)
    {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
        ReadRuns(ImGui::GetDrawData());
    }
    // Three frames: hover, press, release (a button reports the press on release).
    void Click(ImVec2 at, const std::function<void()>& draw, int button = 0)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        Frame(draw);
        io.MouseDown[button] = true;
        Frame(draw);
        io.MouseDown[button] = false;
        Frame(draw);
    }
    void Hover(ImVec2 at, const std::function<void()>& draw, int frames = 1)
    {
        ImGui::GetIO().MousePos = at;
        for (int i = 0; i < frames; ++i)
            Frame(draw);
    }

    const std::vector<TextRun>& Runs() const { return m_runs; }
    // The first run that holds `text`, narrowed to the glyphs of `text` (so that a
    // label drawn right beside other text can be clicked).
    std::optional<TextRun> Find(const std::string& text) const
    {
        for (const TextRun& run : m_runs)
        {
            const std::size_t at = run.text.find(text);
            if (at == std::string::npos) continue;
            TextRun part = run;
            part.text = text;
            part.min.x = run.max.x;
            part.max.x = run.min.x;
            for (const TextRun::Mark& mark : run.marks)
                if (mark.at >= at && mark.at < at + text.size())
                {
                    part.min.x = std::min(part.min.x, mark.left);
                    part.max.x = std::max(part.max.x, mark.right);
                }
            if (part.min.x > part.max.x) std::swap(part.min.x, part.max.x);
            return part;
        }
        return std::nullopt;
    }
    bool Shows(const std::string& text) const { return Find(text).has_value(); }
    std::string AllText() const
    {
        std::string all;
        for (const TextRun& run : m_runs)
            all += run.text + "\n";
        return all;
    }

    static ImU32 Colour(float r, float g, float b, float a)
    {
        return ImGui::ColorConvertFloat4ToU32(ImVec4(r, g, b, a));
    }

private:
    static void AppendUtf8(std::string& out, unsigned code)
    {
        char buffer[5]{};
        ImTextCharToUtf8(buffer, code);
        out += buffer;
    }

    void ReadRuns(const ImDrawData* data)
    {
        m_runs.clear();
        const float blank = ImGui::GetIO().Fonts->Fonts[0]->FindGlyph(' ')->AdvanceX;
        for (int l = 0; l < data->CmdListsCount; ++l)
        {
            const ImDrawList* list = data->CmdLists[l];
            TextRun* run = nullptr;
            float nextPen = 0.0f; // where the next glyph of the run would start
            float lineTop = 0.0f;
            // A glyph is a quad of 4 vertices drawn as (0, 1, 2) (0, 2, 3), top-left
            // first, with the glyph's place in the font atlas as its texture corners.
            for (int i = 0; i + 2 < list->IdxBuffer.Size;)
            {
                const ImDrawIdx* idx = list->IdxBuffer.Data + i;
                const bool quad = i + 5 < list->IdxBuffer.Size && idx[1] == idx[0] + 1 &&
                                  idx[2] == idx[0] + 2 && idx[3] == idx[0] && idx[4] == idx[2] &&
                                  idx[5] == idx[0] + 3;
                if (!quad)
                {
                    i += 3;
                    run = nullptr;
                    continue;
                }
                i += 6;
                const ImDrawVert& a = list->VtxBuffer[idx[0]];
                const ImDrawVert& c = list->VtxBuffer[idx[2]];
                const auto found = m_glyphs.find({a.uv.x, a.uv.y});
                if (found == m_glyphs.end() || a.uv.x == c.uv.x)
                {
                    run = nullptr;
                    continue;
                }
                const ImFontGlyph& glyph = found->second;
                const float height = glyph.Y1 - glyph.Y0;
                const float scale = height > 0.0f ? (c.pos.y - a.pos.y) / height : 1.0f;
                // Undo the glyph's own offsets: the pen position and the line's top.
                const float pen = a.pos.x - glyph.X0 * scale;
                const float top = a.pos.y - glyph.Y0 * scale;
                const float gap = pen - nextPen;
                const bool sameLine = run != nullptr && std::fabs(top - lineTop) < 1.0f && gap > -1.0f &&
                                      gap < 4.0f * blank * scale && a.col == run->colour;
                if (!sameLine)
                {
                    m_runs.push_back({"", a.col, a.pos, c.pos, {}});
                    run = &m_runs.back();
                    lineTop = top;
                }
                else
                {
                    for (int b = 0; b < static_cast<int>(std::lround(gap / (blank * scale))); ++b)
                        run->text += ' ';
                }
                run->marks.push_back({run->text.size(), a.pos.x, c.pos.x});
                AppendUtf8(run->text, glyph.Codepoint);
                run->min = ImVec2(std::min(run->min.x, a.pos.x), std::min(run->min.y, a.pos.y));
                run->max = ImVec2(std::max(run->max.x, c.pos.x), std::max(run->max.y, c.pos.y));
                nextPen = pen + glyph.AdvanceX * scale;
            }
        }
    }

    ImGuiContext* m_context = nullptr;
    std::map<std::pair<float, float>, ImFontGlyph> m_glyphs;
    std::vector<TextRun> m_runs;
};
