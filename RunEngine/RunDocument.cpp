#include "RunEngine/RunDocument.h"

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

void CompleteRunDocument(RunState& run, const std::string& durationSecs)
{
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
    const std::filesystem::path temporary = folder / (std::string(ResultFileName) + ".tmp");
    const std::string contents = EncodeResultFile(documentText);

    const auto fail = [&](const std::string& cause)
    {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::runtime_error("cannot write " + target.string() + ": " + cause);
    };

    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) fail(std::strerror(errno));
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.close();
        if (!out) fail("write failed");
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) fail(error.message());
}
