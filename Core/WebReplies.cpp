#include "Core/WebReplies.h"

#include "Core/EventTrail.h"
#include "Core/Log.h"
#include "Core/PayloadCodec.h"
#include "Core/QRXGPUBench.h"
#include "Core/QRXMath.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Flow/InterfaceState.h"
#include "Flow/PreBench.h"
#include "Flow/SessionFlow.h"
#include "Network/Browser.h"
#include "Network/Update.h"
#include "Network/WebSession.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

std::function<void(const std::vector<std::uint8_t>&)> RunRecordSink;
PreBenchSelectionValues PreBenchSelections;

namespace
{
void KeepRunRecord(const std::vector<std::uint8_t>& bytes)
{
    if (RunRecordSink)
        RunRecordSink(bytes);
    else
        LogLine("W: Run record of {} bytes not kept: no run history in this build", bytes.size());
}

std::string ReadSmallFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

std::array<double, 4> FourNumbers(const nlohmann::json& text)
{
    const nlohmann::json list = nlohmann::json::parse(text.get<std::string>());
    if (!list.is_array() || list.size() != 4) throw std::runtime_error("not an array of four numbers");
    std::array<double, 4> values{};
    for (std::size_t i = 0; i < 4; ++i)
        values[i] = list.at(i).get<double>();
    return values;
}

bool IsEmptySelection(const nlohmann::json& value)
{
    return value.is_null() || ((value.is_array() || value.is_object()) && value.empty());
}
} // namespace

