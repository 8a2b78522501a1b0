// The session object of Tarvoset: which mode the program is in, the state of each
// mode's flow, the status lines to draw this frame, the queue of AppCommand codes for
// the application's dispatcher, the embedded run-engine launcher, and the captcha and
// game scores.
//
//     Session = std::make_unique<SessionFlow>(NetClient->IoContext(), app);
//     app.RunCommands(Session->RunFrame(dt, app.m_mouseCaptured));   // once a frame
//
// RunFrame adds the frame time to the session clock and runs the current mode's
// update: the benchmark flow (UpdateStatus), the cubes and ships games with their
// game-server session (UpdateCubes, UpdateShips, UpdateNetSession), the stress test
// (UpdateStress) and the lobby tutorial (UpdateLobby). The updates push the lines they
// want shown in this frame into `statusLines` (whoever draws them takes the list) and
// queue command codes; the session never calls the application to change modes.
//
// The game-server session (UpdateNetSession) waits NetTimeoutSeconds in each step; while
// it connects, a login the server refused (the network client's loginRefusal) ends the
// wait at once. A refusal the client tries again (QRXNetClient::RefusalTriedAgain: one
// that says to try again in a few seconds, or a full address) shows "Login refused:
// <reason>; trying again in <s> s (<n> of <tries>)" in the console, and
// RefusedLoginWaitSeconds later the login is made again with the credentials the client
// holds (new ones asked for first when it holds none), with a wait of its own for the
// answer; RefusedLoginTries times at most from the session's Start (a world reset starts
// it again). Any other refusal, and one after the last try, shows "Continue offline: login
// refused: <reason>" and the game goes on offline (DisableGS: credentials that come later
// are dropped), as when the server cannot be reached.
//
// Every change of a mode's state is a stamp: the changed flag is set, the state start
// takes the session time, then the value changes. The net state has a stamp of its own.
// Time comes only from the frame times handed to RunFrame, so the session can be
// stepped with any clock; random draws use RandomEngine and sounds go through the
// application's wave bank (Core/Sounds.h).
//
// Main thread only: the object has no lock.
#pragma once

#include "Core/FrametimeStats.h"
#include "Core/StartupTables.h"
#include "Core/TextRating.h"
#include "Flow/RunEngineProc.h"
#include "Network/SSLHttps.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SessionMode : std::int32_t
{
    EngineRun = 0,
    CubesGame = 1,
    ShipsGame = 2,
    StressTest = 3,
    Lobby = 4,
};

// The flow of mode EngineRun.
enum class SessionState : std::int32_t
{
    Start = 0,
    WaitForServer = 1,
    CheckVersion = 2,
    Updating = 3,
    ServerUpgrading = 4,
    AutoUpgradeFailed = 5,
    Welcome = 6,
    RunningPrebench = 7,
    ShowPrebenchRes = 8,
    SelectBenchmarks = 9,
    Captcha = 10,
    Launch = 11,
    CPU = 12,
    RAM = 13,
    SSD = 14,
    GPU = 15,
    AwaitSelectiveResults = 16,
    ShowSelectiveResults = 17,
    BenchmarksFailed = 18,
};

enum class CubesState : std::int32_t
{
    Start = 0,
    CubesWaitClick = 1,
    Spawning = 2,
    Spawned = 3,
    StartPlayingIn3 = 4,
    Playing = 5,
    Despawning = 6,
    Despawned = 7,
    ExplodingCubes = 8,
    RunwayDanube = 9,
    ShipsDisconnected = 10,
};

enum class ShipsState : std::int32_t
{
    Start = 0,
    Spawning = 1,
    Spawned = 2,
    StartPlayingIn3 = 3,
    Playing = 4,
    Despawning = 5,
    Despawned = 6,
    LevelIntro = 7,
};

enum class StressState : std::int32_t
{
    Start = 0,
    CPU = 1,
    GPU = 2,
};

enum class LobbyState : std::int32_t
{
    Start = 0,
    Tutorial = 1,
};

