/*
 * Builds the texts sent along with requests and acts on the replies that come back.
 * BuildPreBenchRequest and ApplyPreBenchReply are linked through PreBenchReplyValues: the battery
 * flag stored while building is read again when the reply's memory figure is judged. OnResponse
 * sorts replies by request kind, moving the session to its next state, handing releases to the
 * updater, or saving run records. A run's kept upload is released only if saving its record did
 * not fail.
 */
#include "Core/WebReplies.h"

#include "Core/ClientToken.h"
#include "Core/EventTrail.h"
#include "Core/JsonV1.h"
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/QRXGPUBench.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Flow/InterfaceState.h"
#include "Flow/PreBench.h"
#include "Flow/RunHistory.h"
#include "Flow/SessionFlow.h"
#include "Network/Browser.h"
#include "Network/Update.h"
#include "Network/WebSession.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// When set, it receives each record in place of SaveRunRecord; an exception it throws counts as a
// failed save.
std::function<void(const std::vector<std::uint8_t>&)> RunRecordSink;
PreBenchSelectionValues PreBenchSelections;

namespace
{
// False when the record could not be saved. A history that cannot be written stops
// none of the reply's other work, but the run's upload is then kept (and sent again
// at the next start) rather than lost with its record.
bool KeepRunRecord(const std::vector<std::uint8_t>& bytes)
{
    try
    {
        if (RunRecordSink)
            RunRecordSink(bytes);
        else
            SaveRunRecord(bytes);
        return true;
    }
    catch (const std::exception& e)
    {
        LogLine("E: Run record not kept: {}; the run stays kept for the next start", e.what());
        return false;
    }
}

// Null, [] and {} count as empty; other values, even 0 or an empty string, count as a selection.
bool IsEmptySelection(const nlohmann::json& value)
{
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}
} // namespace

// Describes the machine as JSON for the version check. A failure is logged and gives "{}", so the
// caller can still send its check.
std::string BuildPreBenchRequest()
{
    try
    {
        const std::optional<PowerStatus> power = ReadPowerStatus();
        const PowerStatus status = power.value_or(PowerStatus{});
        // Kept for ApplyPreBenchReply, which judges the memory frequency by it.
        PreBenchReplyValues.hasBattery = status.hasBattery;
        nlohmann::ordered_json request;
        // BAT is two digits, battery present and then running on battery: "10" is a machine with a
        // battery that is not running on it.
        request["PBREQ"] = {{"BAT", fmt::format("{}{}", status.hasBattery ? 1 : 0, status.onBattery ? 1 : 0)},
                            {"CPM", CpuBrand},
                            {"GPM", GpuName},
                            {"RF", RamSpeed},
                            {"RPM", RamPartNumber}};
        return request.dump();
    }
    catch (const std::exception& e)
    {
        LogLine("W: exception building pbreq: {}", e.what());
        EventTrail::Add("E_PBREQ");
        return "{}";
    }
}

