// A fixed-width stand-in for a sprite font and its batch: every character is `width`
// pixels wide, lines are `spacing` apart, and every draw is recorded.
#pragma once

#include "Flow/HudText.h"

#include <memory>
#include <string>
#include <string_view>
#include <utf8.h>
#include <vector>

// Records HUD drawing so that tests can check text, placement and colour without a device. The
// batch and any number of fonts write to one shared log, where each draw carries its font's name
// and draws stay in call order. They hold the log by reference, so it must outlive them.
struct HudDraw
{
    std::string text;
    Float2 position;
    Float4 colour;
    Float2 origin;
    float scale = 1.0f;
    std::string font;
};

struct HudDrawLog
{
    std::vector<HudDraw> draws;
    int begins = 0;
    int ends = 0;
};

class FakeHudBatch final : public HudBatch
{
public:
    explicit FakeHudBatch(HudDrawLog& log) : m_log(log) {}
    void Begin() override { ++m_log.begins; }
    void End() override { ++m_log.ends; }

private:
    HudDrawLog& m_log;
};

class FakeHudFont final : public HudFont
{
public:
    FakeHudFont(HudDrawLog& log, std::string name, float width = 10.0f, float spacing = 20.0f)
        : m_log(log), m_name(std::move(name)), m_width(width), m_spacing(spacing)
    {
    }
    float LineSpacing() const override { return m_spacing; }
    Float2 MeasureString(std::string_view text, bool ignoreWhitespace) const override
    {
        // Trims spaces and tabs at both ends, so "  ab " measures 20 wide at the default width.
        // For blank text the last search finds nothing, and npos + 1 wraps to 0, leaving an empty
        // view.
        if (ignoreWhitespace)
        {
            const auto first = text.find_first_not_of(" \t");
            text = first == std::string_view::npos ? std::string_view() : text.substr(first);
            text = text.substr(0, text.find_last_not_of(" \t") + 1);
        }
        // Counts code points, not bytes, so a two-byte letter is still one width.
        const auto count = utf8::distance(text.begin(), text.end());
        return {static_cast<float>(count) * m_width, m_spacing};
    }
    void DrawString(std::string_view text, Float2 position, Float4 colour, Float2 origin,
                    float scale) const override
    {
        m_log.draws.push_back({std::string(text), position, colour, origin, scale, m_name});
    }
    void SetDefaultCharacter(char32_t) override {}

private:
    HudDrawLog& m_log;
    std::string m_name;
    float m_width;
    float m_spacing;
};
