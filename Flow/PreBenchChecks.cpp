/*
 * Turns the figures of a measurement and the live mouse and power readings into pass flags, row
 * texts, ratings, a score and an outcome event. PreBenchFrameSteps drives it: while data.done is
 * false it shows spinners and clears the once-only flags, on the first frame after that it calls
 * FinishPreBench, and from then on it keeps the mouse and power rows current. FinishPreBench has
 * to fill the combined figures and the rows first, because PreBenchScore, AllChecksPass and
 * PreBenchSummary read them. Which checks apply depends on PreBenchReplyValues, and which the user
 * left out on PreBenchFlags.skipped.
 */
#include "Core/EventTrail.h"
#include "Core/Locale.h"
#include "Core/Log.h"
#include "Core/Sounds.h"
#include "Core/StartupTables.h"
#include "Core/TextRating.h"
#include "Flow/IconGlyphs.h"
#include "Flow/PowerShellSession.h"
#include "Flow/PreBench.h"

#include <cmath>
#include <fmt/format.h>

PreBenchFlagsState PreBenchFlags;
LoadFinderState LoadFinder;

const char* const LoadRatingTable =
    "0.4 Perfect\n0.8 Optimal\n1.2 Great\n1.6 Good\n2.0 Okay\n4.0 Acceptable\n10 High\n20 Quite high\n30 Extremely high";
// Each line gives the lowest percentile that earns its word. The text is separate from
// RatePercentile, so a changed bound has to be changed in both.
const char* const PercentileRatingTable =
    "90 Perfect\n80 Optimal\n70 Great\n60 Good\n50 Okay\n40 Acceptable\n30 Low\n15 Very low\n00 Extremely low";
// Mirrors the bounds in RateScore by hand. It stops at Acceptable because the window shows a score
// only when the applicable checks pass.
const char* const ScoreRatingTable = "90 Perfect\n80 Optimal\n70 Great\n60 Good\n50 Okay\n00 Acceptable";

namespace
{
const char* Mark(bool pass)
{
    return pass ? "p" : "f";
}

// The pass flag also bounds the term a section adds to the score: with a load of at most 4%, (4 -
// load) * 0.25 cannot go negative.
bool Counts(const PreBenchData& data, PreBenchSection section)
{
    return !PreBenchFlags.skipped[section] && data.rows[section].pass;
}

// The frequency check needs both the service's reference and a clock that could be read. Without
// either, the summary marks it "u" and the score leaves it out.
bool CfApplies(const PreBenchData& data)
{
    return PreBenchReplyValues.referenceData && data.clockKnown;
}
} // namespace

std::string GoodWord(const char* word)
{
    return fmt::format("{} {}", Icon::Check, word);
}

std::string BadWord(const char* word)
{
    return fmt::format("{} {}", Icon::Warning, word);
}

// The limits are inclusive upper bounds in rising order and the first match wins: 1.2 is Great,
// 1.3 is Good. Good words end at 4.0, the same limit FinishPreBench uses for the load pass flags,
// so the word and its colour agree.
std::string RateLoad(double percent)
{
    if (percent <= 0.4) return GoodWord("Perfect");
    if (percent <= 0.8) return GoodWord("Optimal");
    if (percent <= 1.2) return GoodWord("Great");
    if (percent <= 1.6) return GoodWord("Good");
    if (percent <= 2.0) return GoodWord("Okay");
    if (percent <= 4.0) return GoodWord("Acceptable");
    if (percent <= 10.0) return BadWord("High");
    if (percent <= 20.0) return BadWord("Quite high");
    if (percent <= 30.0) return BadWord("Very high");
    return BadWord("Extremely high");
}

// Inclusive lower bounds in falling order. Good words end at 40, which is also the pass limit of
// the frequency check; moving one without the other would show a good word in red.
std::string RatePercentile(double percentile)
{
    if (percentile >= 90) return GoodWord("Perfect");
    if (percentile >= 80) return GoodWord("Optimal");
    if (percentile >= 70) return GoodWord("Great");
    if (percentile >= 60) return GoodWord("Good");
    if (percentile >= 50) return GoodWord("Okay");
    if (percentile >= 40) return GoodWord("Acceptable");
    if (percentile >= 30) return BadWord("Low");
    if (percentile >= 15) return BadWord("Very low");
    return BadWord("Extremely low");
}

