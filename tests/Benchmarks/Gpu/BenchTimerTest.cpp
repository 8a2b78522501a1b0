// The bench timer on a made-up clock, and the result file it writes.
#include "Benchmarks/Gpu/BenchTimer.h"
#include "tests/Benchmarks/Gpu/RunProgram.h"
#include "tests/TempFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>

namespace
{

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TimerFixture
{
    std::uint32_t now = 0;
    float fps = 50;
    std::vector<std::string> debug;
    TempFolder temporary{"qrx-benchtimer-"};
    // Tests may point this elsewhere below the temporary folder; the folder itself goes.
    std::filesystem::path folder = temporary.Path();

    BenchTimerHooks Hooks(const std::string& commandLine)
    {
        return {[this] { return now; }, [this] { return fps; },
                [this](const std::string& text) { debug.push_back(text); }, commandLine, folder};
    }
};

TEST(BenchTimer, FourSecondsOfFramesGiveTheSamplesAndTheFile)
{
    TimerFixture f;
    f.now = 0xFFFFF000u; // the counter wraps during the run
    const std::uint32_t start = f.now;
    BenchTimer timer("MOXEN", f.Hooks("MOXEN -forcehal -width:1280 -height:720 -adapter:0"));
    int frames = 0;
    while (!timer.Tick())
    {
        ++frames;
        f.now += 10;
    }
    // The run ends on the first tick past 4000 ms; a sample every 340 ms (the first
    // tick more than 333 ms after the last sample) gives 11 of them.
    EXPECT_EQ(f.now - start, 4010u);
    EXPECT_EQ(frames, 401);
    std::string samples;
    for (int i = 0; i < 11; ++i)
        samples += "50.0 ";
    EXPECT_EQ(timer.SampleLog(), samples);

    // An earlier file is replaced.
    std::ofstream(f.folder / "MOXEN.dat") << "stale\n";
    EXPECT_EQ(timer.WriteResult(123.4567f, "123.46 fps OpenGL 4.5 Vsync Off (1280x720), R8G8B8A8_UNORM",
                                std::string(600, 'd')),
              0);
    EXPECT_EQ(ReadFile(f.folder / "MOXEN.dat"),
              "123.457\r\n123.46 fps OpenGL 4.5 Vsync Off (1280x720), R8G8B8A8_UNORM\r\n" +
                  std::string(499, 'd') + "\r\n" + samples + "\r\n");
    EXPECT_FALSE(std::filesystem::exists(f.folder / "MOXEN.dat.tmp"));
    EXPECT_EQ(f.debug.back(), "MOXEN Completed Successfully 123.5 fps\n");
}

TEST(BenchTimer, ForcehalIsASubstringTest)
{
    struct Case
    {
        const char* commandLine;
        bool aborted;
    };
    for (const Case& c : {Case{"MOXEN -adapter:0", true}, Case{"MOXEN -xforcehalx -adapter:0", false},
                          Case{"MOXEN -FORCEHAL", true}})
    {
        TimerFixture f;
        BenchTimer timer("MOXEN", f.Hooks(c.commandLine));
        EXPECT_EQ(timer.Tick(), c.aborted) << c.commandLine;
        EXPECT_EQ(timer.Aborted(), c.aborted) << c.commandLine;
        // After a failed check the next ticks run on (the check is made once).
        EXPECT_FALSE(timer.Tick()) << c.commandLine;
        EXPECT_EQ(timer.WriteResult(10, "a", "b"), c.aborted ? 1 : 0) << c.commandLine;
        EXPECT_EQ(std::filesystem::exists(f.folder / "MOXEN.dat"), !c.aborted) << c.commandLine;
    }
}

TEST(BenchTimer, UnwritableFolderGivesOneAndNoFile)
{
    TimerFixture f;
    f.folder /= "missing";
    BenchTimer timer("KALVOR", f.Hooks("KALVOR -forcehal"));
    timer.Tick();
    EXPECT_EQ(timer.WriteResult(1, "a", "b"), 1);
    EXPECT_FALSE(std::filesystem::exists(f.folder / "KALVOR.dat"));
    for (const std::string& text : f.debug)
        EXPECT_EQ(text.find("Completed Successfully"), std::string::npos) << text;
}

TEST(BenchTimer, StreamFloatText)
{
    const std::pair<float, const char*> cases[] = {
        {12.0f, "12"}, {0.5f, "0.5"}, {59.94f, "59.94"}, {1234.5678f, "1234.57"}, {0.0f, "0"}};
    for (const auto& [value, text] : cases)
        EXPECT_EQ(FormatStreamFloat(value), text);
}

} // namespace
