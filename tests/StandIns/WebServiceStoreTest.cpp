// The web service's store under hostile uploads: run documents beyond their bounds,
// standings that a few outlandish runs cannot move, runs sent twice, a store at its
// bound, every write within it while a reader holds the log back or the disk is short,
// a store of an earlier version read within the bounds, and the store's promises over
// seeded random mixes of uploads, sessions, messages, a reader and restarts.
#include "Core/PayloadCodec.h"
#include "StandIns/WebService/WebService.h"
#include "tests/StandIns/WebServiceFixture.h"
#include "tests/TempFolder.h"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <thread>
#include <tuple>

namespace
{
const char* const FullRun = "/apilog/fullbench/GCPostFullBenchmarks/blank";

std::string Upload(const nlohmann::json& document)
{
    return "payload=" + EncodePayload(document.dump());
}

RequestHead Get(long long id)
{
    RequestHead get;
    get.method = "GET";
    get.target = "/UserRun/" + std::to_string(id);
    return get;
}

std::string PageOf(WebService& service, long long id)
{
    const ServiceReply page = service.Handle(Get(id), "");
    EXPECT_EQ(page.status, 200) << id;
    return page.body;
}

// The real run with every score multiplied by `factor` (and so a run of its own).
nlohmann::json ScaledRun(double factor)
{
    nlohmann::json document = nlohmann::json::parse(RealRunDocument());
    for (auto& component : document["components"])
        for (auto& [label, value] : component["benchmarks"].items())
            value = fmt::format("{:.1f}", std::stod(value.get<std::string>()) * factor);
    return document;
}

// The real run with every score set to `value`.
nlohmann::json RunOfValue(const std::string& value)
{
    nlohmann::json document = nlohmann::json::parse(RealRunDocument());
    for (auto& component : document["components"])
        for (auto& [label, score] : component["benchmarks"].items())
            score = value;
    return document;
}

// A run of one component of `family` that holds `label` `times` times at `value`.
std::string RepeatedLabel(const std::string& family, const std::string& label, const std::string& value,
                          int times)
{
    std::string text =
        R"({"components":[{"componentInfo":{"familyGroup":")" + family + R"("},"benchmarks":[)";
    for (int i = 0; i < times; ++i)
        text += (i == 0 ? "" : ",") + fmt::format(R"({{"{}":"{}"}})", label, value);
    return text + "]}]}";
}

// The bars' widths of a page: this run's values against the best of each label.
std::vector<std::string> BarWidths(const std::string& page)
{
    std::vector<std::string> widths;
    const std::regex fill(R"(class="fill" style="width:([0-9.]+)%")");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), fill); it != std::sregex_iterator(); ++it)
        widths.push_back((*it)[1]);
    return widths;
}

// The buckets the store keeps for these values of a label.
std::vector<StandingBucket> BucketsOf(const std::vector<double>& values)
{
    std::map<int, StandingBucket> buckets;
    for (const double value : values)
    {
        const int step = StandingStep(value);
        auto [at, added] = buckets.try_emplace(step, StandingBucket{step, 0, value, value});
        ++at->second.runs;
        at->second.low = std::min(at->second.low, value);
        at->second.high = std::max(at->second.high, value);
    }
    std::vector<StandingBucket> sorted;
    for (const auto& [step, bucket] : buckets)
        sorted.push_back(bucket);
    return sorted;
}

