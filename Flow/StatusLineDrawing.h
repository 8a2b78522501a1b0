// The status lines of the session drawn into the frame, below the interface windows:
// each kind at its own place, font and colour, centred with a black outline; the
// points popup plain and scaled; console lines handed to the console.
//
//     TakeStatusLines(Session->statusLines);          // once a frame, before drawing
//     DrawStatusLines(PendingStatusLines, batch, fonts, frame,
//                     [&](const std::string& text) { app.ShowConsoleText(text, true); });
//
// DrawStatusLines empties the list it draws. Main thread only.
#pragma once

#include "Flow/HudText.h"
#include "Flow/SessionFlow.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr Float4 StatusOrange{1.0f, 0.549f, 0.0f, 1.0f};
inline constexpr Float4 StatusDeepOrange{1.0f, 0.262f, 0.0f, 1.0f};
inline constexpr Float4 StatusWhite{1.0f, 1.0f, 1.0f, 1.0f};

// The sprite fonts the status lines use, by their files' names.
struct StatusLineFonts
{
    const HudFont* segoe18 = nullptr; // "SegoeUI_18.spritefont"
    const HudFont* segoe24 = nullptr; // "SegoeUI_24.spritefont"
    const HudFont* segoe30 = nullptr; // "SegoeUI_30.spritefont"
    const HudFont* segoe36 = nullptr; // "SegoeUI_36.spritefont"
};

// The batch and fonts of the HUD texts, made with the device objects.
struct HudTextObjects
{
    std::unique_ptr<HudBatch> batch;
    std::unique_ptr<HudFont> segoe18, segoe24, segoe30, segoe36;

    bool Ready() const { return batch && segoe18 && segoe24 && segoe30 && segoe36; }
    StatusLineFonts Fonts() const { return {segoe18.get(), segoe24.get(), segoe30.get(), segoe36.get()}; }
};

// What the drawing reads of the frame and the application.
struct StatusLineFrame
{
    float width = 1.0f;  // output size in pixels
    float height = 1.0f;
    bool shipsOrCaptchaPlaying = false; // kind-5 lines turn white
    std::string stressText;             // shown by kind-7 lines in place of their text
};

// The lines drawn this frame. The session's lines go first, lines queued beside the
// session after them.
extern std::vector<StatusLine> PendingStatusLines;
void TakeStatusLines(std::vector<StatusLine>& sessionLines);

// Text centred on `position`: four times in black, one pixel off along each diagonal,
// then in `colour`.
void DrawOutlinedText(const HudFont& font, std::string_view text, Float2 position, Float4 colour);

void DrawStatusLines(std::vector<StatusLine>& lines, HudBatch& batch, const StatusLineFonts& fonts,
                     const StatusLineFrame& frame, const std::function<void(const std::string&)>& consoleLine);
