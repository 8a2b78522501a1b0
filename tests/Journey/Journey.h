// A new user's whole run, made from outside the program: Tarvoset as built, in a
// program folder of its own with an empty User folder, on a virtual display (Xvfb,
// Mesa's software renderer), talking to the web service program on a free port,
// driven only through the screen: what the screen shows is read with OCR, and the
// pointer and keyboard are put into the display server as a mouse and keyboard would.
//
//     Journey journey(options);
//     journey.Start();         // display, web service, program folder, Tarvoset
//     journey.Welcome();       // "Launch PreBench"
//     journey.PreBench();      // "Benchmarks"
//     journey.Selection();     // "Launch benchmarks"
//     journey.Engine();        // the four phases
//     journey.CubesGame();     // closes the menu, aims and shoots
//     journey.StressTest();
//     journey.Upload();
//     BrowserPage page = journey.ResultPage();   // "Open Benchmark Results"
//     HistoryView history = journey.History();      // the history window
//     journey.Exit();          // Escape, Exit to desktop, Yes
//
// Every step waits on what can be seen from outside (the lines of User/Tarvoset.log,
// the engine's progress lines, the screen's pixels and words, the browser's address,
// the service's stored runs), each with a generous limit; a step that cannot go on
// throws JourneyFailure naming the step, with the log's last lines and the screen's
// words. Each step leaves a screenshot in the options' folder.
//
// The run engine runs in its fast mode: the program folder's TarvosetRunEngine is a
// small script of the journey's that starts the real engine (beside it) with "rfd"
// and the four digits the program passed after "start" (or with the program's own
// word, for a run of real length), and copies its progress lines to a file. The result page opens in headless Chromium, trusting the service's CA
// through an NSS database of the journey's own. The user's "default browser" is a
// desktop entry of the journey's that writes the address it is given to a file.
//
// Shared by the end-to-end test (tests/Journey/JourneyTest.cpp) and the frame-time
// benchmark (bench/journey.sh, through the journey_run program). Not thread-safe.
#pragma once

#include "tests/Journey/ScreenText.h"
#include "tests/Journey/VirtualScreen.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct JourneyOptions
{
    int width = 1920;
    int height = 1080;
    // The build's program folder (Tarvoset, App/, Media/, WebService/).
    std::filesystem::path programs;
    // Screenshots, one per step; empty: none.
    std::filesystem::path screenshots;
    // The journey's own files (program folder, service data, logs); empty: a temporary
    // folder removed at the end.
    std::filesystem::path work;
    // More environment for Tarvoset (NAME=value), such as a preloaded library.
    std::vector<std::string> environment;
    // Shoot in the cubes game (the menu is closed to capture the mouse).
    bool playCubes = true;
    // The engine in its fast mode ("rfd"); false: as the program starts it ("start").
    bool fastEngine = true;
    // Every wait limit is multiplied by this.
    double patience = 1.0;
    // Receives a line per step as it begins and ends.
    std::function<void(const std::string&)> progress;
};

class JourneyFailure : public std::runtime_error
{
public:
    JourneyFailure(const std::string& stepName, const std::string& message)
        : std::runtime_error(message), step(stepName)
    {
    }
    std::string step;
};

// A line of the program's log or of the engine's progress, with the time it was seen.
struct SeenLine
{
    double at = 0.0; // seconds since the journey's start
    std::string text;
};

// The process's processor time (all its threads) at a moment.
struct CpuSample
{
    double at = 0.0;
    double cpuSeconds = 0.0;
};

struct BrowserPage
{
    std::string address; // as the program handed it to the browser
    std::string dom;      // the page after loading, from the browser
};

struct HistoryView
{
    int runNumber = 0;                        // the newest file of User/RunHistory
    nlohmann::json record;                    // that file's record
    std::vector<ScreenWords> list;            // the history window, read a few times and ways
    // Component label (CPU, SSD.2, ...): its details window, read a few times and ways.
    std::map<std::string, std::vector<ScreenWords>> details;
};

// What a component's details window shows of its record: each bench column's name and,
// where it is a number, its value as the program writes it.
std::vector<std::string> DetailsTexts(const nlohmann::json& component);
// Whether some reading shows `text` (ScreenWords::ShowsLoosely).
bool AnyShowsLoosely(const std::vector<ScreenWords>& readings, const std::string& text);