void Execute(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// The first column of the first row of a query, as text ("" without one).
std::string Query(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
        if (const auto* text = sqlite3_column_text(statement, 0)) value = reinterpret_cast<const char*>(text);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

std::string Hex(const std::string& text)
{
    std::string digits;
    for (const unsigned char c : text)
        digits += fmt::format("{:02x}", c);
    return digits;
}

// The statements that make a store of the oldest layout (the tables runs and scores
// alone, as the first version kept them) holding these runs, each with the scores that
// version stored with it; `scoreRows` gets each run's number of them.
std::string OldestStoreSql(const std::vector<nlohmann::json>& runs, std::vector<long long>& scoreRows)
{
    std::string sql = "CREATE TABLE runs(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
                      "received INTEGER NOT NULL, session TEXT NOT NULL, document TEXT NOT NULL);"
                      "CREATE TABLE scores(run_id INTEGER NOT NULL REFERENCES runs(id), part INTEGER NOT NULL, "
                      "family TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, value REAL NOT NULL);";
    scoreRows.clear();
    for (std::size_t r = 0; r < runs.size(); ++r)
    {
        sql += fmt::format("INSERT INTO runs VALUES({}, 'full', 0, 's', CAST(x'{}' AS TEXT));", r + 1,
                           Hex(runs[r].dump()));
        const std::vector<ComponentScores> parts = ExtractScores(runs[r]);
        scoreRows.push_back(0);
        for (std::size_t p = 0; p < parts.size(); ++p)
            for (const auto& [label, value] : parts[p].scores)
            {
                sql += fmt::format("INSERT INTO scores VALUES({}, {}, '{}', '', CAST(x'{}' AS TEXT), {});", r + 1, p,
                                   parts[p].family, Hex(label), value);
                ++scoreRows.back();
            }
    }
    return sql;
}

long long ScoreRowsOf(const std::filesystem::path& file, long long id)
{
    return std::stoll(Query(file, fmt::format("SELECT COUNT(*) FROM scores WHERE run_id = {}", id)));
}

// A `sqlite3` left open on the store in a read transaction: it holds back the log's
// checkpoint until it lets go.
class HeldReader
{
public:
    explicit HeldReader(const std::filesystem::path& file)
    {
        EXPECT_EQ(sqlite3_open(file.c_str(), &m_db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(m_db, "BEGIN; SELECT COUNT(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    ~HeldReader() { LetGo(); }
    HeldReader(const HeldReader&) = delete;
    HeldReader& operator=(const HeldReader&) = delete;
    void LetGo()
    {
        if (!m_db) return;
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(m_db);
        m_db = nullptr;
    }

private:
    sqlite3* m_db = nullptr;
};

// Another writer on the store rewriting one row of 100 KB `times` times: the log grows
// by some 100 KB a time while a reader holds it back.
void GrowLog(const std::filesystem::path& file, int times)
{
    Execute(file, "CREATE TABLE IF NOT EXISTS pad(b); "
                  "INSERT INTO pad SELECT randomblob(100000) WHERE NOT EXISTS (SELECT 1 FROM pad)");
    for (int i = 0; i < times; ++i)
        Execute(file, "UPDATE pad SET b = randomblob(100000)");
}

// The write-ahead log and its index, on disk.
long long LogBytes(const std::filesystem::path& file)
{
    long long bytes = 0;
    for (const char* suffix : {"-wal", "-shm"})
    {
        std::error_code error;
        const auto size = std::filesystem::file_size(file.string() + suffix, error);
        bytes += error ? 0 : static_cast<long long>(size);
    }
    return bytes;
}

// The database, its log and the log's index, on disk.
long long StoreFiles(const std::filesystem::path& file)
{
    return static_cast<long long>(std::filesystem::file_size(file)) + LogBytes(file);
}

// What a checkpoint of the log adds to the database file now: the database's pages
// beyond the file's length (read beside the store's own checkpoints, which a read
// waits for).
long long CheckpointGrowth(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    long long pages = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        pages = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    EXPECT_GE(pages, 0) << "the store could not be read";
    return std::max(0LL, pages * 4096 - static_cast<long long>(std::filesystem::file_size(file)));
}
// The database's pages as its own page statistics count them (read on a connection of
// its own, as last committed, holding nothing between counts): all of them, those in use
// (less the free ones), and those of the messages' and sessions' tables and indexes.
struct PageCounts
{
    long long pages = 0;
    long long inUse = 0;
    long long light = 0;
};
class PageCounter
{
public:
    explicit PageCounter(const std::filesystem::path& file)
    {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~PageCounter() { sqlite3_close(m_db); }
    PageCounter(const PageCounter&) = delete;
    PageCounter& operator=(const PageCounter&) = delete;

    PageCounts Count()
    {
        PageCounts counts;
        // One read transaction for all three, so that they count the same commit.
        sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr);
        counts.pages = Number("PRAGMA page_count");
        counts.inUse = counts.pages - Number("PRAGMA freelist_count");
        for (const char* tree : {"messages", "messages_by_session", "sessions", "sqlite_autoindex_sessions_1"})
            counts.light += Number(fmt::format("SELECT COALESCE(SUM(pgsize), 0) / 4096 FROM dbstat "
                                               "WHERE name = '{}' AND aggregate = 1",
                                               tree));
        sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
        return counts;
    }

private:
    long long Number(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        long long value = -1;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        EXPECT_GE(value, 0) << sql;
        return value;
    }

    sqlite3* m_db = nullptr;
};
} // namespace

TEST(WebServiceStoreTest, RunDocumentsBeyondTheirBoundsAreRefusedBeforeTheyAreParsed)
{
    TempFolder data("qrx-store-");
    WebService service(OptionsFor(data.Path()));
    const nlohmann::json real = nlohmann::json::parse(RealRunDocument());
    // The real run changed by `change`.
    const auto changed = [&](const std::function<void(nlohmann::json&)>& change)
    {
        nlohmann::json document = real;
        change(document);
        return document;
    };
    const auto components = [&](std::size_t count)
    {
        return changed(
            [&](nlohmann::json& d)
            {
                while (d["components"].size() < count)
                    d["components"].push_back(real["components"][3]);
            });
    };
    const auto scores = [&](std::size_t parts, std::size_t each)
    {
        return changed(
            [&](nlohmann::json& d)
            {
                d["components"] = nlohmann::json::array();
                for (std::size_t p = 0; p < parts; ++p)
                {
                    nlohmann::json benchmarks = nlohmann::json::object();
                    for (std::size_t s = 0; s < each; ++s)
                        benchmarks[fmt::format("random{}KRead", s)] = "42.5";
                    d["components"].push_back({{"benchmarks", benchmarks}});
                }
            });
    };
    const auto score = [&](const nlohmann::json& value) {
        return changed([&](nlohmann::json& d)
                       { d["components"][0]["benchmarks"]["1CoreIntCPUBench"] = value; });
    };
    const auto text = [](std::size_t bytes) { return std::string(bytes, 'x'); };
    std::string bomb = R"({"components":[{})";
    while (bomb.size() < (1u << 20) - 4)
        bomb += ",{}";
    bomb += "]}";
    const std::string halfBomb = bomb.substr(0, 17 + (500u << 10) / 3 * 3) + "]}";

    const struct
    {
        const char* what;
        std::string payload;
        int status;
    } cases[] = {
        {"the real run", real.dump(), 200},
        {"the largest page", LargestPageDocument().dump(), 200},
        {"components at the bound", components(MaxRunComponents).dump(), 200},
        {"a component beyond", components(MaxRunComponents + 1).dump(), 413},
        {"scores of a component at the bound", scores(1, MaxComponentScores).dump(), 200},
        {"a score beyond", scores(1, MaxComponentScores + 1).dump(), 413},
        {"scores of a run beyond", scores(MaxRunScores / MaxComponentScores + 1, MaxComponentScores).dump(),
         413},
        {"system rows beyond",
         changed(
             [&](nlohmann::json& d)
             {
                 for (std::size_t r = d["systemInfo"].size(); r <= MaxSystemRows; ++r)
                     d["systemInfo"][fmt::format("extra{}", r)] = "";
             })
             .dump(),
         413},
        {"a label at the bound",
         changed([&](nlohmann::json& d) { d["components"][0]["benchmarks"][text(MaxNameBytes)] = "1"; })
             .dump(),
         200},
        {"a label beyond",
         changed([&](nlohmann::json& d) { d["components"][0]["benchmarks"][text(MaxNameBytes + 1)] = "1"; })
             .dump(),
         413},
        {"a test name beyond",
         changed(
             [&](nlohmann::json& d) {
                 d["components"][0]["benchmarks"] = {{{"name", text(MaxNameBytes + 1)}, {"fps", 60}}};
             })
             .dump(),
         413},
        {"a model beyond",
         changed([&](nlohmann::json& d)
                 { d["components"][0]["componentInfo"]["phyModel"] = text(MaxTextBytes + 1); })
             .dump(),
         413},
        {"a family beyond",
         changed([&](nlohmann::json& d)
                 { d["components"][0]["componentInfo"]["familyGroup"] = text(MaxNameBytes + 1); })
             .dump(),
         413},
        {"a system text beyond",
         changed([&](nlohmann::json& d) { d["systemInfo"]["osName"] = text(MaxTextBytes + 1); }).dump(), 413},
        {"a system value beyond as JSON",
         changed(
             [&](nlohmann::json& d) {
                 d["systemInfo"]["osName"] = {{"a", text(MaxTextBytes - 4)}};
             })
             .dump(),
         413},
        {"another component text at the bound",
         changed([&](nlohmann::json& d) { d["components"][0]["componentInfo"]["socket"] = text(MaxTextBytes); })
             .dump(),
         200},
        {"another component text beyond",
         changed([&](nlohmann::json& d) { d["components"][0]["componentInfo"]["socket"] = text(MaxTextBytes + 1); })
             .dump(),
         413},
        {"another component value beyond as JSON",
         changed([&](nlohmann::json& d)
                 { d["components"][2]["componentInfo"]["dispHR"] = {{"a", text(MaxTextBytes - 4)}}; })
             .dump(),
         413},
        {"component members beyond",
         changed(
             [&](nlohmann::json& d)
             {
                 auto& info = d["components"][3]["componentInfo"];
                 for (std::size_t m = info.size(); m <= MaxInfoMembers; ++m)
                     info[fmt::format("extra{}", m)] = "";
             })
             .dump(),
         413},
        {"a text of 500 KB in a component",
         changed([&](nlohmann::json& d) { d["components"][0]["notes"] = text(500000); }).dump(), 413},
        {"a log line at the bound",
         changed([&](nlohmann::json& d) { d["logs"].push_back(text(MaxOtherTextBytes)); }).dump(), 200},
        {"a log line beyond",
         changed([&](nlohmann::json& d) { d["logs"].push_back(text(MaxOtherTextBytes + 1)); }).dump(), 413},
        {"a NUL in a label",
         changed([&](nlohmann::json& d) { d["components"][0]["benchmarks"][std::string("1Core\0Int", 9)] = "5"; })
             .dump(),
         400},
        {"a NUL in a family",
         changed([&](nlohmann::json& d)
                 { d["components"][0]["componentInfo"]["familyGroup"] = std::string("Proc\0essor", 10); })
             .dump(),
         400},
        {"a NUL in a system name",
         changed([&](nlohmann::json& d) { d["systemInfo"][std::string("os\0Name", 7)] = "x"; }).dump(), 400},
        {"values beyond, in the log",
         changed([&](nlohmann::json& d) { d["logs"] = std::vector<int>(MaxJsonValues, 0); }).dump(), 413},
        {"the components bomb of 1 MiB", bomb, 413},
        {"the components bomb within the payload bound", halfBomb, 413},
        {"a score at the highest honest value", score("1000000000").dump(), 200},
        {"a score beyond it", score("1000000001").dump(), 400},
        {"a score of 1e300", score(1e300).dump(), 400},
        {"a negative score", score("-1").dump(), 400},
        {"a negative number", score(-0.5).dump(), 400},
        {"an infinite score", score("inf").dump(), 400},
        {"a score that is no number", score("nan").dump(), 400},
        {"a text that is no score", score("n/a").dump(), 200},
    };
    long long accepted = 0;
    for (const auto& c : cases)
    {
        const int status = StatusOf(service, Post(FullRun), "payload=" + EncodePayload(c.payload));
        EXPECT_EQ(status, c.status) << c.what;
        accepted += status == 200;
    }
    EXPECT_EQ(service.Store().RunCount(), accepted);
    // The same shape through ReadRunDocument, which the upload uses.
    EXPECT_NO_THROW(ReadRunDocument(real.dump()));
    EXPECT_THROW(ReadRunDocument(halfBomb), HttpError);

    // The largest page a run within the bounds makes (run 2): some MiB, not the tens
    // of MiB of the bomb's page.
    const std::size_t largest = service.Serialise(service.Handle(Get(2), "")).size();
    RecordProperty("largest_page_bytes", std::to_string(largest));
    EXPECT_LT(largest, 3u << 20);
}

TEST(WebServiceStoreTest, AnHonestPageShowsWhatItShowedBeforeThePoisoningRequests)
{
    TempFolder data("qrx-store-");
    WebService service(OptionsFor(data.Path()));
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(0.8 + 0.05 * i))), 200);
    const std::string before = PageOf(service, 1);
    std::map<std::string, double> bests;
    for (const RealScore& score : RealScores)
        bests[score.label] = service.Store().Stats(score.family, score.label).best;

    // The issue's requests: each real label 65,000 times at 1e300 (2 MB, beyond the
    // payload bound) twice; within the payload bound, beyond the scores of a component
    // (an honest value); within every bound, with values that are no measurement.
    const struct
    {
        int times;
        const char* value;
        int status;
    } poison[] = {{65000, "1e300", 413}, {65000, "1e300", 413}, {8000, "1", 413}, {8000, "1e300", 400}};
    for (const RealScore& score : RealScores)
        for (const auto& p : poison)
        {
            const std::string document = RepeatedLabel(score.family, score.label, p.value, p.times);
            EXPECT_EQ(StatusOf(service, Post(FullRun), "payload=" + EncodePayload(document)), p.status)
                << score.label << " " << p.times << " " << p.value;
        }
    for (const char* value : {"1e300", "1e12", "-1"})
        EXPECT_EQ(StatusOf(service, Post(FullRun), Upload(RunOfValue(value))), 400) << value;
    EXPECT_EQ(PageOf(service, 1), before);
    EXPECT_EQ(service.Store().RunCount(), 12);

    // Three runs with huge values that could be measurements: stored, and counted in
    // the median, but the best that every bar is drawn against stays.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(1e6 + i))), 200);
    for (const RealScore& score : RealScores)
    {
        const ScoreStats stats = service.Store().Stats(score.family, score.label);
        EXPECT_EQ(stats.runs, 15) << score.label;
        EXPECT_EQ(stats.best, bests[score.label]) << score.label;
    }
    EXPECT_EQ(BarWidths(PageOf(service, 1)), BarWidths(before));
}

TEST(WebServiceStoreTest, AStandingIsReadFromItsBucketsAndAFewOutlandishRunsDoNotMoveTheBest)
{
    std::vector<double> honest;
    for (int i = 0; i < 20; ++i)
        honest.push_back(40.0 + i);
    const auto with = [&](int count, double value)
    {
        std::vector<double> values = honest;
        values.insert(values.end(), count, value);
        return values;
    };
    const struct
    {
        const char* what;
        std::vector<double> values;
        double best;
        double median;
    } cases[] = {
        {"none", {}, 0.0, 0.0},
        {"one", {43.4}, 43.4, 43.4},
        {"an even number", {1.0, 2.0, 3.0, 4.0}, 4.0, 2.5},
        {"values sharing a step", {100.0, 100.5, 100.8}, 100.8, 100.5},
        {"runs that measured nothing", {0.0, 0.0, 0.0, 50.0}, 50.0, 0.0},
        {"honest runs", honest, 59.0, 49.5},
        {"a machine twice the best", with(1, 118.0), 118.0, 50.0},
        {"four outlandish runs in twenty-four", with(4, 1e8), 59.0, 51.5},
        // A third of the runs: the upper quartile is theirs, yet the best stays within
        // 256 times the median.
        {"ten in thirty", with(10, 1e8), 59.0, 54.5},
    };
    for (const auto& c : cases)
    {
        const ScoreStats stats = StandingOf(BucketsOf(c.values));
        EXPECT_EQ(stats.runs, static_cast<long long>(c.values.size())) << c.what;
        EXPECT_DOUBLE_EQ(stats.best, c.best) << c.what;
        EXPECT_NEAR(stats.median, c.median, c.median * 0.03) << c.what;
    }
    // Steps grow with the value, 32 an octave, all below 2^-20 in one.
    EXPECT_EQ(StandingStep(0.0), StandingStep(1e-7));
    EXPECT_EQ(StandingStep(2.0) - StandingStep(1.0), 32);
    EXPECT_LT(StandingStep(1e-6), StandingStep(1e-5));
    EXPECT_EQ(StandingStep(MaxScoreValue), StandingStep(1e300));
}

TEST(WebServiceStoreTest, ARunSentTwiceIsStoredOnceAndAnsweredAsTheFirstTime)
{
    TempFolder data("qrx-store-");
    WebService service(OptionsFor(data.Path()));
    const std::string body = Upload(ScaledRun(1.0));
    const ServiceReply first = service.Handle(Post(FullRun), body);
    ASSERT_EQ(first.status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // another time of receipt
    const ServiceReply again = service.Handle(Post(FullRun), body);
    EXPECT_EQ(again.body, first.body); // the same address and record, its time too
    EXPECT_EQ(service.Store().RunCount(), 1);
    // The same document as a partial run is another upload.
    ASSERT_EQ(StatusOf(service, Post("/apilog/selbench/GCPostSelBenchmarks/blank"), body), 200);
    EXPECT_EQ(service.Store().RunCount(), 2);

    // Sent twice at once: one commit may hold both; one run, counted once per label.
    RunStore& store = service.Store();
    const nlohmann::json document = ScaledRun(2.0);
    std::vector<std::future<RunStore::RunReceipt>> uploads;
    for (int i = 0; i < 8; ++i)
        uploads.push_back(
            std::async(std::launch::async, [&, i] { return store.AddRun("full", "s", document, i); }));
    std::set<std::pair<long long, long long>> receipts;
    for (auto& upload : uploads)
    {
        const RunStore::RunReceipt receipt = upload.get();
        receipts.emplace(receipt.id, receipt.receivedMs);
    }
    EXPECT_EQ(receipts.size(), 1u);
    EXPECT_EQ(store.RunCount(), 3);
    for (const RealScore& score : RealScores)
        EXPECT_EQ(store.Stats(score.family, score.label).runs, 3) << score.label;

    // A run stored before digests were kept is not known as the same.
    Execute(data.Path() / "runs.db", "UPDATE runs SET digest = NULL");
    EXPECT_FALSE(store.AddRun("full", "s", document, 0).repeated);
    EXPECT_EQ(store.RunCount(), 4);
}

TEST(WebServiceStoreTest, TheStoreStopsAtItsBoundWithNothingDropped)
{
    TempFolder data("qrx-store-");
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseServiceOptions({"--max-store-mb", "0"})));
    ServiceOptions options = std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", data.Path().string(), "--max-store-mb", "4"}));
    EXPECT_EQ(options.storeLimits.storeBytes, 4 << 20);
    // The messages and sessions of so small a store keep to half of it.
    EXPECT_LE(ReservedBytes(options.storeLimits) - WalRoomBytes(options.storeLimits.storeBytes) - WriteMarginBytes,
              options.storeLimits.storeBytes / 2);

    std::vector<std::string> accepted;
    int refused = 0;
    testing::internal::CaptureStderr();
    {
        WebService service(options);
        for (int i = 0; i < 1000 && refused < 5; ++i)
        {
            const std::string body = Upload(ScaledRun(1.0 + i / 1000.0));
            const int status = StatusOf(service, Post(FullRun), body);
            ASSERT_TRUE(status == 200 || status == 507) << status;
            if (status == 200)
                accepted.push_back(body);
            else
                ++refused;
        }
        ASSERT_GT(accepted.size(), 10u);
        EXPECT_EQ(refused, 5);
        EXPECT_EQ(service.Store().RunCount(), static_cast<long long>(accepted.size()));
        EXPECT_LE(service.Store().RunBytes(), service.Store().RunRoom());
        // The bound counts the database, its write-ahead log and the log's index.
        EXPECT_LE(service.Store().FilesBytes(), options.storeLimits.storeBytes);
        // A run stored before is answered as before; messages still rotate in their room.
        EXPECT_EQ(StatusOf(service, Post(FullRun), accepted.front()), 200);
        EXPECT_EQ(
            StatusOf(service, Post("/api/GCPostMsg/blank"), "payload=" + EncodePayload(R"([{"MT":"x"}])")),
            200);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // One line for the first refusal; the others within the minute are counted, not
    // written.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("the store is full"), std::string::npos) << log;
    EXPECT_LE(std::filesystem::file_size(data.Path() / "runs.db"), static_cast<std::uintmax_t>(4 << 20));

    // Nothing was dropped: with a larger bound every run is there and more go in.
    options.storeLimits = StoreLimitsFor(8 << 20);
    WebService larger(options);
    EXPECT_EQ(larger.Store().RunCount(), static_cast<long long>(accepted.size()));
    EXPECT_NE(PageOf(larger, 1).find("1CoreIntCPUBench"), std::string::npos);
    EXPECT_EQ(StatusOf(larger, Post(FullRun), Upload(ScaledRun(5.0))), 200);
}

TEST(WebServiceStoreTest, ALogHeldBackByAReaderIsToldApartFromAFullStoreAndClearsOnceTheReaderGoes)
{
    TempFolder data("qrx-store-");
    const ServiceOptions options = std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", data.Path().string(), "--max-store-mb", "16"}));
    const std::filesystem::path file = data.Path() / "runs.db";
    testing::internal::CaptureStderr();
    {
        WebService service(options);
        ASSERT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(1.0))), 200);
        // A reader of its own holds a snapshot while another writer grows the log past
        // the runs' room (some 8 MB of 16) in rewrites of one row: the runs themselves
        // take little.
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM runs;", nullptr, nullptr, nullptr), SQLITE_OK);
        Execute(file, "CREATE TABLE pad(b)");
        Execute(file, "INSERT INTO pad VALUES(randomblob(100000))");
        for (int i = 0; i < 80; ++i)
            Execute(file, "UPDATE pad SET b = randomblob(100000)");
        EXPECT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(2.0))), 507);
        // The reader goes: the next upload cuts the log back and is stored, and the
        // store keeps its bound.
        sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(reader);
        EXPECT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(2.0))), 200);
        EXPECT_EQ(service.Store().RunCount(), 2);
        EXPECT_LE(service.Store().FilesBytes(), options.storeLimits.storeBytes);
    }
    // The line says which it was: the log, and that it clears by itself.
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the store's write-ahead log is"), std::string::npos) << log;
    EXPECT_NE(log.find("writes are taken again once it is checkpointed"), std::string::npos) << log;
    EXPECT_EQ(log.find("the store is full"), std::string::npos) << log;
}

