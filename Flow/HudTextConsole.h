// HudTextConsole: a small scrolling console of wide-character lines drawn straight into
// the frame, below the interface windows, in a rectangle of the screen. It holds
// rows x columns characters as a ring of lines: a new line overwrites the oldest once
// every row is in use, and a line longer than the rectangle wraps.
//
//     auto console = MakeHudTextConsole(std::move(batch), std::move(font));
//     console->textColour = {1.0f, 0.549f, 0.0f, 1.0f};
//     console->SetLayout({10, top, width / 2, bottom});
//     console->AddLine(L"Starting CPU tests");
//     console->Draw();                                // the oldest line at the top
//
// Every operation holds the console's own mutex for its whole run, so lines may be
// added from any thread; the font and batch are used only inside Draw and SetLayout.
#pragma once

#include "Flow/HudText.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct HudRect
{
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

class HudTextConsole
{
public:
    HudTextConsole(std::unique_ptr<HudBatch> batch, std::unique_ptr<HudFont> font);

    // New drawing objects after a device restore; the text stays. Characters the font
    // lacks are drawn as blanks.
    void RestoreDevice(std::unique_ptr<HudBatch> batch, std::unique_ptr<HudFont> font);
    // rows = height / line spacing, columns = width / the width of "X", each at least 1;
    // the first rows and columns of the old text are kept.
    void SetLayout(HudRect rect);
    void AddLine(std::wstring_view text);
    void Draw();

    // The colour of lines without one of their own.
    Float4 textColour{1.0f, 1.0f, 1.0f, 1.0f};

    float LineSpacing() const;
    HudRect Rect() const;
    std::uint32_t Rows() const;
    std::uint32_t Columns() const;
    // The line texts, oldest first, the current (last) line included.
    std::vector<std::wstring> Lines() const;

private:
    struct Line
    {
        std::size_t offset = 0; // into m_buffer
        Float4 colour{};
    };

    wchar_t* LineText(std::uint32_t row) { return m_buffer.data() + m_lines[row].offset; }
    void Write(Float4 colour, std::wstring_view text);
    void NextLine(Float4 colour);

    mutable std::mutex m_lock;
    HudRect m_rect{};
    std::uint32_t m_columns = 0;
    std::uint32_t m_rows = 0;
    std::uint32_t m_column = 0;
    std::uint32_t m_row = 0;
    std::vector<wchar_t> m_buffer; // rows x (columns + 1), each line zero-terminated
    std::vector<Line> m_lines;
    std::unique_ptr<HudBatch> m_batch;
    std::unique_ptr<HudFont> m_font;
};

std::unique_ptr<HudTextConsole> MakeHudTextConsole(std::unique_ptr<HudBatch> batch, std::unique_ptr<HudFont> font);
