/*
 * Measures each graphics card that drives a display and builds one component per card.
 * RunGpuBenchmarks matches the video controllers reported by WMI with the displays by adapter
 * name, asks a statistics child about the display, then runs the test programs one after another
 * through RunGpuTest. A test hands over its results in a file, which is removed before and after
 * use so that old numbers can't be read as new. RunGpuPhase encloses all this, turning exceptions
 * and a nonzero return into the run's crashed mark.
 */
#include "RunEngine/GpuPhase.h"

#include "Core/JsonV1.h"
#include "Core/TextUtils.h"
#include "Platform/Process.h"
#include "RunEngine/BenchRunner.h"
#include "RunEngine/ComponentPhases.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/WmiQuery.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace
{
// Used twice, as the select list and as the fields to read back, so the two can't drift apart.
constexpr std::string_view VideoControllerFields =
    "PNPDeviceID,Caption,AdapterRAM,InstalledDisplayDrivers,"
    "DriverVersion,DriverDate,VideoProcessor,VideoModeDescription,"
    "Availability";

// A number as a default-formatted stream writes it (six significant digits).
std::string StreamText(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Megabytes of 2^20 bytes with 17 significant digits, so no byte count is rounded away.
std::string MegabytesText(const std::string& bytes)
{
    std::ostringstream text;
    text.precision(17);
    // 1073741824 bytes give "1024", and 1048577 bytes still differ from 1048576. Text that is no
    // number, or empty, gives "0".
    text << std::atof(bytes.c_str()) / 1048576.0;
    return text.str();
}

struct ChosenDisplay
{
    std::size_t ordinal = 0; // the display's number, the tests' "-adapter:N"
    bool primary = false;
};

// The first display of an adapter whose description is `name`, or its primary one.
std::optional<ChosenDisplay> FindDisplay(const Display::DisplaySet& set, const std::string& name)
{
    // A secondary display is only remembered while the search goes on for the primary: if displays
    // 0 and 1 both belong to the adapter and 1 is primary, the result is 1. Without a primary the
    // lowest number wins, and without any match the result is empty.
    std::optional<ChosenDisplay> chosen;
    for (std::size_t j = 0; j < set.displays.size(); ++j)
    {
        if (TrimCopy(set.AdapterOf(set.displays[j]).description) != name) continue;
        if (!chosen) chosen = ChosenDisplay{j, false};
        if (set.Out(set.displays[j]).primary) return ChosenDisplay{j, true};
    }
    return chosen;
}

// Removes a test's result file; a file that cannot be removed is reported by the
// next reading, which then fails rather than taking it for new results.
void RemoveResultFile(const std::filesystem::path& file)
{
    // The error_code overload keeps a failed removal from throwing; a file that doesn't exist is
    // no error at all.
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// The text of a line the test program wrote in text mode: without its CR.
bool ReadResultLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}
} // namespace

// Expects four lines in fixed order: the rate, the frame statistics, the device statistics and the
// detail. Fewer lines, as in an empty or cut-off file, give no result; lines after the fourth are
// ignored.
std::optional<GpuTestResult> ParseGpuTestResult(std::string_view text)
{
    std::istringstream in{std::string(text)};
    GpuTestResult result;
    std::string rate;
    if (!ReadResultLine(in, rate) || !ReadResultLine(in, result.frameStats) ||
        !ReadResultLine(in, result.deviceStats) || !ReadResultLine(in, result.detail))
        return std::nullopt;
    result.fps = std::atof(rate.c_str());
    // A rate that is no frame rate (negative, infinite, not a number) is no result: it
    // would become the score.
    if (!std::isfinite(result.fps) || result.fps < 0) return std::nullopt;
    return result;
}

std::vector<GpuTestRow> GpuTestTable(bool fast)
{
    // The fast run keeps just this first row, so it takes one test per card.
    std::vector<GpuTestRow> table{{"dx09KALVOR", "Plane"}};
    if (fast) return table;
    table.insert(table.end(), {{"dx09DRELIN", "Cube"},
                               {"dx09SORVA", "Stones"},
                               {"dx10WENTA", "Swarm"},
                               {"dx10PLUSKA", "Galaxy"},
                               {"dx10MOXEN", "Sphere"}});
    return table;
}

// The first four characters are the family: "dx09KALVOR" gives "dx09". A name of exactly four
// characters passes and leaves an empty program name.
std::string GpuTestFamily(const std::string& testName)
{
    if (testName.size() < 4) throw std::out_of_range("GPU test name too short: " + testName);
    return testName.substr(0, 4);
}

std::string GpuTestProgram(const std::string& testName)
{
    // Going through GpuTestFamily applies its length check here too; "dx09KALVOR" gives "KALVOR".
    return testName.substr(GpuTestFamily(testName).size());
}

// Returns true on failure. `fps` is written only on success, so after a failure the caller's value
// is unchanged.
bool RunGpuTest(const std::filesystem::path& folder, const std::filesystem::path& workingFolder,
                const std::vector<std::string>& arguments, const std::string& base, const std::string& scene,
                double& fps)
{
    const std::filesystem::path resultFile = workingFolder / (base + ".dat");
    // Done before the start, so a file left by an earlier run can't stand in for results this run
    // fails to write.
    RemoveResultFile(resultFile);

    Platform::ChildProcess child;
    // The first argument is both the program's file name in the folder and the child's own
    // argument 0; an empty list throws here.
    if (child.Start(folder / arguments.at(0), arguments, workingFolder, Platform::ChildStreams::Inherited) !=
        Platform::StartResult::Started)
    {
        WriteEngineLog("B", 1003, "ERROR: CreateProcess failed " + WindowsErrorText());
        return true;
    }
    // A wait that yields no exit code counts as -1 and so as a failed test.
    const int exitCode = child.WaitForExit().value_or(-1);

    if (exitCode == 0)
    {
        std::ifstream in(resultFile, std::ios::binary);
        std::ostringstream text;
        // A file that couldn't be opened leaves the text empty, which ParseGpuTestResult rejects,
        // so it needs no branch of its own.
        if (in) text << in.rdbuf();
        // Closed before the removal below, because Windows refuses to delete a file that is still
        // open this way.
        in.close();
        if (const std::optional<GpuTestResult> result = ParseGpuTestResult(text.str()))
        {
            RemoveResultFile(resultFile);
            fps = result->fps;
            WriteEngineLog("S", 1012,
                           "INFO: " + scene + " FPS: " + StreamText(fps) + " FS=(" + result->frameStats + ") DS=(" +
                               result->deviceStats + ") FPSDET=(" + result->detail + ")");
            return false;
        }
    }
    // Also reached after exit code 0 when the result file was missing or unreadable, so the logged
    // code can be 0.
    WriteEngineLog("S", 1017, "ERROR: " + scene + " procretcode: " + std::to_string(exitCode));
    // A partial file must not pass for the results of the next run of this test.
    RemoveResultFile(resultFile);
    return true;
}

// Returns 0 when every card that was measured also gave its statistics, and 1 when the controller
// query failed or a statistics reply was unusable. In the second case the benchmarks go on and
// their components are still added.
int RunGpuBenchmarks(PropertyTree& components, bool fast, const GpuMachine& machine)
{
    WriteEngineLog("B", 903, "INFO: Checking GPU configuration");
    const std::vector<GpuTestRow> table = GpuTestTable(fast);

    std::vector<WmiRow> rows;
    if (WmiQuery("select " + std::string(VideoControllerFields) + " from Win32_VideoController",
                 VideoControllerFields, rows) == 1)
    {
        WriteEngineLog("S", 911, "ERROR: Query videoAdapters failed aborting GPU benchmarks");
        return 1;
    }

    // The caller can supply its own display list; without one the platform's is read. It is taken
    // once, so display numbers stay the same for all cards.
    const Display::DisplaySet displays =
        machine.listDisplays ? machine.listDisplays() : Display::ListDisplays();
    WriteEngineLog("B", 917,
                   "INFO: Found " + std::to_string(rows.size()) + " graphics card(s) and " +
                       std::to_string(displays.displays.size()) + " active display(s)");
    WriteEngineLog("B", 918, "INFO: Starting GPU Benchmarks");

    int result = 0;
    std::set<std::string> benchmarked;
    for (WmiRow& row : rows)
    {
        // Reading with [] adds an empty text for a field the row lacks, which is why the rows are
        // not const here.
        const std::string name = TrimCopy(row["Caption"]);
        if (benchmarked.count(name) != 0)
        {
            WriteEngineLog("S", 925, "DEBUG: Skip as already benchmarked matching name " + name);
            continue;
        }
        WriteEngineLog("S", 929,
                       "DEBUG: " + name + " Avail(" + row["Availability"] + ") VMode(" +
                           row["VideoModeDescription"] + ") VProcessor(" + row["VideoProcessor"] + ")");

        const std::optional<ChosenDisplay> chosen = FindDisplay(displays, name);
        // A card without a display is left out of `benchmarked`, so a later row of the same name
        // is looked up again.
        if (!chosen)
        {
            WriteEngineLog("B", 941, "WARN: skipping " + name + " - unable to locate attached display");
            WriteEngineLog("S", 942, "DEBUG: all adaptors:");
            continue;
        }
        // Two cards with the same trimmed name count as one: the second row is skipped and gets no
        // component.
        benchmarked.insert(name);
        // Counted from 0, as the tests expect it; the messages for people add 1.
        const std::string ordinal = std::to_string(chosen->ordinal);
        const Display::DisplayRef& ref = displays.displays[chosen->ordinal];
        const Display::Adapter& adapter = displays.AdapterOf(ref);
        const Display::Output& output = displays.Out(ref);
        WriteEngineLog("S", 949,
                       "DEBUG: DX9Ordinal(" + ordinal + ") Driver(" + adapter.driver + ") Desc(" +
                           adapter.description + ") Display(" + output.deviceName + ") HR(" +
                           std::to_string(output.width) + ") VR(" + std::to_string(output.height) + ") RR(" +
                           std::to_string(output.refreshHz) + ")");

        PropertyTree component;
        component.put("componentInfo.familyGroup", std::string("Graphics Card"));
        component.put("componentInfo.phyModel", name);
        component.put("componentInfo.phyPnpId", row["PNPDeviceID"]);
        component.put("componentInfo.gpuRamMB", MegabytesText(row["AdapterRAM"]));
        component.put("componentInfo.gpuDrivers", row["InstalledDisplayDrivers"]);
        component.put("componentInfo.gpuDriverVersion", row["DriverVersion"]);
        component.put("componentInfo.gpuDriverDate", row["DriverDate"]);
        component.put("componentInfo.gpuModeDesc", row["VideoModeDescription"]);

        WriteEngineLog("S", 956, "DEBUG: Launching GPUSTATS on Display(" + output.deviceName + ")");
        const nlohmann::json request = {{"GPUSTATS_TARGETDISPLAY", output.deviceName}};
        nlohmann::json reply;
        // Caught here so that a failing statistics child costs only its facts: the card's
        // benchmarks still run and its component is still added.
        try
        {
            reply = ParseJsonLimited(RunBenchProcess(machine.folder / GpuStatsProgram, DumpJsonV1(request)));
        }
        catch (const std::exception&)
        {
            reply = nlohmann::json(); // an unreadable reply counts as none
        }
        std::string monitorName;
        // The member's presence is what marks a usable reply; its value is not looked at.
        if (!reply.is_object() || !reply.contains("GPUSTATS_EXIT_CODE"))
        {
            WriteEngineLog("B", 963,
                           "ERROR: Proceeding without QRXGPUStats for Display(" +
                               std::to_string(chosen->ordinal + 1) + ")");
            result = 1;
        }
        else
        {
            // Taken out before the fields are copied, so it doesn't end up among the component's
            // facts, and before the type check, which would otherwise log it if it were a number.
            reply.erase("GPUSTATS_EXIT_CODE");
            // Every field is a text; one of another type costs that field alone, not
            // the phase of every adapter.
            for (auto item = reply.begin(); item != reply.end();)
            {
                if (item->is_string())
                {
                    ++item;
                    continue;
                }
                WriteEngineLog("S", 966,
                               "ERROR: QRXGPUStats field " + item.key() +
                                   " is no text, left out: " + DumpJsonV1(*item).substr(0, 64));
                // erase returns the next member, so the loop moves on by itself only past the
                // fields it keeps.
                item = reply.erase(item);
            }
            // Comes after the type check, since get would throw for a value that is not a string.
            if (reply.contains("monHWName")) monitorName = reply["monHWName"].get<std::string>();
            // Set after the child's fields, so the values from the display list win over members
            // of the same name in the reply.
            reply["dispHR"] = std::to_string(output.width);
            reply["dispVR"] = std::to_string(output.height);
            reply["dispRR"] = std::to_string(output.refreshHz);
            reply["dispMain"] = chosen->primary ? "1" : "0";
            reply["dispWinOrdinal"] = ordinal;
            // Finds the node made by the puts above, so the statistics join the WMI facts; a reply
            // key that matches one of these replaces its value.
            PropertyTree& info = ChildNode(component, "componentInfo");
            for (auto item = reply.begin(); item != reply.end(); ++item)
                PutString(info, item.key(), item.value());
        }

        WriteEngineLog("B", 972,
                       "INFO: Bench " + name + " @(" + monitorName + ") on display(" +
                           std::to_string(chosen->ordinal + 1) +
                           ") = " + (chosen->primary ? "main" : "secondary"));

        PropertyTree benchmarks;
        for (const GpuTestRow& test : table)
        {
            // One name serves three uses: the program to start, its argument 0 and the stem of its
            // ".dat" result file.
            const std::string base = GpuTestProgram(test.testName);
            const std::vector<std::string> arguments = {base, "-forcehal", "-width:1280", "-height:720",
                                                        "-adapter:" + ordinal};
            double fps = 0;
            // An empty result folder means the tests work in the engine's own folder, where the
            // programs are.
            if (RunGpuTest(machine.folder, machine.resultFolder.empty() ? machine.folder : machine.resultFolder,
                           arguments, base, test.sceneName, fps))
            {
                WriteEngineLog("B", 980,
                               "ERROR: " + test.sceneName +
                                   " GPU benchmark failed, aborting further tests on this GPU");
                // Scores gathered before the failure stay in the component, and the next card
                // starts again with the full table.
                break;
            }
            // Rounds to one decimal: 123.456 becomes 1234.56, then 1235.06, is cut to 1235 and
            // gives "123.5". A rate of 59.96 gives "60", as the stream writes no trailing zeros.
            const std::string score = StreamText(std::floor(fps * 10 + 0.5) / 10);
            // Goes to the console alone; the log already has the unrounded rate from RunGpuTest.
            WriteConsoleLine("INFO: GPU score on " + test.sceneName + " = " + score + " FPS");
            // The family keeps scenes of different test generations apart, as in "dx09Plane".
            benchmarks.put(GpuTestFamily(test.testName) + test.sceneName, score);
        }
        // A card whose first test failed gets no empty "benchmarks" node, only its facts.
        if (!benchmarks.empty()) component.add_child("benchmarks", benchmarks);
        // Added last, so an exception while a card is being handled loses that card alone; the
        // components of earlier cards are already in the list.
        components.push_back({"", component});
    }
    return result;
}

void RunGpuPhase(RunState& run)
{
    // Starts as failed and is cleared only after a return of 0, so both catch blocks and a nonzero
    // return end up marking the run.
    bool gpuFailed = true;
    try
    {
        if (RunGpuBenchmarks(run.components, run.options.fast, {run.folder, run.listDisplays, run.resultFolder}) == 0)
        {
            gpuFailed = false;
            WriteEngineLog("B", 726, "INFO: Completed GPU benchmarks");
        }
        else
        {
            WriteEngineLog("S", 729, "INFO: Completed GPU benchmarks with GPUStats crash");
        }
    }
    catch (const std::exception& error)
    {
        WriteEngineLog("B", 737, "ERROR: GPU benchmark error: " + ErrorLineText(error));
    }
    catch (...)
    {
        WriteEngineLog("B", 741, "ERROR: GPU benchmark fatal error");
    }
    // An earlier phase's failure stays marked whatever this phase gives.
    if (gpuFailed) run.clientCrashed = true;
}
