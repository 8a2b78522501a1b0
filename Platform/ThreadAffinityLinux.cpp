#include "Platform/ThreadAffinity.h"

#include <sched.h>

std::vector<int> AllowedProcessors()
{
    std::vector<int> processors;
    // A dynamically sized set: machines may have more processors than CPU_SETSIZE.
    for (int size = 1024; size <= (1 << 20); size *= 2)
    {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr) return {};
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0)
        {
            for (int cpu = 0; cpu < size; ++cpu)
                if (CPU_ISSET_S(cpu, bytes, set)) processors.push_back(cpu);
            CPU_FREE(set);
            return processors;
        }
        CPU_FREE(set);
    }
    return processors;
}

bool PinCurrentThread(int processor)
{
    if (processor < 0) return false;
    cpu_set_t* set = CPU_ALLOC(processor + 1);
    if (set == nullptr) return false;
    const std::size_t bytes = CPU_ALLOC_SIZE(processor + 1);
    CPU_ZERO_S(bytes, set);
    CPU_SET_S(processor, bytes, set);
    const bool pinned = sched_setaffinity(0, bytes, set) == 0;
    CPU_FREE(set);
    return pinned;
}

int CurrentProcessor()
{
    return sched_getcpu();
}