std::optional<std::vector<std::uint8_t>> HexToBytes(const std::string& text)
{
    if (text.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
    {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::optional<PowerStatus> ReadPowerStatus(const std::string& root)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return std::nullopt;
    PowerStatus status;
    bool mainsOffline = false;
    for (const auto& entry : entries)
    {
        const std::string type = ReadSmallFile(entry.path() / "type");
        if (type == "Battery" && ReadSmallFile(entry.path() / "present") != "0")
            status.hasBattery = true;
        else if (type == "Mains" && ReadSmallFile(entry.path() / "online") == "0")
            mainsOffline = true;
    }
    status.onBattery = status.hasBattery && mainsOffline;
    return status;
}

std::string BuildPreBenchRequest()
{
    try
    {
        const std::optional<PowerStatus> power = ReadPowerStatus();
        const PowerStatus status = power.value_or(PowerStatus{});
        PreBenchReplyValues.hasBattery = status.hasBattery;
        nlohmann::ordered_json request;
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

void ApplyPreBenchReply(nlohmann::json& reply)
{
    const nlohmann::json p = reply.is_object() && reply.contains("PBREP") ? reply["PBREP"] : nlohmann::json();
    if (!p.is_object() || p.empty()) return;
    PreBenchReference& values = PreBenchReplyValues;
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
    if (p.contains("CFMU"))
    {
        if (!guarded([&] { values.means = FourNumbers(p.at("CFMU")); })) return;
        if (!guarded([&] { values.deviations = FourNumbers(p.at("CFSD")); })) return;
        if (!guarded(
                [&]
                {
                    values.samples = p.at("CSAM").get<int>();
                    if (p.contains("CBM") && !p["CBM"].is_null()) values.cpuDisplayName = p["CBM"].get<std::string>();
                    for (std::size_t i = 0; i < 4; ++i)
                    {
                        values.frequencyLow[i] = NormalAtPercentile(95, values.means[i], values.deviations[i]);
                        values.frequencyHigh[i] = NormalAtPercentile(5, values.means[i], values.deviations[i]);
                    }
                    values.bandLow = *std::min_element(values.frequencyLow.begin(), values.frequencyLow.end());
                    values.bandHigh = *std::max_element(values.frequencyHigh.begin(), values.frequencyHigh.end());
                    values.referenceData = true;
                }))
            return;
    }
    if (p.contains("RFM") && p["RFM"].is_number_integer())
        guarded(
            [&]
            {
                values.ramFrequencyReference = p["RFM"].get<int>();
                values.ramFrequencyOk =
                    !values.hasBattery || std::abs(RamSpeed - values.ramFrequencyReference) <= 10;
            });
}

std::string BuildSelectionPayload()
{
    if (IsEmptySelection(PreBenchSelections.drive) && IsEmptySelection(PreBenchSelections.memory)) return {};
    nlohmann::ordered_json selection;
    selection["drive"] = PreBenchSelections.drive;
    selection["memory"] = PreBenchSelections.memory;
    return "PSJT" + selection.dump();
}

void ApplyGuestCredentials(std::optional<GuestCredentials> credentials)
{
    if (!NetClient || !Session) return;
    if (NetClient->credentialsFrozen)
        NetClient->credentials.reset();
    else
        NetClient->credentials = std::move(credentials);
    SessionFlow& session = *Session;
    if (session.netState == NetSessionState::GettingCredsGW)
        session.SetNetState(NetClient->credentials ? NetSessionState::ConnectingGS : NetSessionState::Spawning);
    else
        LogLine("W: Creds out of sync, ignoring");
}

void QRXGPUBench::OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body)
{
    const std::string kindName(RequestKindNames.at(info.kind));
    SessionFlow& session = *Session;
    if (info.kind == GCPostCheckVersion || info.kind == GCPostPatch)
    {
        try
        {
            if (info.kind == GCPostCheckVersion)
            {
                // The session cookie becomes the client token when none is held yet.
                // Keeping both in the settings file ([deets] "gwt" and "gct") and the
                // registry belongs to the settings layer.
                const std::string& sessionId = WebSession.sessionId;
                if (WebSession.clientToken.size() != 22 && sessionId.size() == 32)
                    if (const auto bytes = HexToBytes(sessionId))
                    {
                        WebSession.clientToken = EncodeBase64Url(bytes->data(), 16).substr(0, 22);
                        EventTrail::SetGroupFromToken(*bytes);
                    }

                nlohmann::json reply = nlohmann::json::parse(body.begin(), body.end());
                const std::int32_t level = reply["STATUS"].value("CAPTCHAKILLSREQ", -1);
                session.levelStats.Reset(level);
                NoCaptchaRequired = level == 0;

                if (SignInRequested)
                {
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
                        OpenBrowser("https://" + WebSession.host + "/page/login?tag=" + WebSession.clientToken);
                    }
                }

                LogLine("D: CH:{}", kindName);
                const std::string word = reply["STATUS"][kindName].get<std::string>();
                LogLine("I: CH:{} Result {}", kindName, word);
                if (word == "ok")
                {
                    ShowConsoleText(fmt::format("Version {:.2f} ok", ProgramVersion), true);
                    if (!AudioOff) PlayClickSound();
                    session.SetState(SessionState::Welcome);
                    ServerWaitShown = false;
                    ApplyPreBenchReply(reply);
                }
                else if (word == "notok")
                {
                    const auto manifest = reply.at("manifest").get<std::map<std::string, std::string>>();
                    // The updater takes it from here (patch request or restart).
                    RunUpdate(*this, false, &manifest, nullptr);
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
        if (body.empty())
            LogLine("E: Server returned empty results");
        else
        {
            const std::string text(body.begin(), body.end());
            const std::size_t lineEnd = text.find('\n');
            const std::string firstLine = text.substr(0, lineEnd);
            session.resultLink = firstLine;
            LogLine("I: Results:{}", firstLine);
            if (!firstLine.empty())
            {
                ShowConsoleText("Results ready to open", true);
                if (NoCaptchaRequired && lineEnd != std::string::npos && lineEnd + 1 < text.size())
                    KeepRunRecord(std::vector<std::uint8_t>(body.begin() + static_cast<long>(lineEnd) + 1, body.end()));
            }
            else
                LogLine("E: Server unable to process results");
        }
        EventTrail::Add("EngRecRes");
        RunInProgress = false;
        return;
    }

    if (info.kind == GCPostSelBenchmarks)
    {
        LogLine("I: Post selective benchmarks ok");
        session.SetState(SessionState::ShowSelectiveResults);
        if (body.empty())
            LogLine("E: Server unable to process selection");
        else
            KeepRunRecord(body);
        if (ModelBenchIcons && ModelBenchIcons->iconMode != 0) SetIcons(0);
        if (m_mouseCaptured) ToggleCaptureMouse();
        BenchHistoryOpen = true;
        RunInProgress = false;
    }
}
