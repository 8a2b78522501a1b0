// The PreBench's checks, ratings, score and summary on fixture measurements and the
// reference values of a PBREP reply, and the intake of the shell's documents.
#include "Core/EventTrail.h"
#include "Core/StartupTables.h"
#include "Core/WebReplies.h"
#include "Flow/PowerShellSession.h"
#include "Flow/PreBench.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <thread>

namespace
{
// The checks keep their flags, reply values, memory speed and trail in globals, so the fixture
// clears them before and after each test. Each test fills a PreBenchData by hand, which allows the
// ratings to be tested without measuring.
class PreBenchChecksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetPreBench();
        PreBenchFlags = {};
        PreBenchReplyValues = {};
        RamSpeed = 0;
        CpuBrand = "Test CPU";
        EventTrail::Take();
    }
    void TearDown() override
    {
        // Destroying the session ends its shell, so the next test does not inherit a running one.
        ShellSession.reset();
        PreBenchFlags = {};
        PreBenchReplyValues = {};
        RamSpeed = 0;
        EventTrail::Take();
    }

    // A measurement with these per-step figures, every live check passing.
    static PreBenchData Measured(std::array<double, 4> cpu, std::array<double, 4> gpu,
                                 std::array<double, 4> freq = {4.5, 4.4, 4.3, 4.2},
                                 std::array<double, 4> percentiles = {})
    {
        // The rows for the mouse are set to pass directly, because FinishPreBench is called here
        // without the frame steps that would check them live.
        PreBenchData data;
        data.cpuLoadPerStep = cpu;
        data.gpuLoadPerStep = gpu;
        data.frequencyPerStep = freq;
        data.percentilePerStep = percentiles;
        data.refreshRate = 144;
        data.refreshAtMaximum = true;
        data.rows[SectionMousePoll].pass = true;
        data.rows[SectionMouseAcceleration].pass = true;
        data.done = true;
        return data;
    }
    PreBenchLive m_live{1000, 1000, false, false, false};
};
} // namespace

TEST_F(PreBenchChecksTest, RatingWordsIncludeTheirBounds)
{
    const std::vector<std::pair<double, std::string>> loads = {
        {0.4, "Perfect"}, {0.41, "Optimal"}, {2.0, "Okay"},      {4.0, "Acceptable"},
        {4.01, "High"},   {20, "Quite high"}, {30, "Very high"}, {30.01, "Extremely high"}};
    for (const auto& [value, word] : loads)
    {
        const std::string rating = RateLoad(value);
        // A rating is a glyph, a space and the words. Cutting at the first space keeps "Quite
        // high" in one piece.
        EXPECT_EQ(rating.substr(rating.find(' ') + 1), word) << value;
        // rfind with position 0 tests whether the text begins with the glyph. The change of glyph
        // comes just above 4.0, together with the word "High".
        EXPECT_EQ(rating.rfind(value <= 4.0 ? "\uE5CA" : "\uF083", 0), 0u) << value;
    }
    const std::vector<std::pair<double, std::string>> percentiles = {
        {90, "Perfect"}, {89.9, "Optimal"}, {40, "Acceptable"}, {39, "Low"}, {15, "Very low"}, {14, "Extremely low"}};
    // The search minds capitals, so "Low" is not found in "Very low" and the neighbouring ratings
    // stay distinct.
    for (const auto& [value, word] : percentiles)
        EXPECT_NE(RatePercentile(value).find(word), std::string::npos) << value;
    EXPECT_EQ(RateScore(90), "\uE5CA Perfect");
    EXPECT_EQ(RateScore(10), "\uE5CA Acceptable");
}

