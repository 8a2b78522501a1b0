/*
 * Ties Dear ImGui's SDL2 back-end to the window and its raw events. PlatformStarted is shared by
 * start, frame, stop and event hook, and decides whether the back-end or the caller supplies size
 * and time.
 */
#include "Platform/Interface.h"

#include <SDL.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

namespace
{
bool PlatformStarted = false;
} // namespace

bool StartInterfacePlatform(WindowHandle window)
{
    // Dear ImGui's back-end must not be initialised twice without a shutdown between.
    StopInterfacePlatform();
    auto* sdl = static_cast<SDL_Window*>(GraphicsSurface(window));
    if (sdl == nullptr || !ImGui::GetCurrentContext()) return false;
    if (!ImGui_ImplSDL2_InitForOpenGL(sdl, SDL_GL_GetCurrentContext())) return false;
    PlatformStarted = true;
    SetRawEventHook(
        [](const void* event)
        {
            if (PlatformStarted && ImGui::GetCurrentContext())
                ImGui_ImplSDL2_ProcessEvent(static_cast<const SDL_Event*>(event));
        });
    return true;
}

void InterfacePlatformNewFrame(int width, int height, double dt)
{
    if (PlatformStarted)
    {
        ImGui_ImplSDL2_NewFrame();
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    io.DisplayFramebufferScale = ImVec2(1, 1);
    // Dear ImGui asserts on a time step of 0 after the first frame.
    io.DeltaTime = dt > 0 ? static_cast<float>(dt) : 1.0f / 60.0f;
}

void StopInterfacePlatform()
{
    if (!PlatformStarted) return;
    // Unhooked first, so no event reaches a back-end that is shut down.
    SetRawEventHook({});
    ImGui_ImplSDL2_Shutdown();
    PlatformStarted = false;
}
