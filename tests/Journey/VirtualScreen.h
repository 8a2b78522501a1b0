// A virtual X display (an Xvfb server of our own, tests/XvfbServer.h) that a test
// looks at and types into as a person at the screen would: whole-screen captures,
// pointer moves, clicks and key presses through the XTEST extension, which the server
// treats as real input (the program under test cannot tell them from a mouse and a
// keyboard).
//
//     VirtualScreen screen(1920, 1080);        // Xvfb on a display number nobody uses
//     setenv("DISPLAY", screen.Display());     // for the program under test
//     ScreenImage shot = screen.Capture();
//     screen.Click(640, 360);
//     WritePng(shot, "step.png");
//
// Not thread-safe: one thread talks to the display.
#pragma once

#include "tests/XvfbServer.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct _XDisplay;

// Rows top first, 3 bytes a pixel (red, green, blue).
struct ScreenImage
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    const std::uint8_t* At(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

struct ScreenRect
{
    int x = 0, y = 0, width = 0, height = 0;
    int CentreX() const { return x + width / 2; }
    int CentreY() const { return y + height / 2; }
    bool Empty() const { return width <= 0 || height <= 0; }
};

bool WritePng(const ScreenImage& image, const std::filesystem::path& path);

// The share (0-1) of pixels in `area` that differ between two captures of one size by
// more than `tolerance` in any channel.
double ChangedShare(const ScreenImage& a, const ScreenImage& b, const ScreenRect& area, int tolerance = 24);

class VirtualScreen
{
public:
    // Starts the server; Ready() tells whether it took connections. `log` receives the
    // server's output.
    VirtualScreen(int width, int height, const std::filesystem::path& log);
    ~VirtualScreen();
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    bool Ready() const { return m_display != nullptr; }
    const std::string& Display() const { return m_name; }
    std::string Failure() const { return m_failure; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

    ScreenImage Capture() const;
    void MoveTo(int x, int y);
    // Moves there, waits a moment (a hover is seen), presses and releases the left button.
    void Click(int x, int y);
    // A key by its X keysym name ("Escape", "Return"), pressed and released.
    void Key(const std::string& keysymName);
    // A mouse moved by (dx, dy) counts, as a game reads it while it holds the pointer.
    void MoveBy(int dx, int dy);
    void Button(bool down);

private:
    void Flush();

    int m_width = 0;
    int m_height = 0;
    XvfbServer m_server;
    std::string m_name;
    std::string m_failure;
    _XDisplay* m_display = nullptr;
};
