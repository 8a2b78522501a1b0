// The GPU phase over fake video-controller rows, a fake display list, a scripted
// statistics program and fake GPU test programs; nothing renders.
#include "EngineTestSupport.h"

#include "Platform/WmiProvider.h"
#include "RunEngine/GpuPhase.h"

using namespace EngineTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{
// Shared by the fake rows and the expected component, so the id has to pass through unchanged.
constexpr const char* NvidiaPnpId = "PCI\\VEN_10DE&DEV_1B81&SUBSYS_61733842&REV_A1\\0000:01:00.0";

WmiObject VideoController(const std::string& caption, std::uint32_t adapterRam)
{
    WmiObject row("Win32_VideoController");
    row.Put("PNPDeviceID",
            WmiValue::String(caption.find("NVIDIA") != std::string::npos ? NvidiaPnpId : "PCI\\X"));
    row.Put("Caption", WmiValue::String(caption));
    row.Put("AdapterRAM", WmiValue::UInt32(adapterRam));
    row.Put("InstalledDisplayDrivers", WmiValue::String("nouveau"));
    row.Put("DriverVersion", WmiValue::String("6.1.0"));
    row.Put("DriverDate", WmiValue::String("20230101000000.000000-000"));
    row.Put("VideoProcessor", WmiValue::String("GP104"));
    row.Put("VideoModeDescription", WmiValue::String("3840 x 2160 x 4294967296 colors"));
    row.Put("Availability", WmiValue::UInt32(3));
    return row;
}

// Serves fixed rows for one WMI class, whose name is compared by WmiNameEquals. Another class or
// an association gives nullopt instead of rows.
class FakeVideoControllers : public WmiRowSource
{
public:
    explicit FakeVideoControllers(std::vector<WmiObject> rows) : m_rows(std::move(rows)) {}
    std::optional<std::vector<WmiObject>> Instances(std::string_view className,
                                                    const std::vector<std::string>&) override
    {
        if (!WmiNameEquals(className, "Win32_VideoController")) return std::nullopt;
        return m_rows;
    }
    std::optional<std::vector<Associated>> Associators(std::string_view, std::string_view,
                                                       const WmiValue&) override
    {
        return std::nullopt;
    }

private:
    std::vector<WmiObject> m_rows;
};

// Two cards, each driving one display; the first card's description has blanks after it.
Display::DisplaySet TwoCards()
{
    Display::DisplaySet set;
    // The blanks stay in the logged Desc(...) text but do not stop the match with the controller's
    // caption, which has blanks of its own in one row.
    Display::Adapter nvidia{.description = "NVIDIA GeForce GTX 1070  ", .driver = "nouveau"};
    nvidia.outputs.push_back({.deviceName = "card0-DP-1",
                              .monitorName = "DELL U2720Q",
                              .manufacturer = "DEL",
                              .width = 3840,
                              .height = 2160,
                              .refreshHz = 60,
                              .primary = true});
    Display::Adapter amd{.description = "AMD Radeon RX 6800", .driver = "amdgpu"};
    // No monitor name is set, so the log line for this card shows an empty @().
    amd.outputs.push_back({.deviceName = "card1-HDMI-A-1", .width = 1920, .height = 1080, .refreshHz = 144});
    set.adapters = {nvidia, amd};
    // Each pair is an index into adapters and an index into that adapter's outputs; {1, 0} is the
    // AMD card's only output.
    set.displays = {{0, 0}, {1, 0}};
    return set;
}

// The order is that of the engine's test table: SetUp pairs the programs with frame rates by
// index, and the failure test relies on SORVA coming after DRELIN.
const std::vector<std::string> TestPrograms = {"KALVOR", "DRELIN", "SORVA", "WENTA", "PLUSKA", "MOXEN"};

// Each test gets an engine folder with a working statistics child and six working GPU tests. A
// test changes the part it is about, by reinstalling a program over the first one or by setting
// other controller rows, and then calls RunGpuPhase.
class GpuPhaseTest : public EngineLogFixture
{
protected:
    void SetUp() override
    {
        EngineLogFixture::SetUp();
        // The second row repeats the first card's name apart from blanks and is to be skipped, and
        // the last card has no display. 4095 << 20 is 4293918720, which fits in 32 bits only when
        // unsigned.
        SetVideoControllers({VideoController(" NVIDIA GeForce GTX 1070 ", 4095u << 20),
                             VideoController("NVIDIA GeForce GTX 1070", 4095u << 20),
                             VideoController("AMD Radeon RX 6800", 1536u << 20),
                             VideoController("Matrox G200eR2", 0)});
        run.folder = folder.Path();
        run.listDisplays = TwoCards;
        // The second display's statistics reply carries a display key that the
        // engine's own value replaces.
        stats =
            InstallChild(folder.Path(), "QRXGPUStats",
                         {"when card0-DP-1",
                          R"(out R: {"GPUSTATS_EXIT_CODE":"0","gpuAdapterName":"NVIDIA GeForce GTX 1070",)"
                          R"("monHWName":"DELL U2720Q","monManufacturer":"DEL"})",
                          "when card1-HDMI-A-1", R"(out R: {"GPUSTATS_EXIT_CODE":"1","dispHR":"1"})"});
        // Scores are rounded to one decimal, halves upwards: 59.96 becomes 60, 7.25 becomes 7.3
        // and 0.05 becomes 0.1. The log keeps the rate as read.
        const std::vector<std::string> rates = {"59.96", "1234.56", "0.44", "100", "7.25", "0.05"};
        // Four lines make a complete result: the rate, then the texts logged as FS, DS and FPSDET.
        for (std::size_t i = 0; i < TestPrograms.size(); ++i)
            InstallGpuTest(folder.Path(), TestPrograms[i],
                           {"line " + rates[i], "line FS " + TestPrograms[i], "line DS", "line DET"});
    }
    void TearDown() override
    {
        if (m_previous) ReplaceWmiProvider(std::move(m_previous));
        EngineLogFixture::TearDown();
    }

    void SetVideoControllers(std::vector<WmiObject> rows)
    {
        // The rows are captured by value, because the provider may call the factory after this
        // method has returned.
        auto previous = ReplaceWmiProvider(std::make_unique<WMIProvider>(
            [rows] { return std::make_unique<FakeVideoControllers>(rows); }, [](const std::string&) {}));
        // Only the first replaced provider is kept. A second call gets back the fake from SetUp,
        // which is dropped so that TearDown restores the one from before the test.
        if (!m_previous) m_previous = std::move(previous);
    }

    std::string Calls(const std::string& program) const
    {
        // A program that was never started has no such file, and the result is then empty.
        return ReadText(folder.Path() / (program + ".calls"));
    }

    TempFolder folder;
    RunState run;
    std::filesystem::path stats;
    std::unique_ptr<WMIProvider> m_previous;
};
} // namespace

