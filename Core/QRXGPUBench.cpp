/*
 * Starts the application's services, builds and drops what is tied to the graphics device, and
 * shuts down in a fixed order. The constructor creates the device resources, network client and
 * session; Initialize reads the settings, opens sound and input, creates the device and calls
 * OnDeviceRestored, which builds the device objects and then the size-dependent ones. OnDeviceLost
 * undoes that work, and the destructor calls it before the device resources go. Much of the state,
 * such as Players, SoundSlots and HudSprites, is global and lives by these calls. DrainStatusLines
 * carries the session's console lines to the screen and the log.
 */
#include "Core/QRXGPUBench.h"
#include "Core/SystemQueries.h"
#include "Flow/PowerShellSession.h"

#include "Core/Assets.h"
#include "Core/ClientToken.h"
#include "Network/WebSettings.h"
#include "Core/Clock.h"
#include "Core/CpuStress.h"
#include "Core/EventTrail.h"
#include "Core/InterfaceSetup.h"
#include "Core/InterfaceFrame.h"
#include "Core/Log.h"
#include "Core/UserFiles.h"
#include "Core/MenuHostApp.h"
#include "Flow/Overlay.h"
#include "Core/SpriteHudText.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Core/SystemLoad.h"
#include "Core/TarvosetMain.h"
#include "Core/WebReplies.h"
#include "Flow/SessionFlow.h"
#include "Network/WebSettings.h"
#include "Core/GameServerGlue.h"
#include "Network/GameServerSettings.h"
#include "Network/NetClient.h"
#include "Platform/Interface.h"
#include "Platform/Toolkit/CommonStates.h"
#include "Platform/Toolkit/Plot.h"
#include "Platform/Toolkit/Textures.h"

#include <imgui.h>

#include <filesystem>
#include <numbers>
#include <regex>
#include <utility>

std::unique_ptr<QRXGPUBench> AppOwner;
QRXGPUBench* CurrentApp = nullptr;
// Filled by CreateDeviceDependentResources and cleared in ReleaseDeviceObjects, together with the
// texture they refer to.
std::array<HudSprite, 7> HudSprites;

namespace
{
// Wave-bank entries of sound slots 0-9.
constexpr std::array<int, 10> SlotEntries{15, 4, 5, 23, 21, 19, 24, 25, 24, 24};

// Source rectangles (left, top, width, height) of the HUD sprites in "HUDSprites.dds".
constexpr std::array<std::array<int, 4>, 7> HudSpriteRects{{{1, 1, 400, 400},
                                                            {403, 1, 100, 100},
                                                            {403, 103, 40, 40},
                                                            {445, 103, 32, 32},
                                                            {445, 137, 32, 23},
                                                            {403, 145, 32, 32},
                                                            {437, 145, 1, 1}}};

// Indexed by phase number; ResetFrameStats names the timer series from it. A larger PhaseCount
// would leave null names at the end, so both have to grow together.
constexpr std::array<const char*, QRXGPUBench::PhaseCount> TimerSeriesNames{
    "Frame time", "Io Wait", "Inputs", "Network", "Physics", "Render", "Idle", "Present"};
} // namespace

FrameTiming ProgramFrameTiming()
{
    return {QpcSeconds, PreciseSleep, [](double seconds) { DelayMilliseconds(seconds * 1000.0); }};
}

// Both patterns end in a blank, so taking out a word leaves no double blank. The search resumes
// six characters on, behind the replacement, which is as long as the text it replaces.
std::string TidyGpuName(const std::string& adapterName)
{
    std::string name = std::regex_replace(adapterName, std::regex("GeForce |Radeon "), "");
    for (std::size_t at = name.find("NVIDIA"); at != std::string::npos; at = name.find("NVIDIA", at + 6))
        name.replace(at, 6, "Nvidia");
    return name;
}

// Takes what follows the last colon and keeps a leading blank: "a:b: Card" gives " Card". No
// colon, or one at the very end, gives the fallback.
std::string AdapterNameFromText(const std::string& adapterText, const std::string& fallback)
{
    const std::size_t colon = adapterText.rfind(':');
    if (colon == std::string::npos || colon + 1 >= adapterText.size()) return fallback;
    return adapterText.substr(colon + 1);
}