TEST(WebServiceStoreTest, AReaderHoldingTheLogBackHoldsUpNoSessionMessageOrRefusedUpload)
{
    // An administrator's `sqlite3` left in a read transaction on a store whose log is
    // past its room: sessions, messages and refused uploads (alone, and several at once
    // that share a commit) are each answered without waiting for the reader, who
    // would never let go within the store's busy time-out (5 s a wait). Once the reader
    // goes, the next upload cuts the log back and is stored; nothing acknowledged is lost.
    TempFolder data("qrx-store-");
    const ServiceOptions options = std::get<ServiceOptions>(
        ParseServiceOptions({"--port", "0", "--data", data.Path().string(), "--max-store-mb", "16"}));
    const std::filesystem::path file = data.Path() / "runs.db";
    WebService service(options);
    ASSERT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(1.0))), 200);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &reader), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM runs;", nullptr, nullptr, nullptr), SQLITE_OK);
    Execute(file, "CREATE TABLE pad(b)");
    Execute(file, "INSERT INTO pad VALUES(randomblob(100000))");
    for (int i = 0; i < 80; ++i)
        Execute(file, "UPDATE pad SET b = randomblob(100000)");

    // Two of each, and four uploads at once; the old store waited out the busy
    // time-out at least once for each of these (some 50 s in all).
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i)
    {
        service.Store().AddSession(fmt::format("{:032X}", i), 0);
        service.Store().AddMessage("s", "GCLog", "x", 0);
        EXPECT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(2.0 + i))), 507);
    }
    std::vector<std::future<int>> together;
    for (int i = 0; i < 4; ++i)
        together.push_back(std::async(std::launch::async,
                                      [&, i] { return StatusOf(service, Post(FullRun), Upload(ScaledRun(5.0 + i))); }));
    for (auto& upload : together)
        EXPECT_EQ(upload.get(), 507);
    testing::internal::GetCapturedStderr();
    // A generous bound that the old store's first wait alone reached.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The first upload's and these two.
    EXPECT_EQ(service.Store().SessionCount(), 3);

    // The reader goes: the next upload cuts the log back and is stored, and the log
    // keeps its room from then on.
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    EXPECT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(2.0))), 200);
    EXPECT_EQ(service.Store().RunCount(), 2);
    for (int i = 0; i < 20; ++i)
        service.Store().AddMessage("s", "GCLog", std::string(50'000, 'm'), 0);
    EXPECT_LE(static_cast<long long>(std::filesystem::file_size(data.Path() / "runs.db-wal")),
              WalRoomBytes(options.storeLimits.storeBytes));
    EXPECT_LE(service.Store().FilesBytes(), options.storeLimits.storeBytes);
}

TEST(WebServiceStoreTest, EachWriteIsRefusedForWhatHoldsTheStoreBackWithNothingStoredAndTakenOnceThatGoes)
{
    // A store of 4 MiB: the runs have some 1.2 MiB of it, the messages and sessions some
    // 2 MiB, the log 0.8 MiB. What holds it back:
    // - a reader: a `sqlite3` in a read transaction while another writer takes the log
    //   some 3 MiB past its room, beyond the free room of the runs and of the messages
    //   alike; it lets go;
    // - the disk: 100 KiB free, less than a commit may still write; it gets room;
    // - the disk and a reader: the log within its room but held back, on a disk with
    //   100 KiB free beside the store's files as they were; the reader lets go, and the
    //   log cut back gives the disk its room.
    // Each of a client's writes is refused as its request says, with nothing of it
    // stored and no session handed out (its new session was refused too), and taken once
    // what held it back goes, the log cut back, with a session that is stored; the line
    // on the error output names what held it.
    enum class Hold
    {
        Reader,
        Disk,
        DiskAndReader
    };
    const std::string check = "/api/GCPostCheckVersion/" + std::string(40, 'A');
    const struct
    {
        const char* what;
        std::string target;
        std::string body;
        int status;                // refused
        nlohmann::json notStored;  // named in the reply (a version check)
    } writes[] = {
        {"an upload", FullRun, Upload(ScaledRun(2.0)), 507, nullptr},
        // The store's first run, sent again without a session: it would store its new one.
        {"an upload sent again", FullRun, Upload(ScaledRun(1.0)), 507, nullptr},
        {"a message post", "/api/GCPostMsg/blank", "payload=" + EncodePayload(R"([{"MT":"GCLog","LM":"x"}])"),
         507, nullptr},
        {"a version check", check, "pbpayload=" + EncodePayload(R"({"PBREQ":{"CPM":"x"}})"), 200,
         {"session", "PBREQ"}},
        {"a guest credentials request", "/api/GCPostAimtrixResults/blank",
         "payload=" + EncodePayload("gct:ABCDEFGHIJKLMNOPQRSTUV CubesGame PreGame"), 200, {"session"}},
    };
    const struct
    {
        Hold hold;
        const char* what;
        const char* line;
    } holds[] = {
        {Hold::Reader, "a reader",
         "a reader holding back its checkpoint; writes are taken again once it is checkpointed"},
        {Hold::Disk, "the disk", "; writes are taken again once the disk has room"},
        {Hold::DiskAndReader, "the disk and a reader",
         ", and a reader holds back the checkpoint; writes are taken again once it is checkpointed"},
    };
    for (const auto& h : holds)
        for (const auto& w : writes)
        {
            const std::string row = std::string(h.what) + ": " + w.what;
            TempFolder data("qrx-store-");
            const auto file = data.Path() / "runs.db";
            const ServiceOptions options = std::get<ServiceOptions>(
                ParseServiceOptions({"--port", "0", "--data", data.Path().string(), "--max-store-mb", "4"}));
            testing::internal::CaptureStderr();
            {
                WebService service(options);
                RunStore& store = service.Store();
                // The free space: `room`, or with a disk of `disk` bytes, what the store's
                // files leave of it.
                std::atomic<long long> room{1ll << 40}, disk{0};
                store.ReadFreeSpaceWith([&](const std::filesystem::path&)
                                        { return disk > 0 ? disk - StoreFiles(file) : room.load(); });
                ASSERT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(1.0))), 200) << row;
                std::optional<HeldReader> reader;
                if (h.hold != Hold::Disk) reader.emplace(file);
                if (h.hold == Hold::Reader)
                {
                    GrowLog(file, 40);
                    // Past its room by more than the messages' and sessions' room.
                    const long long logRoom = WalRoomBytes(options.storeLimits.storeBytes);
                    ASSERT_GT(LogBytes(file) - logRoom, ReservedBytes(options.storeLimits) - logRoom) << row;
                }
                if (h.hold == Hold::DiskAndReader)
                {
                    GrowLog(file, 3);
                    ASSERT_LE(LogBytes(file), WalRoomBytes(options.storeLimits.storeBytes)) << row;
                    disk = StoreFiles(file) + (100 << 10);
                }
                if (h.hold == Hold::Disk) room = 100 << 10;
                const auto stored = [&]
                { return std::tuple(store.RunCount(), store.MessageCount(), store.SessionCount()); };
                const auto before = stored();

                const ServiceReply refused = service.Handle(Post(w.target), w.body);
                EXPECT_EQ(refused.status, w.status) << row;
                if (!w.notStored.is_null())
                {
                    const nlohmann::json answer = nlohmann::json::parse(refused.body);
                    EXPECT_EQ(answer.value("NOTSTORED", nlohmann::json()), w.notStored) << row;
                    if (w.target == check)
                    {
                        EXPECT_EQ(answer["STATUS"]["GCPostCheckVersion"], "ok") << row;
                    }
                }
                EXPECT_EQ(refused.setSession, "") << row;
                EXPECT_EQ(stored(), before) << row;

                if (h.hold == Hold::Disk)
                    room = 1ll << 40;
                else
                    reader->LetGo();
                const ServiceReply taken = service.Handle(Post(w.target), w.body);
                EXPECT_EQ(taken.status, 200) << row;
                EXPECT_EQ(taken.body.find("NOTSTORED"), std::string::npos) << row;
                EXPECT_TRUE(store.KnownSession(taken.setSession)) << row << ": " << taken.setSession;
                EXPECT_NE(stored(), before) << row;
                EXPECT_LE(LogBytes(file), WalRoomBytes(options.storeLimits.storeBytes)) << row;
                EXPECT_LE(store.FilesBytes(), options.storeLimits.storeBytes) << row;
            }
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find(h.line), std::string::npos) << row << "\n" << log;
            // One line for the refusals of one cause within the minute.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << row << "\n" << log;
        }
}

