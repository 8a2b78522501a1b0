/*
 * Runs a GPU benchmark from command line to exit code. Run parses the arguments, turns the display
 * number into an adapter and output, creates the device and then drives the caller's Scene frame
 * by frame until the BenchTimer says the measurement is over. FrameStats supplies the frame rate
 * that both the timer's hooks and the result text read. Each stage that can fail ends in an exit
 * code of its own and one line on standard error. ReadEffectFile and StageSource stand apart from
 * the loop and prepare shader text for scenes.
 */
#include "Benchmarks/Gpu/GpuTestKit.h"

#include "Benchmarks/Gpu/BenchTimer.h"
#include "Core/Clock.h"
#include "Core/ComException.h"
#include "Core/TextUtils.h"
#include "Platform/CommandLine.h"
#include "Platform/Process.h"

#include <cctype>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

namespace GpuTest
{

namespace
{
// A flag's value read as atoi reads it (leading blanks, a sign, the digits up to the
// first other character, 0 without digits), but nullopt where atoi would overflow.
std::optional<int> FlagNumber(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    // The range test sits inside the loop, so value stops growing just past 2147483648 and cannot
    // overflow long long, however many digits follow. That one extra step above the int maximum is
    // let through because "-2147483648" is a valid int; without the minus sign the check after the
    // loop refuses it.
    long long value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        return std::nullopt;
    return static_cast<int>(value);
}
} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        if (i) cl.text += ' ';
        cl.text += args[i];
    }
    // Starts at 1 because args[0] is the program's path, which belongs in the text but is no flag.
    for (std::size_t i = 1; i < args.size(); ++i)
    {
        const std::string& arg = args[i];
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/'))
        {
            cl.unknown.push_back(arg);
            continue;
        }
        std::string flag = arg.substr(1);
        ToLowerInPlace(flag);
        const auto colon = flag.find(':');
        if (colon == std::string::npos)
        {
            // Of the arguments without a colon only forcehal is accepted, and it sets nothing;
            // "-width" alone lands in unknown.
            if (flag != "forcehal") cl.unknown.push_back(arg);
            continue;
        }
        const std::string name = flag.substr(0, colon);
        // colon counts from the start of flag, which lacks the leading '-' or '/', so one is added
        // for that character and one for the colon itself. For "-width:800" colon is 5 and the
        // value starts at 7. An empty value reads as 0: "-adapter:" picks display 0, while
        // "-width:" fails the test for a positive number and changes nothing.
        const std::optional<int> value = FlagNumber(std::string_view(arg).substr(1 + colon + 1));
        if (name != "adapter" && name != "width" && name != "height") cl.unknown.push_back(arg);
        // A number beyond int names no display: the adapter choice then fails with
        // "Failed to find monitor", as for any display that does not exist.
        if (name == "adapter") cl.adapter = value.value_or(-1);
        if (name == "width" && value && *value > 0 && *value <= MaxWindowSide)
            cl.width = static_cast<std::uint32_t>(*value);
        if (name == "height" && value && *value > 0 && *value <= MaxWindowSide)
            cl.height = static_cast<std::uint32_t>(*value);
    }
    return cl;
}

// Maps a position in the list of displays to a pair of indices into adapters and their outputs,
// with the device name as the link between the two. choice is written only on success.
bool ResolveAdapterOutput(const CommandLine& cl, const Display::DisplaySet& set, AdapterChoice& choice,
                          std::string& error)
{
    if (!cl.adapter)
    {
        error = "Adapter required";
        return false;
    }
    if (set.adapters.empty())
    {
        error = "Failed to init DX";
        return false;
    }
    const int n = *cl.adapter;
    if (n < 0 || static_cast<std::size_t>(n) >= set.displays.size())
    {
        error = "Failed to find monitor";
        return false;
    }
    const std::string& wanted = set.Out(set.displays[static_cast<std::size_t>(n)]).deviceName;
    // The first output with the wanted name wins, in adapter order.
    for (std::uint32_t i = 0; i < set.adapters.size(); ++i)
        for (std::uint32_t j = 0; j < set.adapters[i].outputs.size(); ++j)
            if (set.adapters[i].outputs[j].deviceName == wanted)
            {
                choice = {i, j, wanted};
                return true;
            }
    error = std::string("Failed to locate device. Please notify ") + SupportAddress;
    return false;
}

