/*
 * Keeps rows of wide text in one flat buffer and draws them as UTF-8 through a replaceable font
 * and batch. Until SetLayout has run there are no rows, so AddLine and Draw return at once and the
 * text is dropped. AddLine passes its text to Write, which wraps through NextLine; Draw and Lines
 * then walk the ring from the row after m_row, the oldest, round to m_row. Public methods take the
 * mutex, while Write, NextLine and LineText rely on the caller holding it.
 */
#include "Flow/HudTextConsole.h"

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <utf8.h>

namespace
{
constexpr Float4 NoColour{0.0f, 0.0f, 0.0f, 0.0f};
} // namespace

std::string WideToUtf8(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t c : text)
    {
        const auto code = static_cast<std::uint32_t>(c);
        // A code that is no character (a surrogate, beyond U+10FFFF) shows as U+FFFD.
        utf8::append(utf8::internal::is_code_point_valid(code) ? code : 0xFFFDu, std::back_inserter(out));
    }
    return out;
}

HudTextConsole::HudTextConsole(std::unique_ptr<HudBatch> batch, std::unique_ptr<HudFont> font)
{
    // Called before the lock is taken: RestoreDevice locks the same non-recursive mutex.
    RestoreDevice(std::move(batch), std::move(font));
    const std::lock_guard lock(m_lock);
    std::fill(m_buffer.begin(), m_buffer.end(), L'\0');
    for (Line& line : m_lines)
        line.colour = NoColour;
    m_column = 0;
    m_row = 0;
}

void HudTextConsole::RestoreDevice(std::unique_ptr<HudBatch> batch, std::unique_ptr<HudFont> font)
{
    const std::lock_guard lock(m_lock);
    m_batch = std::move(batch);
    m_font = std::move(font);
    // Characters missing from the font show as gaps, not as "?".
    if (m_font) m_font->SetDefaultCharacter(U' ');
}

void HudTextConsole::SetLayout(HudRect rect)
{
    const std::lock_guard lock(m_lock);
    m_rect = rect;
    const float lineSpacing = m_font->LineSpacing();
    const float charWidth = m_font->MeasureString("X", true).x;
    // Whole steps that fit, from 1 to 65536: 100 / 16 = 6.25 gives 6, while an empty or inverted
    // rectangle gives 1, so the modulo by m_rows has a non-zero divisor.
    const auto fit = [](float length, float step)
    {
        const float count = step > 0.0f ? length / step : 0.0f;
        return count >= 1.0f ? static_cast<std::uint32_t>(std::min(count, 65536.0f)) : 1u;
    };
    const std::uint32_t rows = fit(static_cast<float>(rect.bottom - rect.top), lineSpacing);
    const std::uint32_t columns = fit(static_cast<float>(rect.right - rect.left), charWidth);

    // The extra column per row holds the terminator, which stays zero because at most `columns`
    // characters are copied in.
    std::vector<wchar_t> buffer(static_cast<std::size_t>(rows) * (columns + 1), L'\0');
    std::vector<Line> lines(rows);
    for (std::uint32_t r = 0; r < rows; ++r)
        lines[r] = {static_cast<std::size_t>(r) * (columns + 1), NoColour};
    const std::uint32_t keepRows = std::min(rows, m_rows);
    const std::uint32_t keepColumns = std::min(columns, m_columns);
    for (std::uint32_t r = 0; r < keepRows; ++r)
    {
        // LineText still reads the old buffer here, so the copy must precede the moves below. Rows
        // are kept by index, not by age.
        std::copy_n(LineText(r), keepColumns, buffer.data() + lines[r].offset);
        lines[r].colour = m_lines[r].colour;
    }
    m_buffer = std::move(buffer);
    m_lines = std::move(lines);
    m_rows = rows;
    m_columns = columns;
    // A smaller rectangle must not leave the write position outside the new lines.
    const auto kept = static_cast<std::uint32_t>(std::wcslen(LineText(std::min(m_row, m_rows - 1))));
    // Uses the old m_row, so it must run before m_row is clamped. If the current row was cut off,
    // writing resumes at the end of the last row kept.
    m_column = m_row >= m_rows ? kept : std::min(m_column, kept);
    m_row = std::min(m_row, m_rows - 1);
}

