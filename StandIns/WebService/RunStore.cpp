#include "StandIns/WebService/RunStore.h"

#include "StandIns/WebService/StoreStatement.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace
{
// How long a connection waits for another's lock (a writer of another process; a
// reader's own locks are brief). Checkpoints wait apart (TryCheckpoint).
constexpr int BusyMilliseconds = 5000;

// How long a checkpoint waits at most for the store's own reads to leave the log: each is
// a few milliseconds (a page's rows), on a loaded machine some more.
constexpr auto CheckpointWaitMilliseconds = std::chrono::milliseconds(250);

// The tables and indexes that hold the messages and sessions: their pages are theirs,
// every other page in use is the runs'.
constexpr const char* LightTrees[] = {"messages", "messages_by_session", "sessions", "sqlite_autoindex_sessions_1"};

sqlite3* Open(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
    {
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(db, BusyMilliseconds);
    return db;
}

// Idle reading connections kept for the next reads; more are opened while more reads
// run at once, and closed again when they are done.
constexpr std::size_t IdleReaders = 16;

// After each commit of the writing connection, with the log's length in frames: one
// that has reached the checkpoint's length is to be checkpointed once the commit has
// returned (RunStore::Transaction).
int CheckpointWhenFull(void* store, sqlite3*, const char*, int frames)
{
    auto* due = static_cast<std::pair<int, bool>*>(store);
    if (frames >= due->first) due->second = true;
    return SQLITE_OK;
}

// Within a transaction: adds runs to the standings, its statement prepared once for
// all it adds.
class StandingsWriter
{
public:
    explicit StandingsWriter(sqlite3* db)
        : m_upsert(db, "INSERT INTO standings(family, label, step, runs, low, high) VALUES(?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(family, label, step) DO UPDATE SET runs = runs + excluded.runs, "
                       "low = MIN(low, excluded.low), high = MAX(high, excluded.high)")
    {
    }
    // `runs` runs with values from `low` to `high` in a label's step.
    void Add(const std::string& family, const std::string& label, int step, long long runs, double low, double high)
    {
        m_upsert.Bind(1, family).Bind(2, label).Bind(3, static_cast<long long>(step)).Bind(4, runs);
        m_upsert.Bind(5, low).Bind(6, high).Step();
        m_upsert.Reset();
    }

private:
    StoreStatement m_upsert;
};

} // namespace

RunStore::Reader::~Reader()
{
    --m_store.m_reading;
    std::unique_lock lock(m_store.m_readersMutex);
    if (m_store.m_readers.size() < IdleReaders)
    {
        m_store.m_readers.push_back(m_db);
        return;
    }
    lock.unlock();
    sqlite3_close(m_db);
}

RunStore::Reader RunStore::Read()
{
    ++m_reading;
    {
        std::lock_guard lock(m_readersMutex);
        if (!m_readers.empty())
        {
            sqlite3* db = m_readers.back();
            m_readers.pop_back();
            return Reader(*this, db);
        }
    }
    // In write-ahead logging a reader sees the last commit while a writer works.
    try
    {
        return Reader(*this, Open(m_file));
    }
    catch (...)
    {
        --m_reading;
        throw;
    }
}

RunStore::RunStore(const std::filesystem::path& file, StoreLimits limits)
    : m_file(file), m_limits(limits), m_bound(file, limits)
{
    m_db = Open(file);
    try
    {
        Execute("PRAGMA journal_mode=WAL");
        Execute("PRAGMA synchronous=FULL");
        m_pageBytes = CountOf(m_db, "PRAGMA page_size");
        // The log is checkpointed at its size, and cut back to it once checkpointed.
        const long long checkpoint = WalCheckpointBytes(m_limits.storeBytes);
        Execute(("PRAGMA cache_size = -" + std::to_string(CacheBytes(m_limits.storeBytes) >> 10)).c_str());
        Execute(("PRAGMA journal_size_limit = " + std::to_string(checkpoint)).c_str());
        // In place of SQLite's own checkpoint at that size, which leaves the log at its
        // largest: checkpointed and cut back to nothing (CheckpointWhenFull).
        m_checkpoint.first = static_cast<int>(std::max(16LL, checkpoint / m_pageBytes));
        sqlite3_wal_hook(m_db, CheckpointWhenFull, &m_checkpoint);
        // The tables, their columns and indexes, and the migration of an earlier
        // version's store: all or nothing, so that a start ended at any moment leaves
        // the store as it was or as it is to be (the journal mode, above, is set
        // outside any transaction, as SQLite requires).
        Transaction([this] { SetUpTables(); });
        m_light.messageBytes = CountOf(
            m_db, "SELECT COALESCE(SUM(LENGTH(CAST(kind AS BLOB)) + LENGTH(CAST(body AS BLOB))), 0) FROM messages");
        m_light.messages = CountOf(m_db, "SELECT COUNT(*) FROM messages");
        m_light.sessions = CountOf(m_db, "SELECT COUNT(*) FROM sessions");
        // Read once, page by page; from here on each write measures what it changes.
        StoreStatement pages(m_db, "SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE name = ? AND aggregate = 1");
        for (const char* tree : LightTrees)
        {
            pages.Bind(1, std::string(tree)).Step();
            m_light.pages += pages.Int(0) / m_pageBytes;
            pages.Reset();
        }
    }
    catch (...)
    {
        sqlite3_close(m_db);
        throw;
    }
}

void RunStore::SetUpTables()
{
    // Each column of an earlier version's runs on its own: a store holding some of
    // them (whatever the version that left it) gets the others.
    const auto addColumn = [this](const char* name, const char* definition)
    {
        StoreStatement has(m_db, "SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name = ?");
        has.Bind(1, std::string(name)).Step();
        if (has.Int(0) == 0) Execute((std::string("ALTER TABLE runs ADD COLUMN ") + name + " " + definition).c_str());
    };
    Execute("CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
            "received INTEGER NOT NULL, session TEXT NOT NULL, document TEXT NOT NULL)");
    // Whether the run's page rows are written (runs of earlier versions have none).
    addColumn("paged", "INTEGER NOT NULL DEFAULT 0");
    // The digest of the run's kind and document: the same run uploaded again.
    addColumn("digest", "BLOB");
    Execute("CREATE UNIQUE INDEX IF NOT EXISTS runs_by_digest ON runs(digest)");
    // The uploader's address and what the run was charged to its budget (runs of
    // earlier versions have none): an address's runs of the last hour are read from
    // the index alone.
    addColumn("address", "TEXT");
    addColumn("charge", "INTEGER NOT NULL DEFAULT 0");
    Execute("CREATE INDEX IF NOT EXISTS runs_by_address ON runs(address, received, charge) "
            "WHERE address IS NOT NULL");
    Execute("CREATE TABLE IF NOT EXISTS scores(run_id INTEGER NOT NULL REFERENCES runs(id), part INTEGER NOT NULL, "
            "family TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, value REAL NOT NULL)");
    // The standings are kept apart: scores are read by run and component only.
    Execute("DROP INDEX IF EXISTS scores_by_label");
    Execute("CREATE INDEX IF NOT EXISTS scores_by_part ON scores(run_id, part)");
    Execute("DROP INDEX IF EXISTS scores_by_run");
    // Per label and step of the logarithmic scale (StandingStep): the runs whose best
    // value of the label falls in it, and the lowest and highest such value.
    Execute("CREATE TABLE IF NOT EXISTS standings(family TEXT NOT NULL, label TEXT NOT NULL, "
            "step INTEGER NOT NULL, runs INTEGER NOT NULL, low REAL NOT NULL, high REAL NOT NULL, "
            "PRIMARY KEY(family, label, step)) WITHOUT ROWID");
    // A run's page: every component (with scores or none) and the system table.
    Execute("CREATE TABLE IF NOT EXISTS components(run_id INTEGER NOT NULL REFERENCES runs(id), "
            "part INTEGER NOT NULL, family TEXT NOT NULL, model TEXT NOT NULL, PRIMARY KEY(run_id, part))");
    Execute("CREATE TABLE IF NOT EXISTS system_info(run_id INTEGER NOT NULL REFERENCES runs(id), "
            "position INTEGER NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL, PRIMARY KEY(run_id, position))");
    Execute("CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, received INTEGER NOT NULL, "
            "session TEXT NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL)");
    Execute("CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session, id)");
    Execute("CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, created INTEGER NOT NULL)");
    // Version 1: the standings are kept. A store of an earlier version gets them from
    // its scores, once. Version 2: every run counts, also one stored before the rows
    // of pages (version 1 counted those at their page's first view).
    if (const long long version = CountOf(m_db, "PRAGMA user_version"); version < 2)
    {
        CountStoredStandings(/*unpagedOnly=*/version >= 1);
        Execute("PRAGMA user_version = 2");
    }
}

RunStore::~RunStore()
{
    for (sqlite3* reader : m_readers)
        sqlite3_close(reader);
    sqlite3_close(m_db);
}

void RunStore::Execute(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK)
    {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error(std::string("sqlite: ") + message);
    }
}