TEST(WebServiceStoreTest, APatchWhoseSessionTheStoreRefusedIsSentWithoutOne)
{
    // A patch needs no session: while a reader holds the log past the room of the
    // messages and sessions, it is sent without the session the store refused, and once
    // the reader goes, with one that is stored.
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    std::ofstream(data.Path() / "manifest.json") << R"({"manifest": {}})";
    std::ofstream(data.Path() / "patch.zip") << "the patch";
    WebService service(std::get<ServiceOptions>(ParseServiceOptions(
        {"--port", "0", "--data", data.Path().string(), "--max-store-mb", "4", "--release-manifest",
         (data.Path() / "manifest.json").string(), "--patch-archive", (data.Path() / "patch.zip").string()})));
    const std::string patch = "payload=" + EncodePayload(R"({"files": []})");
    testing::internal::CaptureStderr();
    {
        HeldReader reader(file);
        GrowLog(file, 40);
        const ServiceReply refused = service.Handle(Post("/api/GCPostPatch/blank"), patch);
        EXPECT_EQ(refused.status, 200);
        EXPECT_EQ(refused.body, "the patch");
        EXPECT_EQ(refused.setSession, "");
        EXPECT_EQ(service.Store().SessionCount(), 0);
    }
    const ServiceReply sent = service.Handle(Post("/api/GCPostPatch/blank"), patch);
    EXPECT_EQ(sent.body, "the patch");
    EXPECT_TRUE(service.Store().KnownSession(sent.setSession)) << sent.setSession;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("a reader holding back its checkpoint"), std::string::npos) << log;
}

