// A GPU test's result file as the GPU phase reads it: any text gives a result of a
// frame rate and three texts, or none. A result's frame rate is a finite number of
// at least 0 (it becomes the score), and its texts are single lines.
#include "RunEngine/GpuPhase.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<GpuTestResult> result = ParseGpuTestResult(text);
    if (!result) return 0;
    if (!std::isfinite(result->fps) || result->fps < 0) std::abort();
    for (const std::string* line : {&result->frameStats, &result->deviceStats, &result->detail})
        if (line->find('\n') != std::string::npos) std::abort();
    return 0;
}