TEST_F(GpuPhaseTest, EveryTestOnEveryAdapterWithADisplay)
{
    RunGpuPhase(run);

    const std::vector<Leaves> components = FlattenList(run.components);
    ASSERT_EQ(components.size(), 2u);
    // Order matters here: controller facts, display facts, fields of the statistics reply, then
    // benchmarks. GPUSTATS_EXIT_CODE is not passed on to the component.
    EXPECT_THAT(
        components[0],
        ElementsAre(
            "componentInfo.familyGroup=Graphics Card", "componentInfo.phyModel=NVIDIA GeForce GTX 1070",
            std::string("componentInfo.phyPnpId=") + NvidiaPnpId,
            // 4095 MiB: WMI's uint32 read as unsigned, not as -1 MiB.
            "componentInfo.gpuRamMB=4095", "componentInfo.gpuDrivers=nouveau",
            "componentInfo.gpuDriverVersion=6.1.0", "componentInfo.gpuDriverDate=20230101000000.000000-000",
            "componentInfo.gpuModeDesc=3840 x 2160 x 4294967296 colors", "componentInfo.dispHR=3840",
            "componentInfo.dispMain=1", "componentInfo.dispRR=60", "componentInfo.dispVR=2160",
            "componentInfo.dispWinOrdinal=0", "componentInfo.gpuAdapterName=NVIDIA GeForce GTX 1070",
            "componentInfo.monHWName=DELL U2720Q", "componentInfo.monManufacturer=DEL",
            "benchmarks.dx09Plane=60", "benchmarks.dx09Cube=1234.6", "benchmarks.dx09Stones=0.4",
            "benchmarks.dx10Swarm=100", "benchmarks.dx10Galaxy=7.3", "benchmarks.dx10Sphere=0.1"));
    // Skips the family, model and id and takes the next eleven leaves. dispHR is 1920 although the
    // reply said 1, and the benchmark right after dispWinOrdinal shows that the reply added no
    // field.
    EXPECT_THAT(std::vector<std::string>(components[1].begin() + 3, components[1].begin() + 14),
                ElementsAre("componentInfo.gpuRamMB=1536", "componentInfo.gpuDrivers=nouveau",
                            "componentInfo.gpuDriverVersion=6.1.0",
                            "componentInfo.gpuDriverDate=20230101000000.000000-000",
                            "componentInfo.gpuModeDesc=3840 x 2160 x 4294967296 colors",
                            "componentInfo.dispHR=1920", "componentInfo.dispMain=0",
                            "componentInfo.dispRR=144", "componentInfo.dispVR=1080",
                            "componentInfo.dispWinOrdinal=1", "benchmarks.dx09Plane=60"));
    // The file holds the request of the latest start, which is the one for the second card.
    EXPECT_EQ(RequestSeenBy(stats), R"({"GPUSTATS_TARGETDISPLAY":"card1-HDMI-A-1"})");

    // Each test started once per adapter, from the engine's folder, with its display number.
    const std::string start = folder.Path().string() + "|-forcehal -width:1280 -height:720 -adapter:";
    for (const std::string& program : TestPrograms)
    {
        // Four controllers give two starts per program, as one repeats a name and one has no
        // display.
        EXPECT_EQ(Calls(program), start + "0\n" + start + "1\n") << program;
        // The engine removes a result file once it is read, so a later start cannot pick it up.
        EXPECT_FALSE(std::filesystem::exists(folder.Path() / (program + ".dat"))) << program;
    }

    // display(1) counts from one, whereas the -adapter argument and dispWinOrdinal count from
    // zero. The repeated card is skipped before its details are logged, the card without a display
    // only afterwards.
    ExpectLog(
        {"B INFO: Checking GPU configuration",
         "B INFO: Found 4 graphics card(s) and 2 active display(s)",
         "B INFO: Starting GPU Benchmarks",
         "S DEBUG: NVIDIA GeForce GTX 1070 Avail(3) VMode(3840 x 2160 x 4294967296 colors) VProcessor(GP104)",
         "S DEBUG: DX9Ordinal(0) Driver(nouveau) Desc(NVIDIA GeForce GTX 1070  ) Display(card0-DP-1) "
         "HR(3840) "
         "VR(2160) RR(60)",
         "S DEBUG: Launching GPUSTATS on Display(card0-DP-1)",
         "B INFO: Bench NVIDIA GeForce GTX 1070 @(DELL U2720Q) on display(1) = main",
         "S INFO: Plane FPS: 59.96 FS=(FS KALVOR) DS=(DS) FPSDET=(DET)",
         "S INFO: Cube FPS: 1234.56 *",
         "S INFO: Stones FPS: 0.44 *",
         "S INFO: Swarm FPS: 100 *",
         "S INFO: Galaxy FPS: 7.25 *",
         "S INFO: Sphere FPS: 0.05 FS=(FS MOXEN) DS=(DS) FPSDET=(DET)",
         "S DEBUG: Skip as already benchmarked matching name NVIDIA GeForce GTX 1070",
         "S DEBUG: AMD Radeon RX 6800 *",
         "S DEBUG: DX9Ordinal(1) Driver(amdgpu) *",
         "S DEBUG: Launching GPUSTATS on Display(card1-HDMI-A-1)",
         "B INFO: Bench AMD Radeon RX 6800 @() on display(2) = secondary",
         "S INFO: Plane *",
         "S INFO: Cube *",
         "S INFO: Stones *",
         "S INFO: Swarm *",
         "S INFO: Galaxy *",
         "S INFO: Sphere *",
         "S DEBUG: Matrox G200eR2 *",
         "B WARN: skipping Matrox G200eR2 - unable to locate attached display",
         "S DEBUG: all adaptors:",
         "B INFO: Completed GPU benchmarks"},
        "full run");
    EXPECT_THAT(console.str(),
                HasSubstr("INFO: GPU score on Plane = 60 FPS\r\nINFO: GPU score on Cube = 1234.6 FPS\r\n"));
    // The second reply's exit code of 1 does not count as a crash.
    EXPECT_FALSE(run.clientCrashed);
}