// The game-server session of the cubes and ships games. The program's own name of
// state 8 is spelled with three n.
enum class NetSessionState : std::int32_t
{
    Start = 0,
    GettingCredsGW = 1,
    ConnectingGS = 2,
    CheckingPing = 3,
    CheckPing = 4,
    Spawning = 5,
    Spawned = 6,
    Despawning = 7,
    Disconnnecting = 8,
    Despawned = 9,
};

// Indexed by the enumerations' values; the mode names also go into the event trail
// and the credentials request.
inline constexpr std::array<std::string_view, 5> SessionModeNames{"EngineRun", "CubesGame", "ShipsGame",
                                                                  "StressTest", "Lobby"};
inline constexpr std::array<std::string_view, 19> SessionStateNames{"Start",
                                                                    "WaitForServer",
                                                                    "CheckVersion",
                                                                    "Updating",
                                                                    "ServerUpgrading",
                                                                    "AutoUpgradeFailed",
                                                                    "Welcome",
                                                                    "RunningPrebench",
                                                                    "ShowPrebenchRes",
                                                                    "SelectBenchmarks",
                                                                    "Captcha",
                                                                    "Launch",
                                                                    "CPU",
                                                                    "RAM",
                                                                    "SSD",
                                                                    "GPU",
                                                                    "AwaitSelectiveResults",
                                                                    "ShowSelectiveResults",
                                                                    "BenchmarksFailed"};

std::string_view ModeName(SessionMode mode);

// Kinds of status line: where and how the renderer shows the text.
enum StatusKind : std::int32_t
{
    StatusTitle = 1,      // title line at the top
    StatusSubtitle = 2,   // under the title (subtitle or busy bar)
    StatusUpper = 3,      // upper centre (captcha prompt, ships level number)
    StatusLower = 4,      // lower centre (hint, warning, blinking prompt)
    StatusBelowScene = 5, // centre below the scene (ships level title)
    StatusBottom = 6,     // bottom (score, hits, timers, hints)
    StatusAppStats = 7,   // bottom line with the application's statistics (empty text)
    StatusBottom2 = 8,    // second bottom line
    StatusPoints = 9,     // "+N" popup, faded by value
    StatusConsole = 10,   // shown once in the console instead of the status area
};

// One text to draw in the current frame.
struct StatusLine
{
    std::int32_t kind = 0;
    std::string text;
    float value = 0.0f; // kind 9 only: fade level
    bool operator==(const StatusLine&) const = default;
};

// Statistics of the captcha (and of a game level).
struct LevelStats
{
    // The captcha requirement of the web service: -1 server full (or none), 0 no
    // captcha, N robots to shoot.
    std::int32_t level = -1;
    std::int32_t shots = 0;
    // Whole seconds the captcha took; 0 while not completed.
    std::int32_t completionSeconds = 0;
    // Robots destroyed.
    std::int32_t hits = 0;
    // "LV", "SF", "DU", "FL", "FE", "MH": uploaded as the run document's "captcha".
    nlohmann::json data = nlohmann::json::object();

    // Counters zero, data empty, then the level.
    void Reset(std::int32_t newLevel);
    // Writes the six keys (existing ones overwritten).
    void Finish(std::int32_t lowestFps, std::int32_t explosionsStarted, std::int32_t highestMouseRate);
};

// The current level of the ships game.
struct ShipsLevel
{
    static constexpr std::int32_t FinalLevel = 4;

    std::int32_t level = -1; // 0-4; -1 none (the captcha uses it for the HUD prompts)
    std::uint8_t shipIndex = 0;
    std::uint8_t displayNumber = 0; // level + 1; 5 on the final level
    std::int32_t score = 0;
    std::int32_t hits = 0;
    std::string rateText; // last "{:.0f} hits/min"
    std::int32_t target = 0;
    bool cleared = false;
    std::string title;
    std::int32_t robotCount = 0;
    bool timeUp = false;
    std::string tip;
    bool finalLevel = false;

    // Every field but the rate text for that level.
    void Start(std::int32_t newLevel);
};

