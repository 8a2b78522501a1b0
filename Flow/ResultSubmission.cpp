// The result upload of a run: the run document, completed with the game data, the
// program version and the captcha result, goes to the web service; the upload is kept
// in memory and in "User/PendingRun.dat" until a reply shows the service has it.
#include "Flow/ResultSubmission.h"

#include "Core/Log.h"
#include "Core/UserFiles.h"
#include "Core/PayloadCodec.h"
#include "Core/TextRating.h"
#include "Flow/InterfaceState.h"
#include "Flow/Overlay.h"
#include "Flow/SessionFlow.h"
#include "Network/WebSession.h"
#include "Platform/AtomicFile.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <utf8.h>

namespace
{
// The upload is the user's benchmark data: readable by the user only.
constexpr mode_t PendingRunFileMode = 0600;

// Formats with exactly two decimals, so 1.5 becomes "1.50". The same text goes into "AXVersion"
// and "qrxVersion", which keeps the two equal within one upload.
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
    catch (const nlohmann::json::exception& e)
    {
        // Not a syntax error (a number beyond any double, say): the repair below gets
        // its one attempt all the same, and a failing run never throws out of here.
        LogLine("W: Parse main payload byte:{} error:{}, attempt recovery", 0, e.what());
    }
    std::string repaired;
    utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(repaired));
    // The false argument turns exceptions off, so a text that is broken for a reason other than
    // its UTF-8 comes back as a discarded value, which UploadBodyOf tests for.
    return nlohmann::json::parse(repaired, nullptr, false);
}

// The name is also the first line of each kept upload file, where ReadPendingFile compares it.
// Changing a name makes files already on disk unreadable as uploads.
std::string_view UploadKindName(RequestKind kind)
{
    return RequestKindNames.at(kind);
}
} // namespace

// Parses the document, lets extend add its members, then encodes the result as the request body.
// Yields nullopt when the text does not parse, is not a JSON object, or extend hits a member of
// the wrong type. extend runs at most once.
std::optional<std::string> UploadBodyOf(const std::vector<std::uint8_t>& document,
                                        const std::function<void(nlohmann::json&)>& extend)
{
    nlohmann::json parsed = ParseRunDocument(document);
    // An array or a bare number parses well but cannot take members by key, so it is refused
    // before extend runs.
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
    // ReadPendingFile checks for this same "payload=" prefix when it loads a kept body, so the two
    // must change together.
    return "payload=" + EncodePayload(parsed.dump(4));
}

// Merges the three maps into one object, a later map winning over an earlier one on the same key,
// then adds the game totals. The AX members are written last and so replace any map entry of the
// same name.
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
    // Zero hits gives "0" without dividing, which covers a run with no shots, where the quotient
    // would be 0/0. Otherwise it is a whole percentage: 2 hits in 3 shots is 66.67 and becomes
    // "67".
    info["AXGameHitRate"] =
        hits < 1 ? std::string("0")
                 : fmt::format("{:.0f}", static_cast<float>(hits) / static_cast<float>(shots) * 100.0f);
    info["AXGameScoreSummary"] = lastGameText;
    info["AXGameScoreHistory"] = scoreHistory;
    info["AXVersion"] = VersionText();
    info["AXDataKeys"] = CubeScoreKeys();
    nlohmann::json aimtrix = {{"aimtrixInfo", std::move(info)}};
    // Without game rows the "aimtrixData" member is left out altogether instead of being sent as
    // an empty array; the totals above are then "0".
    if (!uploadedGameRows.empty())
    {
        nlohmann::json rows = nlohmann::json::array();
        for (const CubeGameScore& row : uploadedGameRows)
            rows.push_back(row.ToText());
        aimtrix["aimtrixData"] = std::move(rows);
    }
    return aimtrix;
}