QRXGPUBench::QRXGPUBench() : m_timing(ProgramFrameTiming())
{
    m_startTime = m_timing.now();
    m_deviceResources = std::make_unique<QRX::DeviceResources>();
    m_deviceResources->RegisterDeviceNotify(this);
    CurrentApp = this;
    m_screen =
        std::make_unique<QRXScreen>(FormatR8G8B8A8Typeless, FormatR8G8B8A8UnormSrgb, FormatD32Float, 8);
    NetClient.reset();
    NetClient = std::make_unique<QRXNetClient>();
    Session.reset();
    // The session runs on the client's io context, so the client is created before it and, in the
    // destructor, destroyed after it.
    Session = std::make_unique<SessionFlow>(NetClient->IoContext(), this);
    m_quitPostFactory = [](boost::asio::io_context& io, ISSLClientHandler* handler, const std::string& body)
    { return std::static_pointer_cast<SSLHttps>(std::make_shared<HttpsGCPostMsg>(io, handler, &body)); };
    NetClient->credentialsHandOver = ApplyGuestCredentials;
    AttachGameServer(*this);
    m_credentialsRequestFactory =
        [](boost::asio::io_context& io, ISSLClientHandler* handler, const std::string& body)
    {
        return std::static_pointer_cast<SSLHttps>(
            std::make_shared<HttpsGCPostAimtrixResults>(io, handler, &body));
    };
}

QRXGPUBench::~QRXGPUBench()
{
    ReleaseMenuHost();
    // The stress workers are detached: they must have ended before the objects and
    // the process they run in go.
    CpuStressLevel = 0;
    StopCpuStress();
    if (m_audioEngine) m_audioEngine->Suspend();
    // The instances were created from the wave bank, so they are dropped before it.
    for (auto& slot : SoundSlots)
        slot.reset();
    // The bank holds the audio device open; it goes with the application.
    AppWaveBank.reset();
    // The device resources must still be there, because the release code asks them for the device
    // that destroys the textures and layouts.
    OnDeviceLost(true);
    Session.reset();
    NetClient.reset();
    DetachGameServer();
    m_screen.reset();
    m_deviceResources.reset();
    ShellSession.reset();
}

// The order counts: the settings are read before the web service and game server are set from
// them, and the device exists before its adapter name is asked for. A headless run takes the same
// path, but skips the settings write here, turns the audio off and selects the null backend before
// the device is created.
void QRXGPUBench::Initialize(WindowHandle window, int width, int height, bool headless)
{
    m_window = window;
    InstallDesktopShortcuts();

    m_settingsFile = std::make_unique<IniFile>(UserFile(SettingsFilePath));
    m_settings.Clear();
    if (!m_settingsFile->Path().empty()) m_settingsFile->Read(m_settings);
    ApplyWebServiceSettings(m_settings);
    if (NetClient) ApplyGameServerSettings(m_settings, *NetClient);
    m_settings["tarvoset"]["is"] = "great";
    if (!headless) m_settingsFile->Write(m_settings);
    ReconcileClientTokens(m_settings, *m_settingsFile);

    m_audioEngine = QRX::CreateAudioEngine();
    if (!m_audioEngine->IsAudioDevicePresent()) LogLine("I: We are in silent mode");
    const std::string bank = MediaPath(std::string_view("wbank.xwb"));
    // The sound data is installed with the media; without it the program runs silent
    // rather than not at all.
    if (std::filesystem::exists(bank))
    {
        try
        {
            AppWaveBank = m_audioEngine->LoadWaveBank(bank);
        }
        catch (const std::exception& e)
        {
            // A damaged bank costs the sound, not the program.
            LogLine("E: Sound bank {} not loaded ({}), running silent", bank, e.what());
            // A bank from the null engine lets the slot code below run without a case of its own.
            AppWaveBank = QRX::CreateNullAudioEngine()->LoadWaveBank(bank);
        }
        for (std::size_t i = 0; i < SoundSlots.size(); ++i)
            SoundSlots[i] = AppWaveBank->CreateInstance(SlotEntries[i]);
        // Slots 0 and 2 to 9 start playing now at volume 0, so they are heard once their volume is
        // raised, without another start. Slot 1 only gets its volume and is not started here.
        SoundSlots[0]->SetVolume(0.0f);
        SoundSlots[0]->SetPitch(-1.0f);
        SoundSlots[0]->Play(true);
        SoundSlots[1]->SetVolume(0.75f);
        for (std::size_t i = 2; i < SoundSlots.size(); ++i)
        {
            SoundSlots[i]->SetVolume(0.0f);
            SoundSlots[i]->Play(true);
        }
    }
    else
    {
        // No slot is filled on this path, so code that uses SoundSlots has to allow for empty
        // ones.
        LogLine("W: Sound bank {} not found, running silent", bank);
    }
    AudioOff = false;
    m_audioEngine->SetMasterVolume(MasterVolume);
    m_headless = headless;
    if (headless) SetAudioOff(true);

    m_keyboard = std::make_unique<Keyboard>();
    m_mouse = std::make_unique<Mouse>();
    m_mouse->SetWindow(window);
    m_mouse->SetMode(MouseMode::Relative);
    m_mouse->ProcessMessage(0, 0, 0);

    // Headless frames draw nothing: the null device stands in for the GPU.
    if (headless) m_deviceResources->SetBackend(Gfx::Backend::Null);
    // The window is set before the device is made, and OnDeviceRestored comes last because it
    // reads both the device and the output size from these resources.
    m_deviceResources->SetWindow(window, width, height);
    m_deviceResources->CreateDeviceResources();
    m_deviceResources->CreateWindowSizeDependentResources();
    OnDeviceRestored();

    CpuBrand = CpuBrandString();
    CpuName = CpuBrand;
    const RamModuleInfo ram = ReadRamModule();
    RamPartNumber = ram.partNumber;
    RamSpeed = static_cast<int>(ram.configuredSpeed);
    // The current AdapterName doubles as the fallback, so a text without a usable name leaves it
    // unchanged. GpuName is then derived from the result.
    AdapterName = AdapterNameFromText(m_deviceResources->GetAdapterText(), AdapterName);
    GpuName = TidyGpuName(AdapterName);

    UpdateWindowTitle();
    InitializePhysics();
    ResetFrameStats();
    // The first sample of the processor times: the load figures of the first second
    // then have a start to count from.
    SampleCpuTimes();
    AddPlayer(0);

    const std::string elevation = fmt::format("Ele{}", ProcessElevated ? 1 : 0);
    EventTrail::Add(elevation);
    LogLine("D: Created p0 {}", elevation);

    // This is a toggle, so the flag is tested first; an unconditional call would flip the state
    // the other way when the mouse is not captured.
    if (m_mouseCaptured) ToggleCaptureMouse();
}

