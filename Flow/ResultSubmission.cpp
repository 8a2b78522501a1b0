// The result upload of a run: the run document, completed with the game data, the
// program version and the captcha result, goes to the web service; the upload is kept
// in memory and in "User/PendingRun.dat" until a reply shows the service has it.
#include "Flow/ResultSubmission.h"

#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/TextRating.h"
#include "Flow/InterfaceState.h"
#include "Flow/Overlay.h"
#include "Flow/SessionFlow.h"
#include "Network/WebSession.h"
#include "Platform/AtomicFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utf8.h>

namespace
{
// The upload is the user's benchmark data: readable by the user only.
constexpr mode_t PendingRunFileMode = 0600;

std::string VersionText()
{
    return fmt::format("{:.2f}", TarvosetVersion);
}

// The document, parsed; a text with invalid UTF-8 gets one repair attempt with every
// bad sequence replaced by U+FFFD. Discarded (null) when it still does not parse.
nlohmann::json ParseRunDocument(const std::vector<std::uint8_t>& bytes)
{
    try
    {
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    }
    catch (const nlohmann::json::parse_error& e)
    {
        LogLine("W: Parse main payload byte:{} error:{}, attempt recovery", e.byte, e.what());
    }
    std::string repaired;
    utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(repaired));
    return nlohmann::json::parse(repaired, nullptr, false);
}

std::string_view UploadKindName(RequestKind kind)
{
    return RequestKindNames.at(kind);
}
} // namespace

std::optional<std::string> UploadBodyOf(const std::vector<std::uint8_t>& document,
                                        const std::function<void(nlohmann::json&)>& extend)
{
    nlohmann::json parsed = ParseRunDocument(document);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    try
    {
        extend(parsed);
    }
    catch (const nlohmann::json::exception& e)
    {
        // A member that should hold an object holds something else ("systemInfo": 1).
        LogLine("E: Run document has the wrong shape: {}", e.what());
        return std::nullopt;
    }
    return "payload=" + EncodePayload(parsed.dump(4));
}

nlohmann::json SessionFlow::AimtrixObject() const
{
    nlohmann::json info = nlohmann::json::object();
    for (const auto* map : {&benchSceneMap, &hardwareMap, &gameSceneMap})
        for (const auto& [key, value] : *map)
            info[key] = value;
    std::int64_t shots = 0, hits = 0, score = 0;
    for (const CubeGameScore& row : uploadedGameRows)
    {
        shots += row.shots;
        hits += row.hits;
        score += row.pointsGained;
    }
    info["AXGameShots"] = std::to_string(shots);
    info["AXGameHits"] = std::to_string(hits);
    info["AXGameScore"] = std::to_string(score);
    info["AXGameHitRate"] =
        hits < 1 ? std::string("0")
                 : fmt::format("{:.0f}", static_cast<float>(hits) / static_cast<float>(shots) * 100.0f);
    info["AXGameScoreSummary"] = lastGameText;
    info["AXGameScoreHistory"] = scoreHistory;
    info["AXVersion"] = VersionText();
    info["AXDataKeys"] = CubeScoreKeys();
    nlohmann::json aimtrix = {{"aimtrixInfo", std::move(info)}};
    if (!uploadedGameRows.empty())
    {
        nlohmann::json rows = nlohmann::json::array();
        for (const CubeGameScore& row : uploadedGameRows)
            rows.push_back(row.ToText());
        aimtrix["aimtrixData"] = std::move(rows);
    }
    return aimtrix;
}

void SessionFlow::SubmitResults()
{
    if (!AllBenchmarksSelected())
    {
        SubmitSelective();
        return;
    }
    if (fullRun)
    {
        Show(StatusConsole, "Waiting for GPU stress results");
        if (runDocument.empty()) Show(StatusConsole, "Waiting for sustained writes");
        return;
    }
    if (runDocument.empty())
    {
        Show(StatusConsole, "Waiting for sustained writes");
        return;
    }
    Show(StatusConsole, "Submitting results to " + WebSession.serviceDomain);
    LogLine("I: Finalizing Tarvoset results");
    nlohmann::json aimtrix = AimtrixObject();
    const std::optional<std::string> body = UploadBodyOf(runDocument,
                                                         [&](nlohmann::json& document)
                                                         {
                                                             document["aimtrix"] = std::move(aimtrix);
                                                             document["systemInfo"]["qrxVersion"] = VersionText();
                                                             if (!levelStats.data.empty())
                                                                 document["captcha"] = levelStats.data;
                                                             else if (levelStats.level == 0 || levelStats.level == 1)
                                                                 document["captcha"] = {{"LV", levelStats.level}};
                                                         });
    runDocument.clear();
    if (!body)
    {
        LogLine("E: Failed to finalize Tarvoset results");
        Show(StatusConsole, "Benchmarks failed: the run document could not be read");
        RunInProgress = false;
        return;
    }
    Upload(GCPostFullBenchmarks, *body);
}