// Has no bad words, since a low score can still go with passed checks: loads of 3.9% pass but add
// only 0.025 each.
std::string RateScore(int score)
{
    if (score >= 90) return GoodWord("Perfect");
    if (score >= 80) return GoodWord("Optimal");
    if (score >= 70) return GoodWord("Great");
    if (score >= 60) return GoodWord("Good");
    if (score >= 50) return GoodWord("Okay");
    return GoodWord("Acceptable");
}

// Works in place and calls itself for nested arrays and objects. Only string values change; object
// keys, numbers and booleans stay as they are.
void TrimJsonStrings(nlohmann::ordered_json& document)
{
    if (document.is_string())
    {
        std::string& text = document.get_ref<std::string&>();
        const auto first = text.find_first_not_of(" \t\n\r");
        // Text of nothing but white space has no first character to keep and becomes empty.
        // Otherwise both ends are inclusive, hence the + 1: two spaces, "ab" and a space give 3 -
        // 2 + 1 = 2 characters.
        if (first == std::string::npos)
            text.clear();
        else
            text = text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
    }
    else if (document.is_structured())
    {
        for (auto& element : document)
            TrimJsonStrings(element);
    }
}

// A string or a number counts as content, even an empty string. DrawSectionHeader relies on this
// to decide whether a script still has to run.
bool IsEmptyDocument(const nlohmann::ordered_json& document)
{
    return document.is_null() || ((document.is_object() || document.is_array()) && document.empty());
}

void StoreFrequencyResult(PreBenchData& data)
{
    // The key access below throws on a value that is neither null nor an object, so anything else
    // is replaced first.
    if (!data.results.is_object()) data.results = nlohmann::json::object();
    data.results["CPM"] = CpuBrand;
    // Rounds to two decimals: 1.236 becomes 123.6 + 0.5, floored to 124, and is stored as 1.24.
    data.results["CBG"] = std::floor(data.cpuLoad * 100.0 + 0.5) / 100.0;
    data.results["CFR"] = data.frequencyPerStep;
}

// A skipped section counts as passed. The five checks in the first expression are required in any
// case; frequency, power and memory join only when there is something to judge them by, so their
// rows may hold a failing default without spoiling the result.
bool AllChecksPass(const PreBenchData& data, const PreBenchLive& live)
{
    const auto ok = [&](PreBenchSection s) { return PreBenchFlags.skipped[s] || data.rows[s].pass; };
    bool pass = ok(SectionProcessorLoad) && ok(SectionGraphicsLoad) && ok(SectionRefreshRate) &&
                ok(SectionMousePoll) && ok(SectionMouseAcceleration);
    if (PreBenchReplyValues.referenceData) pass = pass && ok(SectionBoostFrequency);
    if (live.hasBattery) pass = pass && ok(SectionPowerSource);
    if (PreBenchReplyValues.ramFrequencyOk) pass = pass && ok(SectionMemory);
    return pass;
}

float PreBenchScore(const PreBenchData& data)
{
    double sum = 0;
    int count = 0;
    if (Counts(data, SectionProcessorLoad))
    {
        sum += (4.0 - data.cpuLoad) * 0.25;
        ++count;
    }
    // A figure that could not be measured neither helps nor hurts the score.
    if (CfApplies(data) && Counts(data, SectionBoostFrequency))
    {
        const double p = data.percentile;
        // Below 50 the term falls twice as fast and reaches zero at the pass limit: 45 gives 0.25
        // and 40 gives 0. Both formulas give 0.5 at 50, so there is no jump.
        sum += p < 50 ? (p - 40) / 40 * 2 : p / 100;
        ++count;
    }
    if (data.gpuLoadKnown && Counts(data, SectionGraphicsLoad))
    {
        sum += (4.0 - data.gpuLoad) * 0.25;
        ++count;
    }
    // With no section counted there is nothing to divide by, and the score is 0.
    return count == 0 ? 0.0f : static_cast<float>(sum / count * 100.0);
}