void RunStore::Transaction(const std::function<void()>& work)
{
    Execute("BEGIN IMMEDIATE");
    try
    {
        // The log as this write finds it: no other write adds to it before the commit.
        m_logAtBegin = m_bound.LogBytes();
        m_pending = m_light;
        work();
        Execute("COMMIT");
        m_light = m_pending;
    }
    catch (...)
    {
        char* ignored = nullptr;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, &ignored);
        sqlite3_free(ignored);
        throw;
    }
    // After every commit that leaves the log at its checkpoint's length or beyond: once
    // a reader that held it back has gone, the next commit cuts it back.
    if (m_checkpoint.second) TryCheckpoint();
}

void RunStore::Write(const std::function<void()>& work, bool& cutBack)
{
    std::optional<StoreFull> refused;
    try
    {
        Transaction(work);
        return;
    }
    catch (const StoreFull& full)
    {
        if (full.hold == StoreHold::Runs || full.hold == StoreHold::TooLarge) throw;
        refused = full;
    }
    // No commit comes while every write is refused for the log or the disk: the log is
    // cut back here once the readers that held it have gone, and the write tried again.
    if (cutBack)
    {
        cutBack = false;
        if (TryCheckpoint() == SQLITE_OK)
        {
            Transaction(work);
            return;
        }
    }
    const int code = m_lastCheckpoint & 0xff;
    // A checkpoint that could not write: the disk holds the store back, whatever the log.
    if (code == SQLITE_FULL || code == SQLITE_IOERR) refused = m_bound.DiskRefusal(DatabaseBytes());
    refused->readerHolds = code == SQLITE_BUSY;
    throw *refused;
}

