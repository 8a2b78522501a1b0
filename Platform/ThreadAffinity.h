// Which logical processors this process may run on, and pinning the calling
// thread to one of them (in place of thread affinity masks).
//
//     std::vector<int> cpus = AllowedProcessors();   // e.g. {0, 1, 2, 3}
//     PinCurrentThread(cpus[k]);                     // false when refused
//
// Pinning keeps a measuring thread from moving between processors, which is
// what makes repeated measurements agree. Thread-safe.
#pragma once

#include <vector>

// The processors the calling thread may run on (the process's set unless the
// thread was pinned), ascending; empty when unknown.
std::vector<int> AllowedProcessors();

// Restricts the calling thread to `processor`; false when the system refuses.
bool PinCurrentThread(int processor);

// The processor the calling thread runs on now; -1 when unknown.
int CurrentProcessor();