// The letters are p for pass, f for fail and u for a check that does not apply or has no reading.
// Skipping does not show here, as the marks come from the rows alone. The frequency is in tenths
// of a GHz, so 4.2 GHz reads CF42.
std::string PreBenchSummary(const PreBenchData& data, const PreBenchLive& live)
{
    const auto& rows = data.rows;
    std::string text = fmt::format(
        "({}CL{:.0f}.{}CF{:.0f}.{}GL{:.0f}.{}RF.{}DR{}.{}MP{}.{}MA{})", Mark(rows[SectionProcessorLoad].pass),
        data.cpuLoad, CfApplies(data) ? Mark(rows[SectionBoostFrequency].pass) : "u", data.frequency * 10,
        data.gpuLoadKnown ? Mark(rows[SectionGraphicsLoad].pass) : "u", data.gpuLoad,
        PreBenchReplyValues.ramFrequencyOk ? Mark(rows[SectionMemory].pass) : "u",
        data.refreshKnown ? Mark(rows[SectionRefreshRate].pass) : "u", data.refreshRate, Mark(rows[SectionMousePoll].pass), live.maxPollRate,
        Mark(rows[SectionMouseAcceleration].pass),
        live.hasBattery ? fmt::format(".{}PS", Mark(rows[SectionPowerSource].pass)) : "");
    return text;
}