TEST_F(GpuPhaseTest, FastModeRunsOnlyThePlaneTest)
{
    // The test table for a fast run has a single row, so KALVOR is the one GPU test started.
    run.options.fast = true;
    RunGpuPhase(run);
    const std::vector<Leaves> components = FlattenList(run.components);
    ASSERT_EQ(components.size(), 2u);
    for (const Leaves& component : components)
        EXPECT_EQ(component.back(), "benchmarks.dx09Plane=60");
    EXPECT_EQ(components[0].size(), 17u); // 16 facts and the one benchmark
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "DRELIN.calls"));
}

TEST_F(GpuPhaseTest, TestsRunAndWriteWhereTheEngineWritesItsResult)
{
    // An installed engine: the tests come from its folder and write in the user's.
    TempFolder results;
    // Only the working folder changes; the programs are still started from run.folder, and the
    // engine looks for their .dat files here.
    run.resultFolder = results.Path();
    run.options.fast = true;
    RunGpuPhase(run);
    const std::vector<Leaves> components = FlattenList(run.components);
    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components[0].back(), "benchmarks.dx09Plane=60");
    EXPECT_EQ(Calls("KALVOR"), results.Path().string() + "|-forcehal -width:1280 -height:720 -adapter:0\n" +
                                   results.Path().string() + "|-forcehal -width:1280 -height:720 -adapter:1\n");
    EXPECT_TRUE(std::filesystem::is_empty(results.Path())) << "each result file read and removed";
}