void QRXGPUBench::OnDeviceLost(bool expected)
{
    LogLine("D: OnDeviceLost");
    if (!expected) LogLine("E: GPU disconnected unexpectedly. Check thermals, power supply and drivers.");
    // Every object holding ids of the device goes now: the device goes next.
    ReleaseDeviceObjects();
    ReleaseWorldEffects();
    ReleaseWorldObjects();
    m_states.reset();
    if (m_screen) m_screen->ReleaseDevice();
    if (!ImGui::GetCurrentContext())
    {
        LogLine("E: Unexpected null context, ignoring");
        return;
    }
    // A frame still open is closed while its context exists, and the flag is cleared so that it
    // isn't ended twice. The renderer and the platform side go before the context they work on.
    if (m_interfaceFrameOpen) ImGui::EndFrame();
    m_interfaceFrameOpen = false;
    m_interfaceRenderer.reset();
    StopInterfacePlatform();
    ImGui::DestroyContext();
    Plot::DestroyContext();
}

// Unlike OnDeviceLost, this keeps the interface context and its platform side, drops only the
// renderer, and releases the device itself. The context goes later, in OnDeviceLost or at the
// start of the next interface set-up.
void QRXGPUBench::OnWindowDestroyed()
{
    ReleaseDeviceObjects();
    ReleaseWorldEffects();
    ReleaseWorldObjects();
    m_states.reset();
    if (m_screen) m_screen->ReleaseDevice();
    if (ImGui::GetCurrentContext())
    {
        if (m_interfaceFrameOpen) ImGui::EndFrame();
        m_interfaceFrameOpen = false;
        m_interfaceRenderer.reset();
    }
    m_deviceResources->ReleaseDevice();
}

void QRXGPUBench::ReleaseWorldEffects()
{
    // The effects hold objects of the device: they go before it.
    ExplosionSet.reset();
    Blast.reset();
    ModelBenchIcons.reset();
    Players.reset();
    CockpitHud.reset();
}