// Expects the four steps to be complete and the mouse and power pass flags to be set already,
// which PreBenchFrameSteps does earlier in the same frame. The order inside matters too: figures,
// then rows, then the score and the verdict built from them.
std::string FinishPreBench(PreBenchData& data, const PreBenchLive& live)
{
    auto& rows = data.rows;
    // The loads take the worst of the four steps, so one busy moment is enough to fail; frequency
    // and percentile below take the mean.
    data.cpuLoad = *std::max_element(data.cpuLoadPerStep.begin(), data.cpuLoadPerStep.end());
    data.gpuLoad = *std::max_element(data.gpuLoadPerStep.begin(), data.gpuLoadPerStep.end());
    double frequencySum = 0;
    double percentileSum = 0;
    for (std::size_t i = 0; i < 4; ++i)
    {
        frequencySum += data.frequencyPerStep[i];
        percentileSum += data.percentilePerStep[i];
    }
    data.frequency = frequencySum * 0.25;
    // Rounded before the pass test, so the shown number and the verdict agree: a mean of 39.5
    // becomes 40 and passes.
    data.percentile = std::round(percentileSum * 0.25);

    PreBenchRow& cl = rows[SectionProcessorLoad];
    cl.pass = data.cpuLoad <= 4.0;
    cl.line = fmt::format("Load: {:.1f}%", data.cpuLoad);
    cl.rating = RateLoad(data.cpuLoad);
    cl.ratingTable = LoadRatingTable;
    cl.detail = fmt::format("\uE322 Peak background load: {:.1f}%", data.cpuLoad);
    // Frequencies measured under heavy background load are not put into the results.
    if (cl.pass) StoreFrequencyResult(data);

    PreBenchRow& cf = rows[SectionBoostFrequency];
    if (CfApplies(data))
    {
        const int p = static_cast<int>(data.percentile);
        cf.pass = data.percentile >= 40;
        cf.line = fmt::format("Freq: {:.2f} GHz ({}{})", data.frequency, p, OrdinalSuffix(p));
        cf.rating = RatePercentile(data.percentile);
        cf.ratingTable = PercentileRatingTable;
        cf.detail = fmt::format("\uEC1C Frequency {:.2f} GHz ({:.0f}{} percentile)", data.frequency, data.percentile,
                                OrdinalSuffix(p));
    }
    else if (PreBenchReplyValues.referenceData)
    {
        // Passes so that AllChecksPass, which asks for this section whenever there is reference
        // data, is not held back by a missing reading. CfApplies keeps it out of the score.
        cf.pass = true;
        cf.line = "Freq: unknown";
        cf.detail = "\uEC1C Frequency unknown: this machine does not report its clock";
    }

    PreBenchRow& gl = rows[SectionGraphicsLoad];
    if (data.gpuLoadKnown)
    {
        gl.pass = data.gpuLoad <= 4.0;
        gl.line = fmt::format("Load: {:.1f}%", data.gpuLoad);
        gl.rating = RateLoad(data.gpuLoad);
        gl.ratingTable = LoadRatingTable;
        gl.detail = fmt::format("\uEA28 Background load: {:.1f}%", data.gpuLoad);
    }
    else
    {
        gl.pass = true;
        gl.line = "Load: unknown";
        gl.rating.clear();
        gl.ratingTable = nullptr;
        gl.detail = "\uEA28 Background load unknown: the graphics driver does not report it";
    }

    PreBenchRow& rf = rows[SectionMemory];
    const int ramReference = PreBenchReplyValues.ramFrequencyReference;
    const std::string ramDetail =
        fmt::format("\uEC1C Frequency {}{} MHz", RamSpeed, ramReference != 0 ? fmt::format("/{}", ramReference) : "");
    if (PreBenchReplyValues.ramFrequencyOk)
    {
        // Tolerates a difference of up to 10 MHz either way: 3190 against 3200 passes, 3189 does
        // not.
        rf.pass = std::abs(RamSpeed - ramReference) < 11;
        rf.line = fmt::format(UserDefaultLocale(), "Freq: {:L} MHz", RamSpeed);
        rf.rating = rf.pass ? GoodWord("Maximum") : BadWord("Not maximum");
        rf.detail = ramDetail;
    }
    else
    {
        // No reference to compare with: the row passes, has no rating, and shows the speed only if
        // one is known.
        rf.pass = true;
        rf.rating.clear();
        rf.line = RamSpeed != 0 ? fmt::format(UserDefaultLocale(), "Freq: {:L} MHz", RamSpeed) : "Modules";
        rf.detail = RamSpeed != 0 ? ramDetail : "";
    }

    PreBenchRow& dr = rows[SectionRefreshRate];
    if (data.refreshKnown)
    {
        dr.pass = data.refreshAtMaximum;
        dr.line = fmt::format("Refresh: {} Hz", data.refreshRate);
        dr.rating = dr.pass ? GoodWord("Maximum") : BadWord("Not maximum");
        dr.detail = data.refreshText;
    }
    else
    {
        // A display that does not tell its rates (a virtual one) is neither at its
        // maximum nor below it.
        dr.pass = true;
        dr.rating.clear();
        if (data.refreshRate > 0)
        {
            dr.line = fmt::format("Refresh: {} Hz", data.refreshRate);
            dr.detail = fmt::format("\uEF5B Refresh rate {} Hz, the display's highest unknown", data.refreshRate);
        }
        else
        {
            dr.line = "Refresh: unknown";
            dr.detail = "\uEF5B Refresh rate unknown: the display does not report it";
        }
    }

    const float score = PreBenchScore(data);
    const bool allPass = AllChecksPass(data, live);
    std::string event = fmt::format("{}PB{:.0f}{}", allPass ? "sp" : "sf", score, PreBenchSummary(data, live));
    // Adds the first process of the table with its share. An empty table has no front element,
    // hence the test.
    if (!data.processTable.empty())
        event += fmt::format("[{},{:.2f}]", data.processTable.front().name, data.processTable.front().share);
    if (allPass)
    {
        PlayWaveSound(0, 1.0f, 0.0f, 0.0f);
        PreBenchFlags.successPlayed = true;
    }
    else
    {
        PlayErrorSound();
    }
    EventTrail::Add(event);

    // What passes now is already part of the outcome event. Marking it as reported leaves only
    // later improvements for PreBenchFrameSteps to announce, such as a mouse that reaches 1000 Hz
    // after the measurement ended at 400.
    PreBenchFlags.reportedMP = rows[SectionMousePoll].pass;
    PreBenchFlags.reportedMA = rows[SectionMouseAcceleration].pass;
    if (live.hasBattery) PreBenchFlags.reportedPS = rows[SectionPowerSource].pass;
    // Half of the usual 4 seconds, so the load finder's first refresh comes sooner and its bar
    // starts half full.
    LoadFinder.countdown = 2.0;

    // The session outlives a retry, so it is created only when there is none. If that fails the
    // pointer stays null and the rest of the window works without it.
    if (!ShellSession)
    {
        try
        {
            ShellSession = std::make_unique<PowerShellSession>();
        }
        catch (const std::exception& e)
        {
            ReportPsFatal(fmt::format("Make_{}", e.what()));
        }
    }
    return event;
}

