/*
 * Gathers processor, memory, firmware and operating system facts and stores them as text in the
 * collector's public maps. CollectSystemInfo is the entry point: it queries the processor, has
 * CountProcessors add the topology to cpuInfo, then hands over to CollectPlatformInfo for the
 * rest. Facts arrive by two routes, WMI-style queries and SystemFacts read below m_roots, and
 * numbers pass through StreamFormat so that they look alike in the results. Failed queries are
 * logged and the collection carries on with defaults.
 */
#include "RunEngine/SystemInfoCollector.h"

#include "Platform/SystemFacts.h"
#include "RunEngine/BusDevices.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/WmiQuery.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <sstream>

namespace
{
constexpr double Gibibyte = 1024.0 * 1024.0 * 1024.0;

// The default formatting of a double on a text stream: six significant digits, no
// trailing zeros (3.6, 15.9, 16, 0).
std::string StreamFormat(double value)
{
    // The classic locale keeps the decimal point a point and leaves out digit grouping, whatever
    // the program's global locale is. Six significant digits also mean that a large value turns to
    // exponent form: 1234567 gives 1.23457e+06.
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

double RoundTo1(double value)
{
    // Halves go up: 0.25 becomes 2.5, then 3.0 after adding 0.5, and so 0.3; 15.86 becomes 159.1,
    // is cut to 159 and gives 15.9.
    return std::floor(value * 10.0 + 0.5) / 10.0;
}

// The row's value of `field`, when the row has that field.
const std::string* Field(const WmiRow& row, const std::string& field)
{
    // A null result means only that the row lacks the field. WmiQuery stores an empty text for a
    // field it could not read, so a caller that must tell unreadable from present has to test for
    // empty as well.
    const auto found = row.find(field);
    return found == row.end() ? nullptr : &found->second;
}

std::string UtcRunTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // A time that cannot be converted gives an empty run time instead of formatting an unfilled
    // tm.
    if (::gmtime_r(&now, &utc) == nullptr) return {};
    char text[64];
    // "%X" of the C locale: hh:mm:ss.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    // strftime returns the length without the terminator, 19 characters for this format, or 0 on
    // failure, which makes an empty string.
    return std::string(text, length);
}
} // namespace

SystemInfoCollector::SystemInfoCollector(SystemRoots roots) : m_roots(std::move(roots)) {}

std::string RightTrim(std::string_view text)
{
    std::size_t end = text.size();
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 can have. Text that is all white space runs down to end 0 and gives an empty string.
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(0, end));
}

void SystemInfoCollector::CollectSystemInfo()
{
    systemInfo["qrxVersion"] = "3.04";

    const std::string fields = "Name,SocketDesignation,MaxClockSpeed,ProcessorId,LoadPercentage";
    std::vector<WmiRow> rows;
    // The result is 1 for an empty answer as well as for a failure. The rows then stay empty, the
    // block below is skipped, and the texts keep the defaults set before it.
    if (WmiQuery("select " + fields + " from Win32_Processor", fields, rows) == 1)
        WriteEngineLog("S", 1012, "ERROR during query Win32_Processor");

    std::string model;
    std::string socket;
    std::string clock;
    std::string processorId;
    std::string load = "-1";
    if (!rows.empty())
    {
        WriteEngineLog("S", 1021, "INFO: Processing CPU");
        // Only the first processor's row is described. With two or more rows the model text gets a
        // prefix, so "X" becomes "1st CPU: X".
        const WmiRow& first = rows.front();
        if (const std::string* name = Field(first, "Name"))
            model = (rows.size() >= 2 ? "1st CPU: " : "") + RightTrim(*name);
        else
            WriteEngineLog("S", 1026, "ERROR: Unable to identify CPU name ");
        if (const std::string* value = Field(first, "SocketDesignation"))
            socket = *value;
        else
            WriteEngineLog("S", 1030, "ERROR: Unable to identify CPU Socket");
        if (const std::string* value = Field(first, "MaxClockSpeed"))
            clock = *value;
        else
            WriteEngineLog("S", 1034, "ERROR: Unable to identify Max Clock Speed");
        if (const std::string* value = Field(first, "ProcessorId"))
            processorId = *value;
        else
            WriteEngineLog("S", 1038, "ERROR: Unable to identify ProcessorId");
        // A load WMI could not read comes back empty; it must not pass for an idle
        // processor.
        const std::string* loadText = Field(first, "LoadPercentage");
        // Leaving load untouched keeps its "-1", which lies outside the accepted range of 0 to 100
        // and so cannot be mistaken for a measurement.
        if (loadText == nullptr || loadText->empty())
        {
            WriteEngineLog("B", 1044, "ERROR: Unable to identify Ambient CPU Load");
        }
        else
        {
            const double percent = std::atof(loadText->c_str());
            if (percent >= 0.0 && percent <= 100.0)
                load = StreamFormat(percent);
            else
                WriteEngineLog("S", 1051, "ERROR: Got WMI CPU Load of " + StreamFormat(percent));
        }
    }

    cpuInfo["familyGroup"] = "Processor";
    cpuInfo["phyModel"] = model;
    cpuInfo["socket"] = socket;
    // Megahertz to gigahertz: "3600" gives "3.6". An empty clock text is read by atof as 0 and
    // gives "0".
    cpuInfo["actualClockFreq"] = StreamFormat(std::atof(clock.c_str()) / 1000.0);
    cpuInfo["cpuID"] = processorId;

    CountProcessors();
    systemInfo["ambCPULoad"] = load;
    CollectPlatformInfo();
}

