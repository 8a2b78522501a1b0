// The frame's drawing: the world scene (games, lobby, captcha) or the bench scene
// (engine run, stress test) into the multisampled scene target, resolved into the
// back buffer, with the interface drawn on top. The world objects draw their own
// passes between the preparation and the resolve as they come.

#include "Core/QRXGPUBench.h"

#include "Core/InterfaceFrame.h"
#include "Core/Log.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/World/Lasers.h"
#include "Flow/SessionFlow.h"
#include "Flow/StatusLineDrawing.h"
#include "Platform/Interface.h"

#include <imgui.h>

namespace
{
// Brackets one pass with the device's GPU event range.
class Annotation
{
public:
    // The constructor opens the event and the destructor closes it, so the events nest by scope
    // and stay balanced when a function returns early. The resources are held by reference and
    // must outlive the object.
    Annotation(QRX::DeviceResources& resources, const char* name) : m_resources(resources)
    {
        m_resources.PIXBeginEvent(name);
    }
    ~Annotation() { m_resources.PIXEndEvent(); }
    Annotation(const Annotation&) = delete;
    Annotation& operator=(const Annotation&) = delete;

private:
    QRX::DeviceResources& m_resources;
};

// Kind of the HUD line that shows a playback's text and of the control hint.
constexpr std::int32_t PlaybackLineKind = StatusUpper;
constexpr std::int32_t HintLineKind = 5;
} // namespace

// Draws a square grid centred on the origin of `world`, where xAxis and yAxis are half extents,
// not full edges. It sets neither the input layout, the blend state nor the rasterizer state, so
// the caller must have them in place.
void DrawGrid(Toolkit::BasicEffect& lineEffect, Gfx::Device& context, const QRX::Math::Matrix& view,
              const QRX::Math::Matrix& projection, Toolkit::PrimitiveBatch<Toolkit::VertexPositionColor>& lineBatch,
              const QRX::Math::Matrix& world, QRX::Math::Float3 xAxis, QRX::Math::Float3 yAxis,
              QRX::Math::Float4 colour)
{
    using namespace QRX::Math;
    lineEffect.SetMatrices(world, view, projection);
    lineEffect.SetAlpha(0.5f);
    lineEffect.Apply(context);
    constexpr int Divisions = 16;
    lineBatch.Begin();
    for (int k = 0; k <= Divisions; ++k)
    {
        // Runs from -1 to 1 in steps of 0.125: k = 0 gives -1, k = 8 gives 0, k = 16 gives 1. The
        // loop includes both ends, so 16 divisions take 17 lines each way. With the walls' half
        // extents of 0.5 and size 2101, neighbouring lines lie about 131 units apart.
        const float at = 2.0f * static_cast<float>(k) / Divisions - 1.0f;
        // Lines parallel to the x axis at positions along y, then the other way round.
        const Float3 alongY = yAxis * at;
        lineBatch.DrawLine({alongY - xAxis, colour}, {alongY + xAxis, colour});
        const Float3 alongX = xAxis * at;
        lineBatch.DrawLine({alongX - yAxis, colour}, {alongX + yAxis, colour});
    }
    lineBatch.End();
}

// Restores the default depth state and the full-screen viewport. Blend and rasterizer states are
// left as they are, so PrepareSceneTarget sets the blend state itself.
void QRXGPUBench::ResetRenderStates()
{
    Annotation pass(*m_deviceResources, "ResetRenderStates");
    Gfx::Device* device = m_deviceResources->GetD3DDevice();
    if (m_commonStates) device->SetDepthStencilState(m_commonStates->DepthDefault());
    const QRX::Viewport v = m_deviceResources->GetScreenViewport();
    device->SetViewport({v.topLeftX, v.topLeftY, v.width, v.height, v.minDepth, v.maxDepth});
}

// Opens the scene pass and leaves it open: the caller draws into it and must then call
// ResolveSceneTarget, which ends it. Colour is cleared to opaque black and depth to 1, the far end
// of the range.
void QRXGPUBench::PrepareSceneTarget()
{
    Gfx::Device* device = m_deviceResources->GetD3DDevice();
    Gfx::PassDesc pass{};
    pass.target = m_screen->Target();
    pass.colourLoad[0] = Gfx::LoadAction::Clear;
    pass.clearColour[0] = {0.0f, 0.0f, 0.0f, 1.0f};
    pass.depthLoad = Gfx::LoadAction::Clear;
    pass.clearDepth = 1.0f;
    pass.clearStencil = 0;
    device->BeginPass(pass);
    ResetRenderStates();
    if (m_commonStates) device->SetBlendState(m_commonStates->Opaque());
}

