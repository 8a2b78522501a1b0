/*
 * Runs the CPU and RAM benchmark programs and turns their JSON replies into property trees on the
 * run state. Each phase sends a one-flag request, then parses and merges the reply inside
 * RunGuarded, which turns an exception into a log line and the clientCrashed flag. The merge
 * functions share MergeReplyList, which flattens a list of objects into one node and leaves the
 * storing of each value to the put function it is given.
 */
#include "RunEngine/ComponentPhases.h"

#include "Core/JsonV1.h"
#include "RunEngine/BenchRunner.h"
#include "RunEngine/EngineLog.h"

namespace
{
// The key is inserted unescaped, so it must hold no quotes or backslashes.
std::string FastModeRequest(std::string_view key, bool fast)
{
    return "{\"" + std::string(key) + "\":" + (fast ? "true" : "false") + "}";
}
} // namespace

// Members of all the list's objects land side by side in one node, so [{"a":"1"},{"b":"2"}] gives
// a and b, and a repeated name keeps its last value. The result tells whether the key was present:
// an empty list also returns true.
bool MergeReplyList(const nlohmann::json& reply, const std::string& listKey, PropertyTree& tree,
                    const std::string& node, PutReplyValue put)
{
    if (!reply.contains(listKey)) return false;
    // An empty node name means the members go straight into the tree; otherwise the target stays
    // null until a member needs it.
    PropertyTree* target = node.empty() ? &tree : nullptr;
    // Iterating a number or a string yields the value itself, whose key() then throws,
    // as a list of anything but objects must.
    for (const nlohmann::json& element : reply.at(listKey))
        for (auto member = element.begin(); member != element.end(); ++member)
        {
            const std::string& name = member.key();
            // The node appears with its first member only, as it always did.
            if (target == nullptr) target = &ChildNode(tree, node);
            put(*target, name, member.value());
        }
    return true;
}

PropertyTree& ChildNode(PropertyTree& tree, const std::string& name)
{
    const auto found = tree.find(name);
    if (found != tree.not_found()) return found->second;
    return tree.push_back({name, PropertyTree()})->second;
}

void PutWhole(PropertyTree& tree, const std::string& name, const std::string& data)
{
    // A reply's key is a name, never a path: "", "a.b" and "x." are kept as they
    // are, so no key can reach into or around another node.
    const auto found = tree.find(name);
    // Only the node's own data is replaced; children it already has stay.
    if (found != tree.not_found())
        found->second.put_value(data);
    else
        tree.push_back({name, PropertyTree(data)});
}

void PutJsonText(PropertyTree& tree, const std::string& name, const nlohmann::json& value)
{
    PutWhole(tree, name, DumpJsonV1(value));
}

// A value that is not a JSON string throws here, which ends the merge; members stored before it
// remain in the tree.
void PutString(PropertyTree& tree, const std::string& name, const nlohmann::json& value)
{
    PutWhole(tree, name, value.get<std::string>());
}

std::string ErrorLineText(const std::exception& error)
{
    const std::string_view text = error.what();
    if (text.substr(0, 16) == "[json.exception.")
    {
        // Drops the library's tag, so "[json.exception.type_error.302] type must be string" is
        // logged as "type must be string". Without a closing bracket and space the text is kept
        // whole.
        const std::size_t end = text.find("] ");
        if (end != std::string_view::npos) return std::string(text.substr(end + 2));
    }
    return std::string(text);
}

void RunCpuPhase(RunState& run)
{
    WriteEngineLog("B", 473, "INFO: Starting CPU tests");
    PropertyTree component;
    for (const auto& [key, value] : run.collector.cpuInfo)
        component.put("componentInfo." + key, value);

    // Declared outside the work so that RunGuarded, holding it by reference, can log the reply
    // received before a parse or merge failed; it is still empty if the run itself threw.
    std::string reply;
    RunGuarded(run, {"CPUBench", 503, 507}, reply,
               [&]
               {
                   reply = RunBenchProcess(run.folder / CpuBenchProgram,
                                           FastModeRequest("CPU_RUNFAST_DEV", run.options.fast));
                   MergeCpuReply(reply, component);
               });
    // A failed run still leaves the processor facts of the collector.
    run.components.push_back({"", component});
}

void RunRamPhase(RunState& run)
{
    WriteEngineLog("B", 516, "INFO: Starting RAM tests");
    PropertyTree component;

    std::string reply;
    RunGuarded(run, {"RAMBench", 566, 573}, reply,
               [&]
               {
                   reply = RunBenchProcess(run.folder / RamBenchProgram,
                                           FastModeRequest("RAM_RUNFAST_DEV", run.options.fast));
                   MergeRamReply(reply, run, component);
               });
}

void MergeCpuReply(const std::string& reply, PropertyTree& component)
{
    const nlohmann::json parsed = ParseJsonLimited(reply);
    MergeReplyList(parsed, "componentInfo", component, "componentInfo", PutJsonText);
    PropertyTree benchmarks;
    if (MergeReplyList(parsed, "benchmarks", benchmarks, "", PutJsonText))
    {
        component.put_child("benchmarks", benchmarks);
        WriteEngineLog("B", 497, "INFO: Completed CPU benchmarks");
    }
}

void MergeRamReply(const std::string& reply, RunState& run, PropertyTree& component)
{
    const nlohmann::json parsed = ParseJsonLimited(reply);
    if (parsed.contains("stateData"))
    {
        // The state record is stored before the other lists are merged, so it stays in the run
        // even if a later part of the reply throws.
        PropertyTree stateData;
        MergeReplyList(parsed, "stateData", stateData, "", PutString);
        PropertyTree record;
        record.put("stateInfo.stateType", std::string("latency"));
        record.add_child("stateData", stateData);
        run.systemStates.push_back({"", record});
    }
    MergeReplyList(parsed, "componentInfo", component, "componentInfo", PutString);
    PropertyTree benchmarks;
    if (MergeReplyList(parsed, "benchmarks", benchmarks, "", PutJsonText))
    {
        component.put_child("benchmarks", benchmarks);
        // Only a RAM run with results leaves a component.
        run.components.push_back({"", component});
        WriteEngineLog("B", 551, "INFO: Completed RAM benchmarks");
    }
}

// Exceptions from the work end here, so the caller carries on after a failed phase. clientCrashed
// is only ever set, not cleared, so one failure marks the whole run even if a later phase
// succeeds.
bool RunGuarded(RunState& run, const PhaseErrorLines& lines, const std::string& reply,
                const std::function<void()>& work)
{
    try
    {
        work();
        return true;
    }
    catch (const std::exception& error)
    {
        WriteEngineLog("B", lines.failedSite,
                       "ERROR: " + std::string(lines.bench) + " failed with error: " + ErrorLineText(error) +
                           " (" + reply + ")");
    }
    catch (...)
    {
        WriteEngineLog("B", lines.fatalSite, "ERROR: " + std::string(lines.bench) + " fatal error: " + reply);
    }
    run.clientCrashed = true;
    return false;
}