void QRXGPUBench::ReleaseDeviceObjects()
{
    // Without a device the handles are only forgotten. They are cleared in both cases, so a second
    // call doesn't destroy the same objects again.
    Gfx::Device* device = m_deviceResources ? m_deviceResources->GetD3DDevice() : nullptr;
    if (device)
    {
        device->Destroy(m_hudTexture);
        device->Destroy(m_laserTexture);
        device->Destroy(m_lineLayout);
        device->Destroy(m_laserLayout);
    }
    m_hudTexture = m_laserTexture = {};
    m_lineLayout = m_laserLayout = {};
    // Each sprite holds a copy of the HUD texture's handle, which is no longer valid.
    HudSprites = {};
    // The HUD texts refer to the batch and fonts below.
    m_hudText = HudTextObjects{};
    m_hudConsole.reset();
    m_hudConsoleFont.reset();
    for (auto* font : {&m_fontConsolas13, &m_fontSegoe14, &m_fontSegoe16, &m_fontSegoe18, &m_fontSegoe24,
                       &m_fontSegoe30, &m_fontSegoe36, &m_fontDigital14, &m_fontDigital22})
        font->reset();
    m_spriteBatch.reset();
    m_laserBatch.reset();
    m_laserEffect.reset();
    m_lineBatch.reset();
    m_lineEffect.reset();
    // A borrowed pointer; m_states owns the object.
    m_commonStates = nullptr;
}

// Only std::runtime_error is turned into null, and other exceptions pass through. Code that draws
// with a font has to test it for null first.
std::unique_ptr<Toolkit::SpriteFont> QRXGPUBench::LoadFont(const char* name)
{
    const std::string path = MediaPath(std::string_view(name));
    try
    {
        return std::make_unique<Toolkit::SpriteFont>(*m_deviceResources->GetD3DDevice(), path);
    }
    catch (const std::runtime_error& e)
    {
        // A missing media file leaves its text undrawn rather than the program unstarted.
        LogLine("E: {}", e.what());
        return nullptr;
    }
}

// Without a device it returns false and leaves the outputs untouched. The size comes from the
// device's back buffer and not from m_outputWidth and m_outputHeight, so it belongs to the pixels
// just read.
bool QRXGPUBench::ReadBackBuffer(std::vector<std::uint8_t>& rgba, std::uint32_t& width, std::uint32_t& height)
{
    Gfx::Device* device = m_deviceResources->GetD3DDevice();
    if (!device) return false;
    device->ReadPixels(device->BackBufferColour(), rgba);
    width = device->BackBufferWidth();
    height = device->BackBufferHeight();
    return true;
}

// The device objects come first, because the second step sizes the mirrors and the cockpit that
// the first one creates.
void QRXGPUBench::OnDeviceRestored()
{
    LogLine("D: OnDeviceRestored");
    CreateDeviceDependentResources();
    CreateWindowSizeDependentResources();
}

