// The application object of Tarvoset: one instance for the whole run, made and
// destroyed by RunApplication. It owns the device resources, the input devices, the
// audio, the HUD texts, the frame statistics and the graphs, and it makes the network
// client and the session object. It receives device-lost and device-restored notices
// (QRX::IDeviceNotify) and web-service replies (ISSLClientHandler).
//
//     AppOwner = std::make_unique<QRXGPUBench>();
//     AppOwner->Initialize(window, width, height, headless);
//     while (!AppOwner->Tick()) {}        // one frame per call; true: quit
//     AppOwner.reset();                    // teardown in order
//
// Tick measures the frame, runs the game update (session, commands), polls the
// network, draws (not headless), pumps the window messages for the rest of the
// frame's budget, sleeps to the target rate (480 or 10000 frames per second in games,
// 60 otherwise) and presents. The pump runs the quit sequence when the quit message
// arrives.
//
// The frame's clock and sleep, and the request the quit sequence posts, can be
// replaced (SetFrameTiming, SetQuitPostFactory) so the loop runs on a scripted clock.
//
// Main thread only.
#pragma once

#include "Core/FramePacing.h"
#include "Core/IniFile.h"
#include "Core/PerfSeries.h"
#include "Core/World/World.h"
#include "Flow/HudTextConsole.h"
#include "Flow/LogConsole.h"
#include "Flow/SessionFlow.h"
#include "Flow/StatusLineDrawing.h"
#include "Network/SSLHttps.h"
#include "Platform/Audio.h"
#include "Platform/Input.h"
#include "Platform/Window.h"
#include "Platform/Toolkit/BasicEffect.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/InterfaceRenderer.h"
#include "Platform/Toolkit/PrimitiveBatch.h"
#include "Platform/Toolkit/SpriteBatch.h"
#include "Platform/Toolkit/SpriteFont.h"
#include "Platform/Toolkit/VertexTypes.h"
#include "Plumbing/DeviceResources.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The clock and the sleeps of the frame loop.
struct FrameTiming
{
    std::function<double()> now;             // seconds
    std::function<void(double, bool)> sleep; // idle time, precise
    std::function<void(double)> plainSleep;  // seconds, no statistics
};
FrameTiming ProgramFrameTiming();

// Makes a web request with its body (the closing post of the event trail, the
// game-server credentials request), so that a test can stand in for the service.
using RequestFactory = std::function<std::shared_ptr<SSLHttps>(boost::asio::io_context&, ISSLClientHandler*,
                                                               const std::string& body)>;
using QuitPostFactory = RequestFactory;

// The display that shows the window: its name and its current and highest refresh
// rates, 0 when unknown.
struct DisplayInfo
{
    std::string name;
    int currentRefresh = 0;
    int maxRefresh = 0;
};
DisplayInfo ReadDisplayInfo(WindowHandle window);
// The window system's facts of the window's display, named after its monitor where
// the cards' connectors tell which one it is.
namespace Display
{
struct DisplaySet;
}
DisplayInfo DisplayInfoOf(const DisplayInfo& windowDisplay, const Display::DisplaySet& cards);

// Set when a recording has been loaded for playback; read by the game update.
extern bool PlaybackPending;

// One sprite of the HUD sprite sheet: its source rectangle, size, centre (half the
// size) and the sheet. The table is filled with every device restore and read by
// the HUD drawing.
struct HudSprite
{
    Gfx::Rect source{};
    QRX::Math::Float2 size{};
    QRX::Math::Float2 centre{};
    Gfx::TextureId texture{};
};
extern std::array<HudSprite, 7> HudSprites;

class QRXGPUBench final : public QRX::IDeviceNotify, public ISSLClientHandler
{
public:
    static constexpr int PhaseCount = 8;

    QRXGPUBench();
    ~QRXGPUBench();
    QRXGPUBench(const QRXGPUBench&) = delete;
    QRXGPUBench& operator=(const QRXGPUBench&) = delete;

    void Initialize(WindowHandle window, int width, int height, bool headless);

