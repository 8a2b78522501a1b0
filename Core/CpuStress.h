// The CPU stress test: 2^CpuStressLevel detached threads (1 to 64) that burn processor
// time until they are told to stop.
//
//     CpuStressLevel = 3;
//     StartCpuStress();   // stops the running workers, then starts 8
//     StopCpuStress();    // returns when every worker has ended
//
// The workers share only CpuStressStop (read once per pass) and CpuStressActive
// (decremented as each ends) with the main thread, which spins on the count while
// stopping them, so a stop waits for at most one pass of each worker. Start and stop
// are for the main thread; the workers are never joined.
#pragma once

#include <atomic>

inline constexpr int CpuStressMaxLevel = 6;

extern int CpuStressLevel;               // 0-6
extern std::atomic<bool> CpuStressStop;  // set while the workers are being stopped
extern std::atomic<int> CpuStressActive; // workers running
extern int GpuStressLevel;               // 0-3: the stress explosion's size

// Stops the running workers and starts 2^CpuStressLevel new ones. Throws
// std::system_error when a thread cannot be started (the ones started keep running).
void StartCpuStress();
// Returns at once when no worker runs.
void StopCpuStress();
// The thread body: passes of fixed floating-point work until CpuStressStop is seen.
void CpuStressWorker();