void QRXGPUBench::CreateDeviceDependentResources()
{
    QRX::GfxDevice* device = m_deviceResources->GetD3DDevice();
    QRX::GfxContext* context = m_deviceResources->GetD3DDeviceContext();

    m_states = QRX::MakeCommonStates(device);

    // A software renderer runs the explosions' fluid and its ray march on the
    // processor: one step takes seconds there, minutes under load, and the window
    // stands still meanwhile. Such a device counts as one below the explosions'
    // level, as a slow GPU does once the stress phase has measured it.
    m_softwareRenderer = device && device->Info().software;
    if (m_softwareRenderer)
        LogLine("I: Software renderer {}: counted below the explosions' level", device->Info().renderer);
    ExplosionSet = std::make_unique<QRXExplosionSet>(m_softwareRenderer ? nullptr : m_deviceResources.get());
    try
    {
        Blast = std::make_unique<QRXBlast>(device, context);
    }
    catch (const std::exception& e)
    {
        // Without its shaders or textures the blast is not drawn; the program goes on.
        LogLine("E: Blast unavailable: {}", e.what());
        Blast.reset();
    }
    ModelBenchIcons = std::make_unique<QRXModelBenchIcons>(device);
    ModelBenchIcons->toggleTimers = &BenchIconPulse;
    Satellite = MakeWorldObject<QRXSatellite>(device);
    CubeScene = MakeWorldObject<QRXCubeScene>(device);
    Skybox = MakeWorldObject<QRXSkybox>(device);
    Mirrors = MakeWorldObject<QRXMirrors>(device);
    Players = std::make_unique<QRXPlayers>(device, context);
    Tunnel = MakeWorldObject<QRXTunnel>(device);
    Road = MakeWorldObject<QRXRoad>(device);
    Junction = MakeWorldObject<QRXJunction>(device);
    Cockpit = std::make_unique<QRXCockpit>();
    CockpitHud = device ? std::make_unique<HudResources>(*device) : nullptr;
    m_screen->SetDevice(device);

    // Clears leftovers before the members below are filled again. It also nulls m_commonStates, so
    // that pointer can be set only after this call.
    ReleaseDeviceObjects();
    m_commonStates = m_states.get();
    m_lineEffect = std::make_unique<Toolkit::BasicEffect>(*device);
    m_lineEffect->SetVertexColorEnabled(true);
    m_lineLayout = Toolkit::CreateInputLayout<Toolkit::VertexPositionColor>(*device);
    m_lineBatch = std::make_unique<Toolkit::PrimitiveBatch<Toolkit::VertexPositionColor>>(*device, 6144, 2048);

    const std::string laserPath = MediaPath(std::string_view("laser.png"));
    try
    {
        // On failure the handle stays empty, as ReleaseDeviceObjects left it, and the laser's
        // effect and batch are still created.
        m_laserTexture = Toolkit::CreateWICTextureFromFile(*device, laserPath);
    }
    catch (const std::runtime_error& e)
    {
        LogLine("E: {}", e.what());
    }
    m_laserEffect = std::make_unique<Toolkit::BasicEffect>(*device);
    m_laserEffect->SetVertexColorEnabled(true);
    m_laserEffect->SetTextureEnabled(true);
    m_laserEffect->SetTexture(m_laserTexture);
    m_laserLayout = Toolkit::CreateInputLayout<Toolkit::VertexPositionColorTexture>(*device);
    m_laserBatch =
        std::make_unique<Toolkit::PrimitiveBatch<Toolkit::VertexPositionColorTexture>>(*device, 6144, 2048);
    m_spriteBatch = std::make_unique<Toolkit::SpriteBatch>(*device);

    m_fontDigital14 = LoadFont("Digital_14.spritefont");
    m_fontDigital22 = LoadFont("Digital_22.spritefont");
    m_fontSegoe14 = LoadFont("SegoeUI_14.spritefont");
    m_fontSegoe16 = LoadFont("SegoeUI_16.spritefont");
    m_fontSegoe18 = LoadFont("SegoeUI_18.spritefont");
    m_fontSegoe24 = LoadFont("SegoeUI_24.spritefont");
    m_fontSegoe30 = LoadFont("SegoeUI_30.spritefont");
    m_fontSegoe36 = LoadFont("SegoeUI_36.spritefont");
    m_fontConsolas13 = LoadFont("Consolas_13.spritefont");
    // Loaded a second time so that the console owns its font apart from m_fontConsolas13.
    m_hudConsoleFont = LoadFont("Consolas_13.spritefont");

    const std::string hudPath = MediaPath(std::string_view("HUDSprites.dds"));
    try
    {
        m_hudTexture = Toolkit::CreateDDSTextureFromFile(*device, hudPath);
    }
    catch (const std::runtime_error& e)
    {
        LogLine("E: {}", e.what());
    }
    for (std::size_t i = 0; i < HudSprites.size(); ++i)
    {
        // Width and height become right and bottom edges: entry 4, {445, 137, 32, 23}, gives the
        // source 445, 137, 477, 160 and the centre 16, 11.5. The loop runs after the load because
        // each sprite copies the texture handle.
        const auto& r = HudSpriteRects[i];
        HudSprite& sprite = HudSprites[i];
        sprite.source = {r[0], r[1], r[0] + r[2], r[1] + r[3]};
        sprite.size = {static_cast<float>(r[2]), static_cast<float>(r[3])};
        sprite.centre = {sprite.size.x / 2, sprite.size.y / 2};
        sprite.texture = m_hudTexture;
    }
    device->SetTopology(Gfx::Topology::TriangleList);

    // The interface: a new context each time, its platform side on the window and
    // its renderer on this device, then its look.
    if (ImGui::GetCurrentContext())
    {
        // A context is still here when the device is rebuilt without OnDeviceLost, for example
        // after OnWindowDestroyed, which keeps it.
        m_interfaceRenderer.reset();
        StopInterfacePlatform();
        ImGui::DestroyContext();
    }
    // The context must exist before the platform side and the renderer that work on it. The
    // callback given to the platform side captures this and reads m_mouseCaptured at each call, so
    // the application must outlive that platform side; the destructor stops it through
    // OnDeviceLost.
    ImGui::CreateContext();
    Plot::CreateContext();
    // With the mouse captured the game has the input, not the interface.
    StartInterfacePlatform(m_window, [this] { return !m_mouseCaptured; });
    SetUpInterface();
    m_interfaceRenderer = std::make_unique<Toolkit::InterfaceRenderer>(*device, 5000, 10000);
    // The HUD texts refer to the sprite batch and the fonts, so they are made once those are
    // loaded.
    CreateHudText(*this);
    UseSpriteHudText(*this);
}