TEST_F(GpuPhaseTest, AFailingTestEndsTheTestsOfItsAdapter)
{
    struct Case
    {
        std::string name;
        std::string program;               // the failing test
        std::vector<std::string> scenario; // empty: the program is missing
        bool staleResult;                  // a result file of an earlier run lies in the folder
        std::string logged;
    };
    // An incomplete result fails even with exit code 0, and a complete one fails with exit code 3.
    // The stale case installs a program that writes nothing, so 99.9 would be taken as its rate if
    // the old file were not removed before the start.
    const std::vector<Case> cases = {
        {"three lines", "DRELIN", {"line 50", "line FS", "line DS"}, false, "S ERROR: Cube procretcode: 0"},
        {"exit code",
         "DRELIN",
         {"line 50", "line FS", "line DS", "line DET", "exit 3"},
         false,
         "S ERROR: Cube procretcode: 3"},
        {"missing program", "DRELIN", {}, false, "B ERROR: CreateProcess failed windows error code(2)"},
        {"stale result file", "DRELIN", {}, true, "S ERROR: Cube procretcode: 0"},
        {"first test", "KALVOR", {"exit 66"}, false, "S ERROR: Plane procretcode: 66"},
    };
    SetVideoControllers({VideoController("AMD Radeon RX 6800", 0)});
    for (const Case& c : cases)
    {
        TempFolder caseFolder;
        RunState caseRun;
        caseRun.folder = caseFolder.Path();
        caseRun.listDisplays = []
        {
            Display::DisplaySet set;
            // With the AMD card alone its adapter index is 0, not the 1 it has in TwoCards.
            set.adapters.push_back(TwoCards().adapters[1]);
            set.displays.push_back({0, 0});
            return set;
        };
        // Starts each case with an empty log, as the checks below count lines from its end.
        ResetEngineLog();
        InstallChild(caseFolder.Path(), "QRXGPUStats", {R"(out R: {"GPUSTATS_EXIT_CODE":"0"})"});
        for (const std::string& program : TestPrograms)
            InstallGpuTest(caseFolder.Path(), program, {"line 50", "line FS", "line DS", "line DET"});
        const std::filesystem::path failing = caseFolder.Path() / c.program;
        // An empty scenario alone means no program; together with a stale file the program is
        // there but writes no result.
        if (c.scenario.empty() && !c.staleResult)
            std::filesystem::remove(failing);
        else
            InstallGpuTest(caseFolder.Path(), c.program, c.scenario);
        const std::filesystem::path resultFile = caseFolder.Path() / (c.program + ".dat");
        if (c.staleResult) WriteText(resultFile, "99.9\r\nFS\r\nDS\r\nDET\r\n");

        RunGpuPhase(caseRun);

        const std::vector<Leaves> components = FlattenList(caseRun.components);
        ASSERT_EQ(components.size(), 1u) << c.name;
        const bool first = c.program == "KALVOR";
        // When the first test fails the component keeps its facts and has no benchmark. Otherwise
        // Plane's 50 stays, although Cube failed after it.
        EXPECT_EQ(components[0].back(), first ? "componentInfo.dispWinOrdinal=0" : "benchmarks.dx09Plane=50")
            << c.name;
        const std::vector<std::string> logged = LoggedMessages();
        const std::string stopped = "B ERROR: " + std::string(first ? "Plane" : "Cube") +
                                    " GPU benchmark failed, aborting further tests on this GPU";
        ASSERT_GE(logged.size(), 3u) << c.name;
        EXPECT_EQ(logged[logged.size() - 3], c.logged) << c.name;
        EXPECT_EQ(logged[logged.size() - 2], stopped) << c.name;
        EXPECT_EQ(logged.back(), "B INFO: Completed GPU benchmarks") << c.name;
        // SORVA comes after both failing programs in the table, so its missing call record shows
        // that the tests stopped.
        EXPECT_FALSE(std::filesystem::exists(caseFolder.Path() / "SORVA.calls")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(resultFile)) << c.name;
    }
}