TEST(WebServiceStoreTest, TheStoresOwnReadsAloneNeverKeepTheLogPastItsRoom)
{
    // Four threads reading pages and standings without pause while messages of 16 KiB
    // and runs are written (some 8 MiB in all): each checkpoint waits a moment for the
    // reads it finds under way, so the log is cut back and stays within its room.
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    const StoreLimits limits = StoreLimitsFor(64 << 20);
    RunStore store(file, limits);
    for (int run = 0; run < 4; ++run)
        store.AddRun("full", "s", ScaledRun(1.0 + run / 100.0), 0);
    std::atomic<bool> writing{true};
    std::atomic<long long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back(
            [&, r]
            {
                for (long long id = 1 + r % 4; writing; id = 1 + (id % 4))
                {
                    const std::optional<ResultPageView> page = store.Page(id);
                    ASSERT_TRUE(page.has_value());
                    store.Stats(page->components.front().family, page->components.front().scores.front().first);
                    ++reads;
                }
            });
    long long largest = 0;
    for (int i = 0; i < 500; ++i)
    {
        if (i % 50 == 0) store.AddRun("full", "s", ScaledRun(2.0 + i / 100.0), 0);
        store.AddMessage(fmt::format("{:032X}", i % 20), "GCLog", std::string(16 << 10, 'm'), 0);
        largest = std::max(largest, LogBytes(file));
    }
    writing = false;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GT(reads, 100);
    EXPECT_LE(largest, WalRoomBytes(limits.storeBytes));
    EXPECT_LE(store.FilesBytes(), limits.storeBytes);
}

TEST(WebServiceStoreTest, APostLargerThanTheMessagesRoomIsRefusedAsTooLargeAndDropsNothing)
{
    // Messages and sessions with a room of some 35 KB (their bounds: 4 messages of 1,000
    // bytes in all, 3 sessions): a post whose one message of 48 KiB (its kind as long as
    // its text) passes that room with every older message gone is refused as too large
    // (413 for a message post, no line on the error output), and the messages stored
    // before it stay; one that fits, its kind counted, replaces them.
    TempFolder data("qrx-store-");
    ServiceOptions options = OptionsFor(data.Path());
    options.storeLimits.sessions = 3;
    options.storeLimits.messages = 4;
    options.storeLimits.messageBytes = 1000;
    WebService service(options);
    RunStore& store = service.Store();
    store.AddMessage("A", "GCLog", "a1", 0);
    store.AddMessage("A", "GCLog", "a2", 0);
    try
    {
        store.AddMessage("A", std::string(24 << 10, 'K'), std::string(24 << 10, 't'), 0);
        ADD_FAILURE() << "stored";
    }
    catch (const StoreFull& full)
    {
        EXPECT_EQ(full.hold, StoreHold::TooLarge);
    }
    EXPECT_EQ(store.MessageTexts("A"), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_LE(store.MessagesAndSessionsBytes(), store.MessagesAndSessionsRoom());

    testing::internal::CaptureStderr();
    RequestHead post = Post("/api/GCPostMsg/blank");
    const nlohmann::json large = {{{"MT", std::string(24 << 10, 'K')}, {"LM", std::string(24 << 10, 't')}}};
    EXPECT_EQ(StatusOf(service, post, "payload=" + EncodePayload(large.dump())), 413);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store.MessageCount(), 2);
    // The kind counts: 600 bytes of text with a kind of 600 fill the 1,000 bytes alone.
    store.AddMessage("B", std::string(600, 'K'), std::string(600, 't'), 0);
    EXPECT_EQ(store.MessageCount(), 1);
    EXPECT_EQ(store.MessageTexts("B").size(), 1u);
}

TEST(WebServiceStoreTest, TheMessagesBoundsCountWhatTheLogHoldsWhileAReaderHoldsItBack)
{
    // Messages at their bounds (32 of 16 KiB, their kinds and texts) in a store of 16 MiB:
    // each post drops the oldest, whose pages the log still holds while a `sqlite3` reader
    // holds it back.
    // Four posters at once, 40 posts each of four messages of 16 KiB (10 MiB in all):
    // posts are taken while what the log holds beyond its room fits the messages' room
    // and refused after, so the log stays within its room, the messages' room and one
    // post. Runs, with a room of their own, are still taken; once the reader lets go, the
    // next post is taken and cuts the log back.
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    StoreLimits limits = StoreLimitsFor(16 << 20);
    limits.messageBytes = 32 * ((16 << 10) + 5);
    limits.messages = 1000;
    limits.sessions = 1000;
    RunStore store(file, limits);
    const std::vector<StoredMessage> post(4, StoredMessage{"GCLog", std::string(16 << 10, 'm')});
    for (int i = 0; i < 16; ++i)
        store.AddMessages("earlier", post, 0);
    ASSERT_EQ(store.MessageCount(), 32);

    HeldReader reader(file);
    std::atomic<int> taken{0}, refused{0};
    std::atomic<long long> largestLog{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back(
            [&, p]
            {
                for (int i = 0; i < 40; ++i)
                {
                    try
                    {
                        store.AddMessages(fmt::format("poster{}", p), post, i);
                        ++taken;
                    }
                    catch (const StoreFull& full)
                    {
                        EXPECT_EQ(full.hold, StoreHold::Reader);
                        ++refused;
                    }
                    for (long long log = LogBytes(file), was = largestLog; log > was;)
                        if (largestLog.compare_exchange_weak(was, log)) break;
                }
            });
    for (std::thread& poster : posters)
        poster.join();
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 100);
    const long long messagesRoom = LightBytes(limits.messageBytes, limits.messages, limits.sessions);
    EXPECT_LE(largestLog, WalRoomBytes(limits.storeBytes) + messagesRoom + (128 << 10));
    EXPECT_EQ(store.MessageCount(), 32);
    EXPECT_NO_THROW(store.AddRun("full", "s", ScaledRun(1.0), 0));

    reader.LetGo();
    EXPECT_NO_THROW(store.AddMessages("after", post, 0));
    EXPECT_LE(LogBytes(file), WalRoomBytes(limits.storeBytes));
    EXPECT_EQ(store.MessageTexts("after").size(), 4u);
}

