/*
 * Runs one benchmark child per selected volume and merges its JSON reply into a tree that already
 * holds the drive record's facts. RunGuarded encloses the child's run and the merging, so an error
 * there costs one drive, and hasCore then decides where the tree goes. Discovery must precede
 * selection, which works on the records it leaves, and the sustained-write batch starts after the
 * loop because it takes the map the loop fills.
 */
#include "RunEngine/DrivePhase.h"

#include "Core/JsonV1.h"
#include "Platform/LinuxDevices.h"
#include "RunEngine/BenchRunner.h"
#include "RunEngine/ComponentPhases.h"
#include "RunEngine/EngineLog.h"
#include "RunEngine/SecondaryJobs.h"

#include <nlohmann/json.hpp>

std::string CoreDriveRequest(const std::string& drive, bool fast)
{
    return DumpJsonV1(
        {{"DRIVE_RUNFAST_DEV", fast}, {"DRIVE_TARGETDRIVE", drive}, {"DRIVE_TESTSUITE", "Core"}});
}

namespace
{
// Why no volume was found to measure, naming the system volume's device: the volumes
// measured are those on a disk the machine lists, and a container's or network file
// system is on none.
std::string NoDriveReason(const SystemInfoCollector& collector)
{
    std::string text = "no mounted volume was found on a disk device of this machine";
    for (const LinuxDevices::MountEntry& mount : LinuxDevices::ReadMountInfo(collector.Roots()))
        if (mount.mountPoint == collector.systemDrive)
            text += " (the system volume " + mount.mountPoint + " is mounted from \"" + mount.source +
                    "\", file system type " + mount.fsType + ")";
    return text;
}
} // namespace

void RunDrivePhase(RunState& run)
{
    WriteEngineLog("B", 584, "INFO: Starting drive tests");
    run.collector.DiscoverDrives();
    run.collector.SelectDriveTargets();
    if (run.collector.drives.empty())
        WriteEngineLog("B", 586, "WARN: Skipping the drive tests: " + NoDriveReason(run.collector));

    for (const DriveRecord& drive : run.collector.drives)
    {
        PropertyTree component;
        drive.PutComponentInfo(component);
        const std::string& name = drive.basePath;

        // Declared outside the work so that RunGuarded, which holds a reference, can log what had
        // arrived: still empty when the child's run threw, the full text when parsing or merging
        // did.
        std::string reply;
        bool hasCore = false;
        RunGuarded(run, {"DriveBench", 687, 692}, reply,
                   [&]
                   {
                       reply = RunBenchProcess(run.folder / DriveBenchProgram,
                                               CoreDriveRequest(name, run.options.fast));
                       const nlohmann::json parsed = ParseJsonLimited(reply);
                       MergeReplyList(parsed, "componentInfo", component, "componentInfo", PutString);
                       // Collected apart from the component, so that an exception halfway through
                       // the list leaves no partial "benchmarks" node and hasCore stays false.
                       PropertyTree benchmarks;
                       if (MergeReplyList(parsed, "benchmarks", benchmarks, "", PutJsonText))
                       {
                           component.put_child("benchmarks", benchmarks);
                           hasCore = true;
                       }
                   });
        if (hasCore)
            run.CoreDriveResults[name] = component;
        else
        {
            // The empty name makes the component an array element when the tree is written as
            // JSON.
            run.components.push_back({"", component});
            // The reply is quoted only up to 200 characters, which keeps the log line short.
            WriteEngineLog("B", 703,
                           "WARN: Skipping drive " + name + " (" + drive.phyModel +
                               "): its drive benchmark gave no results" +
                               (reply.empty() || reply.size() > 200 ? std::string() : ", reply " + reply));
        }
        WriteEngineLog("S", 704, "INFO: Completed Core drive benchmarks on " + name);
    }

    // Taken before the launch, as milliseconds since the start of the run.
    run.batchStartMs = EngineNow() - run.runStartMs;
    LaunchSustainedWriteBatch(run.folder, run.options.fast, run.CoreDriveResults, run.LaunchedDrives);
}
