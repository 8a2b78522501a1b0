// The HUD console's wrapping and ring of lines: the first bytes choose a rectangle,
// the rest are added as lines (each byte a wide character, as the console gets them);
// every line must stay within its columns.
#include "Flow/HudTextConsole.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace
{
class NoBatch final : public HudBatch
{
public:
    void Begin() override {}
    void End() override {}
};

// 7 pixels a character, 13 a line; blanks at the ends do not count when asked.
class FixedFont final : public HudFont
{
public:
    float LineSpacing() const override { return 13.0f; }
    Float2 MeasureString(std::string_view text, bool ignoreWhitespace) const override
    {
        if (ignoreWhitespace)
        {
            const auto first = text.find_first_not_of(' ');
            text = first == std::string_view::npos ? std::string_view() : text.substr(first, text.find_last_not_of(' ') - first + 1);
        }
        return {7.0f * static_cast<float>(text.size()), 13.0f};
    }
    void DrawString(std::string_view, Float2, Float4, Float2, float) const override {}
    void SetDefaultCharacter(char32_t) override {}
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) return 0;
    HudTextConsole console(std::make_unique<NoBatch>(), std::make_unique<FixedFont>());
    console.SetLayout({0, 0, data[0] * 2, data[1] * 2});
    std::wstring line;
    for (std::size_t i = 4; i < size; ++i)
    {
        if (data[i] == 0xFF)
        {
            console.AddLine(line);
            line.clear();
            if (data[2] & 1) console.SetLayout({0, 0, data[i - 1] * 3, data[3] * 2});
            continue;
        }
        line += static_cast<wchar_t>(data[i]);
    }
    console.AddLine(line);
    console.Draw();
    for (const std::wstring& text : console.Lines())
        if (text.size() > console.Columns()) __builtin_trap();
    return 0;
}