TEST_F(PreBenchChecksTest, ProcessorLoadBoundDecidesPassAndTheResultsDocument)
{
    // The highest of the four steps decides: 4.0 still passes, and the 4.01 used further down
    // fails.
    PreBenchData pass = Measured({1, 4.0, 2, 0}, {0, 0, 0, 0});
    FinishPreBench(pass, m_live);
    EXPECT_TRUE(pass.rows[SectionProcessorLoad].pass);
    EXPECT_EQ(pass.rows[SectionProcessorLoad].line, "Load: 4.0%");
    EXPECT_EQ(pass.results["CPM"], "Test CPU");
    EXPECT_EQ(pass.results["CBG"], 4.0);
    EXPECT_EQ(pass.results["CFR"].size(), 4u);
    // The frequency is the mean of the steps: (4.5 + 4.4 + 4.3 + 4.2) / 4 = 4.35.
    EXPECT_NEAR(pass.frequency, 4.35, 1e-9);

    // The flags are cleared so that the second measurement does not start with what finishing the
    // first one left in them.
    PreBenchFlags = {};
    PreBenchData fail = Measured({1, 4.01, 2, 0}, {0, 0, 0, 0});
    const std::string event = FinishPreBench(fail, m_live);
    EXPECT_FALSE(fail.rows[SectionProcessorLoad].pass);
    // The results document is filled only when the checks pass, so after a failure it stays null.
    EXPECT_TRUE(fail.results.is_null());
    EXPECT_EQ(event.rfind("sfPB", 0), 0u);
}

TEST_F(PreBenchChecksTest, SummaryAndScoreWithReferenceDataFromAReply)
{
    // The two lists are strings that hold JSON themselves, so ApplyPreBenchReply has to parse them
    // a second time.
    nlohmann::json reply = nlohmann::json::parse(
        R"({"PBREP":{"CFMU":"[4.6,4.5,4.4,4.3]","CFSD":"[0.2,0.2,0.2,0.2]","CSAM":812,"RFM":3200}})");
    RamSpeed = 3200;
    ApplyPreBenchReply(reply);
    ASSERT_TRUE(PreBenchReplyValues.referenceData);
    ASSERT_TRUE(PreBenchReplyValues.ramFrequencyOk);

    // The power source takes part only on a machine with a battery. Without this the summary would
    // have no PS mark, as in the other tests here.
    m_live.hasBattery = true;
    PreBenchData data = Measured({1.2, 0.5, 0.2, 0.1}, {7.0, 0, 0, 0}, {4.2, 4.2, 4.2, 4.2}, {41, 42, 43, 44});
    data.rows[SectionPowerSource].pass = true;
    const std::string event = FinishPreBench(data, m_live);
    // CL 1.2 passes, CF 43rd passes, GL 7 fails, RF 3200 = 3200.
    EXPECT_EQ(PreBenchSummary(data, m_live), "(pCL1.pCF42.fGL7.pRF.pDR144.pMP1000.pMA.pPS)");
    EXPECT_EQ(event, "sfPB" + fmt::format("{:.0f}", PreBenchScore(data)) + PreBenchSummary(data, m_live));
    EXPECT_EQ(data.rows[SectionBoostFrequency].line, "Freq: 4.20 GHz (43rd)");
    EXPECT_EQ(data.rows[SectionMemory].line.substr(0, 6), "Freq: ");
    // Score: CL (4 - 1.2) x 0.25 = 0.7, CF (43 - 40) / 40 x 2 = 0.15, GL failed: not counted.
    EXPECT_NEAR(PreBenchScore(data), (0.7 + 0.15) / 2 * 100, 1e-3);
    EXPECT_FALSE(AllChecksPass(data, m_live));
    // Skipping GL makes it pass for all-pass and leaves it out of the score.
    PreBenchFlags.skipped[SectionGraphicsLoad] = true;
    EXPECT_TRUE(AllChecksPass(data, m_live));
    PreBenchFlags.skipped[SectionProcessorLoad] = PreBenchFlags.skipped[SectionBoostFrequency] = true;
    // With GL, CL and CF skipped nothing is left to average, and the score is 0 rather than a
    // division by zero.
    EXPECT_EQ(PreBenchScore(data), 0.0f);
}

