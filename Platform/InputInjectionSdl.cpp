/*
 * Finds the SDL window behind a handle, then warps the pointer or pushes a hand-built event into
 * SDL's queue. Without an SDL window each call does nothing.
 */
#include "Platform/InputInjection.h"

#include <SDL.h>

namespace
{
SDL_Window* SdlOf(WindowHandle window)
{
    return static_cast<SDL_Window*>(GraphicsSurface(window));
}
} // namespace

void InjectPointer(WindowHandle window, int x, int y)
{
    if (SDL_Window* sdl = SdlOf(window)) SDL_WarpMouseInWindow(sdl, x, y);
}

void InjectButton(WindowHandle window, bool down)
{
    SDL_Window* sdl = SdlOf(window);
    if (sdl == nullptr) return;
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = SDL_GetWindowID(sdl);
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    // The event carries the position SDL last recorded, so InjectPointer has to come before the
    // press.
    SDL_GetMouseState(&e.button.x, &e.button.y);
    SDL_PushEvent(&e);
}

void InjectKey(WindowHandle window, InjectedKey key, bool down, bool alt)
{
    SDL_Window* sdl = SdlOf(window);
    if (sdl == nullptr) return;
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(sdl);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = key == InjectedKey::Escape ? SDL_SCANCODE_ESCAPE : SDL_SCANCODE_RETURN;
    e.key.keysym.sym = key == InjectedKey::Escape ? SDLK_ESCAPE : SDLK_RETURN;
    // Alt travels only as a modifier of this event: no Alt key event is sent, and SDL's own
    // modifier state does not change.
    e.key.keysym.mod = alt ? KMOD_LALT : KMOD_NONE;
    SDL_PushEvent(&e);
}
