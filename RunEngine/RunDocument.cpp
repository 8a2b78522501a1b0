#include "RunEngine/RunDocument.h"

#include "Core/ReplaceFile.h"
#include "Core/ResultFile.h"
#include "RunEngine/EngineLog.h"

#include <boost/property_tree/json_parser.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::uint32_t RunDurationSeconds(std::uint32_t runStartMs, std::uint32_t nowMs)
{
    return static_cast<std::uint32_t>(nowMs - runStartMs) / 1000u;
}

namespace
{
// Keeps the entries of a list that the JSON writer can write; each one it refuses is
// logged and dropped, so that one component cannot cost the run its result file.
void DropUnwritable(RunState& run, PropertyTree& list, std::string_view what)
{
    for (auto entry = list.begin(); entry != list.end();)
    {
        try
        {
            std::ostringstream ignored;
            boost::property_tree::write_json(ignored, entry->second, false);
            ++entry;
        }
        catch (const boost::property_tree::json_parser_error& error)
        {
            // message(): the text without the "<unspecified file>" of a stream.
            WriteEngineLog("B", 1010,
                           "ERROR: " + std::string(what) + " left out of the results: " + error.message());
            run.clientCrashed = true;
            entry = list.erase(entry);
        }
    }
}
} // namespace

void CompleteRunDocument(RunState& run, const std::string& durationSecs)
{
    DropUnwritable(run, run.systemStates, "a state record");
    DropUnwritable(run, run.components, "a component");
    if (!run.systemStates.empty()) run.document.add_child("systemStates", run.systemStates);
    run.document.add_child("components", run.components);

    PropertyTree logs;
    std::istringstream lines(CopyEngineLog());
    for (std::string line; std::getline(lines, line);)
        logs.push_back({"", PropertyTree(line)});
    run.document.add_child("logs", logs);

    run.document.put("systemInfo.userRunDurationSecs", durationSecs);
    run.document.put("systemInfo.clientCrashed", std::string(run.clientCrashed ? "true" : "false"));
}

std::string SerialiseRunDocument(const PropertyTree& document)
{
    std::ostringstream text;
    boost::property_tree::write_json(text, document, true);
    return text.str();
}

void RemoveStaleResultFile(const std::filesystem::path& folder)
{
    // A file that cannot be removed is left to the final write, which then fails too
    // (it replaces the file by a rename in the same folder) and ends the run with an error.
    std::error_code ignored;
    std::filesystem::remove(folder / ResultFileName, ignored);
}

void WriteResultFile(const std::filesystem::path& folder, std::string_view documentText)
{
    const std::filesystem::path target = folder / ResultFileName;
    std::string error;
    if (!WriteFileReplacing(target, EncodeResultFile(documentText), error))
        throw std::runtime_error("cannot write " + target.string() + ": " + error);
}
