// MOXEN as the run engine starts it: command-line errors, one real four-second run
// off-screen, and missing or damaged data files.
#include "tests/Benchmarks/Gpu/RunProgram.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>

namespace
{

namespace fs = std::filesystem;

const fs::path EngineFolder = fs::path(QRX_TEST_BIN_DIR) / "App" / "RunEngine";

std::vector<std::string> Lines(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    EXPECT_EQ(at, text.size()) << "every line ends in CR LF";
    return lines;
}

class Moxen : public ::testing::Test
{
protected:
    void SetUp() override { folder = MakeTestFolder("qrx-moxen"); }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST_F(Moxen, CommandLineErrors)
{
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    // Small sizes: the run without "forcehal" still makes its device and one frame.
    const Case cases[] = {
        {{"-forcehal", "-width:1280", "-height:720"}, 66, "MOXEN: Adapter required"},
        {{"-forcehal", "-adapter:9"}, 66, "MOXEN: Failed to find monitor"},
        {{"-adapter:0", "--fullscreen"}, 2, "MOXEN: unknown word \"--fullscreen\"; usage: MOXEN -adapter:N"},
        {{"-adapter:0", "-width:64", "-height:64"}, 1, ""},
    };
    for (const Case& c : cases)
    {
        const ProgramRun run = RunProgram(EngineFolder / "MOXEN", c.args, folder);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(folder / "MOXEN.dat"));
    }
}

TEST_F(Moxen, FourSecondRunWritesItsResult)
{
    const ProgramRun run =
        RunProgram(EngineFolder / "MOXEN", {"-forcehal", "-width:1280", "-height:720", "-adapter:0"}, folder);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, ""); // nothing on the console
    const std::vector<std::string> lines = Lines(folder / "MOXEN.dat");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_GT(std::atof(lines[0].c_str()), 0.0) << lines[0];
    EXPECT_NE(lines[1].find(" fps OpenGL 4.5 Vsync Off (1280x720), R8G8B8A8_UNORM"), std::string::npos)
        << lines[1];
    EXPECT_FALSE(lines[2].empty());
    // The sample log: numbers with one decimal, each followed by a blank.
    std::istringstream samples(lines[3]);
    int count = 0;
    for (std::string value; samples >> value; ++count)
        EXPECT_NE(value.find('.'), std::string::npos) << value;
    EXPECT_GT(count, 0);
    EXPECT_EQ(lines[3].back(), ' ');
}

// A copy of MOXEN and its data in a folder of its own, with one file removed or
// damaged: the run must fail with an error code, not report a frame rate for a
// scene that draws nothing.
TEST_F(Moxen, MissingOrDamagedDataFilesFail)
{
    struct Case
    {
        const char* file;
        bool remove; // else cut to half
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"MOXEN.glsl", true, 4, "Failed to load resource: MOXEN.glsl"},
        {"Scanner/ScannerArm.mesh", true, 4, "Failed to load resource: Scanner/ScannerArm.mesh"},
        {"misc/ReflectSphere.mesh", false, 8, "ReflectSphere.mesh"},
    };
    for (const Case& c : cases)
    {
        const fs::path copy = folder / "copy";
        fs::remove_all(copy);
        fs::create_directories(copy);
        for (const char* name : {"MOXEN", "MOXEN.glsl"})
            fs::copy(EngineFolder / name, copy / name);
        for (const char* dir : {"Scanner", "misc"})
            fs::copy(EngineFolder / dir, copy / dir, fs::copy_options::recursive);
        if (c.remove)
            fs::remove(copy / c.file);
        else
            fs::resize_file(copy / c.file, fs::file_size(copy / c.file) / 2);
        const ProgramRun run =
            RunProgram(copy / "MOXEN", {"-forcehal", "-width:64", "-height:64", "-adapter:0"}, folder);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.file << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(folder / "MOXEN.dat")) << c.file;
    }
}

} // namespace