int RunStore::TryCheckpoint()
{
    m_checkpoint.second = false;
    // Every session, message and upload waits for this lock, and a reader of another
    // program (a `sqlite3` left open on the store) may hold the log for hours: the
    // checkpoint waits only while the store's own reads, each short, may be what holds it
    // (WaitForOwnReads), and a moment at most. Beyond, it takes what no reader holds back
    // and cuts the log back only when none reads it.
    m_checkpointUntil = std::chrono::steady_clock::now() + CheckpointWaitMilliseconds;
    m_checkpointFoundNoRead = false;
    sqlite3_busy_handler(m_db, WaitForOwnReads, this);
    m_lastCheckpoint = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(m_db, BusyMilliseconds);
    return m_lastCheckpoint;
}

int RunStore::WaitForOwnReads(void* store, int)
{
    auto& self = *static_cast<RunStore*>(store);
    if (std::chrono::steady_clock::now() >= self.m_checkpointUntil) return 0;
    // None of the store's own reads under way: another program's reader holds the log,
    // or one of ours that has just ended, which the try after this one tells apart.
    if (self.m_reading.load() == 0)
    {
        if (self.m_checkpointFoundNoRead) return 0;
        self.m_checkpointFoundNoRead = true;
    }
    else
        self.m_checkpointFoundNoRead = false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 1;
}

long long RunStore::DatabaseBytes()
{
    return CountOf(m_db, "PRAGMA page_count") * m_pageBytes;
}

long long RunStore::InUsePages()
{
    return CountOf(m_db, "SELECT (SELECT page_count FROM pragma_page_count) - "
                         "(SELECT freelist_count FROM pragma_freelist_count)");
}

void RunStore::CheckRuns()
{
    m_bound.CheckRuns((InUsePages() - m_pending.pages) * m_pageBytes, DatabaseBytes(), m_logAtBegin);
}

void RunStore::CheckLight()
{
    m_bound.CheckLight(m_pending.pages * m_pageBytes, DatabaseBytes(), m_logAtBegin);
    m_bound.CheckDisk(DatabaseBytes());
}

void RunStore::ChangeLight(const std::function<void()>& change)
{
    const long long before = InUsePages();
    change();
    m_pending.pages += InUsePages() - before;
}

long long RunStore::MessagesAndSessionsBytes()
{
    std::lock_guard lock(m_mutex);
    return m_light.pages * m_pageBytes;
}

void RunStore::ReadFreeSpaceWith(FreeSpaceReader reader)
{
    std::lock_guard lock(m_mutex);
    m_bound.ReadFreeSpaceWith(std::move(reader));
}