TEST_F(GpuPhaseTest, StatisticsProgramWithoutUsableReply)
{
    // Three ways to have no usable reply: text that is not JSON, JSON without GPUSTATS_EXIT_CODE,
    // and no reply line at all.
    for (const std::vector<std::string>& scenario : {std::vector<std::string>{"out R: not json"},
                                                     std::vector<std::string>{R"(out R: {"monHWName":"X"})"},
                                                     std::vector<std::string>{"out S: INFO: nothing to say"}})
    {
        RunState caseRun;
        caseRun.folder = folder.Path();
        caseRun.listDisplays = TwoCards;
        caseRun.options.fast = true;
        ResetEngineLog();
        // Replaces the working child from SetUp. The GPU tests stay as installed, and Plane still
        // runs and is scored.
        InstallChild(folder.Path(), "QRXGPUStats", scenario);

        RunGpuPhase(caseRun);

        const std::vector<Leaves> components = FlattenList(caseRun.components);
        ASSERT_EQ(components.size(), 2u) << scenario[0];
        // The facts of the video controller and the test result, no reply or display keys.
        EXPECT_EQ(components[0].size(), 9u) << scenario[0];
        EXPECT_EQ(components[0].back(), "benchmarks.dx09Plane=60") << scenario[0];
        const std::vector<std::string> logged = LoggedMessages();
        EXPECT_THAT(logged, ::testing::Contains("B ERROR: Proceeding without QRXGPUStats for Display(1)"));
        EXPECT_THAT(logged, ::testing::Contains("B ERROR: Proceeding without QRXGPUStats for Display(2)"));
        // The last line differs from that of a normal run in both kind and text, and as kind S it
        // does not reach the console.
        EXPECT_EQ(logged.back(), "S INFO: Completed GPU benchmarks with GPUStats crash") << scenario[0];
        EXPECT_TRUE(caseRun.clientCrashed) << scenario[0];
    }
}

TEST_F(GpuPhaseTest, AReplyValueThatIsNoTextCostsOnlyThatField)
{
    // A number in the reply drops that field alone, here monSize and monHWName; the other fields
    // are merged and the reply still counts as usable.
    InstallChild(folder.Path(), "QRXGPUStats",
                 {"when card0-DP-1", R"(out R: {"GPUSTATS_EXIT_CODE":"0","monSize":27,"monMaker":"Acme"})",
                  "when card1-HDMI-A-1", R"(out R: {"GPUSTATS_EXIT_CODE":"0","monHWName":5,"a.b":"kept"})"});
    run.options.fast = true;
    RunGpuPhase(run);
    const std::vector<Leaves> components = FlattenList(run.components);
    ASSERT_EQ(components.size(), 2u);
    EXPECT_THAT(components[0], ::testing::Contains("componentInfo.monMaker=Acme"));
    EXPECT_THAT(components[0],
                ::testing::Not(::testing::Contains(::testing::StartsWith("componentInfo.monSize"))));
    EXPECT_THAT(components[0], ::testing::Contains("benchmarks.dx09Plane=60"));
    // Flatten joins names with dots, so this text would look the same for a nested a holding b;
    // the count below tells them apart.
    EXPECT_THAT(components[1], ::testing::Contains("componentInfo.a.b=kept"));
    EXPECT_THAT(components[1], ::testing::Contains("benchmarks.dx09Plane=60"));
    // The key holding "." stays one name.
    EXPECT_EQ(run.components.back().second.get_child("componentInfo").count("a.b"), 1u);
    const std::vector<std::string> logged = LoggedMessages();
    EXPECT_THAT(logged, ::testing::Contains("S ERROR: QRXGPUStats field monSize is no text, left out: 27"));
    EXPECT_THAT(logged, ::testing::Contains("S ERROR: QRXGPUStats field monHWName is no text, left out: 5"));
    EXPECT_EQ(logged.back(), "B INFO: Completed GPU benchmarks");
    EXPECT_FALSE(run.clientCrashed);
}