// Swaps the open scene pass for one on the back buffer. The resolve sits between the two passes,
// after the scene's drawing has ended and before anything is drawn over its result. The
// back-buffer pass stays open on return, and the scene functions end it after the interface.
void QRXGPUBench::ResolveSceneTarget()
{
    Gfx::Device* device = m_deviceResources->GetD3DDevice();
    device->EndPass();
    device->ResolveTexture(device->BackBufferColour(), m_screen->ColourTexture());
    device->BeginPass({.target = device->BackBuffer()});
}

// Draws one frame of the world. The order is fixed by the targets: ships, world objects, walls,
// lasers, HUD and explosions go into the scene target, then the resolve, and after it the mirrors,
// the killed text and the interface go straight onto the back buffer. It also advances frame
// state, namely the intro clock and the death countdown, so it must run once per frame.
void QRXGPUBench::RenderWorldScene(double dt, double elapsed)
{
    if (!m_deviceResources->GetD3DDevice() || !m_screen->Target().id) return;
    PrepareSceneTarget();
    const bool intro = Session && Session->mode == SessionMode::ShipsGame &&
                       Session->shipsState == ShipsState::LevelIntro;
    // Taken once, before the countdown below changes m_deathTime, so the whole frame agrees on it.
    // With 0.01 s left and dt = 0.016 the time drops to -0.006, yet this frame still shows the
    // killed screen; the next one draws the world again.
    const bool alive = m_deathTime <= 0;
    if (alive)
    {
        if (Players && Cockpit && m_commonStates)
        {
            Gfx::Device& device = *m_deviceResources->GetD3DDevice();
            Players->UpdateInstances(&device);
            if (intro)
            {
                // The level intro shows the own ship spinning in front of the camera.
                IntroTime = ShipsRestarted ? dt : IntroTime + dt;
                // Clearing the flag lets the intro clock run on. At a steady dt of 0.02 it reads
                // 0.02 on the restart frame, then 0.04 and 0.06; with the flag left set it would
                // stay at 0.02.
                ShipsRestarted = false;
                // Key 0 is the own record. Before it exists or has a ship, the intro shows
                // LocalShipType instead.
                const auto own = PlayerMap.find(0);
                const std::uint8_t type =
                    own != PlayerMap.end() && own->second.ship ? own->second.ship->type : LocalShipType;
                ShipRenderer.drawList.push_back(IntroShipItem(IntroTime, type));
            }
            else
            {
                // The local ship is drawn once after each pose update.
                Cockpit->UpdateShipPose(dt, ShipModelFor(LocalShipType));
                // The world matrix is copied after UpdateShipPose has run; copying it earlier
                // would hand over the previous frame's pose.
                ShipRenderer.localShipType = LocalShipType;
                ShipRenderer.localShipWorld = Cockpit->localShipWorld;
            }
            Annotation pass(*m_deviceResources, "RenderPlayers");
            // Projection 1 is used while zoomed and 0 otherwise, here and in the other passes of
            // the main view; the mirrors use 2.
            Players->RenderPlayers(&device, Cockpit->view, Cockpit->projections[Cockpit->zoom ? 1 : 0],
                                   *m_commonStates, false);
        }
        // During the level intro this whole block is skipped, so the spinning ship appears without
        // arena, lasers or HUD.
        if (!intro && Cockpit && m_commonStates && m_lineEffect && m_lineBatch)
        {
            using namespace QRX::Math;
            Gfx::Device& device = *m_deviceResources->GetD3DDevice();
            const Matrix& view = Cockpit->view;
            const Matrix& projection = Cockpit->projections[Cockpit->zoom ? 1 : 0];
            RenderWorldObjects(device, view, projection, elapsed);
            // From the sky on, blending and a read-only depth test hold for the passes
            // that follow.
            device.SetBlendState(m_commonStates->AlphaBlend());
            device.SetDepthStencilState(m_commonStates->DepthRead());
            if (Road)
            {
                Annotation pass(*m_deviceResources, "RenderRoad");
                Road->Render(device, view, projection);
            }
            {
                Annotation pass(*m_deviceResources, "RenderWalls");
                // DrawGrid relies on this layout and on the alpha blending set above, without
                // which its 0.5 alpha would not show.
                device.SetInputLayout(m_lineLayout);
                device.SetRasterizerState(m_commonStates->CullNone());
                // The walls map the local unit square x, z in [-0.5, 0.5].
                for (const ArenaWall& wall : ArenaWalls)
                    DrawGrid(*m_lineEffect, device, view, projection, *m_lineBatch, wall.world, {0.5f, 0, 0},
                             {0, 0, 0.5f}, {wall.colour.x, wall.colour.y, wall.colour.z, 1.0f});
                // Puts culling back for the passes that follow, which would otherwise inherit the
                // walls' two-sided state.
                device.SetRasterizerState(m_commonStates->CullCounterClockwise());
            }
            if (m_laserEffect && m_laserBatch && !ShotMap.empty())
            {
                Annotation pass(*m_deviceResources, "Laser");
                DrawLasers(device, *m_laserEffect, *m_laserBatch, m_laserLayout, *m_commonStates, view, projection,
                           dt);
            }
            if (Blast && Blast->active)
            {
                Annotation pass(*m_deviceResources, "RenderBlast");
                Blast->Render(device, view, projection, *m_commonStates, dt);
            }
            if (CockpitHud && m_spriteBatch)
            {
                Annotation pass(*m_deviceResources, "RenderHUD");
                std::array<HudSheetSprite, 7> sheet;
                // Reads the first seven entries of HudSprites, so that table must not become
                // shorter than `sheet`.
                for (std::size_t i = 0; i < sheet.size(); ++i)
                    sheet[i] = {HudSprites[i].source, HudSprites[i].size, HudSprites[i].texture};
                RenderHUD(*CockpitHud, *Cockpit, view, projection, dt, static_cast<int>(m_outputWidth),
                          static_cast<int>(m_outputHeight), device, *m_spriteBatch, *m_commonStates,
                          m_fontDigital14.get(), m_fontDigital22.get(), sheet,
                          Session && Session->state == SessionState::Captcha);
            }
        }
    }
    else
        m_deathTime -= dt;
    // Stands outside the alive branch on purpose: explosions keep running while the killed screen
    // is up, when the rest of the world is not drawn.
    if (ExplosionsEnabled && ExplosionSet && ExplosionSet->active > 0 && Cockpit && m_commonStates)
    {
        Annotation pass(*m_deviceResources, "RenderPlayerExplosion");
        ExplosionSet->Render(*m_deviceResources->GetD3DDevice(), Cockpit->view,
                             Cockpit->projections[Cockpit->zoom ? 1 : 0], *m_commonStates, Cockpit->position, dt,
                             {0, 0, 0, 0});
    }

    // The HUD lines of this frame.
    if (Session)
    {
        // A playback replaces the own name and the control hint, even in frames where it has no
        // new text.
        if (m_playbackActive)
        {
            if (!m_playbackText.empty())
            {
                static std::string shownLast;
                // Keeps a text that is set again in frame after frame from flooding the console.
                // The sequence A, A, B, A prints A, B, A, because only the last text is
                // remembered. The status line below is added regardless.
                if (m_playbackText != shownLast)
                {
                    ShowConsoleText(fmt::format("PB: {}", m_playbackText), false);
                    shownLast = m_playbackText;
                }
                Session->statusLines.push_back({PlaybackLineKind, m_playbackText, 0.0f});
                // The text is used up here, so it must be set again to be shown in a later frame.
                m_playbackText.clear();
            }
        }
        else if (!intro && (Session->mode == SessionMode::ShipsGame || Session->mode == SessionMode::Lobby ||
                            Session->state == SessionState::Captcha))
        {
            // The own name, once the server has given the own record a kill value.
            const auto own = PlayerMap.find(0);
            if (own != PlayerMap.end() && own->second.killValue != 0.0f)
                Session->statusLines.push_back(
                    {StatusBottom2, PlayerName(GameServer ? GameServer->OwnId() : 0, true), 0.0f});
            if (!m_controlHintText.empty()) Session->statusLines.push_back({HintLineKind, m_controlHintText, 0.0f});
        }
    }

    ResolveSceneTarget();
    // The mirror panels are drawn onto the back buffer, so they have to follow the resolve, which
    // would overwrite them. They are left out while zoomed.
    if (alive && !intro && Cockpit && !Cockpit->zoom) RenderMirrors();
    if (!alive && m_hudText.Ready())
    {
        // The "killed" screen, centred and outlined.
        const bool explosionShown = ExplosionsEnabled && ExplosionSet && ExplosionSet->active > 0;
        // While an explosion is still active the text is a black "Terminated"; after that, or from
        // the start when explosions are off, it is m_killText in orange.
        const std::string text = explosionShown ? "Terminated" : m_killText;
        const QRX::Math::Float4 colour =
            explosionShown ? QRX::Math::Float4{0, 0, 0, 1} : QRX::Math::Float4{1.0f, 0.376f, 0.0f, 1.0f};
        m_hudText.batch->Begin();
        DrawOutlinedText(*m_hudText.segoe36, text,
                         {static_cast<float>(m_outputWidth) / 2, static_cast<float>(m_outputHeight) / 2}, colour);
        m_hudText.batch->End();
    }
    RenderImGui(dt, elapsed);
    // Ends the back-buffer pass, opened either by ResolveSceneTarget or by the last mirror in
    // RenderMirrors.
    m_deviceResources->GetD3DDevice()->EndPass();
}