// Copies the reference figures of the reply's PBREP object into PreBenchReplyValues. A missing,
// non-object or empty PBREP changes nothing. Fields are written step by step, so those set before
// a failing step stay set.
void ApplyPreBenchReply(nlohmann::json& reply)
{
    const nlohmann::json p = reply.is_object() && reply.contains("PBREP") ? reply["PBREP"] : nlohmann::json();
    if (!p.is_object() || p.empty()) return;
    PreBenchReference& values = PreBenchReplyValues;
    // Runs one step and turns an exception into a log line, a trail entry and false, so malformed
    // reference data cannot fail the version check that carried it.
    const auto guarded = [](auto&& step) -> bool
    {
        try
        {
            step();
            return true;
        }
        catch (const std::exception& e)
        {
            LogLine("W: exception handling pbrep: {}", e.what());
            EventTrail::Add("E_PBREP");
            return false;
        }
    };
    // CFMU announces the whole group: once it is present, CFSD and CSAM are needed too. A failure
    // in any of these steps returns at once and also skips the RFM part below.
    if (p.contains("CFMU"))
    {
        if (!guarded([&] { values.means = FourNumbersOf(p.at("CFMU")); })) return;
        if (!guarded([&] { values.deviations = FourNumbersOf(p.at("CFSD")); })) return;
        if (!guarded(
                [&]
                {
                    values.samples = JsonInt(p.at("CSAM"));
                    if (p.contains("CBM") && !p["CBM"].is_null()) values.cpuDisplayName = p["CBM"].get<std::string>();
                    for (std::size_t i = 0; i < 4; ++i)
                    {
                        values.frequencyLow[i] = NormalAtPercentile(95, values.means[i], values.deviations[i]);
                        values.frequencyHigh[i] = NormalAtPercentile(5, values.means[i], values.deviations[i]);
                    }
                    // The band spans all four ranges, from the smallest low to the largest high.
                    values.bandLow = *std::min_element(values.frequencyLow.begin(), values.frequencyLow.end());
                    values.bandHigh = *std::max_element(values.frequencyHigh.begin(), values.frequencyHigh.end());
                    // Set last, so a step that throws earlier does not mark the figures as usable.
                    values.referenceData = true;
                }))
            return;
    }
    // Independent of CFMU: a reply without that group can still bring the memory reference. A
    // value that is not an integer is ignored.
    if (p.contains("RFM") && p["RFM"].is_number_integer())
        guarded(
            [&]
            {
                values.ramFrequencyReference = JsonInt(p["RFM"]);
                // Without a battery the frequency always passes. With one, it may differ by at
                // most 10: 3192 against a reference of 3200 passes, 3180 does not.
                values.ramFrequencyOk =
                    !values.hasBattery || std::abs(RamSpeed - values.ramFrequencyReference) <= 10;
            });
}

// Gives an empty string when neither drive nor memory is selected. If just one is, both keys are
// still written, the other with its empty value. The ordered JSON type keeps drive ahead of
// memory.
std::string BuildSelectionPayload()
{
    if (IsEmptySelection(PreBenchSelections.drive) && IsEmptySelection(PreBenchSelections.memory)) return {};
    nlohmann::ordered_json selection;
    selection["drive"] = PreBenchSelections.drive;
    selection["memory"] = PreBenchSelections.memory;
    return "PSJT" + selection.dump();
}

// Stores or clears the guest credentials and moves on a session that is waiting for them. Does
// nothing until both the client and the session exist.
void ApplyGuestCredentials(std::optional<GuestCredentials> credentials)
{
    if (!NetClient || !Session) return;
    // While frozen, even credentials just received are dropped, so a waiting session goes to
    // Spawning below instead of ConnectingGS.
    if (NetClient->credentialsFrozen)
        NetClient->credentials.reset();
    else
        NetClient->credentials = std::move(credentials);
    SessionFlow& session = *Session;
    // The state moves only from GettingCredsGW. A late answer still replaces the stored
    // credentials but leaves the session where it is.
    if (session.netState == NetSessionState::GettingCredsGW)
        session.SetNetState(NetClient->credentials ? NetSessionState::ConnectingGS : NetSessionState::Spawning);
    else
        LogLine("W: Creds out of sync, ignoring");
}