// Sends only once the run is complete. While fullRun is set or the document is still empty it just
// shows what it waits for and changes nothing else, so it can be called again later. A partial
// selection of benchmarks takes the SubmitSelective path instead.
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
                                                             // Moving is fine because UploadBodyOf calls this
                                                             // function at most once; a second call would find
                                                             // aimtrix emptied.
                                                             document["aimtrix"] = std::move(aimtrix);
                                                             // A missing "systemInfo" is created here. One that
                                                             // holds a number or a text makes the json library
                                                             // throw, which UploadBodyOf turns into nullopt.
                                                             document["systemInfo"]["qrxVersion"] = VersionText();
                                                             // Captcha data wins when there is any. Without it,
                                                             // level 0 or 1 is sent alone, for example {"LV": 1},
                                                             // and any other level adds no "captcha" member.
                                                             if (!levelStats.data.empty())
                                                                 document["captcha"] = levelStats.data;
                                                             else if (levelStats.level == 0 || levelStats.level == 1)
                                                                 document["captcha"] = {{"LV", levelStats.level}};
                                                         });
    // The document is used up even when no body came of it, so a further call ends in the waiting
    // branch above and does not upload the same run twice.
    runDocument.clear();
    UploadFinished(GCPostFullBenchmarks, body);
}

void SessionFlow::SubmitSelective()
{
    LogLine("I: Submit Selective Results");
    // The command and the state change come before the check for a document, so they take effect
    // even when there is nothing to upload.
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
    UploadFinished(GCPostSelBenchmarks, body);
}

// Without a body no request is started that could end the run later, so RunInProgress is cleared
// here.
void SessionFlow::UploadFinished(RequestKind kind, const std::optional<std::string>& body)
{
    if (!body)
    {
        LogLine("E: Failed to finalize Tarvoset results");
        Show(StatusConsole, "Benchmarks failed: the run document could not be read");
        RunInProgress = false;
        return;
    }
    Upload(kind, *body);
}

namespace
{
// The number of a pending upload's file name "<n>.upload"; nullopt for other names.
std::optional<unsigned long> PendingNumber(const std::filesystem::path& file)
{
    if (file.extension() != ".upload") return std::nullopt;
    const std::string stem = file.stem().string();
    unsigned long number = 0;
    // The whole stem has to be digits: "12.upload" gives 12, while "12a.upload", "-1.upload" and a
    // number too large for the type are refused.
    const auto [end, error] = std::from_chars(stem.data(), stem.data() + stem.size(), number);
    if (error != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
    return number;
}

// The kept uploads' files, oldest first.
std::map<unsigned long, std::filesystem::path> PendingFiles()
{
    // Ordered by number and not by name, so 9 comes before 10. Of two names with the same number,
    // such as "7.upload" and "07.upload", only the first one met is kept.
    std::map<unsigned long, std::filesystem::path> files;
    // With an error code a folder that does not exist throws nothing; the loop is skipped and the
    // map stays empty.
    std::error_code error;
    for (std::filesystem::directory_iterator it(UserFile(PendingRunsFolder), error), end; !error && it != end;
         it.increment(error))
        if (it->is_regular_file(error))
            if (const auto number = PendingNumber(it->path())) files.emplace(*number, it->path());
    return files;
}

// Reads back what Upload wrote: the kind's name up to the first newline, then the body. The path
// is kept in the entry so that OnResultsDelivered can remove the file.
std::optional<SessionFlow::PendingUpload> ReadPendingFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !in.is_open()) return std::nullopt;
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) return std::nullopt;
    const std::string_view kindName = std::string_view(text).substr(0, end);
    SessionFlow::PendingUpload upload{GCPostFullBenchmarks, text.substr(end + 1), path.string()};
    if (kindName == UploadKindName(GCPostSelBenchmarks))
        upload.kind = GCPostSelBenchmarks;
    else if (kindName != UploadKindName(GCPostFullBenchmarks))
        return std::nullopt;
    if (!upload.body.starts_with("payload=")) return std::nullopt;
    return upload;
}
} // namespace

void SessionFlow::Upload(RequestKind kind, std::string body)
{
    // Kept first, sent second: a failing transport must not cost the run.
    PendingUpload upload{kind, std::move(body), {}};
    // Not checked here: if the folder cannot be made, the write below fails and is logged, and the
    // upload goes on from memory with an empty file name.
    std::error_code error;
    std::filesystem::create_directories(UserFile(PendingRunsFolder), error);
    const auto files = PendingFiles();
    // One above the highest number, so the new file sorts after all kept ones: with 3 and 7
    // present it is 8, and the gap is not filled.
    const unsigned long number = files.empty() ? 1 : files.rbegin()->first + 1;
    const std::filesystem::path path =
        std::filesystem::path(UserFile(PendingRunsFolder)) / fmt::format("{}.upload", number);
    std::string writeError;
    if (WriteFileAtomically(path, std::string(UploadKindName(kind)) + "\n" + upload.body, PendingRunFileMode,
                            &writeError))
        upload.file = path.string();
    else
        LogLine("W: Pending run not kept on disk: {}", writeError);
    pendingUploads.push_back(std::move(upload));
    SendPendingUpload();
}