// Draws the satellite, cubes, tunnels and sky into the open scene pass, skipping those that do not
// exist. The caller switches to blending and read-only depth after this returns, so these passes
// start from the opaque, depth-writing states of PrepareSceneTarget.
void QRXGPUBench::RenderWorldObjects(Gfx::Device& device, const QRX::Math::Matrix& view,
                                     const QRX::Math::Matrix& projection, double elapsed)
{
    if (Satellite)
    {
        Annotation pass(*m_deviceResources, "RenderSatellite");
        Satellite->Render(elapsed, device, view, projection);
    }
    // The cubes may exist in other modes too, for instance in the lobby, but are drawn in these
    // two games only.
    if (CubeScene && Session && (Session->mode == SessionMode::CubesGame || Session->mode == SessionMode::ShipsGame))
    {
        Annotation pass(*m_deviceResources, "RenderCubes");
        CubeScene->Render(device, view, projection);
    }
    if (Tunnel)
    {
        Annotation pass(*m_deviceResources, "RenderTunnels");
        Tunnel->Render(device, view, projection);
    }
    if (Skybox)
    {
        Annotation pass(*m_deviceResources, "RenderSky");
        // The sky turns in the ships game and the captcha, and stands still otherwise.
        const bool turning =
            Session && (Session->mode == SessionMode::ShipsGame || Session->state == SessionState::Captcha);
        Skybox->Render(device, SkyView(view, turning, elapsed), projection);
    }
}

