/*
 * Lists and steers other programs' windows over one Xlib connection, which OpenDesktopWindows
 * opens and the X11Windows object closes. List reads window properties through Cardinals and Title
 * and turns them into TopWindow entries, whose ids Minimise and Close take back. Both of those
 * send requests, so their result tells whether the request went out and not whether the window
 * obeyed.
 */
#include "Platform/DesktopWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstring>

namespace
{
// Keeps X11 from ending the program on a protocol error (a window that vanished).
int IgnoreErrors(Display*, XErrorEvent*)
{
    // Xlib ignores this value. The failed call reports through its own result, as
    // XGetWindowAttributes does with 0 in List.
    return 0;
}

class X11Windows final : public DesktopWindows
{
public:
    // Takes over `display`, which the destructor closes. The error handler set here applies to the
    // whole process, not just to this connection.
    explicit X11Windows(Display* display) : m_display(display)
    {
        XSetErrorHandler(IgnoreErrors);
        m_root = DefaultRootWindow(display);
    }
    ~X11Windows() override { XCloseDisplay(m_display); }

    std::vector<TopWindow> List() override
    {
        std::vector<TopWindow> windows;
        std::vector<Window> ids = Cardinals<Window>(m_root, "_NET_CLIENT_LIST", XA_WINDOW);
        // Without a window manager list the root's direct children are taken. Those include
        // unmapped and helper windows, which the loop below filters out.
        if (ids.empty())
        {
            Window rootReturn = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(m_display, m_root, &rootReturn, &parent, &children, &count) && children)
            {
                ids.assign(children, children + count);
                XFree(children);
            }
        }
        const Atom hidden = Intern("_NET_WM_STATE_HIDDEN");
        const Atom minimize = Intern("_NET_WM_ACTION_MINIMIZE");
        const Atom close = Intern("_NET_WM_ACTION_CLOSE");
        for (const Window id : ids)
        {
            XWindowAttributes attributes{};
            // Skips windows that vanished since the list was read, and override-redirect ones such
            // as menus and tooltips, which the window manager does not manage.
            if (!XGetWindowAttributes(m_display, id, &attributes) || attributes.override_redirect) continue;
            TopWindow w;
            w.id = id;
            const std::vector<unsigned long> pid = Cardinals<unsigned long>(id, "_NET_WM_PID", XA_CARDINAL);
            w.pid = pid.empty() ? 0 : static_cast<int>(pid.front());
            w.title = Title(id);
            const auto state = Cardinals<Atom>(id, "_NET_WM_STATE", XA_ATOM);
            w.minimised = attributes.map_state != IsViewable || Contains(state, hidden);
            // An unmapped window counts as minimised only if it is marked hidden; otherwise it is
            // withdrawn and left out. A viewable window marked hidden stays in the list as
            // minimised.
            if (attributes.map_state != IsViewable && !Contains(state, hidden)) continue;
            // Without the window manager's list of allowed actions both are offered.
            const auto allowed = Cardinals<Atom>(id, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM);
            w.canMinimise = allowed.empty() || Contains(allowed, minimize);
            w.canClose = allowed.empty() || Contains(allowed, close);
            windows.push_back(std::move(w));
        }
        return windows;
    }

    bool Minimise(std::uint64_t id) override
    {
        const bool sent = XIconifyWindow(m_display, static_cast<Window>(id), DefaultScreen(m_display)) != 0;
        // Xlib buffers requests and no event loop runs here to send them, so the buffer is flushed
        // by hand.
        XFlush(m_display);
        return sent;
    }

    bool Close(std::uint64_t id) override
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(id);
        event.xclient.format = 32;
        // A window manager that follows EWMH sets this property on the root window. Its presence
        // decides whether the manager or the window itself gets the request.
        if (!Cardinals<Window>(m_root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty())
        {
            event.xclient.message_type = Intern("_NET_CLOSE_WINDOW");
            event.xclient.data.l[0] = CurrentTime;
            event.xclient.data.l[1] = 2; // from a pager or tool
            // The event goes to the root window with the substructure masks, since that is where a
            // window manager listens for such requests.
            const bool sent = XSendEvent(m_display, m_root, False,
                                         SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
            XFlush(m_display);
            return sent;
        }
        event.xclient.message_type = Intern("WM_PROTOCOLS");
        event.xclient.data.l[0] = static_cast<long>(Intern("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        const bool sent = XSendEvent(m_display, static_cast<Window>(id), False, NoEventMask, &event) != 0;
        XFlush(m_display);
        return sent;
    }

    std::optional<bool> PointerAccelerated() override
    {
        int numerator = 0;
        int denominator = 0;
        int threshold = 0;
        XGetPointerControl(m_display, &numerator, &denominator, &threshold);
        // The denominator keeps its starting 0 when the query brought no answer. A ratio of 2/1
        // counts as accelerated and 1/1 as not; the threshold plays no part.
        if (denominator == 0) return std::nullopt;
        return numerator != denominator;
    }

private:
    Atom Intern(const char* name) { return XInternAtom(m_display, name, False); }

    template <typename T>
    static bool Contains(const std::vector<T>& list, T value)
    {
        for (const T& v : list)
            if (v == value) return true;
        return false;
    }

    // A 32-bit property; Xlib hands each item over as a long.
    template <typename T>
    std::vector<T> Cardinals(Window window, const char* name, Atom type)
    {
        std::vector<T> values;
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length is in 32-bit units, so at most 4096 items are read. A property of another
        // type yields a count of 0 and so an empty result.
        if (XGetWindowProperty(m_display, window, Intern(name), 0, 4096, False, type, &actualType, &format, &count,
                               &after, &data) == Success &&
            data)
        {
            if (format == 32)
            {
                const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
                for (unsigned long i = 0; i < count; ++i)
                    values.push_back(static_cast<T>(items[i]));
            }
            XFree(data);
        }
        return values;
    }

    std::string Title(Window window)
    {
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(m_display, window, Intern("_NET_WM_NAME"), 0, 1024, False, Intern("UTF8_STRING"),
                               &actualType, &format, &count, &after, &data) == Success &&
            data)
        {
            if (format == 8) title.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        // Older programs set just WM_NAME, which XFetchName reads. The text is copied before
        // Xlib's buffer is freed.
        if (title.empty())
        {
            char* name = nullptr;
            if (XFetchName(m_display, window, &name) && name)
            {
                title = name;
                XFree(name);
            }
        }
        return title;
    }

    Display* m_display;
    Window m_root = 0;
};
} // namespace

std::unique_ptr<DesktopWindows> OpenDesktopWindows()
{
    // A null name makes Xlib take the display from the DISPLAY environment variable.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    return std::make_unique<X11Windows>(display);
}