TEST_F(PreBenchChecksTest, MemoryAndRefreshRows)
{
    PreBenchReplyValues.ramFrequencyOk = true;
    // The reference may be up to 10 MHz above the measured speed: 3210 against 3200 passes and
    // 3211 fails.
    for (const auto& [reference, pass] : std::vector<std::pair<int, bool>>{{3210, true}, {3211, false}})
    {
        RamSpeed = 3200;
        PreBenchReplyValues.ramFrequencyReference = reference;
        PreBenchData data = Measured({0, 0, 0, 0}, {0, 0, 0, 0});
        FinishPreBench(data, m_live);
        EXPECT_EQ(data.rows[SectionMemory].pass, pass) << reference;
        EXPECT_EQ(data.rows[SectionMemory].detail, fmt::format("\uEC1C Frequency 3200/{} MHz", reference));
    }
    PreBenchReplyValues = {};
    RamSpeed = 0;
    PreBenchData data = Measured({0, 0, 0, 0}, {0, 0, 0, 0}, {4, 4, 4, 4});
    data.refreshAtMaximum = false;
    const std::string event = FinishPreBench(data, m_live);
    EXPECT_EQ(data.rows[SectionMemory].line, "Modules");
    EXPECT_TRUE(data.rows[SectionMemory].pass);
    EXPECT_FALSE(data.rows[SectionRefreshRate].pass);
    // Without reference values CF and RF are marked unknown and do not fail. With no percentile to
    // print, CF carries 40, which is ten times the 4 GHz of the fixture. The refresh rate is the
    // one failed check.
    EXPECT_NE(event.find("(pCL0.uCF40.pGL0.uRF.fDR144.pMP1000.pMA)"), std::string::npos) << event;
}

TEST_F(PreBenchChecksTest, UnknownGraphicsLoadNeitherPassesNorFailsTheScore)
{
    PreBenchData data = Measured({0.4, 0, 0, 0}, {0, 0, 0, 0});
    data.gpuLoadKnown = false;
    FinishPreBench(data, m_live);
    EXPECT_TRUE(data.rows[SectionGraphicsLoad].pass);
    EXPECT_EQ(data.rows[SectionGraphicsLoad].line, "Load: unknown");
    // The unknown load is left out of the average, so the processor load alone counts: (4 - 0.4) x
    // 0.25 = 0.9, which is 90.
    EXPECT_NEAR(PreBenchScore(data), 90.0, 1e-3);
    EXPECT_NE(PreBenchSummary(data, m_live).find("uGL"), std::string::npos);
}

TEST_F(PreBenchChecksTest, LiveChecksReportOncePerMeasurement)
{
    // This is the window's own data and not a copy, so what the test writes is what the window
    // holds.
    PreBenchData& data = PreBenchWindow.data;
    data = Measured({0, 0, 0, 0}, {0, 0, 0, 0});
    m_live.maxPollRate = 450;
    PreBenchFrameSteps(data, m_live, 0.0);
    EXPECT_FALSE(data.rows[SectionMousePoll].pass);
    EXPECT_EQ(data.rows[SectionMousePoll].rating, "\uF083 Slow");
    m_live.maxPollRate = 451;
    // Taking the trail also empties it. The 450 Hz of the first frame must not have reported a
    // pass, and the trail taken below holds only the two frames at 451 Hz.
    EXPECT_EQ(EventTrail::Take().find("PBpMP"), std::string::npos);
    PreBenchFrameSteps(data, m_live, 0.1);
    PreBenchFrameSteps(data, m_live, 0.2);
    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find("PBpMP451"), std::string::npos);
    // The first and the last occurrence are the same, so the second frame did not report the pass
    // again.
    EXPECT_EQ(trail.find("PBpMP451"), trail.rfind("PBpMP451"));
    EXPECT_EQ(data.rows[SectionMousePoll].line, "Max poll: 451 Hz");

    // While a new measurement runs the rows show the spinner.
    data.done = false;
    PreBenchFrameSteps(data, m_live, 0.4);
    EXPECT_EQ(data.rows[SectionRefreshRate].line, "Refresh  \uEA5B");
    // Frame steps taken while done is false must not mark the checks as finished.
    EXPECT_FALSE(PreBenchFlags.finished);
    EXPECT_EQ(CalculatingText(1.0).second, " Calculating...");
}

