/*
 * Keeps the processor busy with detached threads that loop until a shared flag is raised. Starting
 * first stops the old threads, and stopping waits until the shared count is back to zero before it
 * lowers the flag, since a thread that missed the flag would run on.
 */
#include "Core/CpuStress.h"

#include <algorithm>
#include <cmath>
#include <thread>

int CpuStressLevel = 0;
std::atomic<bool> CpuStressStop{false};
std::atomic<int> CpuStressActive{0};
int GpuStressLevel = 0;

void StopCpuStress()
{
    CpuStressStop.exchange(true);
    while (CpuStressActive.load() != 0)
        std::this_thread::yield();
    CpuStressStop.store(false);
}

void StartCpuStress()
{
    StopCpuStress();
    const int count = 1 << std::clamp(CpuStressLevel, 0, CpuStressMaxLevel);
    for (int i = 0; i < count; ++i)
    {
        std::thread(CpuStressWorker).detach();
        // Counted after the thread exists, so a failed start adds nothing. No worker can end
        // earlier, as the flag is down here.
        CpuStressActive.fetch_add(1);
    }
}

void CpuStressWorker()
{
    // volatile keeps every intermediate value in memory, so the compiler can drop none
    // of the work.
    while (!CpuStressStop.load())
    {
        volatile double d = 32.0;
        d = d + std::tan(d);
        d = d + std::sqrt(d);
        d = d + std::cos(d);
        d = d + std::log(d);
        volatile float h = 0.0f;
        volatile float sink = 0.0f;
        while (static_cast<double>(h * h) <= d)
        {
            h = h + 0.1f;
            sink = std::sqrt(h + 0.2f);
            sink = std::tan(h + 0.2f);
            sink = std::sqrt(static_cast<float>(h));
            sink = std::tan(static_cast<float>(h));
        }
        volatile float x = h;
        for (int i = 0; i < 10; ++i)
            x = (static_cast<float>(d) / x + x) / 2.0f;
        (void)sink;
        (void)x;
    }
    CpuStressActive.fetch_sub(1);
}
