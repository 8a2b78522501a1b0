// The frame's drawing: the world scene (games, lobby, captcha) or the bench scene
// (engine run, stress test) into the multisampled scene target, resolved into the
// back buffer, with the interface drawn on top. The world objects draw their own
// passes between the preparation and the resolve as they come.

#include "Core/QRXGPUBench.h"

#include "Core/Log.h"
#include "Flow/SessionFlow.h"
#include "Platform/Interface.h"

#include <imgui.h>

namespace
{
// Brackets one pass with the device's GPU event range.
class Annotation
{
public:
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

void QRXGPUBench::ResetRenderStates()
{
    Annotation pass(*m_deviceResources, "ResetRenderStates");
    Gfx::Device* device = m_deviceResources->GetD3DDevice();
    if (m_commonStates) device->SetDepthStencilState(m_commonStates->DepthDefault());
    const QRX::Viewport v = m_deviceResources->GetScreenViewport();
    device->SetViewport({v.topLeftX, v.topLeftY, v.width, v.height, v.minDepth, v.maxDepth});
}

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

void QRXGPUBench::ResolveSceneTarget()
{
    Gfx::Device* device = m_deviceResources->GetD3DDevice();
    device->EndPass();
    device->ResolveTexture(device->BackBufferColour(), m_screen->ColourTexture());
    device->BeginPass({.target = device->BackBuffer()});
}

void QRXGPUBench::RenderWorldScene(double dt, double elapsed)
{
    if (!m_deviceResources->GetD3DDevice() || !m_screen->Target().id) return;
    PrepareSceneTarget();
    const bool intro = Session && Session->mode == SessionMode::ShipsGame &&
                       Session->shipsState == ShipsState::LevelIntro;
    if (m_deathTime > 0) m_deathTime -= dt;

    // The HUD lines of this frame.
    if (Session)
    {
        if (m_playbackActive)
        {
            if (!m_playbackText.empty())
            {
                static std::string shownLast;
                if (m_playbackText != shownLast)
                {
                    ShowConsoleText(fmt::format("PB: {}", m_playbackText), false);
                    shownLast = m_playbackText;
                }
                Session->statusLines.push_back({PlaybackLineKind, m_playbackText, 0.0f});
                m_playbackText.clear();
            }
        }
        else if (!intro && (Session->mode == SessionMode::ShipsGame || Session->mode == SessionMode::Lobby ||
                            Session->state == SessionState::Captcha))
        {
            if (!m_controlHintText.empty()) Session->statusLines.push_back({HintLineKind, m_controlHintText, 0.0f});
        }
    }

    ResolveSceneTarget();
    if (m_deathTime > 0 && m_spriteBatch && m_fontSegoe36)
    {
        // The "killed" screen, centred.
        const bool explosionShown = ExplosionsEnabled && ExplosionSet && ExplosionSet->activeCount > 0;
        const std::string text = explosionShown ? "Terminated" : m_killText;
        const QRX::Math::Float4 colour =
            explosionShown ? QRX::Math::Float4{0, 0, 0, 1} : QRX::Math::Float4{1.0f, 0.376f, 0.0f, 1.0f};
        const QRX::Math::Float2 size = m_fontSegoe36->MeasureString(text);
        m_spriteBatch->Begin();
        m_fontSegoe36->DrawString(*m_spriteBatch, text,
                                  {static_cast<float>(m_outputWidth) / 2 - size.x / 2,
                                   static_cast<float>(m_outputHeight) / 2 - size.y / 2},
                                  colour);
        m_spriteBatch->End();
    }
    RenderImGui(dt, elapsed);
    m_deviceResources->GetD3DDevice()->EndPass();
}

void QRXGPUBench::RenderBenchScene(double dt, double elapsed)
{
    if (!m_deviceResources->GetD3DDevice() || !m_screen->Target().id) return;
    PrepareSceneTarget();
    const bool logo = Session && Session->mode == SessionMode::EngineRun &&
                      (Session->state == SessionState::WaitForServer ||
                       Session->state == SessionState::SelectBenchmarks);
    const bool gpuStress =
        Session && Session->mode == SessionMode::StressTest && Session->stressState == StressState::GPU;
    // Outside the logo and the GPU stress test no explosion may run on.
    if (ExplosionsEnabled && ExplosionSet && ExplosionSet->activeCount > 0 && !logo && !gpuStress)
        ExplosionSet->Reset();
    ResolveSceneTarget();
    RenderImGui(dt, elapsed);
    m_deviceResources->GetD3DDevice()->EndPass();
}

void QRXGPUBench::RenderImGui(double dt, double elapsed)
{
    if (!ImGui::GetCurrentContext() || !m_interfaceRenderer) return;
    InterfacePlatformNewFrame(static_cast<int>(m_outputWidth), static_cast<int>(m_outputHeight), dt);
    ImGui::NewFrame();
    m_interfaceFrameOpen = true;
    if (m_interfaceWindows) m_interfaceWindows(*this, dt, elapsed);
    ImGui::Render();
    m_interfaceFrameOpen = false;
    m_interfaceRenderer->RenderDrawData(ImGui::GetDrawData());
}