    void OnDeviceLost(bool expected) override;
    void OnDeviceRestored() override;
    // The window is being destroyed: the device and everything made on it go now,
    // while the window's surface still holds the GL context.
    void OnWindowDestroyed();
    void OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body) override;

    void CreateDeviceDependentResources();
    void CreateWindowSizeDependentResources();
    void ResetFrameStats();

    // The frame's drawing (not headless): the scene into the scene target, resolved
    // into the back buffer, the interface on top.
    void ResetRenderStates();
    void RenderWorldScene(double dt, double elapsed);
    void RenderBenchScene(double dt, double elapsed);
    // The interface frame: platform input, the windows, and its drawing into the
    // back buffer.
    void RenderImGui(double dt, double elapsed);
    void RenderStressExplosion(double dt, bool logo);
    // The scene drawn last, resolved into the back buffer again, with the interface
    // on top: a frame that does not draw its 3-D scene anew.
    void RenderOverKeptScene(double dt, double elapsed);
    // Extra windows of the interface frame, drawn after the program's own
    // (DrawInterfaceWindows) between NewFrame and Render: diagnostics and tests.
    void SetInterfaceWindows(std::function<void(QRXGPUBench&, double dt, double elapsed)> windows)
    {
        m_interfaceWindows = std::move(windows);
    }
    // The back buffer as RGBA rows, top first (screenshots and tests); false without a device.
    bool ReadBackBuffer(std::vector<std::uint8_t>& rgba, std::uint32_t& width, std::uint32_t& height);

    // One frame; true when the application must end.
    bool Tick();
    bool PumpMessages(double budget, double startTime, double* messageTime, double* waitTime,
                      double* elapsed);
    // Runs the AppCommand codes in order; 38 and codes outside 0-42 do nothing. An
    // exception out of a step leaves the codes after it unrun.
    void RunCommands(std::vector<std::int32_t> commands);
    // Appends a line to the log console and the HUD console; logs it as "C: " when asked.
    void ShowConsoleText(const std::string& text, bool log);
    // Takes the session's status lines where nothing draws them: the console lines
    // (kind 10) go to the console and the log, the others are dropped.
    void DrainStatusLines();
    // Mutes (master volume 0) or unmutes all sounds; logs only a change.
    void SetAudioOff(bool off);
    // Back to an empty world: playback, histories, route, robots, shots, explosions,
    // stress workers and the session's states and counters.
    void ResetWorld();
    // Loads a recorded flight (a path below the install folder) for playback.
    void StartPlayback(const std::string& path);

    // Window handlers of the window procedure.
    void OnMinimize();
    void OnUnMinimize();
    void OnDeactivated();
    void OnWindowSizeChanged(int width, int height);
    void OnToggleFullScreen();
    void ToggleCaptureMouse();
    // Switch only when the wanted state differs from the current one.
    void SetFullScreen(bool on);
    void SetCaptureMouse(bool on);
    void UpdateWindowTitle();
    // The pointer to the middle of the client area.
    void CentreCursor();
    WindowHandle Window() const { return m_window; }

    // Keyboard and mouse, fed by the window procedure.
    Keyboard& GetKeyboard() { return *m_keyboard; }
    Mouse& GetMouse() { return *m_mouse; }
    bool HasInput() const { return m_keyboard && m_mouse; }

    void SetFrameTiming(FrameTiming timing) { m_timing = std::move(timing); }
    void SetQuitPostFactory(QuitPostFactory factory) { m_quitPostFactory = std::move(factory); }
    void SetCredentialsRequestFactory(RequestFactory factory)
    {
        m_credentialsRequestFactory = std::move(factory);
    }
    // Runs at the start of each frame's game update (diagnostics and tests).
    void SetFrameHook(std::function<void()> hook) { m_frameHook = std::move(hook); }

    // Seconds on the frame clock since the object was made.
    double SecondsAlive() const { return m_timing.now() - m_startTime; }
    const std::vector<std::string>& ConsoleLines() const { return AppLogConsole.Lines(); }
    const PerfGraphSeries& FpsSeries() const { return m_fpsSeries; }
    const std::array<PerfGraphSeries, PhaseCount>& TimerSeries() const { return m_timerSeries; }
    QRX::DeviceResources& Resources() { return *m_deviceResources; }
    // The device draws with the processor (a software renderer).
    bool SoftwareRenderer() const { return m_softwareRenderer; }
    // Draws what a software renderer leaves out (the mirrors) all the same: for the
    // tests of that drawing, which run on a software renderer.
    void DrawAsOnAGpu() { m_softwareRenderer = false; }
    // Frames drawn and presented since the object was made (not headless).
    std::uint64_t PresentedFrames() const { return m_loop.presentedFrames; }
    QRXScreen& Screen() { return *m_screen; }

    // The settings file "User/settings.ini" and its content.
    std::unique_ptr<IniFile> m_settingsFile;
    IniStructure m_settings;
    // State the frame, the window procedure and the game read and write.
    std::string m_netStatusText;
    std::string m_playbackText;
    std::string m_controlHintText;
    std::string m_fpsText;
    std::string m_stressText;
    std::string m_displayText;
    float m_refreshRatio = 1.0f;
    bool m_mouseCaptured = true;
    double m_elapsedSeconds = 0.0;
    double m_statsResetTime = 0.0;
    std::string m_killsText = "Kills: 0";
    std::string m_deathsText = "Deaths: 0";
    char m_mouseText[128]{};
    char m_timingText[128]{};
    char m_netText[128]{};
    std::string m_cpuText;
    std::string m_gpuText;
    double m_lowestFrameTime = 0.0;
    double m_lowFps = 0.0;
    double m_historyTime = 0.0;
    double m_deathTime = 0.0;
    std::string m_killText = "P0.Pelgrun.L100 killed you";
    std::unique_ptr<Mouse> m_mouse;
    double m_startTime = 0.0;
    int m_rawInputCount = 0;
    int m_mouseRate = 0;
    int m_maxMouseRate = 0;
    std::vector<InputBlock> m_pendingInput;
    bool m_headless = false;
    std::unique_ptr<QRX::DeviceResources> m_deviceResources;
    std::unique_ptr<Keyboard> m_keyboard;
    std::unique_ptr<QRX::QRXCommonStates> m_states;
    // Drawing objects of the device (made with every device restore).
    // The world's common states (m_states), seen as the toolkit's: one set per device.
    Toolkit::CommonStates* m_commonStates = nullptr;
    std::unique_ptr<Toolkit::PrimitiveBatch<Toolkit::VertexPositionColor>> m_lineBatch;
    std::unique_ptr<Toolkit::BasicEffect> m_lineEffect;
    Gfx::InputLayoutId m_lineLayout{};
    std::unique_ptr<Toolkit::PrimitiveBatch<Toolkit::VertexPositionColorTexture>> m_laserBatch;
    std::unique_ptr<Toolkit::BasicEffect> m_laserEffect;
    Gfx::InputLayoutId m_laserLayout{};
    Gfx::TextureId m_laserTexture{};
    Gfx::TextureId m_hudTexture{};
    std::unique_ptr<QRX::AudioEngine> m_audioEngine;
    std::unique_ptr<Toolkit::SpriteBatch> m_spriteBatch;
    std::unique_ptr<Toolkit::SpriteFont> m_fontConsolas13, m_fontSegoe14, m_fontSegoe16, m_fontSegoe18,
        m_fontSegoe24, m_fontSegoe30, m_fontSegoe36, m_fontDigital14, m_fontDigital22;
    // The second Consolas 13, for the HUD console.
    std::unique_ptr<Toolkit::SpriteFont> m_hudConsoleFont;
    std::unique_ptr<Toolkit::InterfaceRenderer> m_interfaceRenderer;
    ButtonStateTracker m_mouseTracker;
    KeyboardStateTracker m_keyTracker;
    FrameInput m_frameInput;
    bool m_fullScreen = true;
    bool m_explodingCubes = false;
    bool m_stressTestRunning = false;
    bool m_preciseSleepDisabled = false;
    std::uint32_t m_outputWidth = 1;
    std::uint32_t m_outputHeight = 1;
    int m_refreshRate = 0;
    float m_targetFrameRate = 480.0f;
    std::unique_ptr<QRXScreen> m_screen;
    // The HUD texts: the status lines' fonts and batch, and the console in the frame.
    HudTextObjects m_hudText;
    std::unique_ptr<HudTextConsole> m_hudConsole;
    PerfGraphSeries m_fpsSeries;
    std::array<PerfGraphSeries, PhaseCount> m_timerSeries;
    // The phase times of the current frame, then those of the slowest frame of the
    // current second: frame, io wait, input, network, physics, render, idle, present.
    double m_frameTime = 0.0;
    double m_ioWaitTime = 0.0;
    double m_inputTime = 0.0;
    double m_networkTime = 0.0;
    double m_physicsTime = 0.0;
    double m_renderTime = 0.0;
    double m_idleTime = 0.0;
    double m_presentTime = 0.0;
    std::array<double, PhaseCount> m_worstPhases{};
    std::vector<std::string> m_historyTexts;
    std::string m_historyNextText;
    int m_playbackIndex = 0;
    int m_playbackPlayerId = 0;
    int m_playbackAux = 0;
    bool m_playbackActive = false;
    bool m_playbackRunning = false;
    bool m_playbackFlag = false;