// Sends the front entry, one at a time, and leaves it in the queue; only OnResultsDelivered takes
// it out. The request gets the address of the queued body, so the entry has to stay put while the
// upload is in flight.
void SessionFlow::SendPendingUpload()
{
    if (uploadInFlight || pendingUploads.empty()) return;
    const PendingUpload& upload = pendingUploads.front();
    std::shared_ptr<SSLHttps> request;
    if (upload.kind == GCPostSelBenchmarks)
        request = std::make_shared<HttpsGCPostSelBenchmarks>(launcher.IoContext(), replyHandler, &upload.body);
    else
        request = std::make_shared<HttpsGCPostFullBenchmarks>(launcher.IoContext(), replyHandler, &upload.body);
    // uploadRequest does not own the request. Once this method's own pointer is gone, the request
    // lives only as long as its exchange holds it, and CheckUpload reads its expiry as the end.
    uploadRequest = request;
    uploadInFlight = true;
    RunInProgress = true;
    request->Run(true);
}

void SessionFlow::SubmitPendingRun()
{
    if (uploadInFlight) return;
    std::size_t added = 0;
    for (const auto& [number, path] : PendingFiles())
    {
        const std::string file = path.string();
        // Compared by path, so a run that Upload queued earlier and that is still waiting is not
        // queued a second time from its file.
        if (std::any_of(pendingUploads.begin(), pendingUploads.end(),
                        [&file](const PendingUpload& u) { return u.file == file; }))
            continue;
        std::optional<PendingUpload> upload = ReadPendingFile(path);
        if (!upload)
        {
            // Left in place for a look; it is never sent.
            LogLine("E: Pending run {} is not an upload, ignored", file);
            continue;
        }
        pendingUploads.push_back(std::move(*upload));
        ++added;
    }
    // The queue can hold entries though no file was added, such as a run left after a failed
    // exchange; those are sent too, without the status message.
    if (pendingUploads.empty()) return;
    LogLine("I: Sending {} run(s) kept from an earlier start ({})", pendingUploads.size(),
            UploadKindName(pendingUploads.front().kind));
    if (added > 0) Show(StatusConsole, "Sending the results kept from an earlier run");
    SendPendingUpload();
}

// Drops the front entry and its file, so it must be called only for the upload that is in flight
// and only when the service has it.
void SessionFlow::OnResultsDelivered()
{
    uploadInFlight = false;
    uploadRequest.reset();
    if (pendingUploads.empty()) return;
    // Copied first, because removing the entry destroys its string.
    const std::string file = pendingUploads.front().file;
    pendingUploads.pop_front();
    // Empty when the upload could not be written to disk, so there is no file to remove.
    if (!file.empty())
    {
        std::error_code error;
        std::filesystem::remove(file, error);
        if (error) LogLine("W: Pending run {} not removed: {}", file, error.message());
    }
    // The next kept run follows once this reply is handled.
    if (!pendingUploads.empty())
        boost::asio::post(launcher.IoContext(), [this] { SendPendingUpload(); });
}

// Detects an exchange that ended without OnResultsDelivered, which would have cleared
// uploadInFlight. The entry stays at the front of the queue and its file on disk, so the next
// SendPendingUpload tries it again.
void SessionFlow::CheckUpload()
{
    if (!uploadInFlight || !uploadRequest.expired()) return;
    // The exchange ended without a reply (its "E: BC:" line says why).
    uploadInFlight = false;
    LogLine("W: Results not delivered; {} run(s) kept in {} for the next start", pendingUploads.size(),
            UserFile(PendingRunsFolder));
    Show(StatusConsole, "Results not delivered: they are kept and sent at the next start");
    RunInProgress = false;
}