std::string ShipsLevelTip(std::int32_t level);

// A six-character busy bar for a time in seconds (a 3.6 s cycle); "" for NaN.
std::string BusyBar(float seconds);
// Per cent of a normal population whose value lies above x.
double PercentileOf(double x, double mean, double deviation);
// The expected captcha time of the level as "<m>min <s>s".
std::string CaptchaAverageTimeText(const LevelStats& stats);
// Per cent of people slower than the completion time, truncated.
int CaptchaPercentile(const LevelStats& stats);

// Where uploads wait until the web service has taken them: one file per upload,
// "<n>.upload", numbered in the order the runs were made.
inline constexpr std::string_view PendingRunsFolder = "User/PendingRuns";

class SessionFlow
{
public:
    static constexpr int CubesGameSeconds = 30;
    static constexpr int ShipsLevelSeconds = 300;
    static constexpr double CountDownSeconds = 3.0;
    static constexpr double StressPhaseSeconds = 5.0;
    static constexpr double ShipsDisconnectedSeconds = 3.0;
    static constexpr double NetTimeoutSeconds = 4.0;
    static constexpr double PointsPopupSeconds = 0.75;
    static constexpr double CheckVersionSeconds = 15.0;
    // Points by cube colour: 0 miss, 1 red, 2 green, 3 blue.
    static constexpr std::array<std::int32_t, 4> CubePoints{0, 5, 3, 1};

    SessionFlow(boost::asio::io_context& io, ISSLClientHandler* replyHandler);
    ~SessionFlow();
    SessionFlow(const SessionFlow&) = delete;
    SessionFlow& operator=(const SessionFlow&) = delete;

    // One frame: the mouse-captured flag, the session clock, the current mode's
    // update; returns the codes queued during it (the queue is left empty).
    std::vector<std::int32_t> RunFrame(double dt, bool captured);

    // The per-mode updates.
    void UpdateStatus(double dt);
    void UpdateCubes(double dt);
    void UpdateShips(double dt);
    void UpdateStress();
    void UpdateLobby(double secondsInState);
    void UpdateNetSession(double dt);

    // One line of the run engine's output.
    void OnEngineLine(std::string line);
    // The fire button, before the shot is evaluated; 1 when the flow used the click.
    int OnFireClick();

    // Scoring.
    void AddCubeHit(int colour);
    void AddShipsScore(int kind);
    int CubeScore() const;
    std::string CubeScoreText() const;
    void AddPointsPopup();
    // Writes the "AX" + name scene statistics of `stats` into `map`.
    static void AddSceneStats(const std::string& name, const CFrametimeStats& stats,
                              std::map<std::string, std::string>& map);
    // Hands the run document to the result upload (a partial run: SubmitSelective).
    void SubmitResults();
    void SubmitSelective();
    // The "aimtrix" object of a full run's upload: the scene and hardware maps, the
    // game totals and the uploaded game rows.
    nlohmann::json AimtrixObject() const;
    // An upload stays in `pendingUploads` and in its file under PendingRunsFolder until
    // a reply to it arrives (OnResultsDelivered), which also sends the next one kept.
    // One upload is in flight at a time, the oldest first. SubmitPendingRun sends the
    // ones kept from earlier starts; CheckUpload, once a frame, notices an upload that
    // ended without a reply (nothing is retried until the next start).
    void SubmitPendingRun();
    void OnResultsDelivered();
    void CheckUpload();

    bool IsPlaying() const;
    bool IsShootingActive() const;
    bool IsShipsOrCaptchaPlaying(bool withCaptcha) const;

    // Stamps of the mode states and of the net state.
    void SetState(SessionState next);
    void SetCubesState(CubesState next);
    void SetShipsState(ShipsState next);
    void SetStressState(StressState next);
    void SetLobbyState(LobbyState next);
    void SetNetState(NetSessionState next);

    // What the world reset clears: every state but the mode, the current game's rows,
    // the frame statistics, the clocks, the hit counters and the tries of a refused login.
    void ResetCounters();