int SystemInfoCollector::CountProcessors()
{
    const auto entries = SystemFacts(m_roots).LogicalProcessorInformation();
    if (!entries)
    {
        WriteEngineLog("S", 1071, "ERROR: GetLogicalProcessorInformation is not supported.");
        return 1;
    }
    int packages = 0;
    int cores = 0;
    int threads = 0;
    // Each entry describes one unit, so packages and cores are counted by entry while threads are
    // summed over the core entries. One package with eight cores of two processors each gives "1",
    // "8" and "16".
    for (const LogicalProcessorEntry& entry : *entries)
    {
        switch (entry.relationship)
        {
        case ProcessorRelationship::ProcessorCore:
            ++cores;
            threads += entry.processorCount; // the mask folds processors past 64
            break;
        case ProcessorRelationship::ProcessorPackage:
            ++packages;
            break;
        // These kinds are expected in the list but not counted; naming them keeps them out of the
        // error log line below.
        case ProcessorRelationship::NumaNode:
        case ProcessorRelationship::Cache:
            break;
        default:
            WriteEngineLog("S", 1092, "ERROR: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.");
            break;
        }
    }
    cpuInfo["cpuCount"] = std::to_string(packages);
    cpuInfo["cpuCores"] = std::to_string(cores);
    cpuInfo["cpuThreads"] = std::to_string(threads);
    return 0;
}

