#include "Flow/PreBench.h"

#include <fmt/format.h>

PreBenchWindowState PreBenchWindow;
PreBenchReference PreBenchReplyValues;

void ResetPreBench()
{
    PreBenchWindow.data = PreBenchData{};
}

RefreshRateCheck CheckRefreshRate(int currentHz, int maximumHz)
{
    if (currentHz <= 0 || maximumHz <= 0) return {true, "", false};
    // U+EF5B, the display icon of the icon font, as UTF-8.
    return {static_cast<double>(currentHz) / maximumHz > 0.95,
            fmt::format("\xee\xbd\x9b Refresh rate {}/{} Hz", currentHz, maximumHz)};
}