    void Queue(AppCommand code);
    void Show(std::int32_t kind, std::string text, float value = 0.0f);

    SessionMode mode = SessionMode::EngineRun;
    SessionState state = SessionState::Start;
    CubesState cubesState = CubesState::Start;
    ShipsState shipsState = ShipsState::Start;
    StressState stressState = StressState::Start;
    LobbyState lobbyState = LobbyState::Start;
    NetSessionState netState = NetSessionState::Start;
    ISSLClientHandler* replyHandler;
    QRXRunEngineProc launcher;
    // Duration estimate in seconds per component, CPU, GPU, SSD, RAM.
    std::array<std::int32_t, 4> expectedSeconds{31, 20, 15, 37};
    std::vector<std::uint8_t> runDocument;
    struct PendingUpload
    {
        RequestKind kind;
        std::string body; // "payload=" + the encoded document
        std::string file; // its copy on disk; empty when it could not be written
    };
    std::deque<PendingUpload> pendingUploads;
    // The request of the upload in flight; it keeps itself alive while it runs.
    std::weak_ptr<SSLHttps> uploadRequest;
    bool uploadInFlight = false;
    std::string resultLink;
    bool resultLinkOpened = false;
    bool resultsNoticeGiven = false;
    bool mouseCaptured = false;
    std::map<std::string, std::string> hardwareMap;
    std::map<std::string, std::string> benchSceneMap;
    // A full run is in progress and its game and stress phases have not finished.
    bool fullRun = false;
    std::string lastGameText;
    std::vector<std::int32_t> commandQueue;
    std::vector<StatusLine> statusLines;
    LevelStats levelStats;
    std::vector<CubeGameScore> gameRows;
    CubeGameScore currentRow;
    CFrametimeStats frameStats{1000};
    std::int32_t lastPoints = 0;
    double lastPointsTime = 0.0; // 0: no popup
    double sessionTime = 0.0;
    std::int32_t lastWholeSecond = 0;
    double stateStart = 0.0;
    bool stateChanged = false;
    double netStateStart = 0.0;
    bool netStateChanged = false;
    // Refused logins tried again since the game-server session started, and when the
    // next try goes while one waits.
    int loginRetries = 0;
    std::optional<double> loginRetryAt;
    // Cubes shots by result: [0] misses, [1] red, [2] green, [3] blue, [4] unused;
    // [5] other players the own ship destroyed in the game (raised by the game
    // update's ConfirmOwnKill with ten points in the current row): ten points each in
    // CubeScore, the "P" of the score text.
    std::array<std::int32_t, 6> hitCounters{};
    std::string scoreHistory;
    std::vector<CubeGameScore> uploadedGameRows;
    std::map<std::string, std::string> gameSceneMap;
    // A request to leave the ships game; nothing in the program sets it yet.
    bool shipsExit = false;
    ShipsLevel shipsLevel;

    // Kept between frames by the benchmark flow.
    float serverWaitSeconds = 0.0f;
    double prebenchCountdown = 0.0;
    bool captchaReleasePending = false;
    // The captcha's completion has been scored (its first-frame branch ran); the
    // completion seconds alone cannot say so for a captcha done inside a second.
    bool captchaScored = false;
    int captchaPercentile = 0;
    std::string captchaRank;
    bool upgradeFailedSoundPlayed = false;
    bool benchmarksFailedSoundPlayed = false;

private:
    void UpdateCaptcha(bool entered, double elapsed);
    void Upload(RequestKind kind, std::string body);
    // Uploads a finished run document, or ends the run when it could not be finished.
    void UploadFinished(RequestKind kind, const std::optional<std::string>& body);
    void SendPendingUpload();

    // The changed flag, the start time, then the value; logged by name.
    template <typename Enum, std::size_t N>
    void Stamp(std::string_view machine, const std::array<std::string_view, N>& names, Enum& field, Enum next,
               bool& changed, double& start);
};

// The one session object, made and destroyed by the application object.
extern std::unique_ptr<SessionFlow> Session;