std::pair<std::string, std::string> CalculatingText(double time)
{
    static const char* const glyphs[4] = {"\uE88B", "\uEA5B", "\uE88C", "\uEA5C"};
    // Three changes a second, with the cycle repeating every 4/3 seconds: time 1.0 gives index 3
    // and three full stops, time 1.5 gives 4.5 modulo 4 and index 0. The clamp keeps a negative
    // time inside the glyph array.
    const int n = std::clamp(static_cast<int>(std::fmod(time * 3.0, 4.0)), 0, 3);
    return {glyphs[n], " Calculating" + std::string(static_cast<std::size_t>(n), '.')};
}

// Parsing goes into a local value that is moved into place only at the end, so an exception on the
// way cannot leave a half-changed document.
void HandlePsResult(const PsResult& result)
{
    const std::string name(ScriptName(result.id));
    try
    {
        switch (result.id)
        {
        case ScriptMemoryModules:
        case ScriptDrives:
        {
            nlohmann::ordered_json document = nlohmann::ordered_json::parse(result.text);
            // CheckScriptError decides only about the trimming; the document is stored in either
            // case.
            if (!CheckScriptError(document, name)) TrimJsonStrings(document);
            (result.id == ScriptMemoryModules ? PreBenchFlags.memoryModules : PreBenchFlags.drives) =
                std::move(document);
            break;
        }
        case ScriptSystem:
        {
            nlohmann::ordered_json document = nlohmann::ordered_json::parse(result.text);
            TrimJsonStrings(document);
            PreBenchFlags.computerInfo = std::move(document);
            break;
        }
        case ScriptSpin:
            LogLine("E: Completed {}s spin", result.text);
            break;
        default:
            LogLine("E: Unknown CmdType {} {} {}", result.id, result.isError, result.text);
            break;
        }
    }
    catch (const std::exception& e)
    {
        ReportPsSoftError(name, fmt::format("Par_{}", e.what()));
    }
}

// Results that come before an error in the same batch have already been handled when the error
// ends the loop.
void CollectPsResults()
{
    if (!ShellSession) return;
    for (const PsResult& result : ShellSession->TakeResults())
    {
        if (result.isError)
        {
            // The rest of this frame's results go with the session.
            ReportPsFatal(fmt::format("{}_Collect_{}", ScriptName(result.id), result.text));
            return;
        }
        HandlePsResult(result);
    }
}