// Expects the back-buffer pass to be open and leaves one open on every path, since the killed text
// and the interface are drawn next. Mirrors whose size differs from the output are skipped.
void QRXGPUBench::RenderMirrors()
{
    // Three more full-size multisampled passes: on a software renderer they cost
    // half of a game's frame, so it goes without mirrors as it goes without
    // explosions.
    if (m_softwareRenderer || !Mirrors || !m_commonStates || Mirrors->Width() != m_outputWidth ||
        Mirrors->Height() != m_outputHeight)
        return;
    Gfx::Device& device = *m_deviceResources->GetD3DDevice();
    // The mirror slots draw into a target of their own, so the back-buffer pass has to end first.
    device.EndPass();
    // Slots count from 1 and mirrorViews from 0, so slot 3 uses mirrorViews[2].
    for (int m = 1; m <= 3; ++m)
    {
        Mirrors->BeginSlot(device, m);
        device.SetDepthStencilState(m_commonStates->DepthDefault());
        if (Players && Cockpit)
        {
            // Ten times larger, from the mirror's view, with the pi/3 projection.
            Annotation pass(*m_deviceResources, "RenderPlayersMirror");
            Players->RenderPlayers(&device, Cockpit->mirrorViews[m - 1], Cockpit->projections[2], *m_commonStates,
                                   true);
        }
        // Ends the slot's pass before its image is resolved; the panel is then blended onto the
        // back buffer in a new pass.
        device.EndPass();
        Annotation pass(*m_deviceResources, "RenderMirror");
        Mirrors->ResolveSlot(device, m);
        device.BeginPass({.target = device.BackBuffer()});
        device.SetBlendState(m_commonStates->AlphaBlend());
        device.SetDepthStencilState(m_commonStates->DepthNone());
        Mirrors->DrawPanel(device, m);
        // Slots 1 and 2 close their back-buffer pass so that the next slot can begin. Slot 3
        // leaves it open for the caller, which ends it.
        if (m < 3) device.EndPass();
    }
}