void SessionFlow::SubmitSelective()
{
    LogLine("I: Submit Selective Results");
    Queue(AppCommand::AwaitSelectiveResults);
    SetState(SessionState::AwaitSelectiveResults);
    if (runDocument.empty())
    {
        LogLine("E: Failed to Process selective results");
        return;
    }
    const std::optional<std::string> body = UploadBodyOf(
        runDocument, [](nlohmann::json& document) { document["systemInfo"]["qrxVersion"] = VersionText(); });
    runDocument.clear();
    if (!body)
    {
        LogLine("E: Failed to finalize Tarvoset results");
        Show(StatusConsole, "Benchmarks failed: the run document could not be read");
        RunInProgress = false;
        return;
    }
    Upload(GCPostSelBenchmarks, *body);
}

void SessionFlow::Upload(RequestKind kind, std::string body)
{
    // Kept first, sent second: a failing transport must not cost the run.
    pendingUpload = PendingUpload{kind, std::move(body)};
    std::string error;
    const std::string file = std::string(UploadKindName(kind)) + "\n" + pendingUpload->body;
    if (!WriteFileAtomically(PendingRunFilePath, file, PendingRunFileMode, &error))
        LogLine("W: Pending run not kept on disk: {}", error);
    SendPendingUpload();
}

void SessionFlow::SendPendingUpload()
{
    if (!pendingUpload) return;
    std::shared_ptr<SSLHttps> request;
    if (pendingUpload->kind == GCPostSelBenchmarks)
        request = std::make_shared<HttpsGCPostSelBenchmarks>(launcher.IoContext(), replyHandler, &pendingUpload->body);
    else
        request = std::make_shared<HttpsGCPostFullBenchmarks>(launcher.IoContext(), replyHandler, &pendingUpload->body);
    uploadRequest = request;
    uploadInFlight = true;
    request->Run(true);
}

void SessionFlow::SubmitPendingRun()
{
    if (uploadInFlight) return;
    if (!pendingUpload)
    {
        std::error_code error;
        if (!std::filesystem::is_regular_file(PendingRunFilePath, error)) return;
        std::ifstream in(std::string(PendingRunFilePath), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof())
        {
            LogLine("E: Pending run {} unreadable", PendingRunFilePath);
            return;
        }
        const std::size_t end = text.find('\n');
        const std::string_view kindName = std::string_view(text).substr(0, end);
        const std::string_view body = end == std::string::npos ? std::string_view() : std::string_view(text).substr(end + 1);
        RequestKind kind;
        if (kindName == UploadKindName(GCPostFullBenchmarks))
            kind = GCPostFullBenchmarks;
        else if (kindName == UploadKindName(GCPostSelBenchmarks))
            kind = GCPostSelBenchmarks;
        else
        {
            // Left in place: it may be looked at, and a new run's upload replaces it.
            LogLine("E: Pending run {} is not an upload, ignored", PendingRunFilePath);
            return;
        }
        if (!body.starts_with("payload="))
        {
            LogLine("E: Pending run {} is not an upload, ignored", PendingRunFilePath);
            return;
        }
        pendingUpload = PendingUpload{kind, std::string(body)};
    }
    LogLine("I: Sending the run kept from an earlier start ({})", UploadKindName(pendingUpload->kind));
    Show(StatusConsole, "Sending the results kept from an earlier run");
    RunInProgress = true;
    SendPendingUpload();
}

void SessionFlow::OnResultsDelivered()
{
    uploadInFlight = false;
    uploadRequest.reset();
    if (!pendingUpload) return;
    pendingUpload.reset();
    std::error_code error;
    std::filesystem::remove(PendingRunFilePath, error);
    if (error) LogLine("W: Pending run {} not removed: {}", PendingRunFilePath, error.message());
}

void SessionFlow::CheckUpload()
{
    if (!uploadInFlight || !uploadRequest.expired()) return;
    // The exchange ended without a reply (its "E: BC:" line says why).
    uploadInFlight = false;
    LogLine("W: Results not delivered; kept in {} for the next start", PendingRunFilePath);
    Show(StatusConsole, "Results not delivered: they are kept and sent at the next start");
    RunInProgress = false;
}
