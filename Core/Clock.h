// The program's steady clock: CLOCK_MONOTONIC in nanoseconds. The log's time
// stamps, the event trail and the frame timing all read this one clock.
#pragma once

#include <cstdint>

std::int64_t SteadyNanoseconds();