TEST_F(PreBenchChecksTest, ShellResultsFillTheDocuments)
{
    PsSessionOptions options;
    // Scripts are found by their index in this table, so the order has to match the ids submitted
    // below. The three cover an error object, a good document and output that is not JSON.
    options.scripts = {{"MM", "echo '{\"ps_script_err_alpha\":\"Cim_none\"}'"},
                       {"DD", "echo '[{\"Model\":\"  Disk A \",\"Volumes\":[]}]'"},
                       {"SI", "echo 'not json'"}};
    ShellSession = std::make_unique<PowerShellSession>(options);
    SubmitScript(ScriptMemoryModules);
    SubmitScript(ScriptDrives);
    SubmitScript(ScriptSystem);
    // Waits at most 400 x 10 ms = 4 seconds for the three scripts, so a hanging shell fails the
    // expectations instead of blocking the test.
    for (int i = 0; i < 400 && (ShellSession->IsPending(0) || ShellSession->IsPending(1) || ShellSession->IsPending(2));
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CollectPsResults();
    EXPECT_TRUE(IsEmptyDocument(PreBenchFlags.memoryModules));
    // The two failures leave different traces: a script error gives an emptied object, while text
    // that cannot be parsed leaves the document null, as if nothing had arrived.
    EXPECT_TRUE(PreBenchFlags.memoryModules.is_object());
    ASSERT_TRUE(PreBenchFlags.drives.is_array());
    // The spaces around the model name are removed on intake.
    EXPECT_EQ(PreBenchFlags.drives[0]["Model"], "Disk A");
    EXPECT_TRUE(PreBenchFlags.computerInfo.is_null());
    const std::string trail = EventTrail::Take();
    EXPECT_NE(trail.find("EPS_S_MM_Cim_none"), std::string::npos);
    EXPECT_NE(trail.find("EPS_S_SI_Par_"), std::string::npos);
    // Neither failure is fatal, so the session stays alive for further scripts.
    EXPECT_NE(ShellSession, nullptr);
}

TEST_F(PreBenchChecksTest, UnknownRefreshRatesAreUnknownNotMaximum)
{
    // A virtual display (Xvfb) reports 0 Hz: that is no display at its maximum.
    struct Case
    {
        int current, maximum;
        bool known, pass;
        const char* line;
        const char* mark;
    };
    // A rate is known only if both numbers are above 0. With 60 and 0 the row still shows 60 Hz,
    // but the mark is u because there is no maximum to compare with. Unknown rates pass, so they
    // do not hold up the other checks.
    const Case cases[] = {
        {144, 144, true, true, "Refresh: 144 Hz", "pDR144"},
        {60, 144, true, false, "Refresh: 60 Hz", "fDR60"},
        {0, 0, false, true, "Refresh: unknown", "uDR0"},
        {0, 60, false, true, "Refresh: unknown", "uDR0"},
        {60, 0, false, true, "Refresh: 60 Hz", "uDR60"},
    };
    for (const Case& c : cases)
    {
        const RefreshRateCheck check = CheckRefreshRate(c.current, c.maximum);
        EXPECT_EQ(check.known, c.known) << c.current << "/" << c.maximum;
        // The result of the check is copied over the fixture's refresh values before finishing,
        // since Measured sets 144 Hz at its maximum.
        PreBenchData data = Measured({0, 0, 0, 0}, {0, 0, 0, 0});
        data.refreshRate = c.current;
        data.refreshAtMaximum = check.pass;
        data.refreshKnown = check.known;
        data.refreshText = check.text;
        const std::string event = FinishPreBench(data, m_live);
        const PreBenchRow& row = data.rows[SectionRefreshRate];
        EXPECT_EQ(row.pass, c.pass) << c.current << "/" << c.maximum;
        EXPECT_EQ(row.line, c.line) << c.current << "/" << c.maximum;
        // Both sides are booleans: the rating must be empty exactly when the rate is unknown, and
        // the detail below is filled in either case.
        EXPECT_EQ(row.rating.empty(), !c.known) << "no Maximum or Not maximum for an unknown rate";
        EXPECT_FALSE(row.detail.empty());
        EXPECT_NE(event.find(c.mark), std::string::npos) << event;
    }
}
