/*
 * Runs RunCpuPhase and RunRamPhase against small scripted children and checks what their JSON
 * replies leave in a RunState: merged components, system states, the clientCrashed mark and the
 * log. The fixture points the run at a temporary folder, where each phase finds its program by
 * name, and seeds the CPU facts that the CPU phase puts into its component. Phases append to the
 * run, so the tables that compare its lists empty them before each case. A bad reply marks the run
 * but does not keep the next phase from working.
 */
#include "EngineTestSupport.h"

#include "RunEngine/ComponentPhases.h"
#include "RunEngine/RunDocument.h"

using namespace EngineTest;

namespace
{
class ComponentPhasesTest : public EngineLogFixture
{
protected:
    void SetUp() override
    {
        // GoogleTest calls only this override, so the base class set-up has to be called from
        // here.
        EngineLogFixture::SetUp();
        run.folder = folder.Path();
        run.collector.cpuInfo = {{"familyGroup", "Processor"}, {"cpuID", "X1"}};
    }
    TempFolder folder;
    RunState run;
};

enum class Phase
{
    Cpu,
    Ram
};

struct PhaseCase
{
    const char* name;
    Phase phase;
    std::vector<std::string> scenario; // empty: no program installed
    std::vector<Leaves> components;
    std::vector<Leaves> states;
    // True in the cases where a reply could not be parsed or merged; a missing program or a
    // failing exit code leaves it false.
    bool crashed;
    std::vector<std::string> log;
};

TEST_F(ComponentPhasesTest, RepliesMergeIntoComponentsAndStates)
{
    const Leaves cpuFacts = {"componentInfo.cpuID=X1", "componentInfo.familyGroup=Processor"};
    // Takes the leaves by value, so cpuFacts stays unchanged for the other cases.
    const auto with = [](Leaves leaves, const Leaves& more)
    {
        leaves.insert(leaves.end(), more.begin(), more.end());
        return leaves;
    };
    // The phases store values differently. CPU facts keep their JSON form, so "x" stays quoted,
    // while RAM facts become bare strings. Only RAM turns stateData into a system state, and a
    // number there is an error. A failed merge keeps what came before it: with {"a":1} followed by
    // benchmarks [5], componentInfo.a survives. The "Completed" line appears only in the cases
    // whose benchmarks were merged. The CPU component exists even without a usable reply, because
    // the collector's facts go in first; RAM has no such facts and then leaves no component.
    const PhaseCase cases[] = {
        {"CPU values are stored as JSON text",
         Phase::Cpu,
         {"out C: CPU progress",
          R"(out R: {"componentInfo":[{"maxCPUFreqPerc":97.5},{"note":"x"}],)"
          R"("benchmarks":[{"1CoreIntCPUBench":1234.5},{"8CoreIntCPUBench":2500.0}],"stateData":[{"s":"1"}]})"},
         {with(cpuFacts, {"componentInfo.maxCPUFreqPerc=97.5", "componentInfo.note=\"x\"",
                          "benchmarks.1CoreIntCPUBench=1234.5", "benchmarks.8CoreIntCPUBench=2500"})},
         {},
         false,
         {"B INFO: Starting CPU tests", "B INFO: Completed CPU benchmarks"}},
        {"RAM facts and states are stored as strings",
         Phase::Ram,
         {R"(out R: {"componentInfo":[{"familyGroup":"Memory Kit","note":"x"}],"benchmarks":[{"1CoreRAMBench":2500.0}],)"
          R"("stateData":[{"128MB":"80.5"},{"1GB":"95"}]})"},
         {{"componentInfo.familyGroup=Memory Kit", "componentInfo.note=x", "benchmarks.1CoreRAMBench=2500"}},
         {{"stateInfo.stateType=latency", "stateData.128MB=80.5", "stateData.1GB=95"}},
         false,
         {"B INFO: Starting RAM tests", "B INFO: Completed RAM benchmarks"}},
        {"dotted keys stay whole, null elements and object lists are walked",
         Phase::Cpu,
         {R"(out R: {"benchmarks":{"first":{"a.b":1},"second":null}})"},
         {with(cpuFacts, {"benchmarks.a.b=1"})},
         {},
         false,
         {"B INFO: Starting CPU tests", "B INFO: Completed CPU benchmarks"}},
        {"a reply that is no object contributes nothing",
         Phase::Cpu,
         {"out R: [1,2]"},
         {cpuFacts},
         {},
         false,
         {"B INFO: Starting CPU tests"}},
        {"malformed CPU reply keeps the collector facts",
         Phase::Cpu,
         {R"(out R: {"benchmarks":[)"},
         {cpuFacts},
         {},
         true,
         {"B INFO: Starting CPU tests", "B ERROR: CPUBench failed with error: parse error*"}},
        {"an element that is no object stops the merge where it stands",
         Phase::Cpu,
         {R"(out R: {"componentInfo":[{"a":1}],"benchmarks":[5]})"},
         {with(cpuFacts, {"componentInfo.a=1"})},
         {},
         true,
         {"B INFO: Starting CPU tests",
          R"(B ERROR: CPUBench failed with error: cannot use key() for non-object )"
          R"(iterators ({"componentInfo":[{"a":1}],"benchmarks":[5]}))"}},
        {"numeric RAM state fails the phase",
         Phase::Ram,
         {R"(out R: {"stateData":[{"128MB":80.5}],"benchmarks":[{"x":1}]})"},
         {},
         {},
         true,
         {"B INFO: Starting RAM tests",
          R"(B ERROR: RAMBench failed with error: type must be string, but is number )"
          R"(({"stateData":[{"128MB":80.5}],"benchmarks":[{"x":1}]}))"}},
        {"RAM states without benchmarks leave no component",
         Phase::Ram,
         {R"(out R: {"stateData":[{"128MB":"80"}]})"},
         {},
         {{"stateInfo.stateType=latency", "stateData.128MB=80"}},
         false,
         {"B INFO: Starting RAM tests"}},
        {"missing CPU program",
         Phase::Cpu,
         {},
         {cpuFacts},
         {},
         false,
         {"B INFO: Starting CPU tests", "B ERROR: CreateProcess failed: windows error code(2)"}},
        {"RAM child failing without a reply",
         Phase::Ram,
         {"out B: INFO: measuring", "exit 3"},
         {},
         {},
         false,
         {"B INFO: Starting RAM tests", "B INFO: measuring",
          "S ERROR: QRXRAMBench Abnormal child exit code: (3)*"}},
    };
    for (const PhaseCase& c : cases)
    {
        ResetEngineLog();
        run.components.clear();
        run.systemStates.clear();
        run.clientCrashed = false;
        // An empty scenario installs nothing, so a program left by an earlier case would be found
        // and run in the "missing CPU program" case. Removing a file that does not exist is no
        // error.
        std::filesystem::remove(folder.Path() / CpuBenchProgram);
        std::filesystem::remove(folder.Path() / RamBenchProgram);
        const std::string program(c.phase == Phase::Cpu ? CpuBenchProgram : RamBenchProgram);
        if (!c.scenario.empty()) InstallChild(folder.Path(), program, c.scenario);

        if (c.phase == Phase::Cpu)
            RunCpuPhase(run);
        else
            RunRamPhase(run);

        EXPECT_EQ(FlattenList(run.components), c.components) << c.name;
        EXPECT_EQ(FlattenList(run.systemStates), c.states) << c.name;
        EXPECT_EQ(run.clientCrashed, c.crashed) << c.name;
        ExpectLog(c.log, c.name);
    }
}

TEST_F(ComponentPhasesTest, RequestsCarryTheFastFlag)
{
    // One installation serves both rounds, so the second round passes only if the recorded request
    // is the latest one. A false flag is sent as an explicit value, not left out.
    const auto cpu = InstallChild(folder.Path(), std::string(CpuBenchProgram), {"out R: {}"});
    const auto ram = InstallChild(folder.Path(), std::string(RamBenchProgram), {"out R: {}"});
    for (const bool fast : {false, true})
    {
        run.options.fast = fast;
        RunCpuPhase(run);
        RunRamPhase(run);
        const std::string flag = fast ? "true" : "false";
        EXPECT_EQ(RequestSeenBy(cpu), "{\"CPU_RUNFAST_DEV\":" + flag + "}");
        EXPECT_EQ(RequestSeenBy(ram), "{\"RAM_RUNFAST_DEV\":" + flag + "}");
    }
}

TEST_F(ComponentPhasesTest, FailedPhaseDoesNotStopTheNextOne)
{
    InstallChild(folder.Path(), std::string(CpuBenchProgram), {"out R: {\"benchmarks\":"});
    InstallChild(folder.Path(), std::string(RamBenchProgram), {R"(out R: {"benchmarks":[{"lat":"12"}]})"});
    RunCpuPhase(run);
    RunRamPhase(run);
    // The mark is still set although the RAM phase succeeded after the failure: a later success
    // does not clear it. Component 0 comes from the CPU phase, component 1 from the RAM phase.
    EXPECT_TRUE(run.clientCrashed);
    const std::vector<Leaves> components = FlattenList(run.components);
    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components[1], (Leaves{"benchmarks.lat=\"12\""}));
}
TEST_F(ComponentPhasesTest, ReplyKeysAreNamesNotPaths)
{
    // Found by fuzzing: keys that a dotted path could not hold. Each must land whole,
    // and the component must stay writable.
    std::string longKey;
    // Gives 40,000 characters, which would mean 20,000 nested levels if the dots were read as
    // separators.
    for (int i = 0; i < 20000; ++i)
        longKey += "a.";
    struct Case
    {
        std::string reply;
        std::string list;
        std::string key;
    };
    const Case cases[] = {
        {R"({"componentInfo":[{"":"2"}]})", "componentInfo", ""},
        {R"({"componentInfo":[{"cpuID.x":"1"}]})", "componentInfo", "cpuID.x"},
        {R"({"benchmarks":[{"x.":1}]})", "benchmarks", "x."},
        {R"({"benchmarks":[{".":1}]})", "benchmarks", "."},
        {R"({"benchmarks":[{")" + longKey + R"(":1}]})", "benchmarks", longKey},
    };
    for (const Case& c : cases)
    {
        ResetEngineLog();
        run.components.clear();
        run.clientCrashed = false;
        InstallChild(folder.Path(), std::string(CpuBenchProgram), {"out R: " + c.reply});
        RunCpuPhase(run);
        ASSERT_EQ(run.components.size(), 1u) << c.key.substr(0, 20);
        const PropertyTree& component = run.components.front().second;
        const PropertyTree& list = component.get_child(PropertyTree::path_type(c.list, '/'));
        // count and find compare the whole key with the direct children, unlike get and put, which
        // split a path at its dots. A key that had been split would not be found here.
        ASSERT_EQ(list.count(c.key), 1u) << c.key.substr(0, 20);
        EXPECT_TRUE(list.find(c.key)->second.empty());
        // The collector's facts are untouched by a key that starts like one of them.
        EXPECT_EQ(component.get<std::string>("componentInfo.cpuID"), "X1");
        EXPECT_FALSE(run.clientCrashed);
        PropertyTree document;
        document.add_child("components", run.components);
        EXPECT_NO_THROW(SerialiseRunDocument(document)) << c.key.substr(0, 20);
        // The longest key has 40,000 characters, so the limit leaves room for it but not for
        // output that grows with each of its dots.
        EXPECT_LT(SerialiseRunDocument(document).size(), 100000u);
    }
}

TEST_F(ComponentPhasesTest, DeepReplyIsMalformed)
{
    std::string deep = R"({"benchmarks":[)";
    // The brackets are left open, yet the expected error is the depth limit and not a parse error
    // at the end of the text: reading has to stop on the way down, long before the last bracket.
    for (int i = 0; i < 50000; ++i)
        deep += "[";
    InstallChild(folder.Path(), std::string(CpuBenchProgram), {"out R: " + deep});
    RunCpuPhase(run);
    EXPECT_TRUE(run.clientCrashed);
    // The error line carries the 50,000-character reply: searched, not matched whole.
    EXPECT_NE(CopyEngineLog().find(
                  "ERROR: CPUBench failed with error: malformed JSON: nested deeper than 64 levels ("),
              std::string::npos);
}
} // namespace