TEST(WebServiceStoreTest, AStoreOnADiskSmallerThanItsBoundNeverFillsItAndCutsItsLogBackOnceTheReaderGoes)
{
    // A store of 1 GiB on a disk of 6 MiB that holds nothing else (its free space is
    // what the store's files leave of it), a `sqlite3` reader holding the log back, four
    // posters of messages of 48 KiB and four uploaders: the writes stop while the disk
    // would not hold a commit and a checkpoint of the log beside the files, so the disk
    // never fills, and once the reader goes the first upload cuts the log back and is
    // stored.
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    constexpr long long Disk = 6 << 20;
    const auto files = [&] { return StoreFiles(file); };
    testing::internal::CaptureStderr();
    WebService service(OptionsFor(data.Path()));
    service.Store().ReadFreeSpaceWith([&](const std::filesystem::path&) { return Disk - files(); });
    ASSERT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(1.0))), 200);

    HeldReader reader(file);
    // The most the disk held after a write: the files with what a checkpoint adds.
    std::atomic<long long> fullest{0};
    std::atomic<int> refusedPosts{0}, refusedUploads{0}, next{0};
    const nlohmann::json messages = {{{"MT", "GCLog"}, {"LM", std::string(48 << 10, 'x')}}};
    const std::string message = "payload=" + EncodePayload(messages.dump());
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back(
            [&, c]
            {
                const bool poster = c % 2 == 0;
                std::atomic<int>& refused = poster ? refusedPosts : refusedUploads;
                for (int i = 0; i < 200 && refused < 8; ++i)
                {
                    const int status =
                        poster ? StatusOf(service, Post("/api/GCPostMsg/blank"), message)
                               : StatusOf(service, Post(FullRun), Upload(ScaledRun(1.0 + ++next / 1000.0)));
                    EXPECT_TRUE(status == 200 || status == 507) << status;
                    refused += status == 507;
                    for (long long now = files() + CheckpointGrowth(file), was = fullest; now > was;)
                        if (fullest.compare_exchange_weak(was, now)) break;
                }
            });
    for (std::thread& client : clients)
        client.join();
    EXPECT_GE(refusedPosts, 8);
    EXPECT_GE(refusedUploads, 8);
    EXPECT_LE(fullest, Disk);

    reader.LetGo();
    const long long held = files();
    EXPECT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(5.0))), 200);
    EXPECT_LT(files(), held);
    EXPECT_LE(files() + CheckpointGrowth(file), Disk);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the store's disk has"), std::string::npos) << log;
    EXPECT_NE(log.find("a reader holds back the checkpoint"), std::string::npos) << log;
}

TEST(WebServiceStoreTest, AStoreOfAnEarlierVersionGetsItsStandingsOnceAndItsPagesWithinTheBounds)
{
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    {
        RunStore store(file);
        store.AddRun("full", "s", ScaledRun(1.0), 0);
        store.AddRun("full", "s", ScaledRun(2.0), 0);
    }
    // As an earlier version left it: no standings, and a run of the row bombs: 300
    // components, 200 scores of 1e300 and one honest one, long texts.
    std::string sql =
        "PRAGMA user_version = 0; DELETE FROM standings; "
        "INSERT INTO runs(id, kind, received, session, document, paged) VALUES(3, 'full', 0, 's', '{}', 1);";
    for (int part = 0; part < 300; ++part)
        sql += fmt::format("INSERT INTO components VALUES(3, {}, 'Processor', '{}');", part,
                           std::string(2000, 'm'));
    for (int i = 0; i < 200; ++i)
        sql += "INSERT INTO scores VALUES(3, 0, 'Processor', 'x', '1CoreIntCPUBench', 1e300);";
    sql += "INSERT INTO scores VALUES(3, 1, 'Processor', 'x', '1CoreIntCPUBench', 50.0);";
    for (int row = 0; row < 300; ++row)
        sql += fmt::format("INSERT INTO system_info VALUES(3, {}, 'row{}', '{}');", row, row,
                           std::string(2000, 't'));
    Execute(file, sql);

    for (int open = 0; open < 2; ++open)
    {
        RunStore store(file);
        // Each run once with its best honest value: 43.4, 86.8 and 50.
        const ScoreStats stats = store.Stats("Processor", "1CoreIntCPUBench");
        EXPECT_EQ(stats.runs, 3) << open;
        EXPECT_DOUBLE_EQ(stats.best, 86.8) << open;
        EXPECT_DOUBLE_EQ(stats.median, 50.0) << open;
    }

    RunStore store(file);
    const std::optional<ResultPageView> view = store.Page(3);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->components.size(), MaxRunComponents);
    EXPECT_EQ(view->moreComponents, 300 - static_cast<long long>(MaxRunComponents));
    EXPECT_EQ(view->components[0].scores.size(), MaxComponentScores);
    EXPECT_EQ(view->moreScores[0], 200 - static_cast<long long>(MaxComponentScores));
    EXPECT_EQ(view->moreScores[1], 0);
    EXPECT_EQ(view->system.size(), MaxSystemRows);
    EXPECT_EQ(view->moreSystemRows, 300 - static_cast<long long>(MaxSystemRows));
    EXPECT_EQ(view->components[0].model, std::string(MaxTextBytes - 3, 'm') + "...");
    EXPECT_EQ(view->system[0].second.size(), MaxTextBytes);
    const std::string html = RenderResultPage(*view);
    EXPECT_NE(html.find("172 more components of this run are not shown."), std::string::npos);
    EXPECT_NE(html.find("136 more scores of this component are not shown."), std::string::npos);
    EXPECT_NE(html.find("44 more rows of the system table are not shown."), std::string::npos);
    EXPECT_LT(html.size(), 1u << 20);
}

TEST(WebServiceStoreTest, AnAddressStoresItsBudgetAnHourAndEveryOtherAddressIsServed)
{
    TempFolder data("qrx-store-");
    ServiceOptions options = OptionsFor(data.Path());
    options.storeLimits.addressBytesPerHour = 256 << 10;
    WebService service(options);
    const auto from = [](const std::string& peer)
    {
        RequestHead head = Post(FullRun);
        head.peer = peer;
        return head;
    };
    // One address at full speed: stored until its budget, then 429 with the time its
    // budget has room again.
    std::vector<std::string> stored;
    ServiceReply refused;
    for (int i = 0; i < 200 && refused.status != 429; ++i)
    {
        nlohmann::json document = ScaledRun(1.0);
        document["systemInfo"]["userRunTime"] = std::to_string(i);
        const std::string body = Upload(document);
        refused = service.Handle(from("127.0.0.7"), body);
        if (refused.status == 200) stored.push_back(body);
    }
    ASSERT_EQ(refused.status, 429);
    ASSERT_GT(stored.size(), 5u);
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const long long charged = service.Store().AddressBytes("127.0.0.7", now);
    EXPECT_LE(charged, options.storeLimits.addressBytesPerHour);
    EXPECT_GT(charged, options.storeLimits.addressBytesPerHour * 9 / 10);
    // The charge is no less than what the runs take of the file (some 11 KB each).
    EXPECT_GE(charged, static_cast<long long>(stored.size()) * 11000);
    EXPECT_GT(refused.retryAfterSeconds, 3500);
    EXPECT_LE(refused.retryAfterSeconds, 3600);
    EXPECT_NE(service.SerialiseHead(refused).find(fmt::format("\r\nRetry-After: {}\r\n", refused.retryAfterSeconds)),
              std::string::npos);

    const struct
    {
        const char* peer;
        int status;
    } cases[] = {
        {"127.0.0.7", 429},
        {"::ffff:127.0.0.7", 429},        // the same address written as IPv6
        {"127.0.0.8", 200},               // another address
        {"", 200},                        // a request made in-process
        {"2001:db8::1", 200},             // an IPv6 host ...
        {"2001:db8::2", 200},             // ... and another of its /64 network, within the budget
        {"2001:db8:0:1::1", 200},         // another network
    };
    int distinct = 0;
    for (const auto& c : cases)
        EXPECT_EQ(StatusOf(service, from(c.peer), Upload(ScaledRun(7.0 + ++distinct))), c.status) << c.peer;
    // A run stored before is answered as the first time, over the budget or not.
    EXPECT_EQ(StatusOf(service, from("127.0.0.7"), stored.front()), 200);
    // An IPv6 network's runs count together.
    EXPECT_GT(service.Store().AddressBytes("2001:db8::/64", now), 0);
    EXPECT_EQ(service.Store().AddressBytes("2001:db8::1", now), 0);
}

TEST(WebServiceStoreTest, AnAddressBudgetHasRoomAgainWhenItsRunsLeaveTheHourAndHoldsAcrossARestart)
{
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    StoreLimits limits;
    limits.addressBytesPerHour = 3 * MinRunCharge;
    const long long hour = 3'600'000;
    // Small runs, each charged the least a run is.
    const auto run = [](int n) { return nlohmann::json{{"n", n}}; };
    const auto waitOf = [&](RunStore& store, int n, long long at, const std::string& address) -> long long
    {
        try
        {
            store.AddRun("full", "s", run(n), at, false, address);
            return 0;
        }
        catch (const OverBudget& over)
        {
            return over.retryAfterSeconds;
        }
    };
    {
        RunStore store(file, limits);
        for (int n = 0; n < 3; ++n)
            ASSERT_EQ(waitOf(store, n, n * 1000, "a"), 0) << n;
        // The first run leaves the hour at 3,600 s: from 3 s on, 3,597 s to wait.
        EXPECT_EQ(waitOf(store, 3, 3000, "a"), 3597);
        EXPECT_EQ(waitOf(store, 3, hour - 1, "a"), 1);
        // Sent again: answered, not charged.
        EXPECT_TRUE(store.AddRun("full", "s", run(1), 3000, false, "a").repeated);
        // An address with nothing in its hour stores one run whatever its size.
        EXPECT_FALSE(store.AddRun("full", "s", LargestPageDocument(), 0, false, "b").repeated);
        EXPECT_GT(store.AddressBytes("b", 0), limits.addressBytesPerHour);
        EXPECT_GT(waitOf(store, 100, 1, "b"), 0);
        EXPECT_EQ(store.RunCount(), 4);
    }
    RunStore store(file, limits);
    EXPECT_EQ(waitOf(store, 3, 3000, "a"), 3597);
    EXPECT_EQ(waitOf(store, 3, hour, "a"), 0);
    EXPECT_GT(waitOf(store, 4, hour + 1, "a"), 0);
    EXPECT_EQ(waitOf(store, 4, hour + 1000, "a"), 0);
}

