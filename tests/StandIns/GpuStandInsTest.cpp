// The GPU statistics program's request and reply, and the stand-in GPU tests'
// command line and result files.
#include "tests/Benchmarks/Gpu/RunProgram.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace
{

namespace fs = std::filesystem;

// QRX_TEST_BIN_DIR is a macro the build must define; both suites start their programs by file name
// from this folder.
const fs::path EngineFolder = fs::path(QRX_TEST_BIN_DIR) / "App" / "RunEngine";

TEST(QRXGPUStats, AnswersAboutADisplay)
{
    struct Case
    {
        std::string request;
        int exitCode;
        std::string replyStart; // of the "R: " line; empty: no reply line
        const char* errorLine;
    };
    const Case cases[] = {
        {R"({"GPUSTATS_TARGETDISPLAY":"SOFTWARE-1"})", 0,
         R"(R: {"GPUSTATS_EXIT_CODE":"0","gpuAdapterName":")", ""},
        {R"({"GPUSTATS_TARGETDISPLAY":"card7-DP-9"})", 1, R"(R: {"GPUSTATS_EXIT_CODE":"1"})",
         "B: ERROR: QRXGPUStats no display named card7-DP-9\r\n"},
        {"not json", 2, "", "B: ERROR: QRXGPUStats bad request: "},
        {R"({"GPUSTATS_TARGETDISPLAY":7})", 2, "", "B: ERROR: QRXGPUStats bad request: "},
        // A line break in the name would plant a reply line of the request's making.
        {R"({"GPUSTATS_TARGETDISPLAY":"card0-DP-1\r\nR: {\"GPUSTATS_EXIT_CODE\":\"0\"}"})", 2, "",
         "B: ERROR: QRXGPUStats bad request: the display name holds a control character\r\n"},
    };
    const fs::path folder = fs::temp_directory_path();
    for (const Case& c : cases)
    {
        const ProgramRun run = RunProgram(EngineFolder / "QRXGPUStats", {}, folder, c.request);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        // The reply line; "ERROR: " also ends in "R: ", so only a line start counts.
        const auto line = run.output.rfind("\nR: ");
        // rfind takes the last such line, and the +1 steps over the line feed so that the compare
        // below starts at the R. npos is kept as it is, because npos + 1 would wrap to 0 and pass
        // for a reply at the start.
        const auto reply = line == std::string::npos ? line : line + 1;
        if (c.replyStart.empty())
            EXPECT_EQ(reply, std::string::npos) << run.output;
        else
        {
            // An ASSERT, since compare throws when given npos as its position.
            ASSERT_NE(reply, std::string::npos) << run.output;
            EXPECT_EQ(run.output.compare(reply, c.replyStart.size(), c.replyStart), 0) << run.output;
            // The reply has to be the last thing written, its closing brace and line end included.
            EXPECT_EQ(run.output.substr(run.output.size() - 3), "}\r\n");
        }
        EXPECT_NE(run.output.find(c.errorLine), std::string::npos) << run.output;
        // Every line, log lines included, ends in CR LF.
        for (std::size_t at = run.output.find('\n'); at != std::string::npos;
             at = run.output.find('\n', at + 1))
            EXPECT_EQ(run.output[at - 1], '\r');
    }
}

// The parameter is a program's name, which serves as its file name, its test folder's suffix and
// the stem of its result file.
class GpuStandIn : public ::testing::TestWithParam<const char*>
{
};

TEST_P(GpuStandIn, RendersForItsTimeAndWritesItsResult)
{
    const std::string name = GetParam();
    const fs::path folder = MakeTestFolder("qrx-standin-" + name);
    // The first run leaves out -adapter and must be refused with 66; the second names adapter 0
    // and must succeed.
    const ProgramRun refused =
        RunProgram(EngineFolder / name, {"-forcehal", "-width:1280", "-height:720"}, folder);
    EXPECT_EQ(refused.exitCode, 66);
    EXPECT_NE(refused.output.find(name + ": Adapter required"), std::string::npos) << refused.output;

    const ProgramRun run =
        RunProgram(EngineFolder / name, {"-forcehal", "-width:320", "-height:180", "-adapter:0"}, folder);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Binary mode keeps the CR LF pairs that the split below looks for.
    std::ifstream in(folder / (name + ".dat"), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    // Only text closed by CR LF counts as a line: "a\r\nb\r\nc" gives "a" and "b", and "c" is left
    // out.
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << text;
    // atof gives 0 for text that is no number, so this also turns down a first line without a
    // leading figure.
    EXPECT_GT(std::atof(lines[0].c_str()), 0.0) << text;
    EXPECT_NE(lines[1].find("(320x180)"), std::string::npos) << text;
    // A failed ASSERT returns before this, so the folder then stays with what the program wrote.
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(AllFive, GpuStandIn,
                         ::testing::Values("KALVOR", "DRELIN", "SORVA", "WENTA", "PLUSKA"));

} // namespace