private:
    // Frame-loop state that lives as long as the object.
    struct LoopState
    {
        bool started = false;
        double lastPresentEnd = 0.0;
        double lastTickTime = 0.0;
        bool presentStarted = false;
        double lastPresentStart = 0.0;
        // The last present's duration, kept past the phase timers' clearing: the next
        // frame's pump budget leaves room for a present as long.
        double lastPresentTime = 0.0;
        std::uint64_t totalFrames = 0;
        double secondAccumulator = 0.0;
        std::uint64_t framesThisSecond = 0;
        double worstFrameTime = 0.0;
        double minIdleTime = 0.0;
        int lastRawInputCount = 0;
        std::uint64_t lastSentCount = 0;
        std::uint64_t lastReceivedCount = 0;
        // Time since the last drawn frame, and what the last frame was drawn for.
        double sinceDrawn = 0.0;
        SessionMode drawnMode = SessionMode::EngineRun;
        SessionState drawnState = SessionState::Start;
        // A click, key or wheel turn reached the pump since the last frame's drawing.
        bool inputSeen = false;
        std::uint64_t presentedFrames = 0;
    };

    std::array<double, PhaseCount> PhaseTimes() const;
    void ClearPhaseTimes();
    void PerSecondStep();
    // Draws the frame's scene and interface, or nothing when the pacer says so;
    // true when something was drawn.
    bool DrawFrame(double dt, double now);
    // The engine measures the processor or the memory.
    bool EngineMeasuring() const;
    void RunQuitSequence();
    void Present();
    void PrepareSceneTarget();
    void ResolveSceneTarget();
    // The world scenes in their pass order, up to the sky; and the mirror panels.
    void RenderWorldObjects(Gfx::Device& device, const QRX::Math::Matrix& view,
                            const QRX::Math::Matrix& projection, double elapsed);
    void RenderMirrors();
    void ReleaseDeviceObjects();
    void ReleaseWorldEffects();
    std::unique_ptr<Toolkit::SpriteFont> LoadFont(const char* name);

    // Steps of the command dispatcher.
    void RunCommand(std::int32_t code);
    void SwitchMode(SessionMode mode);
    void SetLocalShip(int shipType);
    void SetIcons(int mode);
    void ResetLowestFrame();
    void NextPrebenchFrequency();
    void StartEngine();
    void RequestCredentials();
    void CheckPing();
    void StartExplodingCubes();
    void EndExplodingCubes();

    WindowHandle m_window = nullptr;
    LoopState m_loop;
    DrawPacer m_drawPacer;
    bool m_softwareRenderer = false;
    // The scene target holds the bench scene drawn last.
    bool m_sceneKept = false;
    FrameTiming m_timing;
    QuitPostFactory m_quitPostFactory;
    RequestFactory m_credentialsRequestFactory;
    std::function<void()> m_frameHook;
    std::function<void(QRXGPUBench&, double, double)> m_interfaceWindows;
    bool m_interfaceFrameOpen = false;
    bool m_seriesJoined = false;
};

