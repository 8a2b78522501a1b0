// Which logical processors this process may run on, the order in which measuring
// workers take them, and pinning the calling thread to one of them (in place of
// thread affinity masks).
//
//     std::vector<int> order = WorkerProcessorOrder(AllowedProcessors());   // e.g. {0, 2, 4, 1, 3, 5}
//     PinCurrentThread(order[k % order.size()]);                           // false when refused
//
// Pinning keeps a measuring thread from moving between processors, which is
// what makes repeated measurements agree. Thread-safe.
#pragma once

#include <filesystem>
#include <vector>

// The processors the calling thread may run on (the process's set unless the
// thread was pinned), ascending; empty when unknown.
std::vector<int> AllowedProcessors();

// The `allowed` processors in the order workers take them: one per physical core
// first, the fastest kind of core first, then the cores' second hardware threads in
// the same core order, then any further ones. Cores of one speed keep the order of
// their lowest processor number. Worker k takes entry k modulo the size.
//
// The cores come from sysfs (cpuN/topology/core_cpus_list, on older kernels
// thread_siblings_list); the speed from cpuN/cpu_capacity or
// cpuN/cpufreq/cpuinfo_max_freq, whichever more of the allowed processors have
// (cpu_capacity when as many have both). A core takes the highest speed of its
// threads; a core none of whose threads has one ranks with the slowest cores whose
// speed is known. A processor whose core cannot be read is a core of its own, and
// without any speed all cores count as equally fast: a machine without these files
// keeps plain number order. `sys` is the sysfs root (tests point it at a fixture tree).
std::vector<int> WorkerProcessorOrder(const std::vector<int>& allowed,
                                      const std::filesystem::path& sys = "/sys");

// Restricts the calling thread to `processor`; false when the system refuses.
bool PinCurrentThread(int processor);

// The processor the calling thread runs on now; -1 when unknown.
int CurrentProcessor();
