/*
 * Writes an error to standard error, then shows it in an SDL box.
 */
#include "Platform/MessageBox.h"

#include "Platform/Window.h"

#include <SDL.h>
#include <cstdio>
#include <string>

void ShowErrorBox(std::string_view title, std::string_view text)
{
    // A string_view need not end in NUL, as the C calls require.
    const std::string t(title);
    const std::string m(text);
    std::fprintf(stderr, "%s: %s\n", t.c_str(), m.c_str());
    std::fflush(stderr);
    if (DisplayAvailable()) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, t.c_str(), m.c_str(), nullptr);
}