void RunStore::Synchronous(bool full) noexcept
{
    sqlite3_exec(m_db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
}

void RunStore::CountStoredStandings(bool unpagedOnly)
{
    // Each run's best honest value of each label, in a map of the buckets: it holds
    // no more rows than the standings themselves.
    std::map<std::tuple<std::string, std::string, int>, StandingBucket> buckets;
    StoreStatement best(m_db, unpagedOnly ? "SELECT family, label, MAX(CASE WHEN value >= 0 AND value <= ? THEN value END) "
                                       "FROM scores WHERE run_id IN (SELECT id FROM runs WHERE paged = 0) "
                                       "GROUP BY run_id, family, label"
                                     : "SELECT family, label, MAX(CASE WHEN value >= 0 AND value <= ? THEN value END) "
                                       "FROM scores GROUP BY run_id, family, label");
    best.Bind(1, MaxScoreValue);
    while (best.Step())
    {
        if (best.IsNull(2)) continue;
        const double value = best.Real(2);
        const int step = StandingStep(value);
        auto [at, added] =
            buckets.try_emplace({best.Text(0), best.Text(1), step}, StandingBucket{step, 0, value, value});
        StandingBucket& bucket = at->second;
        ++bucket.runs;
        bucket.low = std::min(bucket.low, value);
        bucket.high = std::max(bucket.high, value);
    }
    StandingsWriter standings(m_db);
    for (const auto& [key, bucket] : buckets)
        standings.Add(std::get<0>(key), std::get<1>(key), bucket.step, bucket.runs, bucket.low, bucket.high);
}

void RunStore::InsertPage(long long id, const std::vector<ComponentScores>& parts,
                          const std::vector<std::pair<std::string, std::string>>& system, const BestScores* best)
{
    StoreStatement component(m_db, "INSERT INTO components(run_id, part, family, model) VALUES(?, ?, ?, ?)");
    StoreStatement score(m_db, "INSERT INTO scores(run_id, part, family, model, label, value) VALUES(?, ?, ?, ?, ?, ?)");
    for (std::size_t p = 0; p < parts.size(); ++p)
    {
        const auto part = static_cast<long long>(p);
        component.Bind(1, id).Bind(2, part).Bind(3, parts[p].family).Bind(4, parts[p].model).Step();
        component.Reset();
        if (!best) continue;
        for (const auto& [label, value] : parts[p].scores)
        {
            score.Bind(1, id).Bind(2, part).Bind(3, parts[p].family);
            score.Bind(4, parts[p].model).Bind(5, label).Bind(6, value).Step();
            score.Reset();
        }
    }
    StoreStatement row(m_db, "INSERT INTO system_info(run_id, position, name, text) VALUES(?, ?, ?, ?)");
    for (std::size_t r = 0; r < system.size(); ++r)
    {
        row.Bind(1, id).Bind(2, static_cast<long long>(r)).Bind(3, system[r].first).Bind(4, system[r].second).Step();
        row.Reset();
    }
    if (!best) return;
    StandingsWriter standings(m_db);
    for (const auto& [key, value] : *best)
        standings.Add(key.first, key.second, StandingStep(value), 1, value, value);
}

long long RunStore::RunCount()
{
    return CountOf(Read(), "SELECT COUNT(*) FROM runs");
}

ScoreStats RunStore::Stats(const std::string& family, const std::string& label)
{
    const Reader reader = Read();
    ++m_statsQueries;
    StoreStatement select(reader, "SELECT step, runs, low, high FROM standings WHERE family = ? AND label = ? "
                             "ORDER BY step");
    select.Bind(1, family).Bind(2, label);
    std::vector<StandingBucket> buckets;
    while (select.Step())
        buckets.push_back({static_cast<int>(select.Int(0)), select.Int(1), select.Real(2), select.Real(3)});
    return StandingOf(buckets);
}

std::size_t RunStore::StandingSlot(const std::string& family, const std::string& label)
{
    const std::size_t f = std::hash<std::string>()(family);
    const std::size_t l = std::hash<std::string>()(label);
    return (f ^ (l + 0x9e3779b97f4a7c15ull + (f << 6) + (f >> 2))) % StandingSlots;
}

RunStore::StandingsStamp RunStore::Stamp(const std::vector<std::pair<std::string, std::string>>& labels) const
{
    StandingsStamp stamp;
    stamp.generation = m_standingsGeneration.load();
    for (const auto& [family, label] : labels)
        stamp.slots.push_back(static_cast<std::uint16_t>(StandingSlot(family, label)));
    std::sort(stamp.slots.begin(), stamp.slots.end());
    stamp.slots.erase(std::unique(stamp.slots.begin(), stamp.slots.end()), stamp.slots.end());
    return stamp;
}

bool RunStore::Unchanged(const StandingsStamp& stamp) const
{
    return std::all_of(stamp.slots.begin(), stamp.slots.end(),
                       [&](std::uint16_t slot) { return m_slotGenerations[slot].load() <= stamp.generation; });
}

void RunStore::StandingsChanged(const std::vector<const BestScores*>& changes)
{
    if (changes.empty()) return;
    // The generation rises first: a stamp taken from now on may have read the change,
    // one taken before is out of date once its slots say so.
    const long long generation = ++m_standingsGeneration;
    for (const BestScores* best : changes)
        for (const auto& [key, value] : *best)
            m_slotGenerations[StandingSlot(key.first, key.second)].store(generation);
}

RunStore::BestScores RunStore::BestValues(const std::vector<ComponentScores>& parts)
{
    BestScores best;
    for (const ComponentScores& part : parts)
        for (const auto& [label, value] : part.scores)
        {
            if (!IsHonestScore(value)) continue;
            const auto [at, added] = best.try_emplace({part.family, label}, value);
            if (!added) at->second = std::max(at->second, value);
        }
    return best;
}