void FrameStats::Start(std::int64_t now)
{
    m_last = now;
    m_frames = 0;
    m_fps = 0;
}

void FrameStats::FrameDone(std::int64_t now)
{
    ++m_frames;
    const double seconds = static_cast<double>(now - m_last) / 1e9;
    // Only a window longer than one second is closed, and it is divided by its real length: 90
    // frames in 1.5 seconds give 60. Until then Fps keeps the rate of the previous window.
    if (seconds > 1.0)
    {
        m_fps = static_cast<float>(m_frames / seconds);
        m_last = now;
        m_frames = 0;
    }
}

std::string ReadEffectFile(const std::filesystem::path& path)
{
    // Binary mode keeps the line endings as stored, so StageSource sees the file's exact bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MediaNotFound(path.filename().string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// GLSL wants #version ahead of everything but blanks and comments, so the defines go in after the
// first line. With the symbol A, "#version 450", "x" becomes "#version 450", "#define A", "x".
std::string StageSource(const std::string& effect, std::initializer_list<const char*> symbols)
{
    const auto eol = effect.find('\n');
    std::string defines;
    for (const char* s : symbols)
        defines += fmt::format("#define {}\n", s);
    // An effect of a single unterminated line gets a line end first, or the first #define would
    // run on from it.
    if (eol == std::string::npos) return effect + "\n" + defines;
    return effect.substr(0, eol + 1) + defines + effect.substr(eol + 1);
}

namespace
{

// Hands the code back so that a caller can report and return in one statement.
int Report(const TestInfo& info, const std::string& message, int code)
{
    std::cerr << info.name << ": " << message << std::endl;
    return code;
}

} // namespace

int Run(int argc, char** argv, const TestInfo& info, Scene& scene)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::string usage = std::string(info.name) +
                              " -adapter:N [-width:N] [-height:N] [-forcehal]  (N of -adapter: the display's number; "
                              "the run engine starts it so and reads " +
                              info.name + ".dat)";
    // A program started with no arguments at all has no name in front of them.
    if (AsksForHelp({arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end()})) return PrintUsage(usage);
    const CommandLine cl = ParseCommandLine(arguments);
    if (!cl.unknown.empty()) return RefuseCommandLine(info.name, cl.unknown, usage, ExitInitFailed);
    AdapterChoice choice;
    std::string error;
    const Display::DisplaySet displays = Display::ListDisplays();
    if (!ResolveAdapterOutput(cl, displays, choice, error)) return Report(info, error, ExitAdapterFailed);

    // Declared outside the try block because the device must live until Run returns, after the
    // scene has released its resources.
    std::unique_ptr<Gfx::Device> device;
    try
    {
        Gfx::DeviceDesc desc{};
        desc.width = cl.width;
        desc.height = cl.height;
        desc.title = info.windowTitle;
        desc.vsync = false;
        const Display::Adapter& chosen = displays.adapters[choice.adapter];
        // adapterNode only points into displays, which stays alive for the rest of Run.
        desc.adapterNode = chosen.software ? Gfx::SoftwareAdapterNode : chosen.devicePath.c_str();
        device = Gfx::CreateDevice(desc);
        // A window's context belongs to the display server, which picks the GPU:
        // say so rather than let the result pass for the chosen adapter's.
        if (!device->Info().adapterHonoured)
            std::cerr << info.windowTitle << ": adapter " << *cl.adapter << " (" << chosen.description
                      << ") not honoured: drawing on the default device (" << device->Info().renderer << ")"
                      << std::endl;
    }
    catch (const QRX::com_exception& e)
    {
        const int code = e.result() == Gfx::Result::InitFailed           ? ExitInitFailed
                         : e.result() == Gfx::Result::NoCompatibleDevice ? ExitNoDevice
                                                                         : ExitCreateDeviceFailed;
        return Report(info, e.message(), code);
    }
    catch (const std::exception& e)
    {
        return Report(info, e.what(), ExitCreateDeviceFailed);
    }

    try
    {
        // MediaNotFound is a std::runtime_error, so its handler has to come before the one for
        // std::exception, or a missing file would end with code 8 instead of 4. Each handler calls
        // OnDestroyDevice, so a scene must cope with that call when only part of its resources
        // exist.
        scene.OnCreateDevice(*device, Platform::ExecutableFolder());
    }
    catch (const MediaNotFound& e)
    {
        scene.OnDestroyDevice();
        return Report(info, e.what(), ExitMediaNotFound);
    }
    catch (const QRX::com_exception& e)
    {
        scene.OnDestroyDevice();
        return Report(info, e.message(), ExitCreateCallbackFailed);
    }
    catch (const std::exception& e)
    {
        scene.OnDestroyDevice();
        return Report(info, e.what(), ExitCreateCallbackFailed);
    }
    scene.OnResized(device->BackBufferWidth(), device->BackBufferHeight());

    FrameStats stats;
    BenchTimerHooks hooks;
    // Cut to 32 bits, the millisecond count wraps after about 49.7 days, so only differences
    // between two readings mean anything.
    hooks.milliseconds = [] { return static_cast<std::uint32_t>(SteadyNanoseconds() / 1000000); };
    // Holds a reference to stats, which is declared before the timer and therefore outlives it.
    hooks.framesPerSecond = [&stats] { return stats.Fps(); };
    hooks.commandLine = cl.text;
    std::error_code ec;
    // With an error code current_path does not throw; on failure the folder is empty.
    hooks.folder = std::filesystem::current_path(ec);
    BenchTimer timer(info.name, hooks);

    const Gfx::DeviceInfo& di = device->Info();
    auto frameStatsText = [&]
    {
        return fmt::format("{:.2f} fps {} Vsync Off ({}x{}), {}", stats.Fps(), di.api,
                           device->BackBufferWidth(), device->BackBufferHeight(),
                           Gfx::FormatName(device->BackBufferFormat()));
    };
    // The renderer, and the chosen adapter where the display list names it otherwise.
    const std::string& adapter = displays.adapters[choice.adapter].description;
    std::string deviceStats = fmt::format("{}: {}", di.software ? "SOFTWARE" : "HARDWARE", di.renderer);
    if (adapter != di.renderer) deviceStats += fmt::format(" ({})", adapter);

    int code = ExitOk;
    const std::int64_t start = SteadyNanoseconds();
    std::int64_t last = start;
    stats.Start(start);
    try
    {
        for (;;)
        {
            const std::int64_t now = SteadyNanoseconds();
            const double total = static_cast<double>(now - start) / 1e9;
            const float elapsed = static_cast<float>(static_cast<double>(now - last) / 1e9);
            last = now;
            scene.OnFrameMove(total, elapsed);
            // The timer is asked after the scene has moved but before it draws, so the last pass
            // of the loop writes the result and presents no frame. WriteResult's return value
            // becomes the exit code.
            if (timer.Tick())
            {
                code = timer.WriteResult(stats.Fps(), frameStatsText(), deviceStats);
                break;
            }
            scene.OnFrameRender(*device, total, elapsed);
            device->Present();
            // Reads the clock again after Present, so the frame's own drawing and presenting time
            // falls into the window that counts it.
            stats.FrameDone(SteadyNanoseconds());
        }
    }
    catch (const QRX::com_exception& e)
    {
        code = Report(info, e.message(), ExitDeviceRemoved);
    }
    catch (const std::exception& e)
    {
        code = Report(info, e.what(), ExitDeviceRemoved);
    }
    // Reached after a finished run and after an error caught in the loop alike, while the device
    // still exists.
    scene.OnDestroyDevice();
    return code;
}

} // namespace GpuTest