// Draws one frame of the engine run or stress test, with the same frame of prepare, resolve and
// interface as the world scene. The explosion goes first and the icons over it, both in the scene
// target.
void QRXGPUBench::RenderBenchScene(double dt, double elapsed)
{
    if (!m_deviceResources->GetD3DDevice() || !m_screen->Target().id) return;
    PrepareSceneTarget();
    const bool logo = Session && Session->mode == SessionMode::EngineRun &&
                      (Session->state == SessionState::WaitForServer ||
                       Session->state == SessionState::SelectBenchmarks);
    // Together with `logo` this picks one of three explosion steps. A running explosion is reset
    // when neither flag holds and drawn when one does; with none running, the logo creates one.
    // The GPU stress test creates none here.
    const bool gpuStress =
        Session && Session->mode == SessionMode::StressTest && Session->stressState == StressState::GPU;
    // Outside the logo and the GPU stress test no explosion may run on.
    if (ExplosionsEnabled && ExplosionSet && ExplosionSet->active > 0 && !logo && !gpuStress)
        ExplosionSet->Reset();
    else if (ExplosionsEnabled && ExplosionSet && ExplosionSet->active > 0)
        RenderStressExplosion(dt, logo);
    else if (logo && ExplosionsEnabled && ExplosionSet)
        // Drawn from the next frame on.
        ExplosionSet->EnsureStressExplosion(m_deviceResources.get());
    // The game update moves the icons; the drawing only shows them.
    if (!gpuStress && ModelBenchIcons && Cockpit && m_commonStates)
    {
        Annotation pass(*m_deviceResources, "RenderModelBenchLogo");
        ModelBenchIcons->Render(*m_deviceResources->GetD3DDevice(), Cockpit->view,
                                Cockpit->projections[Cockpit->zoom ? 1 : 0], *m_commonStates);
    }
    ResolveSceneTarget();
    RenderImGui(dt, elapsed);
    m_deviceResources->GetD3DDevice()->EndPass();
}

// Draws the explosion for the logo or the GPU stress test. ExplosionSet is used unchecked, so the
// caller must have tested it, and the scene pass must be open.
void QRXGPUBench::RenderStressExplosion(double dt, bool logo)
{
    using namespace QRX::Math;
    if (!Cockpit || !m_commonStates) return;
    Float4 tint{Cockpit->explosionColour.x, Cockpit->explosionColour.y, Cockpit->explosionColour.z, 1.0f};
    if (logo && ModelBenchIcons && ExplosionSet->Stress())
    {
        // The logo's plume: where and how strongly the icons' cube shows it.
        QRXExplosion& stress = *ExplosionSet->Stress();
        // Copied from the icons on each logo frame, so the plume follows them as the game update
        // moves them.
        stress.orientation = ModelBenchIcons->plumeOrientation;
        stress.position = ModelBenchIcons->plumePosition;
        tint = ModelBenchIcons->plumeTint;
    }
    else if (m_mouseCaptured && m_mouse && m_mouse->GetState().leftButton)
    {
        // Holding the left button while the mouse is captured raises the tint's fourth component
        // from 1.0 to 1.9; releasing it restores 1.0 on the next frame, as the tint is rebuilt
        // each time.
        tint.w = 1.9f;
        SetSoundSlot(2, 1.0f, 0.0f, 0.0f); // the master volume
    }
    // Away from the logo the stress explosion is seen from a fixed point.
    static const Matrix fixedView = MatrixLookAtLH({0, 0, -37.5f}, {0, 0, 0}, {0, 1, 0});
    Annotation pass(*m_deviceResources, "RenderStressExplosion");
    // The logo needs the cockpit's view because the icons are drawn with it; from the fixed view
    // the plume would not line up with them.
    ExplosionSet->Render(*m_deviceResources->GetD3DDevice(), logo ? Cockpit->view : fixedView,
                         Cockpit->projections[Cockpit->zoom ? 1 : 0], *m_commonStates, Cockpit->position, dt, tint);
}

// Builds and draws the interface into the pass that is open, so the callers end the back-buffer
// pass only afterwards. Without an ImGui context or a renderer it does nothing.
void QRXGPUBench::RenderImGui(double dt, double elapsed)
{
    if (!ImGui::GetCurrentContext() || !m_interfaceRenderer) return;
    InterfacePlatformNewFrame(static_cast<int>(m_outputWidth), static_cast<int>(m_outputHeight), dt);
    ImGui::NewFrame();
    // True exactly while windows may be added, between NewFrame and Render. Both window calls
    // below must stay inside that span.
    m_interfaceFrameOpen = true;
    DrawInterfaceWindows(*this, dt, elapsed);
    // The optional extra windows come after the built-in ones, in the same interface frame.
    if (m_interfaceWindows) m_interfaceWindows(*this, dt, elapsed);
    ImGui::Render();
    m_interfaceFrameOpen = false;
    m_interfaceRenderer->RenderDrawData(ImGui::GetDrawData());
}