void PreBenchFrameSteps(PreBenchData& data, const PreBenchLive& live, double time)
{
    auto& rows = data.rows;
    // These flags are set before anything else because both FinishPreBench and AllChecksPass read
    // them in this frame. The poll limit is exclusive: 450 Hz fails and 500 Hz passes.
    rows[SectionMousePoll].pass = live.maxPollRate > 450;
    rows[SectionMouseAcceleration].pass = !live.accelerationOn;
    if (live.hasBattery) rows[SectionPowerSource].pass = !live.onBattery;

    if (!data.done)
    {
        const auto [glyph, text] = CalculatingText(time);
        rows[SectionProcessorLoad].line = fmt::format("Load: {:.1f}%  {}", data.cpuLoad, glyph);
        if (PreBenchReplyValues.referenceData)
            rows[SectionBoostFrequency].line = fmt::format("Freq: {:.2f} GHz  {}", data.frequency, glyph);
        rows[SectionGraphicsLoad].line = fmt::format("Load: {:.1f}%  {}", data.gpuLoad, glyph);
        rows[SectionMemory].line = "Freq  " + glyph;
        rows[SectionRefreshRate].line = "Refresh  " + glyph;
        rows[SectionMousePoll].line = "Max poll  " + glyph;
        rows[SectionMouseAcceleration].line = "EPP  " + glyph;
        if (live.hasBattery) rows[SectionPowerSource].line = "Source  " + glyph;
        // The value PreBenchSectionCount stands for no open section and would index past the end
        // of the rows.
        if (PreBenchWindow.openSection < static_cast<int>(PreBenchSectionCount))
            rows[static_cast<std::size_t>(PreBenchWindow.openSection)].detail = glyph + text;
        // Cleared on each measuring frame, so a retry gets its own finish, sounds and reports once
        // data.done is set again.
        PreBenchFlags.finished = false;
        PreBenchFlags.successPlayed = false;
        PreBenchFlags.reportedMP = PreBenchFlags.reportedMA = PreBenchFlags.reportedPS = false;
        // Shell results stay in the session until the measurement is done, since they are
        // collected further down.
        return;
    }

    // The flag is set before the call and stays set, so the finish runs once even though data.done
    // remains true in later frames.
    if (!PreBenchFlags.finished)
    {
        PreBenchFlags.finished = true;
        FinishPreBench(data, live);
    }
    CollectPsResults();
    const bool allPass = AllChecksPass(data, live);

    // Announces a check that has come to pass since the finish, once per measurement even if it
    // fails and passes again. A skipped section stays silent.
    const auto report = [&](PreBenchSection section, bool& reported, const std::string& code)
    {
        if (!rows[section].pass || PreBenchFlags.skipped[section] || reported) return;
        reported = true;
        // The success sound is kept for the moment when the open section was the last one missing;
        // other improvements get a plain click.
        if (PreBenchWindow.openSection == static_cast<int>(section) && allPass && !PreBenchFlags.successPlayed)
        {
            PlayWaveSound(0, 1.0f, 0.0f, 0.0f);
            PreBenchFlags.successPlayed = true;
        }
        else
        {
            PlayClickSound();
        }
        EventTrail::Add(code);
    };
    report(SectionMousePoll, PreBenchFlags.reportedMP, fmt::format("PBpMP{}", live.maxPollRate));
    report(SectionMouseAcceleration, PreBenchFlags.reportedMA, "PBpMA");
    if (live.hasBattery) report(SectionPowerSource, PreBenchFlags.reportedPS, "PBpPS");

    PreBenchRow& mp = rows[SectionMousePoll];
    mp.line = fmt::format("Max poll: {} Hz", live.maxPollRate);
    mp.rating = mp.pass ? GoodWord("Fast") : BadWord("Slow");
    mp.detail = fmt::format("\uE323 Live poll: {} Hz (max: {} Hz)", live.pollRate, live.maxPollRate);
    PreBenchRow& ma = rows[SectionMouseAcceleration];
    ma.line = fmt::format("EPP: {}", live.accelerationOn ? "on" : "off");
    ma.rating = ma.pass ? GoodWord("Linear") : BadWord("Nonlinear");
    ma.detail = fmt::format("\uE323 {}", ma.pass ? "Linear movement" : "Nonlinear movement");
    if (live.hasBattery)
    {
        PreBenchRow& ps = rows[SectionPowerSource];
        ps.line = fmt::format("Source: {}", live.onBattery ? "battery" : "wall");
        ps.rating = ps.pass ? GoodWord("Good") : BadWord("Limited");
        ps.detail = live.onBattery ? "\uE1A5 DC battery power" : "\uE63C AC wall power";
    }
}
