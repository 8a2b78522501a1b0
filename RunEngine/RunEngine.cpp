/*
 * Turns one command word into a benchmark run and an exit code. The entry point sets the console
 * and lets an inner function parse the word, check the result folder and pass a single RunState
 * through the phases. The background drive jobs are waited for before the document is built,
 * because their results still add components to it. Writing the result file comes after that, so
 * an exception that gets past a phase leaves the run without one; the entry point catches it,
 * prints it and picks the code.
 */
#include "RunEngine/RunEngine.h"

#include "Core/ResultFile.h"
#include "Platform/Process.h"
#include "Platform/UserFolders.h"
#include "Platform/WmiProvider.h"
#include "RunEngine/ComponentPhases.h"
#include "RunEngine/DrivePhase.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/GpuPhase.h"
#include "RunEngine/RunDocument.h"
#include "RunEngine/SecondaryJobs.h"

#include <iostream>
#include <sstream>

namespace
{
constexpr std::string_view DebugBanner =
    "----------------------------------------DEBUG ADMIN JSON--------------------------------------------";
constexpr std::string_view DebugEndBanner =
    "----------------------------------------END DEBUG ADMIN JSON----------------------------------------";

bool RunsPhase(char flag)
{
    return flag != '0';
}

// The run's WMI provider over its roots; the one it replaced comes back at the end.
class RunWmiProvider
{
public:
    // Initialising m_previous is what installs the new provider. The roots are copied into the
    // factory, so it does not depend on the caller's object staying alive.
    explicit RunWmiProvider(const SystemRoots& roots)
        : m_previous(ReplaceWmiProvider(std::make_unique<WMIProvider>(
              [roots] { return MakeLinuxWmiRowSource(roots); },
              // Job threads write the console too: its lines go out under the log's lock.
              [](const std::string& line) { WriteConsoleLine(line); })))
    {
    }
    ~RunWmiProvider() { ReplaceWmiProvider(std::move(m_previous)); }
    RunWmiProvider(const RunWmiProvider&) = delete;
    RunWmiProvider& operator=(const RunWmiProvider&) = delete;

private:
    std::unique_ptr<WMIProvider> m_previous;
};

void PrintDebugDocument(const std::string& documentText)
{
    WriteConsoleLineUnlocked(DebugBanner);
    std::istringstream lines(documentText);
    for (std::string line; std::getline(lines, line);)
        WriteConsoleLineUnlocked(line);
    // The text's own final line end and the one after it: an empty line before the banner.
    WriteConsoleLineUnlocked("");
    WriteConsoleLineUnlocked(DebugEndBanner);
}

int RunEngine(const std::vector<std::string>& arguments, const EngineEnvironment& environment)
{
    const std::optional<RunOptions> options = ParseCommandWord(arguments);
    if (!options)
    {
        WriteConsoleLineUnlocked("Error: Invalid Configuration");
        return 1;
    }
    if (options->jsonDebug) WriteConsoleLineUnlocked("Running in jsondebug mode");

    // A local object, so the earlier provider comes back on a throw as well as on a normal return;
    // declared before the RunState, it is destroyed after it.
    const RunWmiProvider wmi(environment.roots);
    RunState run;
    run.options = *options;
    run.collector = SystemInfoCollector(environment.roots);
    run.folder = environment.folder.empty() ? Platform::ExecutableFolder() : environment.folder;
    run.resultFolder = environment.resultFolder.empty() ? run.folder : environment.resultFolder;
    // A result that cannot be written is said before the run, not after its minutes.
    if (std::string reason; !PrepareUserFolder(run.resultFolder, reason))
        throw std::runtime_error("cannot write " + (run.resultFolder / ResultFileName).string() + ": " + reason);
    run.listDisplays = environment.listDisplays;
    run.runStartMs = EngineNow();
    RemoveStaleResultFile(run.resultFolder);

    WriteConsoleLine("INFO: Checking OS support");
    run.collector.CollectSystemInfo();
    // The path form of put splits at dots, so a key containing one would become a nested node
    // instead of a leaf of systemInfo.
    for (const auto& [key, value] : run.collector.systemInfo)
        run.document.put("systemInfo." + key, value);

    if (!run.options.skipCpu) RunCpuPhase(run);
    if (!run.options.skipRam) RunRamPhase(run);
    if (!run.options.skipDrives) RunDrivePhase(run);
    if (!run.options.skipGpu) RunGpuPhase(run);
    // Has to come before CompleteRunDocument, as it appends the drive components. With no drive
    // results and no job running it passes through without sleeping.
    AwaitSecondaryBenches(run);

    const std::string durationSecs = std::to_string(RunDurationSeconds(run.runStartMs, EngineNow()));
    WriteConsoleLine("INFO: Completed all benchmarks in " + durationSecs + "s");

    // Copies the engine log into the document, so a line logged after this point is not in the
    // result file.
    CompleteRunDocument(run, durationSecs);
    const std::string documentText = SerialiseRunDocument(run.document);
    // Printed before the file is written: in debug mode the document is on the console even if the
    // write then throws.
    if (run.options.jsonDebug) PrintDebugDocument(documentText);
    WriteResultFile(run.resultFolder, documentText);

    if (run.options.jsonDebug)
    {
        WriteConsoleLineUnlocked("COMPLETED OK");
        WriteConsoleLineUnlocked("Press any key to continue . . . ");
        if (environment.pause) environment.pause();
    }
    return 0;
}
} // namespace

std::optional<RunOptions> ParseCommandWord(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1) return std::nullopt;
    const std::string& word = arguments[0];
    RunOptions options;
    std::string_view flags;
    if (word == "jsondebug")
    {
        options.jsonDebug = true;
        return options;
    }
    // The length check guarantees the four flag characters indexed below. "start1011" skips only
    // the GPU phase; "rfd1000" runs only the CPU phase, in fast mode.
    if (word.size() == 9 && word.compare(0, 5, "start") == 0)
    {
        flags = std::string_view(word).substr(5);
    }
    else if (word.size() == 7 && word.compare(0, 3, "rfd") == 0)
    {
        options.fast = true;
        flags = std::string_view(word).substr(3);
    }
    else
    {
        return std::nullopt;
    }
    options.skipCpu = !RunsPhase(flags[0]);
    options.skipGpu = !RunsPhase(flags[1]);
    options.skipDrives = !RunsPhase(flags[2]);
    options.skipRam = !RunsPhase(flags[3]);
    return options;
}

int RunEngineMain(const std::vector<std::string>& arguments, const EngineEnvironment& environment)
{
    SetEngineConsole(environment.console ? *environment.console : std::cout);
    std::ostream& errors = environment.errors ? *environment.errors : std::cerr;
    // Catching here also ensures the stack is unwound, which RunWmiProvider needs to put the
    // earlier provider back.
    try
    {
        return RunEngine(arguments, environment);
    }
    catch (const std::exception& error)
    {
        errors << "error: " << error.what() << "\r\n" << std::flush;
        return 1;
    }
    catch (...)
    {
        errors << "Exception of unknown type!\r\n" << std::flush;
        return 2;
    }
}
