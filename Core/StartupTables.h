// Tarvoset's program-wide constants and name tables, and the machine facts that the
// application's start-up fills in. Everything here is built before main() without
// touching a file, a window or a thread; the tables are read-only afterwards.
//
// The base64 alphabet of the payload codec is Base64UrlAlphabet (Core/PayloadCodec.h).
// The file-scope owners of objects that other units build (application object,
// network client, world objects, ...) are declared next to those units, not here.
//
// The fact texts are written once by the application's start-up on the main thread
// and only read afterwards.
#pragma once

#include "Platform/Math.h"

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The single-precision square root of 0.5: the range of the three stored
// components of a packed quaternion.
inline constexpr float QuaternionRange = 0.70710677f;
static_assert(std::bit_cast<std::uint32_t>(QuaternionRange) == 0x3F3504F3u);

// A quarter turn about the negative x axis: the bench scene's view of the world.
inline constexpr QRX::Math::Quaternion BenchSceneRotation{-QuaternionRange, 0.0f, 0.0f, QuaternionRange};

// ---- Paths and placeholder texts --------------------------------------------------

inline constexpr std::string_view LogFilePath = "User/Tarvoset.log";
inline constexpr std::string_view SettingsFilePath = "User/settings.ini";
inline constexpr std::string_view TutorialPath = "Media/QRX/tutorial.dat";
inline constexpr std::string_view CreditsPath = "Media/OpenSourceCredits/SpecialThanks.txt";
inline constexpr std::string_view RunHistoryFolder = "User/RunHistory";
inline constexpr std::string_view RunHistoryRemovedFolder = "User/RunHistory/Removed";

inline constexpr std::string_view UndefinedCpu = "UndefinedCPU";
inline constexpr std::string_view UndefinedRam = "UndefinedRAM";
inline constexpr std::string_view UndefinedGpu = "UndefinedGPU";

// ---- Machine facts, filled by the application's start-up --------------------------

extern std::string CpuBrand;      // the processor's brand string
extern std::string CpuName;       // shown name of the processor (= CpuBrand)
extern std::string AdapterName;   // graphics adapter; "UndefinedGPU" until known
extern std::string GpuName;       // AdapterName with maker prefixes tidied
extern std::string RamPartNumber; // part number of the first memory module
extern int RamSpeed;              // configured clock of that module, MHz

// ---- Web-service request kinds ------------------------------------------------------

enum RequestKind : std::uint8_t
{
    CSPingSSL = 0,
    SCPingSSL = 1,
    GSGetAuthToks = 2,
    GCPostFullBenchmarks = 3,
    GCAuthTok = 4,
    GCPostCheckVersion = 5,
    GCPostPatch = 6,
    GCPostAimtrixResults = 7,
    GCPostMsg = 8,
    GCPostSelBenchmarks = 9,
};

// Indexed by RequestKind; the name goes into the request and the reply log.
inline constexpr std::array<std::string_view, 10> RequestKindNames{
    "CSPingSSL", "SCPingSSL",           "GSGetAuthToks", "GCPostFullBenchmarks",
    "GCAuthTok", "GCPostCheckVersion",  "GCPostPatch",   "GCPostAimtrixResults",
    "GCPostMsg", "GCPostSelBenchmarks",
};

// ---- Application commands -----------------------------------------------------------

// The codes that the application's command dispatcher runs, queued by the session.
enum AppCommand : int
{
    SwitchToEngine = 0,
    SwitchToCubes = 1,
    SwitchToShips = 2,
    SwitchToStress = 3,
    SwitchToLobby = 4,
    StartCPUStressTest = 5,
    StartGPUStressTest = 6,
    LaunchPrebench = 7,
    NextPrebenchFreq = 8,
    StartCaptcha = 9,
    PassedCaptcha = 10,
    FullScreen = 11,
    CaptureMouse = 12,
    ReleaseMouse = 13,
    ResetLowestFrame = 14,
    ResetWorld = 15,
    StartEngine = 16,
    StartCPUBench = 17,
    StartRAMBench = 18,
    StartSSDBench = 19,
    StartGPUBench = 20,
    AwaitSelectiveResults = 21,
    StartCubesGame = 22,
    StartShipsGame = 23,
    RestartShipsGameTimeUp = 24,
    EndShipsSession = 25,
    LevelUp = 26,
    GetCredsGW = 27,
    ConnectGS = 28,
    CheckPing = 29,
    Spawn = 30,
    Despawn = 31,
    DisconnectGS = 32,
    DisconnectGracefullyGS = 33,
    DisableGS = 34,
    StartExplodingCubes = 35,
    EndExplodingCubes = 36,
    PopulateHardwareInfo = 37,
    SubmitBenchmarksToGW = 38,
    StartTutorial = 39,
    StopTutorial = 40,
    CheckVersion = 41,
    ShowServerDialog = 42,
};

// Indexed by AppCommand.
inline constexpr std::array<std::string_view, 43> AppCommandNames{
    "SwitchToEngine",
    "SwitchToCubes",
    "SwitchToShips",
    "SwitchToStress",
    "SwitchToLobby",
    "StartCPUStressTest",
    "StartGPUStressTest",
    "LaunchPrebench",
    "NextPrebenchFreq",
    "StartCaptcha",
    "PassedCaptcha",
    "FullScreen",
    "CaptureMouse",
    "ReleaseMouse",
    "ResetLowestFrame",
    "ResetWorld",
    "StartEngine",
    "StartCPUBench",
    "StartRAMBench",
    "StartSSDBench",
    "StartGPUBench",
    "AwaitSelectiveResults",
    "StartCubesGame",
    "StartShipsGame",
    "RestartShipsGameTimeUp",
    "EndShipsSession",
    "LevelUp",
    "GetCredsGW",
    "ConnectGS",
    "CheckPing",
    "Spawn",
    "Despawn",
    "DisconnectGS",
    "DisconnectGracefullyGS",
    "DisableGS",
    "StartExplodingCubes",
    "EndExplodingCubes",
    "PopulateHardwareInfo",
    "SubmitBenchmarksToGW",
    "StartTutorial",
    "StopTutorial",
    "CheckVersion",
    "ShowServerDialog",
};

// ---- Components, results and ships --------------------------------------------------

// Model names of the bench scene's component icons, in icon order.
inline constexpr std::array<std::string_view, 6> BenchIconCodes{"CPU", "GPU", "SSD", "RAM", "QRX", "ARR"};

// Unit text shown with a component's score, keyed by component type.
extern const std::map<std::string, std::string, std::less<>> ResultUnits;

namespace QRX
{
// The ship models of the game, in the order of ShipTypeNames.
enum ShipType : std::uint8_t
{
    Trunkship = 0,
    Jetship = 1,
    Destroyer = 2,
    Battleship = 3,
    Gunship = 4,
};
} // namespace QRX

// Indexed by QRX::ShipType.
inline constexpr std::array<std::string_view, 5> ShipTypeNames{"Trunkship", "Jetship", "Destroyer",
                                                               "Battleship", "Gunship"};
