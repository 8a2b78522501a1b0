/*
 * Gathers the texts to show in a frame and draws them by kind at fixed places on the screen.
 * TakeStatusLines moves the session's lines into the shared pending list, and DrawStatusLines
 * draws the list it is given in one batch and empties it. A text therefore has to be queued again
 * for each frame that shows it.
 */
#include "Flow/StatusLineDrawing.h"

#include <iterator>
#include <utility>

std::vector<StatusLine> PendingStatusLines;

// The session's lines go ahead of those already pending: with A pending and B, C taken, the list
// becomes B, C, A.
void TakeStatusLines(std::vector<StatusLine>& sessionLines)
{
    std::vector<StatusLine> aside = std::exchange(PendingStatusLines, std::move(sessionLines));
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly.
    sessionLines.clear();
    PendingStatusLines.insert(PendingStatusLines.end(), std::make_move_iterator(aside.begin()),
                              std::make_move_iterator(aside.end()));
}

void DrawOutlinedText(const HudFont& font, std::string_view text, Float2 position, Float4 colour)
{
    const Float2 size = font.MeasureString(text, true);
    // Half the measured size as origin centres the text on the position.
    const Float2 origin{size.x / 2.0f, size.y / 2.0f};
    constexpr Float4 black{0.0f, 0.0f, 0.0f, 1.0f};
    constexpr Float2 offsets[] = {{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
    for (const Float2 offset : offsets)
        font.DrawString(text, {position.x + offset.x, position.y + offset.y}, black, origin, 1.0f);
    // Drawn last so that the colour covers the four black copies.
    font.DrawString(text, position, colour, origin, 1.0f);
}

void DrawStatusLines(std::vector<StatusLine>& lines, HudBatch& batch, const StatusLineFonts& fonts,
                     const StatusLineFrame& frame, const std::function<void(const std::string&)>& consoleLine)
{
    const float cx = frame.width / 2.0f;
    const float cy = frame.height / 2.0f;
    const float h = frame.height;
    batch.Begin();
    for (const StatusLine& line : lines)
    {
        switch (line.kind)
        {
        case StatusTitle:
            DrawOutlinedText(*fonts.segoe36, line.text, {cx, 55.0f}, StatusOrange);
            break;
        case StatusSubtitle:
            DrawOutlinedText(*fonts.segoe18, line.text, {cx, 105.0f}, StatusDeepOrange);
            break;
        case StatusUpper:
            DrawOutlinedText(*fonts.segoe24, line.text, {cx, cy - 220.0f}, StatusDeepOrange);
            break;
        case StatusLower:
            DrawOutlinedText(*fonts.segoe24, line.text, {cx, cy - 180.0f}, StatusOrange);
            break;
        case StatusBelowScene:
            DrawOutlinedText(*fonts.segoe30, line.text, {cx, cy + 240.0f},
                             frame.shipsOrCaptchaPlaying ? StatusWhite : StatusDeepOrange);
            break;
        case StatusBottom:
            DrawOutlinedText(*fonts.segoe36, line.text, {cx, h - 80.0f}, StatusOrange);
            break;
        // Ignores the line's own text and shares the place of StatusBottom, so both in one frame
        // would overlap.
        case StatusAppStats:
            DrawOutlinedText(*fonts.segoe36, frame.stressText, {cx, h - 80.0f}, StatusOrange);
            break;
        case StatusBottom2:
            DrawOutlinedText(*fonts.segoe18, line.text, {cx, h - 35.0f}, StatusDeepOrange);
            break;
        case StatusPoints:
            fonts.segoe36->DrawString(line.text, {cx, cy}, StatusDeepOrange, {0.0f, 0.0f}, line.value);
            break;
        case StatusConsole:
            // Calling an empty std::function would throw.
            if (consoleLine) consoleLine(line.text);
            break;
        default:
            break;
        }
    }
    batch.End();
    // Without this, console lines would be sent again on the next call.
    lines.clear();
}