void HudTextConsole::AddLine(std::wstring_view text)
{
    const std::lock_guard lock(m_lock);
    if (m_lines.empty()) return;
    // Fills the current row; the step after it opens a blank one, so the next text starts on its
    // own row.
    Write(NoColour, text);
    m_row = (m_row + 1) % m_rows;
    m_column = 0;
    std::fill_n(LineText(m_row), m_columns + 1, L'\0');
}

void HudTextConsole::NextLine(Float4 colour)
{
    m_row = (m_row + 1) % m_rows;
    m_column = 0;
    // Clears the whole row, since Write measures up to the first zero and would otherwise pick up
    // the overwritten line's tail.
    std::fill_n(LineText(m_row), m_columns + 1, L'\0');
    m_lines[m_row].colour = colour;
}

void HudTextConsole::Write(Float4 colour, std::wstring_view text)
{
    if (m_lines.empty()) return;
    m_lines[m_row].colour = colour;
    const auto maxWidth = static_cast<float>(m_rect.right - m_rect.left);
    for (const wchar_t c : text)
    {
        if (c == L'\0') break;
        if (c == L'\n')
        {
            NextLine(colour);
            continue;
        }
        if (m_column < m_columns)
        {
            wchar_t* line = LineText(m_row);
            line[m_column] = c;
            // The character is placed on trial and the whole line measured, because wide glyphs
            // can fill the rectangle before m_columns is reached. If it does not fit, it is taken
            // back and starts the next row.
            if (m_font->MeasureString(WideToUtf8(line), true).x <= maxWidth)
            {
                ++m_column;
                continue;
            }
            line[m_column] = L'\0';
        }
        NextLine(colour);
        // Stored without measuring, so a character wider than the rectangle still gets a row and
        // the loop moves on.
        LineText(m_row)[0] = c;
        m_column = 1;
    }
}

void HudTextConsole::Draw()
{
    const std::lock_guard lock(m_lock);
    if (m_lines.empty()) return;
    const float lineSpacing = m_font->LineSpacing();
    m_batch->Begin();
    for (std::uint32_t i = 0; i < m_rows; ++i)
    {
        // With 4 rows and m_row = 1, the rows are visited as 2, 3, 0, 1. A blank row is skipped
        // but keeps its height, as the position comes from i.
        const std::uint32_t r = (m_row + 1 + i) % m_rows;
        const wchar_t* text = LineText(r);
        if (text[0] == L'\0') continue;
        // Resolved at draw time, so a change of textColour also recolours lines already added.
        const Float4 colour = m_lines[r].colour == NoColour ? textColour : m_lines[r].colour;
        m_font->DrawString(WideToUtf8(text),
                           {static_cast<float>(m_rect.left),
                            static_cast<float>(m_rect.top) + static_cast<float>(i) * lineSpacing},
                           colour, {0.0f, 0.0f}, 1.0f);
    }
    m_batch->End();
}

float HudTextConsole::LineSpacing() const
{
    const std::lock_guard lock(m_lock);
    return m_font->LineSpacing();
}

HudRect HudTextConsole::Rect() const
{
    const std::lock_guard lock(m_lock);
    return m_rect;
}

std::uint32_t HudTextConsole::Rows() const
{
    const std::lock_guard lock(m_lock);
    return m_rows;
}

std::uint32_t HudTextConsole::Columns() const
{
    const std::lock_guard lock(m_lock);
    return m_columns;
}

std::vector<std::wstring> HudTextConsole::Lines() const
{
    const std::lock_guard lock(m_lock);
    std::vector<std::wstring> lines;
    // Yields one entry per row, with blank rows as empty strings.
    for (std::uint32_t i = 0; i < m_rows; ++i)
        lines.emplace_back(m_buffer.data() + m_lines[(m_row + 1 + i) % m_rows].offset);
    return lines;
}

std::unique_ptr<HudTextConsole> MakeHudTextConsole(std::unique_ptr<HudBatch> batch, std::unique_ptr<HudFont> font)
{
    return std::make_unique<HudTextConsole>(std::move(batch), std::move(font));
}