// The owner of the one application object and the pointer the rest of the program
// reaches it through (set by the constructor, never cleared).
extern std::unique_ptr<QRXGPUBench> AppOwner;
extern QRXGPUBench* CurrentApp;

// One arena wall as a grid: 17 lines along each axis (16 divisions), the axes being
// the half extents of the wall in its world space, drawn with the line effect at
// half alpha through the line batch.
void DrawGrid(Toolkit::BasicEffect& lineEffect, Gfx::Device& context, const QRX::Math::Matrix& view,
              const QRX::Math::Matrix& projection, Toolkit::PrimitiveBatch<Toolkit::VertexPositionColor>& lineBatch,
              const QRX::Math::Matrix& world, QRX::Math::Float3 xAxis, QRX::Math::Float3 yAxis,
              QRX::Math::Float4 colour);

// Fills the frame's input record from the trackers: held, pressed and released
// actions with their flags, the mouse motion and the wheel. In menus (`menuOnly`)
// only the aim hold and the left click count, and the wheel reads 0.
void SampleFrameInput(FrameInput& input, const ButtonStateTracker& mouse, const KeyboardStateTracker& keys,
                      bool menuOnly);

// Moves the frame's recorded input into the history (at most 3600 frames).
void RecordFrameHistory(int playerIndex, double time);

// The shown adapter name tidied for the interface ("NVIDIA GeForce RTX 3070" ->
// "Nvidia RTX 3070"), and the adapter name taken from the device's adapter text.
std::string TidyGpuName(const std::string& adapterName);
std::string AdapterNameFromText(const std::string& adapterText, const std::string& fallback);
