/*
 * Connects the main window's MenuHost interface to the application object, mostly by passing calls
 * straight on. A single Host is made on demand by MenuHostOf and serves one application at a time.
 * It keeps a reference to that application and gives its graphs pointers to the application's
 * series, so the application must outlive it. ReleaseMenuHost ends this link and also clears the
 * console callback, which lives outside the host.
 */
#include "Core/MenuHostApp.h"

#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/PerfGraph.h"
#include "Core/QRXGPUBench.h"
#include "Core/Sounds.h"
#include "Core/SystemQueries.h"
#include "Core/WebReplies.h"
#include "Flow/LogConsole.h"
#include "Flow/RunHistoryWindow.h"
#include "Flow/PreBench.h"
#include "Flow/PreBenchWindow.h"
#include "Network/NetClient.h"

#include <algorithm>
#include <array>
#include <memory>

std::function<void(const std::string& body)> InterfaceMessagePoster;

namespace
{
class AppMenuHost final : public MenuHost
{
public:
    explicit AppMenuHost(QRXGPUBench& app) : m_app(app)
    {
        // The callback captures the application, not this host, and remains set when a host is
        // destroyed; ReleaseMenuHost has to clear it.
        HistoryConsoleLine = [&app](const std::string& text) { app.ShowConsoleText(text, false); };
        m_fpsGraph.AddSeries(&app.m_fpsSeries);
        for (std::size_t i = 0; i < m_timerGraphs.size(); ++i)
        {
            m_timerGraphs[i].AddSeries(&app.m_timerSeries[i]);
            // Graph 0 leads the legend group, so it is not joined to itself.
            if (i > 0) m_timerGraphs[i].JoinLegendGroup(m_timerGraphs[0]);
        }
    }

    QRXGPUBench& App() const { return m_app; }

    void RunCommand(std::int32_t code) override { m_app.RunCommands({code}); }
    bool FullScreen() const override { return m_app.m_fullScreen; }
    void SetFullScreen(bool on) override { m_app.SetFullScreen(on); }
    bool MouseCaptured() const override { return m_app.m_mouseCaptured; }
    void SetCaptureMouse(bool on) override { m_app.SetCaptureMouse(on); }
    void ResetWorld() override { m_app.ResetWorld(); }
    void SetAudioOff(bool off) override { m_app.SetAudioOff(off); }
    void SetEngineVolume(float volume) override
    {
        if (m_app.m_audioEngine) m_app.m_audioEngine->SetMasterVolume(volume);
    }
    // The messages are compressed and encoded into one form field. A set InterfaceMessagePoster
    // takes the body instead of the network, and with neither a poster nor a NetClient the
    // messages are dropped.
    void PostMessages(const nlohmann::json& messages) override
    {
        const std::string body = "payload=" + EncodePayload(messages.dump());
        if (InterfaceMessagePoster)
        {
            InterfaceMessagePoster(body);
            return;
        }
        if (!NetClient) return;
        // The request keeps itself alive through its handlers; nothing waits for it.
        std::make_shared<HttpsGCPostMsg>(NetClient->IoContext(), &m_app, &body)->Run(true);
    }
    void SendInfo(const std::string& text) override
    {
        if (NetClient) NetClient->SendInfo(text);
    }
    // Closing is posted to the window as a message instead of being carried out inside this call;
    // without a window the request has no effect.
    void RequestClose() override
    {
        if (m_app.Window()) PostWindowMessage(m_app.Window(), Msg::Close);
    }
    void AddHudConsoleLine(const std::wstring& line) override
    {
        if (m_app.m_hudConsole) m_app.m_hudConsole->AddLine(line);
    }
    int LogConsoleLineCount() const override { return static_cast<int>(AppLogConsole.Lines().size()); }
    int DrawPreBenchWindow(double frameSeconds, double clockSeconds) override
    {
        if (PreBenchWindowDrawer) return PreBenchWindowDrawer(frameSeconds, clockSeconds);
        // The leading :: reaches the free function; without it the name would find this method.
        // Negative rates are raised to 0 first, because -1 cast to unsigned would become
        // 4294967295.
        return ::DrawPreBenchWindow(PreBenchWindow, static_cast<std::uint32_t>(std::max(m_app.m_mouseRate, 0)),
                                    static_cast<std::uint32_t>(std::max(m_app.m_maxMouseRate, 0)), frameSeconds,
                                    clockSeconds);
    }
    void DrawFrameStatistics() override
    {
        m_fpsGraph.UpdateRange();
        m_fpsGraph.Show();
        for (PerfGraph& graph : m_timerGraphs)
        {
            graph.UpdateRange();
            graph.Show();
        }
    }
    void OpenFolder(const std::string& folder) override { ::OpenFolder(folder); }
    std::string SelectionPayload() override { return BuildSelectionPayload(); }

private:
    QRXGPUBench& m_app;
    PerfGraph m_fpsGraph;
    std::array<PerfGraph, QRXGPUBench::PhaseCount> m_timerGraphs;
};

std::unique_ptr<AppMenuHost> Host;
} // namespace

MenuHost& MenuHostOf(QRXGPUBench& app)
{
    // The new host is built before the old one is destroyed, so its constructor has already
    // pointed HistoryConsoleLine at the new application. The comparison is by address.
    if (!Host || &Host->App() != &app) Host = std::make_unique<AppMenuHost>(app);
    return *Host;
}

void ReleaseMenuHost()
{
    ConfirmDialog::Reset();
    HistoryConsoleLine = nullptr;
    Host.reset();
}
