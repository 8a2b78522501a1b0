// The frame loop shared by MOXEN and the stand-in GPU tests, in place of the
// sample framework the design used: command line, adapter choice, window and
// device, the timing and frame statistics, the bench timer and the exit codes.
// A test supplies a Scene and calls Run from main:
//
//     int main(int argc, char** argv) { MyScene s; return GpuTest::Run(argc, argv, {"KALVOR", "KALVOR"}, s);
//     }
//
// Errors that the design showed in message boxes are written to standard error as
// "<program name>: <message>" and end the program with their exit code, so nothing
// waits for a click in an unattended run. Single-threaded.
#pragma once

#include "Platform/Display.h"
#include "Platform/Gfx.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace GpuTest
{

enum ExitCode : int
{
    ExitOk = 0,
    ExitAborted = 1, // "forcehal" missing, or the result file cannot be written
    ExitInitFailed = 2,
    ExitNoDevice = 3,
    ExitMediaNotFound = 4,
    ExitCreateDeviceFailed = 6,
    ExitCreateCallbackFailed = 8,
    ExitDeviceRemoved = 11,
    ExitAdapterFailed = 66,
};

inline constexpr const char* SupportAddress = "support@qrx.example";

struct CommandLine
{
    std::string text;           // every argument, the program's path first, joined by blanks
    std::optional<int> adapter; // "-adapter:N"
    std::uint32_t width = 1280; // "-width:N"
    std::uint32_t height = 720; // "-height:N"
    // Arguments that are none of the kit's flags (-forcehal, -adapter:, -width:,
    // -height:); Run refuses a command line that holds any.
    std::vector<std::string> unknown;
};

// The largest window side a command line may ask for; a larger one keeps the default.
inline constexpr int MaxWindowSide = 16384;

// Flags start with '-' or '/', case-insensitive; a value follows a colon and is
// read as atoi does (a flag without its colon is ignored), except that a number
// beyond int is refused: "-adapter:" then holds -1, which names no display, and a
// width or height out of 1..MaxWindowSide keeps its default.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

struct AdapterChoice
{
    std::uint32_t adapter = 0, output = 0;
    std::string deviceName;
};

// Turns the display number of "-adapter:N" into the adapter and output that drive
// that display. False with the message of the failure in `error`.
bool ResolveAdapterOutput(const CommandLine& commandLine, const Display::DisplaySet& displays,
                          AdapterChoice& choice, std::string& error);

// The frame rate as the framework counted it: frames over the last whole second
// (or more), recomputed once a second; 0 until the first second has passed.
class FrameStats
{
public:
    void Start(std::int64_t nowNanoseconds);
    void FrameDone(std::int64_t nowNanoseconds);
    float Fps() const { return m_fps; }

private:
    std::int64_t m_last = 0;
    std::uint32_t m_frames = 0;
    float m_fps = 0;
};

// Thrown by a scene when a data file is missing: exit code 4.
class MediaNotFound : public std::runtime_error
{
public:
    explicit MediaNotFound(const std::string& file) : std::runtime_error("Failed to load resource: " + file)
    {
    }
};

class Scene
{
public:
    virtual ~Scene() = default;
    // Makes every resource; data files are read from `dataFolder`. Throws
    // MediaNotFound (exit 4) or anything else (exit 8).
    virtual void OnCreateDevice(Gfx::Device& device, const std::filesystem::path& dataFolder) = 0;
    virtual void OnResized(std::uint32_t width, std::uint32_t height) = 0;
    virtual void OnFrameMove(double totalSeconds, float elapsedSeconds) = 0;
    virtual void OnFrameRender(Gfx::Device& device, double totalSeconds, float elapsedSeconds) = 0;
    virtual void OnDestroyDevice() = 0;
};

struct TestInfo
{
    const char* name;        // the result file is name + ".dat"
    const char* windowTitle; // also the prefix of error lines
};

// The whole program: returns the exit code. "--help" prints the flags (exit code 0);
// a command line with an argument that is not one of them is refused with one line
// naming them (ExitInitFailed). Errors are written as "<name>: <message>".
int Run(int argc, char** argv, const TestInfo& info, Scene& scene);

// Reads a GLSL effect file: "#version 450" on its first line, then sections chosen
// by preprocessor symbols. Throws MediaNotFound when it cannot be read.
std::string ReadEffectFile(const std::filesystem::path& path);
// The source of one stage: the effect with `#define` lines for `symbols` put after
// its version line.
std::string StageSource(const std::string& effect, std::initializer_list<const char*> symbols);

} // namespace GpuTest