TEST(WebServiceStoreTest, AStoreOfTheOldestLayoutCountsEveryRunAndItsPagesKeepTheirScores)
{
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    const nlohmann::json real = nlohmann::json::parse(RealRunDocument());
    // Old runs: the real run, one with a system text beyond its bound, one with a
    // component beyond the bound, one whose label holds a NUL; each with the scores
    // the earliest version stored with it.
    nlohmann::json longText = ScaledRun(1.5);
    longText["systemInfo"]["osName"] = std::string(600, 'o');
    nlohmann::json manyParts = ScaledRun(2.0);
    while (manyParts["components"].size() <= MaxRunComponents)
        manyParts["components"].push_back(real["components"][3]);
    nlohmann::json nul = ScaledRun(0.5);
    nul["components"][0]["benchmarks"][std::string("1Core\0Int", 9)] = "5";
    const std::vector<nlohmann::json> old = {real, longText, manyParts, nul};
    std::vector<long long> scoreRows;
    const std::string sql = OldestStoreSql(old, scoreRows);
    Execute(file, sql);

    WebService service(OptionsFor(data.Path()));
    ASSERT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(3.0))), 200);
    const auto counted = [&]
    {
        for (const RealScore& score : RealScores)
            EXPECT_EQ(service.Store().Stats(score.family, score.label).runs, 5) << score.label;
    };
    // Every run counts before any page is viewed.
    counted();
    EXPECT_NE(PageOf(service, 5).find("against the best of 5 stored runs"), std::string::npos);

    for (long long id = 1; id <= 4; ++id)
    {
        const std::string page = PageOf(service, id);
        EXPECT_EQ(page.find("holds no components"), std::string::npos) << id;
        for (const RealScore& score : RealScores)
            EXPECT_NE(page.find(std::string("<td>") + score.label + "</td>"), std::string::npos)
                << id << " " << score.label;
        EXPECT_EQ(ScoreRowsOf(file, id), scoreRows[id - 1]) << id;
    }
    // Within the bounds, the system table; the NUL shown.
    EXPECT_NE(PageOf(service, 1).find("<th>osName</th>"), std::string::npos);
    EXPECT_NE(PageOf(service, 4).find("<td>1Core&#x2400;Int</td>"), std::string::npos);
    // Viewing counted nothing twice.
    counted();

    // A store of the version that counted such runs only at their page's first view:
    // its runs without page rows count once it is opened.
    Execute(file, "PRAGMA user_version = 1;"
                  "INSERT INTO runs(id, kind, received, session, document) SELECT 6, kind, 1, session, "
                  "document || ' ' FROM runs WHERE id = 1;"
                  "INSERT INTO scores SELECT 6, part, family, model, label, value FROM scores WHERE run_id = 1;");
    for (int open = 0; open < 2; ++open)
    {
        RunStore store(file);
        for (const RealScore& score : RealScores)
            EXPECT_EQ(store.Stats(score.family, score.label).runs, 6) << open << " " << score.label;
    }
}

TEST(WebServiceStoreTest, AStoreThatAnEarlierStartLeftPartWaySetUpOpensWithEveryRunAndScore)
{
    const std::vector<nlohmann::json> old = {ScaledRun(1.0), ScaledRun(2.0), ScaledRun(0.5)};
    // What each step of an earlier version's set-up, each committed on its own, left
    // when its start ended after it.
    const std::string paged = "ALTER TABLE runs ADD COLUMN paged INTEGER NOT NULL DEFAULT 0;";
    const std::string digest = "ALTER TABLE runs ADD COLUMN digest BLOB; CREATE UNIQUE INDEX runs_by_digest ON runs(digest);";
    const struct
    {
        const char* left;
        std::string sql;
    } cases[] = {
        {"the oldest layout", ""},
        {"paged and digest, no address", paged + digest},
        {"address without charge", paged + digest + "ALTER TABLE runs ADD COLUMN address TEXT;"},
    };
    for (const auto& c : cases)
    {
        TempFolder data("qrx-store-");
        const auto file = data.Path() / "runs.db";
        std::vector<long long> scoreRows;
        Execute(file, OldestStoreSql(old, scoreRows) + c.sql);
        for (int open = 0; open < 2; ++open)
        {
            WebService service(OptionsFor(data.Path()));
            EXPECT_EQ(service.Store().RunCount(), 3 + open) << c.left;
            for (long long id = 1; id <= 3; ++id)
                EXPECT_EQ(ScoreRowsOf(file, id), scoreRows[id - 1]) << c.left << " " << id;
            for (const RealScore& score : RealScores)
                EXPECT_EQ(service.Store().Stats(score.family, score.label).runs, 3 + open) << c.left;
            EXPECT_EQ(Query(file, "PRAGMA integrity_check"), "ok") << c.left;
            // The budget reads the charge of an address's runs.
            RequestHead head = Post(FullRun);
            head.peer = "127.0.0.9";
            if (open == 0)
            {
                EXPECT_EQ(StatusOf(service, head, Upload(ScaledRun(4.0))), 200) << c.left;
            }
            EXPECT_GE(service.Store().AddressBytes("127.0.0.9", 0), MinRunCharge) << c.left;
        }
    }
}

