/*
 * Drives an X server held in m_server through a client connection of its own. The constructor
 * opens that connection and asks for XTEST; any failure leaves m_display null, and the public
 * calls then do nothing or return an empty image. Input goes out as fake events, each pushed
 * through by Flush, with pauses where a person would make them. Capture copies the root window
 * into RGB rows, which ChangedShare compares and WritePng stores.
 */
#include "tests/Journey/VirtualScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
using namespace std::chrono_literals;

// The display stays quiet about errors of ours (a capture racing a resize): the call
// returns nothing instead of ending the process.
int IgnoreXError(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

bool WritePng(const ScreenImage& image, const std::filesystem::path& path)
{
    if (image.width <= 0 || image.height <= 0) return false;
    // The error_code overload does not throw; a folder that could not be made shows up as a failed
    // write below.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    return stbi_write_png(path.c_str(), image.width, image.height, 3, image.rgb.data(), image.width * 3) != 0;
}

// Clips the area to the image and divides by the clipped size: x = -10 with width 30 counts
// columns 0 to 19 only. Captures of different sizes or an empty area give 1.0, while an area
// wholly outside the image gives 0.0.
double ChangedShare(const ScreenImage& a, const ScreenImage& b, const ScreenRect& area, int tolerance)
{
    if (a.width != b.width || a.height != b.height || area.Empty()) return 1.0;
    const int x0 = std::max(area.x, 0), y0 = std::max(area.y, 0);
    const int x1 = std::min(area.x + area.width, a.width), y1 = std::min(area.y + area.height, a.height);
    if (x1 <= x0 || y1 <= y0) return 0.0;
    long changed = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
        {
            const std::uint8_t* p = a.At(x, y);
            const std::uint8_t* q = b.At(x, y);
            // The bytes are promoted to int, so a difference may be negative before abs. With a
            // tolerance of 24, 100 against 124 is equal and 100 against 125 is a change.
            if (std::abs(p[0] - q[0]) > tolerance || std::abs(p[1] - q[1]) > tolerance ||
                std::abs(p[2] - q[2]) > tolerance)
                ++changed;
        }
    return static_cast<double>(changed) / (static_cast<double>(x1 - x0) * (y1 - y0));
}

VirtualScreen::VirtualScreen(int width, int height, const std::filesystem::path& log)
    : m_width(width), m_height(height), m_server(width, height, log)
{
    // Xlib keeps one handler for the whole process, so this covers every connection, not just this
    // one.
    XSetErrorHandler(IgnoreXError);
    if (!m_server.Ready())
    {
        m_failure = m_server.Failure();
        return;
    }
    m_display = XOpenDisplay(m_server.Display().c_str());
    if (m_display == nullptr)
    {
        m_failure = "the X server " + m_server.Display() + " took no second connection";
        return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(m_display, &event, &error, &major, &minor))
    {
        m_failure = "the X server has no XTEST extension";
        // Setting the pointer to null after closing keeps Ready() false and stops the destructor
        // from closing twice.
        XCloseDisplay(m_display);
        m_display = nullptr;
        return;
    }
    m_name = m_server.Display();
}

VirtualScreen::~VirtualScreen()
{
    // This body runs before the members are destroyed, so the connection closes while m_server
    // still exists.
    if (m_display != nullptr) XCloseDisplay(m_display);
}

ScreenImage VirtualScreen::Capture() const
{
    ScreenImage image;
    if (m_display == nullptr) return image;
    XImage* x = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, static_cast<unsigned>(m_width),
                          static_cast<unsigned>(m_height), AllPlanes, ZPixmap);
    // With errors ignored, a failed capture arrives here as null and leaves as a 0 by 0 image.
    if (x == nullptr) return image;
    image.width = m_width;
    image.height = m_height;
    image.rgb.resize(static_cast<std::size_t>(m_width) * m_height * 3);
    std::uint8_t* out = image.rgb.data();
    if (x->bits_per_pixel == 32 && x->red_mask == 0xff0000 && x->green_mask == 0xff00 && x->blue_mask == 0xff)
    {
        for (int y = 0; y < m_height; ++y)
        {
            // Rows lie bytes_per_line apart, which may include padding, so each start is computed
            // from y.
            const auto* row = reinterpret_cast<const std::uint8_t*>(x->data + static_cast<std::size_t>(y) * x->bytes_per_line);
            for (int i = 0; i < m_width; ++i, out += 3)
            {
                // In this layout the bytes of a pixel lie blue, green, red, unused, hence the
                // reversed indexes.
                out[0] = row[i * 4 + 2];
                out[1] = row[i * 4 + 1];
                out[2] = row[i * 4 + 0];
            }
        }
    }
    else
    {
        for (int y = 0; y < m_height; ++y)
            for (int i = 0; i < m_width; ++i, out += 3)
            {
                const unsigned long pixel = XGetPixel(x, i, y);
                out[0] = static_cast<std::uint8_t>((pixel & x->red_mask) >> __builtin_ctzl(x->red_mask));
                // The trailing zeros of the mask give the shift: 0xff00 has 8, so pixel 0x123456
                // yields 0x34.
                out[1] = static_cast<std::uint8_t>((pixel & x->green_mask) >> __builtin_ctzl(x->green_mask));
                out[2] = static_cast<std::uint8_t>((pixel & x->blue_mask) >> __builtin_ctzl(x->blue_mask));
            }
    }
    XDestroyImage(x);
    return image;
}

void VirtualScreen::Flush()
{
    // XSync waits until the server has handled the requests, and False keeps queued events. It
    // needs an open display, which the callers check first.
    XSync(m_display, False);
}

void VirtualScreen::MoveTo(int x, int y)
{
    if (m_display == nullptr) return;
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), x, y, CurrentTime);
    Flush();
}

void VirtualScreen::Click(int x, int y)
{
    if (m_display == nullptr) return;
    // A person's click: the pointer arrives, rests, then the button goes down and up.
    MoveTo(x - 3, y - 2);
    std::this_thread::sleep_for(60ms);
    MoveTo(x, y);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    Flush();
    // The hold gives a program that polls the button a chance to see it down.
    std::this_thread::sleep_for(120ms);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    Flush();
}

void VirtualScreen::Key(const std::string& keysymName)
{
    if (m_display == nullptr) return;
    const KeySym symbol = XStringToKeysym(keysymName.c_str());
    if (symbol == NoSymbol) return;
    // Only the key itself is pressed, without Shift or another modifier. A symbol that no key
    // carries gives 0 and is dropped.
    const KeyCode code = XKeysymToKeycode(m_display, symbol);
    if (code == 0) return;
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    Flush();
    std::this_thread::sleep_for(80ms);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    Flush();
}

void VirtualScreen::MoveBy(int dx, int dy)
{
    if (m_display == nullptr) return;
    XTestFakeRelativeMotionEvent(m_display, dx, dy, CurrentTime);
    Flush();
}

// The state lasts between calls, so Button(true), MoveBy and Button(false) make a drag.
void VirtualScreen::Button(bool down)
{
    if (m_display == nullptr) return;
    XTestFakeButtonEvent(m_display, 1, down ? True : False, CurrentTime);
    Flush();
}