void SystemInfoCollector::CollectPlatformInfo()
{
    const SystemFacts facts(m_roots);
    const auto available = facts.AvailablePhysicalBytes();
    // An unknown amount counts as 0 and is written as "0". The divisor is binary, so 17179869184
    // bytes give "16".
    systemInfo["freeRamGB"] = StreamFormat(RoundTo1(static_cast<double>(available.value_or(0)) / Gibibyte));

    std::vector<WmiRow> modules;
    if (WmiQuery("select Capacity,Speed from Win32_PhysicalMemory", "Capacity,Speed", modules) == 1)
        WriteEngineLog("S", 1110, "ERROR during query Win32_PhysicalMemory");
    double totalGB = 0.0;
    std::string speed;
    // Capacity is added up over all modules, while the speed comes from the first one alone. Two
    // modules of 8589934592 bytes give a total of "16".
    for (std::size_t i = 0; i < modules.size(); ++i)
    {
        WriteEngineLog("S", 1115, "INFO: Processing Ram Stick " + std::to_string(i));
        if (i == 0)
        {
            if (const std::string* value = Field(modules[i], "Speed"))
                speed = *value;
            else
                WriteEngineLog("S", 1121, "ERROR: Unable to Determine memory frequency");
        }
        if (const std::string* capacity = Field(modules[i], "Capacity"))
            totalGB += std::atof(capacity->c_str()) / Gibibyte;
        else
            WriteEngineLog("S", 1126, "ERROR: Unable to Determine Ram Module Capacity");
    }
    systemInfo["totalRamGB"] = StreamFormat(totalGB);
    const double megahertz = std::atof(speed.c_str());
    // Rounded to one decimal in thousands: "2666" becomes 2.666 and then "2.7". A speed that was
    // not found is read as 0 and gives "0".
    systemInfo["ramFrequency"] = megahertz < 5000.0 ? StreamFormat(RoundTo1(megahertz / 1000.0)) : "";

    // The keys name the properties to select and the values must start empty, because
    // WmiQueryFields appends to a text that is already filled.
    WmiFieldMap computer{{"Manufacturer", ""}, {"Model", ""}};
    WmiQueryFields(computer, "Win32_ComputerSystem");
    systemInfo["compSysManu"] = computer["Manufacturer"];
    systemInfo["compSysModel"] = computer["Model"];

    WmiFieldMap system{{"Caption", ""}, {"CSDVersion", ""}, {"Version", ""}, {"SystemDrive", ""}};
    WmiQueryFields(system, "Win32_OperatingSystem");
    systemInfo["osName"] = system["Caption"];
    systemInfo["osspName"] = system["CSDVersion"];
    systemInfo["osVersion"] = system["Version"];
    systemDrive = system["SystemDrive"];

    WmiFieldMap board{{"Manufacturer", ""}, {"Product", ""}, {"SerialNumber", ""}};
    WmiQueryFields(board, "Win32_BaseBoard");
    systemInfo["mbManu"] = board["Manufacturer"];
    systemInfo["mbModel"] = board["Product"];
    systemInfo["mbSerial"] = board["SerialNumber"];

    // With several video controllers each of these texts lists them all, joined by a comma and a
    // space in row order.
    WmiFieldMap video{{"Caption", ""}, {"AdapterCompatibility", ""}, {"VideoModeDescription", ""}};
    WmiQueryFields(video, "Win32_VideoController");
    systemInfo["gfxModel"] = video["Caption"];
    systemInfo["gfxManu"] = video["AdapterCompatibility"];
    systemInfo["gfxDesc"] = video["VideoModeDescription"];

    WmiFieldMap bios{{"Name", ""},
                     {"Version", ""},
                     {"ReleaseDate", ""},
                     {"SMBIOSBIOSVersion", ""},
                     {"SMBIOSMajorVersion", ""},
                     {"SMBIOSMinorVersion", ""}};
    WmiQueryFields(bios, "Win32_BIOS");
    systemInfo["bioName"] = bios["Name"];
    systemInfo["bioVersion"] = bios["Version"];
    systemInfo["bioRelDate"] = bios["ReleaseDate"];
    systemInfo["smbiosFirmware"] = bios["SMBIOSBIOSVersion"];
    systemInfo["smbiosVersion"] = bios["SMBIOSMajorVersion"] + "." + bios["SMBIOSMinorVersion"];

    const double uptimeSeconds = facts.UptimeSeconds().value_or(0.0);
    // Seconds to days: 129600 seconds give "1.5", and an unknown uptime gives "0".
    systemInfo["sysUpTimeDays"] = StreamFormat(RoundTo1(uptimeSeconds / 60.0 / 60.0 / 24.0));
    systemInfo["userRunTime"] = UtcRunTime();
    const auto is64Bit = facts.OperatingSystemIs64Bit();
    // The optional is tested before it is read, so an unknown bitness gets a text of its own,
    // "naBit", and is not reported as 32-bit.
    systemInfo["sys32Or64Bit"] = !is64Bit ? "naBit" : *is64Bit ? "64Bit" : "32Bit";

    WriteEngineLog("B", 1180, "INFO: Gathering Device Info");
    CollectBusDescriptions(busDescriptions, m_roots);
}