TEST(WebServiceStoreTest, ASetUpThatFailsPartWayLeavesTheStoreAsItWas)
{
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    std::vector<long long> scoreRows;
    // A store of the oldest layout whose standings refuse every row: its set-up fails at
    // its last step, the count of its runs in the standings, after every column, index
    // and table has been added.
    Execute(file, OldestStoreSql({ScaledRun(1.0), ScaledRun(2.0)}, scoreRows) +
                      "CREATE TABLE standings(family TEXT NOT NULL, label TEXT NOT NULL, step INTEGER NOT NULL, "
                      "runs INTEGER NOT NULL, low REAL NOT NULL, high REAL NOT NULL, "
                      "PRIMARY KEY(family, label, step)) WITHOUT ROWID;"
                      "CREATE TRIGGER refused BEFORE INSERT ON standings BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto layout = [&]
    {
        return Query(file, "SELECT group_concat(type || ' ' || name || ' ' || COALESCE(sql, ''), '; ') FROM "
                           "(SELECT * FROM sqlite_master ORDER BY name)") +
               " / version " + Query(file, "PRAGMA user_version") + " / runs " +
               Query(file, "SELECT COUNT(*) FROM runs") + " / scores " + Query(file, "SELECT COUNT(*) FROM scores");
    };
    const std::string before = layout();
    EXPECT_THROW(RunStore store(file), std::runtime_error);
    EXPECT_EQ(layout(), before);

    // Once its standings take rows, the store opens with its runs counted.
    Execute(file, "DROP TRIGGER refused;");
    RunStore store(file);
    EXPECT_EQ(store.RunCount(), 2);
    for (const RealScore& score : RealScores)
        EXPECT_EQ(store.Stats(score.family, score.label).runs, 2) << score.label;
    EXPECT_EQ(Query(file, "PRAGMA user_version"), "2");
}

TEST(WebServiceStoreTest, RunsRemovedByTheOperatorFreeTheFullStoreAndTheStandingsAreCountedAgain)
{
    TempFolder data("qrx-store-");
    const auto file = data.Path() / "runs.db";
    ServiceOptions options = OptionsFor(data.Path());
    options.storeLimits = StoreLimitsFor(4 << 20);
    // Runs of the real run's scores times 1.000, 1.001, ... until the store is full.
    long long stored = 0;
    testing::internal::CaptureStderr();
    {
        WebService service(options);
        for (int status = 200; status == 200 && stored < 1000;)
        {
            status = StatusOf(service, Post(FullRun), Upload(ScaledRun(1.0 + stored / 1000.0)));
            ASSERT_TRUE(status == 200 || status == 507) << status;
            stored += status == 200;
        }
    }
    testing::internal::GetCapturedStderr();
    ASSERT_GT(stored, 20);

    // README.md's removal, with the service stopped: the newest half of the runs go.
    const long long kept = stored / 2;
    Execute(file, fmt::format("BEGIN;"
                              "CREATE TEMP TABLE gone AS SELECT id FROM runs WHERE id > {};"
                              "DELETE FROM scores WHERE run_id IN (SELECT id FROM gone);"
                              "DELETE FROM components WHERE run_id IN (SELECT id FROM gone);"
                              "DELETE FROM system_info WHERE run_id IN (SELECT id FROM gone);"
                              "DELETE FROM runs WHERE id IN (SELECT id FROM gone);"
                              "DELETE FROM standings;"
                              "PRAGMA user_version = 0;"
                              "COMMIT;"
                              "VACUUM;",
                              kept));

    WebService service(options);
    EXPECT_EQ(service.Store().RunCount(), kept);
    EXPECT_EQ(Query(file, "PRAGMA integrity_check"), "ok");
    // The standings count the runs kept, as a store that only ever held them.
    TempFolder fresh("qrx-store-");
    {
        RunStore only(fresh.Path() / "runs.db");
        for (long long run = 0; run < kept; ++run)
            only.AddRun("full", "s", ScaledRun(1.0 + run / 1000.0), 0);
        for (const RealScore& score : RealScores)
        {
            const ScoreStats now = service.Store().Stats(score.family, score.label);
            const ScoreStats expected = only.Stats(score.family, score.label);
            EXPECT_EQ(now.runs, kept) << score.label;
            EXPECT_DOUBLE_EQ(now.best, expected.best) << score.label;
            EXPECT_DOUBLE_EQ(now.median, expected.median) << score.label;
        }
    }
    // Uploads are stored again, and the removed runs' pages are gone.
    EXPECT_EQ(StatusOf(service, Post(FullRun), Upload(ScaledRun(7.0))), 200);
    EXPECT_EQ(service.Handle(Get(stored), "").status, 404);
    EXPECT_NE(PageOf(service, kept).find("1CoreIntCPUBench"), std::string::npos);
}

TEST(WebServiceStoreTest, RandomMixesKeepTheFilesWithinTheBoundAndRefuseRunsOnlyWhenTheyWouldNotFit)
{
    // Seeded mixes of what clients and an operator do to a store of 4 to 6 MiB whose
    // messages' and sessions' bounds are cut at random: uploads of runs of four sizes
    // (some with a new session), sessions, posts of one to four messages short and long
    // with kinds short and long (long ones for stretches, then short ones that replace
    // them by their bounds), views of pages, a `sqlite3` reader held for a while and let
    // go, restarts. After every step, read from the database's own page statistics:
    // - the store's files are within its bound (while the reader holds the log, and after
    //   it has gone until the next commit cuts the log back, within it and the last commit);
    // - the pages the store counts as the runs' and as the messages' and sessions' are
    //   what the statistics say (every page in use that is not theirs the runs'), each
    //   within its room;
    // - an upload refused for the runs would not have fit: the runs' pages and what it
    //   takes (stored in a store of its own beside) pass their room, give or take a few
    //   pages of their leaves; one refused for a reader only while the reader holds the
    //   log; none for the disk or as too large;
    // - every run acknowledged is stored, across restarts.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr int Seeds = 4;
#else
    constexpr int Seeds = 12;
#endif
    constexpr int Steps = 300;
    const nlohmann::json real = nlohmann::json::parse(RealRunDocument());
    for (int seed = 1; seed <= Seeds; ++seed)
    {
        std::mt19937_64 random(seed);
        const auto below = [&](long long n) { return static_cast<long long>(random() % static_cast<unsigned long long>(n)); };
        const long long bound = (4 + below(3)) << 20;
        StoreLimits limits = StoreLimitsFor(bound);
        limits.sessions = 20 + below(400);
        limits.messages = 20 + below(400);
        limits.messagesPerSession = 5 + below(60);
        limits.messageBytes = std::min(limits.messageBytes, (256ll << 10) + below(limits.messageBytes));
        const std::string row = fmt::format("seed {}: a store of {} MiB, {} sessions, {} messages, {} a session, "
                                            "{} KiB of messages",
                                            seed, bound >> 20, limits.sessions, limits.messages,
                                            limits.messagesPerSession, limits.messageBytes >> 10);
        TempFolder data("qrx-store-mix-");
        TempFolder aside("qrx-store-mix-");
        const auto file = data.Path() / "runs.db";
        std::optional<RunStore> store(std::in_place, file, limits);
        PageCounter counter(file);
        RunStore alone(aside.Path() / "runs.db");
        std::array<long long, 4> sizes{};
        std::optional<HeldReader> reader;
        // The reader holds the log, or has held it and no commit has cut it back since.
        bool logHeld = false;
        const long long runRoom = store->RunRoom();
        const long long lightRoom = store->MessagesAndSessionsRoom();
        long long acknowledged = 0;
        int uploads = 0;
        int refusedForRuns = 0;
        bool longMessages = false;
        for (int step = 0; step < Steps; ++step)
        {
            const std::string at = fmt::format("{}, step {}", row, step);
            if (below(40) == 0) longMessages = !longMessages;
            const long long what = below(100);
            const long long now = step * 1000;
            std::optional<StoreFull> refused;
            bool committed = false;
            try
            {
                if (what < 40)
                {
                    // A run of four sizes: its log of the run engine's lines padded.
                    nlohmann::json document = real;
                    document["systemInfo"]["copy"] = fmt::format("{}-{}", seed, step);
                    const long long size = below(4);
                    document["runLog"] = std::string(std::array<long long, 4>{0, 8000, 30000, 60000}[size], 'l');
                    const std::string session = fmt::format("{:032X}", random());
                    ++uploads;
                    try
                    {
                        store->AddRun("full", session, document, now, below(2) == 0);
                        ++acknowledged;
                        committed = true;
                    }
                    catch (const StoreFull& full)
                    {
                        if (full.hold == StoreHold::Runs)
                        {
                            // What a run of its size takes, stored alone (once).
                            long long& takes = sizes[size];
                            if (takes == 0)
                            {
                                const long long before = alone.RunBytes();
                                alone.AddRun("full", session, document, now);
                                takes = alone.RunBytes() - before;
                            }
                            const PageCounts pages = counter.Count();
                            EXPECT_GT((pages.inUse - pages.light) * 4096 + takes + 4 * 4096, runRoom)
                                << at << ": a run of " << takes << " bytes refused with the runs at "
                                << (pages.inUse - pages.light) * 4096;
                            ++refusedForRuns;
                        }
                        throw;
                    }
                }
                else if (what < 48)
                {
                    store->AddSession(fmt::format("{:032X}", random()), now);
                    committed = true;
                }
                else if (what < 80)
                {
                    // Long ones for stretches: kinds and texts of up to 16 KiB.
                    std::vector<StoredMessage> post;
                    for (long long m = 0, count = 1 + below(4); m < count; ++m)
                    {
                        const bool longKind = longMessages && below(4) != 0;
                        const bool longText = longMessages && below(4) != 0;
                        post.push_back({longKind ? std::string(1000 + below(15000), 'K') : "GCLog",
                                        std::string(longText ? 2000 + below(14000) : 20 + below(200), 't')});
                    }
                    store->AddMessages(fmt::format("{:032X}", below(50)), post, now);
                    committed = true;
                }
                else if (what < 90)
                {
                    if (acknowledged > 0) store->Page(1 + below(acknowledged));
                }
                else if (what < 97)
                {
                    if (reader)
                        reader.reset();
                    else
                    {
                        reader.emplace(file);
                        logHeld = true;
                    }
                }
                else
                {
                    store.reset();
                    store.emplace(file, limits);
                }
            }
            catch (const StoreFull& full)
            {
                refused = full;
            }
            if (refused)
            {
                EXPECT_TRUE(refused->hold == StoreHold::Runs || (refused->hold == StoreHold::Reader && reader))
                    << at << ": refused for " << static_cast<int>(refused->hold);
            }
            const PageCounts pages = counter.Count();
            if (committed && !reader) logHeld = false;
            // While the log is held: its last commit beyond, at most a run or a post.
            const long long last = logHeld ? 256 << 10 : 0;
            EXPECT_LE(StoreFiles(file), bound + last) << at;
            EXPECT_EQ(store->RunBytes(), (pages.inUse - pages.light) * 4096) << at;
            EXPECT_EQ(store->MessagesAndSessionsBytes(), pages.light * 4096) << at;
            EXPECT_LE(pages.light * 4096, lightRoom) << at;
            EXPECT_LE((pages.inUse - pages.light) * 4096, runRoom) << at;
            if (HasFailure()) return;
        }
        EXPECT_EQ(store->RunCount(), acknowledged) << row;
        store.reset();
        reader.reset();
        EXPECT_EQ(RunStore(file, limits).RunCount(), acknowledged) << row;
        EXPECT_EQ(Query(file, "PRAGMA integrity_check"), "ok") << row;
        // The mixes fill the runs' room in most seeds; then refusals only where they would not fit.
        RecordProperty(fmt::format("seed{}", seed), fmt::format("{} uploads, {} refused for the runs", uploads, refusedForRuns));
    }
}
