#include "StandIns/WebService/ResultPage.h"

#include "StandIns/WebService/HttpRequest.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace
{
// A text or number that reads whole as a finite number.
std::optional<double> NumberOf(const nlohmann::json& value)
{
    if (value.is_number())
    {
        const double number = value.get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    double number = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return std::nullopt;
    return number;
}

std::string TextOf(const nlohmann::json& object, const char* key)
{
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    if (found == object.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    return {};
}

std::string FormatScore(double value)
{
    return fmt::format("{:.6g}", value);
}

std::string FormatTime(long long ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

constexpr const char* Style = R"(
body{font-family:DejaVu Sans,sans-serif;margin:24px;background:#f4f5f7;color:#1d2330}
h1{font-size:26px;margin:0 0 4px} h2{font-size:20px;margin:0 0 8px}
.meta{color:#5b6475;margin-bottom:18px}
section{background:#fff;border-radius:8px;padding:14px 18px;margin-bottom:14px;box-shadow:0 1px 3px #0002}
table{border-collapse:collapse;width:100%} td,th{padding:4px 8px;text-align:left;font-size:14px}
tr:nth-child(even){background:#f7f8fa}
.bar{position:relative;height:14px;background:#e3e6ec;border-radius:3px;width:360px}
.fill{position:absolute;left:0;top:0;bottom:0;background:#3b7ddd;border-radius:3px}
.median{position:absolute;top:-3px;bottom:-3px;width:2px;background:#d9822b}
.legend{color:#5b6475;font-size:13px}
.family{color:#5b6475;font-size:14px}
)";
} // namespace

std::string ComponentType(const std::string& family)
{
    if (family == "Processor") return "CPU";
    if (family == "Graphics Card") return "GPU";
    if (family == "Drive") return "SSD";
    if (family == "Memory Kit") return "RAM";
    return "OTH";
}

std::string FamilyOfScores(const std::vector<std::pair<std::string, double>>& scores)
{
    // The names the benchmark programs and the run engine give their results.
    for (const auto& [label, value] : scores)
    {
        if (label.ends_with("RAMBench")) return "Memory Kit";
        if (label.ends_with("CPUBench")) return "Processor";
        if (label.starts_with("dx09") || label.starts_with("dx10")) return "Graphics Card";
        if (label == "sequentialRead" || label == "sequentialWrite") return "Drive";
    }
    return {};
}

std::string ComponentTitle(const ComponentScores& part)
{
    if (!part.model.empty()) return part.model;
    if (!part.family.empty()) return part.family;
    return "Unnamed part";
}

std::vector<ComponentScores> ExtractScores(const nlohmann::json& document)
{
    std::vector<ComponentScores> parts;
    if (!document.is_object()) return parts;
    const auto components = document.find("components");
    if (components == document.end() || !components->is_array()) return parts;
    for (const auto& component : *components)
    {
        if (!component.is_object()) continue;
        ComponentScores part;
        const auto info = component.find("componentInfo");
        if (info != component.end())
        {
            part.family = TextOf(*info, "familyGroup");
            part.model = TextOf(*info, "phyModel");
        }
        const auto benchmarks = component.find("benchmarks");
        if (benchmarks != component.end() && benchmarks->is_object())
        {
            for (const auto& [key, value] : benchmarks->items())
                if (const auto number = NumberOf(value)) part.scores.emplace_back(key, *number);
        }
        else if (benchmarks != component.end() && benchmarks->is_array())
        {
            for (const auto& bench : *benchmarks)
            {
                if (!bench.is_object()) continue;
                std::string prefix;
                for (const auto& [key, value] : bench.items())
                    if (value.is_string() && !NumberOf(value) && !value.get_ref<const std::string&>().empty())
                    {
                        prefix = value.get<std::string>() + " ";
                        break;
                    }
                for (const auto& [key, value] : bench.items())
                    if (const auto number = NumberOf(value)) part.scores.emplace_back(prefix + key, *number);
            }
        }
        if (part.family.empty()) part.family = FamilyOfScores(part.scores);
        parts.push_back(std::move(part));
    }
    return parts;
}

nlohmann::json BuildRunRecord(long long id, long long receivedMs, const nlohmann::json& document,
                              const std::vector<ComponentScores>& components, const std::string& pageAddress)
{
    nlohmann::json record = nlohmann::json::object();
    const nlohmann::json systemInfo =
        document.is_object() && document.contains("systemInfo") ? document["systemInfo"] : nlohmann::json();
    record["urid"] = id;
    record["urts"] = receivedMs;
    record["urstatus"] = 100;
    const auto joined = [&](const char* first, const char* second)
    {
        std::string name = TextOf(systemInfo, first);
        const std::string more = TextOf(systemInfo, second);
        if (!more.empty()) name += (name.empty() ? "" : " ") + more;
        return name;
    };
    std::string name = joined("compSysManu", "compSysModel");
    if (name.empty()) name = joined("mbManu", "mbModel");
    record["urmsname"] = name.empty() ? std::string("Unnamed PC") : name;
    record["urmsurl"] = pageAddress;
    record["urrjwarn"] = "";
    if (systemInfo.is_object() && systemInfo.contains("qrxVersion"))
        if (const auto version = NumberOf(systemInfo["qrxVersion"])) record["urqrxver"] = *version;
    nlohmann::json list = nlohmann::json::array();
    for (const ComponentScores& part : components)
    {
        nlohmann::json columns = nlohmann::json::array();
        for (const auto& [label, value] : part.scores)
            columns.push_back({{label, value}});
        list.push_back({{"uctype", ComponentType(part.family)},
                        {"ucstatus", 100},
                        {"ucurl", pageAddress},
                        {"ucdesc", part.model.empty() ? part.family : part.model},
                        {"ucdisq", ""},
                        {"ucbenchcols", columns}});
    }
    record["userComponents"] = list;
    return record;
}

std::vector<std::pair<std::string, std::string>> SystemRows(const nlohmann::json& document)
{
    std::vector<std::pair<std::string, std::string>> rows;
    if (!document.is_object()) return rows;
    const auto info = document.find("systemInfo");
    if (info == document.end() || !info->is_object()) return rows;
    for (const auto& [key, value] : info->items())
        rows.emplace_back(key, value.is_string() ? value.get<std::string>()
                                                 : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return rows;
}

std::string RenderResultPage(const ResultPageView& view)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
    html += fmt::format("<title>Run {} - QRX results</title><style>{}</style></head><body>\n", view.id, Style);
    html += fmt::format("<h1>Run {}</h1><div class=\"meta\">{} run, uploaded {}</div>\n", view.id,
                        view.kind == "selective" ? "Selective" : "Full", FormatTime(view.receivedMs));

    html += "<section id=\"system\"><h2>System</h2><table>\n";
    for (const auto& [name, text] : view.system)
        html += "<tr><th>" + EscapeHtml(name) + "</th><td>" + EscapeHtml(text) + "</td></tr>\n";
    html += "</table></section>\n";

    for (std::size_t c = 0; c < view.components.size(); ++c)
    {
        const ComponentScores& part = view.components[c];
        html += "<section class=\"component\"><h2>" + EscapeHtml(ComponentTitle(part)) +
                "</h2><div class=\"family\">" + EscapeHtml(part.family) + " (" + ComponentType(part.family) +
                ")</div>\n";
        if (part.scores.empty())
        {
            html += "<p>No scores.</p></section>\n";
            continue;
        }
        html += "<table><tr><th>Score</th><th>Value</th><th>Against all stored runs</th><th>Best</th>"
                "<th>Median</th></tr>\n";
        for (std::size_t s = 0; s < part.scores.size(); ++s)
        {
            const auto& [label, value] = part.scores[s];
            const ScoreStats stats = c < view.stats.size() && s < view.stats[c].size() ? view.stats[c][s] : ScoreStats{};
            const double scale = stats.best > 0.0 ? stats.best : (value > 0.0 ? value : 1.0);
            const double fill = std::clamp(value / scale * 100.0, 0.0, 100.0);
            const double median = std::clamp(stats.median / scale * 100.0, 0.0, 100.0);
            html += fmt::format("<tr><td>{}</td><td>{}</td><td><div class=\"bar\"><div class=\"fill\" "
                                "style=\"width:{:.1f}%\"></div><div class=\"median\" style=\"left:{:.1f}%\">"
                                "</div></div></td><td>{}</td><td>{}</td></tr>\n",
                                EscapeHtml(label), FormatScore(value), fill, median, FormatScore(stats.best),
                                FormatScore(stats.median));
        }
        html += fmt::format("</table><div class=\"legend\">Bars: this run against the best of {} stored runs; "
                            "the orange mark is their median.</div></section>\n",
                            view.stats.size() > c && !view.stats[c].empty() ? view.stats[c][0].runs : 0);
    }
    if (view.components.empty()) html += "<section><p>This run holds no components.</p></section>\n";
    html += "</body></html>\n";
    return html;
}

std::string RenderNotFoundPage(const std::string& what)
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Not found</title></head><body><h1>Not "
           "found</h1><p>" +
           EscapeHtml(what) + "</p></body></html>\n";
}

std::string RenderSignInPage()
{
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in - QRX</title>"
        "<style>{}</style></head><body>\n<h1>Sign in</h1>\n<section><p>This web service keeps no "
        "accounts: every copy of Tarvoset that talks to it is served as a guest, and its runs are "
        "stored and shown without signing in.</p><p>You can close this page and go back to "
        "Tarvoset.</p></section>\n</body></html>\n",
        Style);
}
