// The other programs' top-level windows and the pointer settings, in place of the
// window enumeration, minimise, close and the mouse parameters of the design.
//
//     std::unique_ptr<DesktopWindows> desktop = OpenDesktopWindows();   // null: no display
//     for (const TopWindow& w : desktop->List()) ...
//     desktop->Minimise(w.id);  desktop->Close(w.id);    // a polite close request
//
// The X11 back-end (libX11) asks the window manager's list (_NET_CLIENT_LIST, EWMH)
// and falls back to the root window's mapped children; a window's process comes from
// _NET_WM_PID. Close sends _NET_CLOSE_WINDOW (or WM_DELETE_WINDOW), so the program
// may ask its user or refuse. Tests use a fake implementing the same interface.
// One object per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TopWindow
{
    std::uint64_t id = 0;
    int pid = 0; // 0: unknown
    std::string title;
    bool minimised = false;
    bool canMinimise = true;
    bool canClose = true;
};

class DesktopWindows
{
public:
    virtual ~DesktopWindows() = default;
    // Visible top-level windows in stacking order of the window manager's list.
    virtual std::vector<TopWindow> List() = 0;
    virtual bool Minimise(std::uint64_t id) = 0;
    virtual bool Close(std::uint64_t id) = 0;
    // Whether the pointer accelerates; nothing when it cannot be asked.
    virtual std::optional<bool> PointerAccelerated() = 0;
};

// The window system of this session, or null when no display can be opened.
std::unique_ptr<DesktopWindows> OpenDesktopWindows();
