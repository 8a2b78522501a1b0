// A new user's whole run, as a person at the screen makes it (tests/Journey/Journey.h):
// Xvfb at 1920x1080, Mesa's software renderer, the web service program, the pointer
// and keyboard through the display server, the screen read with OCR; from an empty
// User folder through the welcome screen, the PreBench, the benchmark selection, the
// run engine's four phases, the cubes game (played), the GPU stress phase, the upload,
// the result page in headless Chromium, the run history, and the exit. One screenshot
// per step lands in build/<preset>/screenshots/journey/. Where the engine finds no
// drive to measure (a container, a chroot), it says why and skips the drives; the test
// then checks the rest of the run and says that it skipped the drive checks.
#include "StandIns/WebService/RunStore.h"
#include "tests/Journey/Journey.h"

#include <cmath>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <set>

namespace
{
namespace fs = std::filesystem;

#define JOURNEY_STEP(call)                                                                                     \
    try                                                                                                        \
    {                                                                                                          \
        call;                                                                                                  \
    }                                                                                                          \
    catch (const JourneyFailure& failure)                                                                      \
    {                                                                                                          \
        FAIL() << failure.what();                                                                              \
    }

bool Installed(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= folders.size();)
    {
        const std::size_t end = std::min(folders.find(':', from), folders.size());
        if (fs::exists(fs::path(folders.substr(from, end - from)) / program)) return true;
        from = end + 1;
    }
    return false;
}

// Every numeric value of a component's "benchmarks" (an object, or an array of objects).
std::vector<double> MeasuredValues(const nlohmann::json& component)
{
    std::vector<double> values;
    const auto add = [&](const nlohmann::json& object)
    {
        if (!object.is_object()) return;
        for (const auto& [key, value] : object.items())
        {
            if (value.is_number()) values.push_back(value.get<double>());
            if (!value.is_string()) continue;
            const std::string& text = value.get_ref<const std::string&>();
            char* end = nullptr;
            const double number = std::strtod(text.c_str(), &end);
            if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(number)) values.push_back(number);
        }
    };
    const auto benchmarks = component.find("benchmarks");
    if (benchmarks == component.end()) return values;
    if (benchmarks->is_array())
        for (const auto& entry : *benchmarks)
            add(entry);
    else
        add(*benchmarks);
    return values;
}

std::string TagsRemoved(const std::string& html)
{
    std::string text = std::regex_replace(html, std::regex("<[^>]*>"), " ");
    return std::regex_replace(text, std::regex("\\s+"), " ");
}

struct PageSection
{
    std::string heading;
    std::string text;
    std::vector<double> values; // the numbers in the second cell of each table row
};

// The component sections of the result page, as the browser left the page.
std::vector<PageSection> ComponentSections(const std::string& dom)
{
    std::vector<PageSection> sections;
    const std::regex sectionPattern(R"(<section[^>]*class="component"[^>]*>([\s\S]*?)</section>)");
    const std::regex headingPattern(R"(<h2[^>]*>([\s\S]*?)</h2>)");
    const std::regex rowPattern(R"(<tr[^>]*>\s*<td[^>]*>[\s\S]*?</td>\s*<td[^>]*>([\s\S]*?)</td>)");
    for (std::sregex_iterator it(dom.begin(), dom.end(), sectionPattern), end; it != end; ++it)
    {
        PageSection section;
        const std::string body = (*it)[1];
        std::smatch heading;
        if (std::regex_search(body, heading, headingPattern)) section.heading = TagsRemoved(heading[1]);
        section.text = TagsRemoved(body);
        for (std::sregex_iterator row(body.begin(), body.end(), rowPattern); row != end; ++row)
        {
            const std::string cell = TagsRemoved((*row)[1]);
            std::string digits;
            for (const char c : cell)
                if (c != ',' && c != ' ') digits.push_back(c);
            char* stop = nullptr;
            const double number = std::strtod(digits.c_str(), &stop);
            if (!digits.empty() && stop != digits.c_str()) section.values.push_back(number);
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

bool Near(double a, double b)
{
    return std::fabs(a - b) <= 1e-4 * std::max(1.0, std::fabs(b));
}

// The history window's parts summary of a record: first letters with their counts.
std::string PartsText(const nlohmann::json& record)
{
    std::vector<std::pair<char, int>> parts;
    int total = 0;
    for (const auto& component : record.value("userComponents", nlohmann::json::array()))
    {
        const std::string type = component.value("uctype", std::string());
        if (type.empty()) continue;
        ++total;
        auto found = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.first == type[0]; });
        if (found == parts.end())
            parts.emplace_back(type[0], 1);
        else
            ++found->second;
    }
    std::string text;
    for (const auto& [letter, count] : parts)
        text += (text.empty() ? "" : "|") + std::string(1, letter) + (count > 1 ? std::to_string(count) : "");
    return fmt::format("{} ({})", text, total);
}

// Whether a line of the screen reads as a parts summary. OCR reads its bars as "|",
// "I", "l", "j" or "!", or not at all: only the letters of the component types, the
// counts and the brackets are compared.
bool ShowsPartsText(const ScreenWords& screen, const std::string& parts)
{
    const auto kept = [](const std::string& text)
    {
        std::string out;
        for (const char c : text)
            if ((c >= 'A' && c <= 'Z' && c != 'I') || (c >= '0' && c <= '9') || c == '(' || c == ')') out.push_back(c);
        return out;
    };
    std::map<int, std::string> lines;
    for (const ScreenWord& word : screen.words)
        lines[word.line] += word.text;
    const std::string wanted = kept(parts);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& line) { return kept(line.second).find(wanted) != std::string::npos; });
}