void QRXGPUBench::CreateWindowSizeDependentResources()
{
    const QRX::OutputRect size = m_deviceResources->GetOutputSize();
    // At least 1 each way, so a window without area can't cause a division by zero in the aspect
    // ratio below.
    m_outputWidth = static_cast<std::uint32_t>(std::max(size.right - size.left, 1));
    m_outputHeight = static_cast<std::uint32_t>(std::max(size.bottom - size.top, 1));

    m_screen->CreateWindowSizeDependentResources(m_outputWidth, m_outputHeight);
    m_sceneKept = false;
    LayOutHudConsole(*this);
    if (Mirrors)
        Mirrors->CreateWindowSizeDependentResources(m_deviceResources->GetD3DDevice(), m_outputWidth,
                                                    m_outputHeight);

    if (Cockpit)
    {
        using std::numbers::pi_v;
        // The projections depend on the aspect ratio, about 1.78 for 1920 by 1080, and are rebuilt
        // at each size change. Their fields of view are 90, 45 and 60 degrees, and the second has
        // its near plane at 1.0 instead of 0.5.
        Cockpit->aspect = static_cast<float>(m_outputWidth) / static_cast<float>(m_outputHeight);
        Cockpit->projections[0] =
            QRX::Math::MatrixPerspectiveFovLH(pi_v<float> / 2, Cockpit->aspect, 0.5f, 5000.0f);
        Cockpit->projections[1] =
            QRX::Math::MatrixPerspectiveFovLH(pi_v<float> / 4, Cockpit->aspect, 1.0f, 5000.0f);
        Cockpit->projections[2] =
            QRX::Math::MatrixPerspectiveFovLH(pi_v<float> / 3, Cockpit->aspect, 0.5f, 5000.0f);
    }
}

void QRXGPUBench::ResetFrameStats()
{
    m_lowestFrameTime = 0.0;
    m_seriesJoined = true;
    m_fpsSeries.Reset("Fps", "fps", 0);
    // The flag value 2 is PerfGraphSeries::FlagSI: a time of 0.0166 with the unit "s" is shown as
    // 16.6 ms. The fps series has no flags, so its figures stay unscaled.
    for (int i = 0; i < PhaseCount; ++i)
        m_timerSeries[static_cast<std::size_t>(i)].Reset(TimerSeriesNames[static_cast<std::size_t>(i)], "s",
                                                         2);
}

void QRXGPUBench::ShowConsoleText(const std::string& text, bool log)
{
    // Engine output and error texts may hold per cents: never the format.
    AppLogConsole.AppendLine("%s", text.c_str());
    // The HUD console is missing while the device objects are released; the text then still
    // reaches the log console and, if asked for, the log.
    if (m_hudConsole)
    {
        // Each byte widened to a wide character, as the console has always shown them.
        std::wstring wide;
        // The cast to unsigned char stops sign extension: where char is signed, the byte 0xE9
        // would otherwise become 0xFFE9 in a 16-bit wide character instead of 0x00E9. Nothing is
        // decoded, so a two-byte UTF-8 character gives two wide ones.
        for (const char c : text)
            wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
        m_hudConsole->AddLine(wide);
    }
    if (log) LogLine("C: {}", text);
}

void QRXGPUBench::DrainStatusLines()
{
    if (!Session) return;
    // The list is swapped for an empty one before a line is shown, so each line is handled once,
    // and a line added meanwhile waits for the next call without disturbing the loop. Lines of
    // other kinds are dropped with the local list.
    const std::vector<StatusLine> lines = std::exchange(Session->statusLines, {});
    for (const StatusLine& line : lines)
        if (line.kind == StatusConsole) ShowConsoleText(line.text, true);
}