TEST_F(GpuPhaseTest, FailedAdapterQueryRunsNothing)
{
    // An empty list of rows is handled as a failed query, and the phase ends before it logs a
    // count of cards or starts a program.
    SetVideoControllers({});
    RunGpuPhase(run);
    EXPECT_TRUE(run.components.empty());
    ExpectLog({"B INFO: Checking GPU configuration",
               "S ERROR: Query videoAdapters failed aborting GPU benchmarks",
               "S INFO: Completed GPU benchmarks with GPUStats crash"},
              "failed query");
    // The flag is set although no statistics program was started; the closing log line goes with
    // it.
    EXPECT_TRUE(run.clientCrashed);
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "KALVOR.calls"));
}

TEST(GpuTestTable, NamesFamiliesAndPrograms)
{
    std::vector<std::string> keys;
    for (const GpuTestRow& row : GpuTestTable(false))
        keys.push_back(GpuTestFamily(row.testName) + row.sceneName + "/" + GpuTestProgram(row.testName));
    EXPECT_THAT(keys, ElementsAre("dx09Plane/KALVOR", "dx09Cube/DRELIN", "dx09Stones/SORVA",
                                  "dx10Swarm/WENTA", "dx10Galaxy/PLUSKA", "dx10Sphere/MOXEN"));
    EXPECT_EQ(GpuTestTable(true).size(), 1u);
    // An unknown test name throws instead of giving an empty family.
    EXPECT_THROW(GpuTestFamily("dx9"), std::out_of_range);
}

TEST(GpuTestResultFile, OnlyAFrameRateOfAtLeastZeroIsAResult)
{
    struct Case
    {
        std::string text;
        std::optional<double> fps; // nothing: no result
    };
    // Zero is a valid rate and bare LF line ends are accepted, as is a missing final newline.
    // Infinity, NaN and 1e999, which is beyond the range of a double, are no results.
    const Case cases[] = {
        {"59.9\r\nmin 55.1 max 61.2\r\nGL 4.5 llvmpipe\r\n60.0 59.8 \r\n", 59.9},
        {"0\nFS\nDS\nDET", 0.0},
        {"60\r\nFS\r\nDS\r\n", std::nullopt}, // three lines
        // From the fuzzer: a negative rate became the score "-59.9".
        {"-59.9\r\nmin .1 max61..9\r\nGL\r\n30.0 59.8 58.9 \r\n", std::nullopt},
        {"inf\r\nFS\r\nDS\r\nDET\r\n", std::nullopt}, // no frame in no time
        {"nan\r\nFS\r\nDS\r\nDET\r\n", std::nullopt},
        {"1e999\r\nFS\r\nDS\r\nDET\r\n", std::nullopt},
    };
    for (const Case& c : cases)
    {
        const std::optional<GpuTestResult> result = ParseGpuTestResult(c.text);
        ASSERT_EQ(result.has_value(), c.fps.has_value()) << c.text;
        if (!result) continue;
        EXPECT_EQ(result->fps, *c.fps) << c.text;
    }
    // The CR is stripped from the lines but other text is kept as it stands, including the blank
    // at the end of the last line.
    const std::optional<GpuTestResult> whole = ParseGpuTestResult(cases[0].text);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->frameStats, "min 55.1 max 61.2");
    EXPECT_EQ(whole->deviceStats, "GL 4.5 llvmpipe");
    EXPECT_EQ(whole->detail, "60.0 59.8 ");
}
