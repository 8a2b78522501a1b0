// The drive phase: finds the volumes, keeps one per physical disk, runs the drive
// benchmark's "Core" suite on each and starts the first batch of sustained-write jobs
// (RunEngine/SecondaryJobs.h).
//
//     RunDrivePhase(run);   // unless run.options.skipDrives
//
// Each drive's component holds the drive record's facts (DriveRecord::PutComponentInfo),
// the reply's facts as strings and its benchmarks as JSON text; a key the reply gives
// again replaces the record's value. A drive whose reply has benchmarks waits in
// run.CoreDriveResults for its sustained-write results; any other goes to
// run.components at once. A failing drive is logged ("ERROR: DriveBench failed with
// error: ..."), marks the run crashed and counts as a drive without benchmarks; the
// loop goes on. Failures of discovery, selection or of writing a record's facts are
// not the drive's own and reach the engine's outer handler.
//
// Main-thread only.
#pragma once

#include "RunEngine/RunState.h"

#include <string>

// The core request of one drive: {"DRIVE_RUNFAST_DEV":...,"DRIVE_TARGETDRIVE":...,
// "DRIVE_TESTSUITE":"Core"}, compact, members in this order.
std::string CoreDriveRequest(const std::string& drive, bool fast);

void RunDrivePhase(RunState& run);
