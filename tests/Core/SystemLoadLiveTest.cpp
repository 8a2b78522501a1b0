// The load sampler on this machine: busy children show in the process table, and
// the frame loop's texts come from real figures.
#include "Core/SystemLoad.h"
#include "Platform/Process.h"
#include "tests/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

TEST(SystemLoadLiveTest, BusyChildrenAreAmongTheBusiestProcesses)
{
    SetLoadRoots({});
    // A name of their own, and four of them, so that they stand out on a machine that
    // other work keeps busy too.
    TempFolder folder("qrx-busy-");
    const auto program = folder.Path() / "qrxbusychild";
    std::filesystem::copy_file("/bin/sh", program);
    std::array<Platform::ChildProcess, 4> children;
    for (auto& child : children)
        ASSERT_EQ(child.Start(program, {"qrxbusychild", "-c", "while :; do :; done"}, {}),
                  Platform::StartResult::Started);
    SampleSystemLoad();
    BeginLoadSample();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    SampleSystemLoad();
    const std::vector<ProcessLoadEntry> table = CollectProcessLoads(100.0);
    for (auto& child : children)
    {
        child.Kill();
        child.WaitForExit(std::chrono::milliseconds(2000));
    }

    const auto row =
        std::find_if(table.begin(), table.end(), [](const ProcessLoadEntry& e) { return e.name == "qrxbusychild"; });
    ASSERT_NE(row, table.end());
    EXPECT_EQ(row->pids.size(), 4u);
    EXPECT_GT(row->share, 0.0);
    EXPECT_TRUE(row->ownUser);
    EXPECT_EQ(row->path, program.string());
    EXPECT_TRUE(SystemLoadFigures.cpuKnown);
    EXPECT_GT(SystemLoadFigures.cpuUtility, 0.0f);
    EXPECT_EQ(CpuLoadText(SystemLoadFigures).rfind("CPU ", 0), 0u);
}