class Journey
{
public:
    explicit Journey(JourneyOptions options);
    ~Journey();
    Journey(const Journey&) = delete;
    Journey& operator=(const Journey&) = delete;

    void Start();
    void Welcome();
    void PreBench();
    void Selection();
    void Engine();
    void CubesGame();
    void StressTest();
    void Upload();
    BrowserPage ResultPage();
    HistoryView History();
    // Ends the program as a user does; its exit code.
    int Exit();

    // What was seen so far (copies; the watcher goes on).
    std::vector<SeenLine> LogLines() const;
    std::vector<SeenLine> EngineLines() const;
    std::vector<CpuSample> CpuSamples() const;
    std::chrono::steady_clock::time_point Origin() const { return m_origin; }
    double Now() const;
    pid_t ProgramId() const { return m_program; }
    const std::filesystem::path& ProgramFolder() const { return m_programFolder; }
    const std::filesystem::path& ServiceData() const { return m_serviceData; }
    const std::filesystem::path& WorkFolder() const { return m_work; }
    // Shots taken, by step name.
    const std::vector<std::filesystem::path>& Screenshots() const { return m_shots; }

private:
    struct Found
    {
        std::size_t index = 0;
        SeenLine line;
    };

    [[noreturn]] void Fail(const std::string& message);
    void Begin(const std::string& step);
    void Done();
    double Limit(double seconds) const { return seconds * m_options.patience; }

    void MakeProgramFolder();
    void StartService();
    void StartProgram();
    void Watch();

    // The first log line at or after `from` holding `text`, waiting up to `limit` s.
    Found WaitForLog(const std::string& text, std::size_t from, double limit);
    std::optional<Found> FindLog(const std::string& text, std::size_t from) const;
    Found WaitForEngine(const std::string& text, double limit);
    std::size_t LogMark() const;
    void CheckProgramRuns();

    ScreenImage Capture() const;
    ScreenWords Read(const ScreenImage& image, const ScreenRect& area = {}, int attempt = 0) const;
    // Adds readings of `area`, each way in turn, until `enough` holds for all the readings
    // so far (or there are nine): a text OCR misreads in one reading reads in another.
    void ReadAgainUntil(std::vector<ScreenWords>& readings, const ScreenRect& area,
                        const std::function<bool(const std::vector<ScreenWords>&)>& enough) const;
    // Waits until `phrase` is on the screen (in `area`); the box of its smallest
    // occurrence (a button rather than a title).
    ScreenRect WaitForText(const std::string& phrase, double limit, const ScreenRect& area = {});
    // Clicks `phrase`; clicks again when after `retry` s the screen still shows it and
    // `done` has not come true; gives up after `limit` s.
    // After an input: true once `done` holds; false when the screen has been drawn many
    // times for `retry` s without it (the input was lost). Fails at `end`.
    bool WaitForEffect(const std::function<bool()>& done, double end, double retry, const std::string& action);
    void ClickText(const std::string& phrase, const std::function<bool()>& done, double limit,
                   const ScreenRect& area = {}, double retry = 30.0);
    void ParkPointer();
    std::optional<ScreenRect> CloseButtonAbove(const ScreenImage& image, const ScreenRect& menuLabel) const;
    void Shot(const std::string& name);
    void ShotOf(const ScreenImage& image, const std::string& name);

    JourneyOptions m_options;
    std::string m_step;
    std::unique_ptr<class TempFolder> m_temporary;
    std::filesystem::path m_work;
    std::filesystem::path m_programFolder;
    std::filesystem::path m_serviceData;
    std::filesystem::path m_engineProgress;
    std::filesystem::path m_browserLog;
    std::filesystem::path m_home;
    std::unique_ptr<VirtualScreen> m_screen;
    pid_t m_service = -1;
    unsigned short m_port = 0;
    std::filesystem::path m_caFile;
    pid_t m_program = -1;
    int m_programExit = -2; // -2: still running or never started
    std::chrono::steady_clock::time_point m_origin;
    int m_shotNumber = 0;
    std::vector<std::filesystem::path> m_shots;
    std::size_t m_mark = 0; // log lines before the last action

    mutable std::mutex m_mutex; // guards the three series below
    std::vector<SeenLine> m_log;
    std::vector<SeenLine> m_engine;
    std::vector<CpuSample> m_cpu;
    std::thread m_watcher;
    bool m_stop = false; // under m_mutex
};