// Handles a reply according to the kind of its request; a kind with no branch here has no effect
// beyond the name lookup. Session must exist, since it is dereferenced without a test.
void QRXGPUBench::OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body)
{
    const std::string kindName(RequestKindNames.at(info.kind));
    SessionFlow& session = *Session;
    // Version and patch replies share one try block, so an exception from parsing, the updater or
    // the explicit throws ends in AutoUpgradeFailed.
    if (info.kind == GCPostCheckVersion || info.kind == GCPostPatch)
    {
        try
        {
            if (info.kind == GCPostCheckVersion)
            {
                // The session identifier is kept in the settings and becomes the client
                // token when none is held yet.
                if (m_settingsFile) AdoptWebSessionToken(m_settings, *m_settingsFile);

                nlohmann::json reply = ParseReplyJson(body);
                const std::int32_t level = CaptchaLevelOf(reply);
                // Level 0 means that no captcha is needed; the flag set here later decides whether
                // a full run's record is kept.
                session.levelStats.Reset(level);
                NoCaptchaRequired = level == 0;

                if (SignInRequested)
                {
                    // Cleared before acting, so one sign-in request is answered by one reply and
                    // later checks do not open the login page again.
                    SignInRequested = false;
                    if (level == 0)
                    {
                        EventTrail::Add("Pro1");
                        ShowConsoleText("Pro account activated", true);
                        if (!AudioOff) PlayWaveSound(1, 1.0f, 0.0f, 0.0f);
                    }
                    else
                    {
                        EventTrail::Add("Pro0");
                        OpenBrowser(ServiceAddress("/page/login?tag=" + WebSession.clientToken));
                    }
                }

                LogLine("D: CH:{}", kindName);
                const std::string word = StatusWordOf(reply, kindName);
                LogLine("I: CH:{} Result {}", kindName, word);
                // A word that matches none of these branches leaves the session state as it is.
                if (word == "ok")
                {
                    ShowConsoleText(fmt::format("Version {:.2f} ok", ProgramVersion), true);
                    if (!AudioOff) PlayClickSound();
                    session.SetState(SessionState::Welcome);
                    ServerWaitShown = false;
                    ApplyPreBenchReply(reply);
                    // Results that an earlier start could not deliver go out now.
                    session.SubmitPendingRun();
                }
                else if (word == "notok")
                {
                    const auto manifest = ServerManifestOf(reply);
                    // The updater takes it from here (patch request or restart).
                    RunUpdate(*this, false, &manifest, nullptr);
                    // Set only after RunUpdate returns. An empty manifest, for instance, makes it
                    // throw, and the catch below then sets AutoUpgradeFailed instead.
                    session.SetState(SessionState::Updating);
                }
                else if (word == "block")
                {
                    PlayErrorSound();
                    session.SetState(SessionState::ServerUpgrading);
                }
                else if (word == "force_manual_download")
                    throw std::runtime_error("Incremental update not possible");
            }
            else
            {
                LogLine("D: CH:{} Response size:{}", kindName, static_cast<int>(body.size()));
                if (body.empty()) throw std::runtime_error("Invalid patch");
                // The patch archive goes to the updater, which reads it in memory.
                RunUpdatePatch(*this, body);
            }
        }
        catch (const std::exception& e)
        {
            LogLine("E: CH{} {}", kindName, e.what());
            session.SetState(SessionState::AutoUpgradeFailed);
        }
        return;
    }

    if (info.kind == GCPostFullBenchmarks)
    {
        LogLine("I: Post benchmarks ok");
        // The kept upload goes only once its record is saved.
        bool recordSaved = true;
        // An empty body leaves recordSaved true, so the run still counts as delivered and is not
        // kept for another try.
        if (body.empty())
            LogLine("E: Server returned empty results");
        else
        {
            const ResultReply reply = SplitResultReply(body);
            session.resultLink = reply.firstLine;
            LogLine("I: Results:{}", reply.firstLine);
            if (!reply.firstLine.empty())
            {
                ShowConsoleText("Results ready to open", true);
                // The record is saved only when the last version check gave level 0 and the reply
                // holds one; otherwise there is nothing to fail and the delivery stands.
                if (NoCaptchaRequired && !reply.record.empty()) recordSaved = KeepRunRecord(reply.record);
            }
            else
                LogLine("E: Server unable to process results");
        }
        if (recordSaved) session.OnResultsDelivered();
        EventTrail::Add("EngRecRes");
        RunInProgress = false;
        return;
    }

    // Here the whole body is the record, with no first line to split off, and it is saved whatever
    // the captcha level.
    if (info.kind == GCPostSelBenchmarks)
    {
        LogLine("I: Post selective benchmarks ok");
        session.SetState(SessionState::ShowSelectiveResults);
        bool recordSaved = true;
        if (body.empty())
            LogLine("E: Server unable to process selection");
        else
            recordSaved = KeepRunRecord(body);
        // After a failed save this call is skipped, which keeps the upload for the next start; the
        // results view below opens either way.
        if (recordSaved) session.OnResultsDelivered();
        if (ModelBenchIcons && ModelBenchIcons->iconMode != 0) SetIcons(0);
        // The call is a toggle, so it is made only while the mouse is captured; otherwise it would
        // capture a free one.
        if (m_mouseCaptured) ToggleCaptureMouse();
        BenchHistoryOpen = true;
        RunInProgress = false;
    }
}