// Why the run engine skipped the drives, as it said; empty when it measured them.
std::string DriveSkipReason(const std::vector<SeenLine>& engineLines)
{
    constexpr std::string_view said = "Skipping the drive tests: ";
    for (const SeenLine& line : engineLines)
        if (const std::size_t at = line.text.find(said); at != std::string::npos)
            return line.text.substr(at + said.size());
    return {};
}

std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> FolderState(const fs::path& folder)
{
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> state;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_regular_file()) state[it->path().string()] = {it->file_size(), it->last_write_time()};
    return state;
}

TEST(JourneyTest, NewUserRunsTheBenchmarksFromTheWelcomeScreenToTheRunHistory)
{
    for (const char* program : {"Xvfb", "tesseract", "chromium", "certutil"})
        if (!Installed(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
    const fs::path bin = QRX_TEST_BIN_DIR;
    const auto buildFolderBefore = FolderState(bin / "App");

    JourneyOptions options;
    options.programs = bin;
    options.screenshots = bin.parent_path() / "screenshots" / "journey";
    std::error_code ignored;
    fs::remove_all(options.screenshots, ignored);
    options.progress = [](const std::string& line) { std::cout << "journey " << line << std::endl; };
    Journey journey(options);
    BrowserPage page;
    HistoryView history;
    int exitCode = -1;
    JOURNEY_STEP(journey.Start());
    JOURNEY_STEP(journey.Welcome());
    JOURNEY_STEP(journey.PreBench());
    JOURNEY_STEP(journey.Selection());
    JOURNEY_STEP(journey.Engine());
    JOURNEY_STEP(journey.CubesGame());
    JOURNEY_STEP(journey.StressTest());
    JOURNEY_STEP(journey.Upload());
    JOURNEY_STEP(page = journey.ResultPage());
    JOURNEY_STEP(history = journey.History());
    JOURNEY_STEP(exitCode = journey.Exit());
    std::cout << "journey took " << journey.Now() << " s; screenshots in " << options.screenshots << std::endl;

    // A machine whose volumes are on no disk device (a container, a chroot) has no
    // drive to measure: the engine says so and skips them, and the run holds the rest.
    const std::string skipped = DriveSkipReason(journey.EngineLines());
    if (!skipped.empty())
        std::cout << "journey: the drive checks were skipped, as the run engine skipped the drives: " << skipped
                  << std::endl;
    const std::multiset<std::string> measuredTypes =
        skipped.empty() ? std::multiset<std::string>{"CPU", "GPU", "RAM", "SSD"}
                        : std::multiset<std::string>{"CPU", "GPU", "RAM"};

    // The program went through every state of the run, in order, and logged no error.
    std::string log;
    for (const SeenLine& line : journey.LogLines())
        log += line.text + "\n";
    std::size_t at = 0;
    for (const char* expected :
         {"SessionState CheckVersion -> Welcome", "SessionState Welcome -> RunningPrebench",
          "SessionState RunningPrebench -> ShowPrebenchRes", "SessionState ShowPrebenchRes -> SelectBenchmarks",
          "SessionState SelectBenchmarks -> Launch", "TarvosetRunEngine start1111", "SessionState Launch -> CPU",
          "SessionState CPU -> RAM", "SessionState RAM -> SSD", "SessionState SSD -> GPU", "D: Queue SwitchToCubes",
          "CubesState StartPlayingIn3 -> Playing", "D: ToggleCaptureMouse true", "CubesState Playing -> Despawning",
          "CubesState Despawned -> ExplodingCubes", "CubesState ExplodingCubes -> RunwayDanube",
          "I: Post benchmarks ok", "I: Wrote run result:", "I: Open browser:", "D: Tarvoset clean exit!"})
    {
        const std::size_t found = log.find(expected, at);
        EXPECT_NE(found, std::string::npos) << "\"" << expected << "\" missing or out of order in\n" << log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(log.find("I: RunEngine exit clean"), std::string::npos);
    EXPECT_NE(log.find("I: RunEngine processed payload ok cleanup:true"), std::string::npos);
    for (std::size_t from = 0; (from = log.find("E: ", from)) != std::string::npos; ++from)
        ADD_FAILURE() << "error line: " << log.substr(from, log.find('\n', from) - from);
    EXPECT_EQ(exitCode, 0);

    // The uploaded run holds the four measured components and the game that was played.
    const std::smatch address = [&]
    {
        std::smatch m;
        std::regex_search(page.address, m, std::regex(R"(^https://localhost:\d+/UserRun/(\d+)$)"));
        return m;
    }();
    ASSERT_FALSE(address.empty()) << "the browser was given " << page.address;
    RunStore store(journey.ServiceData() / "runs.db");
    const auto stored = store.Run(std::stoll(address[1]));
    ASSERT_TRUE(stored.has_value());
    const nlohmann::json& document = stored->document;
    ASSERT_TRUE(document.contains("components") && document["components"].is_array()) << document.dump(2);
    EXPECT_EQ(document["components"].size(), measuredTypes.size()) << "CPU, RAM, drive and GPU";
    const nlohmann::json aimtrix = document.value("aimtrix", nlohmann::json::object());
    const nlohmann::json game = aimtrix.value("aimtrixInfo", nlohmann::json::object());
    EXPECT_GT(std::stoi(game.value("AXGameShots", std::string("0"))), 0) << aimtrix.dump(2);
    EXPECT_GE(aimtrix.value("aimtrixData", nlohmann::json::array()).size(), 20u)
        << "about a row per second of the 30 s game";
    EXPECT_NE(game.value("AXBenchFps", std::string()), "") << "the stress phase's figures";

    // The result page shows every measured component with its scores.
    const std::vector<PageSection> sections = ComponentSections(page.dom);
    EXPECT_EQ(page.dom.find("No scores."), std::string::npos) << TagsRemoved(page.dom);
    std::set<std::string> types;
    for (const PageSection& section : sections)
    {
        std::smatch type;
        if (std::regex_search(section.text, type, std::regex(R"(\(([A-Z]{3})\))"))) types.insert(type[1]);
    }
    EXPECT_EQ(types, std::set<std::string>(measuredTypes.begin(), measuredTypes.end())) << TagsRemoved(page.dom);
    for (const auto& component : document["components"])
    {
        const std::vector<double> measured = MeasuredValues(component);
        EXPECT_FALSE(measured.empty()) << "a component without scores: " << component.dump();
        const auto shows = [&](const PageSection& section)
        {
            return std::all_of(measured.begin(), measured.end(),
                               [&](double value)
                               {
                                   return std::any_of(section.values.begin(), section.values.end(),
                                                      [&](double shown) { return Near(shown, value); });
                               });
        };
        EXPECT_TRUE(std::any_of(sections.begin(), sections.end(), shows))
            << "no section of the page shows every score of " << component.dump() << "\npage: " << TagsRemoved(page.dom);
    }

    // The history window lists the run with its components, and each component's
    // details window its bench columns.
    const nlohmann::json& record = history.record;
    std::multiset<std::string> recordTypes;
    for (const auto& component : record["userComponents"])
        recordTypes.insert(component.value("uctype", std::string()));
    EXPECT_EQ(recordTypes, measuredTypes) << record.dump(2);
    const auto readingsText = [](const std::vector<ScreenWords>& readings)
    {
        std::string text;
        for (const ScreenWords& words : readings)
            text += "\n  " + words.Text();
        return text;
    };
    const std::string listText = readingsText(history.list);
    EXPECT_TRUE(std::any_of(history.list.begin(), history.list.end(),
                            [&](const ScreenWords& words) { return ShowsPartsText(words, PartsText(record)); }))
        << "the list should show " << PartsText(record) << "; it reads:" << listText;
    EXPECT_TRUE(std::any_of(history.list.begin(), history.list.end(),
                            [](const ScreenWords& words) { return words.Shows("Full Suite"); }))
        << listText;
    std::map<std::string, int> ordinals;
    for (const auto& component : record["userComponents"])
    {
        const std::string type = component.value("uctype", std::string());
        const int ordinal = ++ordinals[type];
        const std::string label = ordinal > 1 ? fmt::format("{}.{}", type, ordinal) : type;
        const std::string description = component.value("ucdesc", std::string());
        if (!description.empty())
        {
            EXPECT_TRUE(AnyShowsLoosely(history.list, description)) << description << "; the list reads:" << listText;
        }
        const std::vector<ScreenWords>& details = history.details[label];
        EXPECT_FALSE(component.value("ucbenchcols", nlohmann::json::array()).empty())
            << label << " has no bench columns: " << component.dump();
        for (const std::string& text : DetailsTexts(component))
            EXPECT_TRUE(AnyShowsLoosely(details, text))
                << label << " shows no \"" << text << "\"; it reads:" << readingsText(details);
    }

    // One screenshot per step; the build's program folder was only read: it is as it
    // was before (with whatever the user's own runs left in it).
    for (const char* step : {"welcome", "prebench", "selection", "engine-cpu", "engine-ram", "engine-drives",
                             "engine-gpu", "cubes-game", "stress-test", "upload", "result-page", "history"})
        EXPECT_TRUE(std::any_of(journey.Screenshots().begin(), journey.Screenshots().end(),
                                [&](const fs::path& shot) { return shot.filename().string().find(step) == 3; }))
            << "no screenshot of " << step;
    EXPECT_EQ(FolderState(bin / "App"), buildFolderBefore);
}
} // namespace
