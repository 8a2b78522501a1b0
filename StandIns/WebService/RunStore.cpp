#include "StandIns/WebService/RunStore.h"

#include "StandIns/WebService/StoreStatement.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <functional>
#include <map>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdexcept>
#include <tuple>

namespace
{
// How long a connection waits for another's lock (a writer of another process; a
// reader's own locks are brief). Checkpoints never wait (TryCheckpoint).
constexpr int BusyMilliseconds = 5000;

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

// What a message and a session take in the file beside their texts: the row and its
// index entries, with room for the pages' slack (measured: some 105 and 95 bytes).
constexpr long long MessageRowBytes = 160;
constexpr long long SessionRowBytes = 128;

// What a run's rows take in the file beside their texts, as charged to its address:
// the run's row (its digest, session and address, their index entries), a component's,
// a score's (with its index entry), a system row's and a label's step in the
// standings, with room for the pages' slack.
constexpr long long RunRowBytes = 256;
constexpr long long ComponentRowBytes = 32;
constexpr long long ScoreRowBytes = 48;
constexpr long long SystemRowBytes = 32;
constexpr long long StandingRowBytes = 64;

constexpr long long HourMs = 3'600'000;

// What an address's runs within the hour (from the time bound 2) were charged, and the
// runs themselves, oldest first.
constexpr const char* AddressSumSql = "SELECT COALESCE(SUM(charge), 0) FROM runs WHERE address = ? AND received > ?";
constexpr const char* AddressRunsSql =
    "SELECT received, charge FROM runs WHERE address = ? AND received > ? ORDER BY received";

// After each commit of the writing connection, with the log's length in frames: one
// that has reached the checkpoint's length is to be checkpointed once the commit has
// returned (RunStore::Transaction).
int CheckpointWhenFull(void* store, sqlite3*, const char*, int frames)
{
    auto* due = static_cast<std::pair<int, bool>*>(store);
    if (frames >= due->first) due->second = true;
    return SQLITE_OK;
}

// Within a transaction: 0 when a run of `charge` bytes from `address` at `nowMs` fits
// the address's budget, else the seconds until it does. `sum` and `runs` are
// AddressSumSql and AddressRunsSql, prepared once for a commit's runs.
long long BudgetWait(StoreStatement& sum, StoreStatement& runs, const std::string& address, long long nowMs, long long charge,
                     long long budget)
{
    if (address.empty()) return 0;
    const long long since = nowMs - HourMs;
    sum.Bind(1, address).Bind(2, since).Step();
    long long used = sum.Int(0);
    sum.Reset();
    // Nothing stored in the hour: one run of any size.
    if (used == 0 || used + charge <= budget) return 0;
    // The time the oldest runs leave the hour and leave room for this one.
    runs.Bind(1, address).Bind(2, since);
    long long free = nowMs + HourMs;
    while (runs.Step())
    {
        used -= runs.Int(1);
        if (used <= 0 || used + charge <= budget)
        {
            free = runs.Int(0) + HourMs;
            break;
        }
    }
    runs.Reset();
    return std::clamp((free - nowMs + 999) / 1000, 1LL, HourMs / 1000);
}

// The page cache of the writing connection: a commit writes at most its dirty pages
// to the write-ahead log beyond what it wrote while it ran.
long long CacheBytes(long long storeBytes)
{
    return std::clamp(storeBytes / 64, 256ll << 10, 2ll << 20);
}

// The write-ahead log's index: 32 KiB for every 4,096 pages of the log.
constexpr long long ShmBytes = 64 << 10;

long long FileBytes(const std::filesystem::path& file)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<long long>(size);
}

std::filesystem::path WithSuffix(const std::filesystem::path& file, const char* suffix)
{
    return std::filesystem::path(file.string() + suffix);
}

// A label as a page shows it: a test's name, a space and a result's name.
constexpr std::size_t LabelBytes = 2 * MaxNameBytes + 1;

// The SHA-256 of the kind and the document's text: the same run uploaded again.
std::string RunDigest(const std::string& kind, const std::string& text)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool made = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, kind.data(), kind.size()) == 1 &&
                      EVP_DigestUpdate(context, "\n", 1) == 1 &&
                      EVP_DigestUpdate(context, text.data(), text.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    if (!made) throw std::runtime_error("no SHA-256 digest");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// The run's best value of each label that counts in the standings.
std::map<std::pair<std::string, std::string>, double> BestValues(const std::vector<ComponentScores>& parts)
{
    std::map<std::pair<std::string, std::string>, double> best;
    for (const ComponentScores& part : parts)
        for (const auto& [label, value] : part.scores)
        {
            if (!IsHonestScore(value)) continue;
            const auto [at, added] = best.try_emplace({part.family, label}, value);
            if (!added) at->second = std::max(at->second, value);
        }
    return best;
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

StoreLimits StoreLimitsFor(long long storeBytes)
{
    StoreLimits limits;
    limits.storeBytes = storeBytes;
    limits.addressBytesPerHour = std::max(storeBytes / 128, MinRunCharge);
    const long long reserved = ReservedBytes(limits);
    if (2 * reserved > storeBytes)
    {
        const double share = static_cast<double>(storeBytes) / 2.0 / static_cast<double>(reserved);
        const auto cut = [&](long long& bound) { bound = std::max(1LL, static_cast<long long>(bound * share)); };
        cut(limits.sessions);
        cut(limits.messages);
        cut(limits.messageBytes);
        limits.messagesPerSession = std::min(limits.messagesPerSession, limits.messages);
    }
    return limits;
}

long long ReservedBytes(const StoreLimits& limits)
{
    return limits.messageBytes + limits.messages * MessageRowBytes + limits.sessions * SessionRowBytes +
           WalRoomBytes(limits.storeBytes);
}

long long WalCheckpointBytes(long long storeBytes)
{
    return std::clamp(storeBytes / 128, 256ll << 10, 8ll << 20);
}

long long WalRoomBytes(long long storeBytes)
{
    // The log as a checkpoint leaves it, the commit that passed the checkpoint size,
    // and the one being made.
    return WalCheckpointBytes(storeBytes) + 2 * CacheBytes(storeBytes) + ShmBytes;
}

RunStore::Reader::~Reader()
{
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
    return Reader(*this, Open(m_file));
}

RunStore::RunStore(const std::filesystem::path& file, StoreLimits limits) : m_file(file), m_limits(limits)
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
        m_messageBytes = CountOf(m_db, "SELECT COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) FROM messages");
        m_messageCount = CountOf(m_db, "SELECT COUNT(*) FROM messages");
        m_sessionCount = CountOf(m_db, "SELECT COUNT(*) FROM sessions");
        m_runRoom = m_limits.storeBytes - ReservedBytes(m_limits);
        if (m_runRoom <= 0)
            throw std::invalid_argument(
                "the store's bound leaves no room for runs beside its messages, sessions and write-ahead log");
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
        work();
        Execute("COMMIT");
    }
    catch (...)
    {
        char* ignored = nullptr;
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, &ignored);
        sqlite3_free(ignored);
        throw;
    }
    // Once a commit, when the log has reached its checkpoint's length.
    if (m_checkpoint.second) TryCheckpoint();
}

bool RunStore::TryCheckpoint()
{
    m_checkpoint.second = false;
    // Without a busy handler the checkpoint takes what no reader holds back and cuts
    // the log back only when none reads it, without waiting for either: every session,
    // message and upload waits for this lock, and a reader (a `sqlite3` left open on the
    // store) may hold the log for hours.
    sqlite3_busy_timeout(m_db, 0);
    const int result = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(m_db, BusyMilliseconds);
    return result == SQLITE_OK;
}

void RunStore::Synchronous(bool full) noexcept
{
    sqlite3_exec(m_db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
}

struct RunStore::PendingRun
{
    const std::string& kind;
    const std::string& session;
    std::string text;
    std::string digest;
    std::vector<ComponentScores> parts;
    std::vector<std::pair<std::string, std::string>> system;
    BestScores best;
    bool newSession;
    long long receivedMs;
    const std::string& address;
    long long charge; // to the address's budget
    RunReceipt receipt; // once committed
    std::exception_ptr error;
    bool done = false; // under m_queueMutex
};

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

namespace
{
// What a run takes of the file, about: its document, the rows of its page and scores,
// a new step in the standings for each label it counts in.
long long RunCharge(const std::string& text, const std::vector<ComponentScores>& parts,
                    const std::vector<std::pair<std::string, std::string>>& system,
                    const std::map<std::pair<std::string, std::string>, double>& best)
{
    const auto size = [](const std::string& s) { return static_cast<long long>(s.size()); };
    long long bytes = RunRowBytes + size(text);
    for (const ComponentScores& part : parts)
    {
        bytes += ComponentRowBytes + size(part.family) + size(part.model);
        for (const auto& [label, value] : part.scores)
            bytes += ScoreRowBytes + size(part.family) + size(part.model) + size(label);
    }
    for (const auto& [name, row] : system)
        bytes += SystemRowBytes + size(name) + size(row);
    for (const auto& [key, value] : best)
        bytes += StandingRowBytes + size(key.first) + size(key.second);
    return std::max(bytes, MinRunCharge);
}
} // namespace

RunStore::RunReceipt RunStore::AddRun(const std::string& kind, const std::string& session,
                                      const nlohmann::json& document, long long receivedMs, bool newSession,
                                      const std::string& address)
{
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string digest = RunDigest(kind, text);
    std::vector<ComponentScores> parts = ExtractScores(document);
    std::vector<std::pair<std::string, std::string>> system = SystemRows(document);
    BestScores best = BestValues(parts);
    const long long charge = RunCharge(text, parts, system, best);
    PendingRun mine{kind,
                    session,
                    std::move(text),
                    std::move(digest),
                    std::move(parts),
                    std::move(system),
                    std::move(best),
                    newSession,
                    receivedMs,
                    address,
                    charge,
                    {},
                    nullptr,
                    false};
    // Group commit: whoever finds no commit under way commits every run waiting by
    // then in one transaction, one wait for the disk for all of them; the others wait
    // for theirs to be done.
    std::unique_lock queue(m_queueMutex);
    m_queue.push_back(&mine);
    while (!mine.done)
    {
        if (m_committing)
        {
            m_queueDone.wait(queue);
            continue;
        }
        m_committing = true;
        std::vector<PendingRun*> batch;
        batch.swap(m_queue);
        queue.unlock();
        CommitRuns(batch);
        queue.lock();
        for (PendingRun* run : batch)
            run->done = true;
        m_committing = false;
        m_queueDone.notify_all();
    }
    if (mine.error) std::rethrow_exception(mine.error);
    return mine.receipt;
}

long long RunStore::RunBytesWithin(long long sessions)
{
    // The whole file, free pages too; the log as it is now with what this commit may
    // still write to it, where that passes the log's room.
    const long long file = CountOf(m_db, "PRAGMA page_count") * m_pageBytes;
    return file + LogBeyondBytes() - m_messageBytes - m_messageCount * MessageRowBytes - sessions * SessionRowBytes;
}

long long RunStore::LogBeyondBytes() const
{
    const long long log = FileBytes(WithSuffix(m_file, "-wal")) + FileBytes(WithSuffix(m_file, "-shm")) +
                          CacheBytes(m_limits.storeBytes);
    return std::max(0LL, log - WalRoomBytes(m_limits.storeBytes));
}

long long RunStore::FilesBytes() const
{
    return FileBytes(m_file) + FileBytes(WithSuffix(m_file, "-wal")) + FileBytes(WithSuffix(m_file, "-shm"));
}

long long RunStore::AddressBytes(const std::string& address, long long nowMs)
{
    const Reader reader = Read();
    StoreStatement sum(reader, AddressSumSql);
    sum.Bind(1, address).Bind(2, nowMs - HourMs).Step();
    return sum.Int(0);
}

long long RunStore::RunBytes()
{
    std::lock_guard lock(m_mutex);
    return RunBytesWithin(m_sessionCount);
}

void RunStore::CommitRuns(const std::vector<PendingRun*>& batch)
{
    std::lock_guard lock(m_mutex);
    const auto commit = [this](const std::vector<PendingRun*>& runs)
    {
        long long sessions = m_sessionCount;
        try
        {
            Transaction(
                [&]
                {
                    StoreStatement stored(m_db, "SELECT id, received FROM runs WHERE digest = ?");
                    StoreStatement insert(m_db, "INSERT INTO runs(kind, received, session, document, paged, digest, "
                                           "address, charge) VALUES(?, ?, ?, ?, 1, ?, ?, ?)");
                    StoreStatement budgetSum(m_db, AddressSumSql);
                    StoreStatement budgetRuns(m_db, AddressRunsSql);
                    for (PendingRun* run : runs)
                    {
                        run->error = nullptr;
                        // Sent again (or twice at once): the run as first stored.
                        stored.BindBlob(1, run->digest);
                        const bool repeated = stored.Step();
                        if (repeated)
                            run->receipt = {stored.Int(0), stored.Int(1), true};
                        stored.Reset();
                        if (!repeated)
                        {
                            if (const long long wait = BudgetWait(budgetSum, budgetRuns, run->address, run->receivedMs,
                                                                 run->charge, m_limits.addressBytesPerHour);
                                wait > 0)
                            {
                                // Refused alone: the others of the batch go on.
                                run->error = std::make_exception_ptr(OverBudget(wait));
                                continue;
                            }
                            insert.Bind(1, run->kind)
                                .Bind(2, run->receivedMs)
                                .Bind(3, run->session)
                                .Bind(4, run->text)
                                .BindBlob(5, run->digest)
                                .Bind(7, run->charge);
                            if (!run->address.empty()) insert.Bind(6, run->address);
                            insert.Step();
                            insert.Reset();
                            run->receipt = {sqlite3_last_insert_rowid(m_db), run->receivedMs, false};
                            InsertPage(run->receipt.id, run->parts, run->system, &run->best);
                        }
                        if (run->newSession) InsertSession(run->session, run->receivedMs, sessions);
                        if (!run->receipt.repeated)
                            if (const long long used = RunBytesWithin(sessions); used > m_runRoom)
                                throw StoreFull(used, m_runRoom, LogBeyondBytes());
                    }
                });
        }
        catch (...)
        {
            // Nothing of them is stored: a next try starts afresh.
            for (PendingRun* run : runs)
                run->receipt = {};
            throw;
        }
        m_sessionCount = sessions;
        // Before any of them is answered: a page viewed after an upload is made again.
        std::vector<const BestScores*> counted;
        for (const PendingRun* run : runs)
            if (!run->error && !run->receipt.repeated) counted.push_back(&run->best);
        StandingsChanged(counted);
    };
    // A log past its room is checkpointed only after a commit, and none comes while
    // every upload is refused for it: once the readers that held it back are gone, it
    // is cut back here and the runs tried once more. Tried once for the batch (its runs
    // tried alone below do not try again), and without waiting (TryCheckpoint).
    bool cutBackTried = false;
    const auto commitOrCutBack = [&](const std::vector<PendingRun*>& runs)
    {
        try
        {
            commit(runs);
        }
        catch (const StoreFull& full)
        {
            if (full.logBeyondBytes == 0 || cutBackTried) throw;
            cutBackTried = true;
            if (!TryCheckpoint()) throw;
            commit(runs);
        }
    };
    try
    {
        commitOrCutBack(batch);
        return;
    }
    catch (...)
    {
        if (batch.size() == 1)
        {
            batch.front()->error = std::current_exception();
            return;
        }
    }
    // Whatever failed costs only its own upload: each run alone.
    for (PendingRun* run : batch)
    {
        try
        {
            commitOrCutBack({run});
        }
        catch (...)
        {
            run->error = std::current_exception();
        }
    }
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

std::optional<RunStore::StoredRun> RunStore::Run(long long id)
{
    const Reader reader = Read();
    StoreStatement select(reader, "SELECT kind, received, document FROM runs WHERE id = ?");
    select.Bind(1, id);
    if (!select.Step()) return std::nullopt;
    StoredRun run;
    run.id = id;
    run.kind = select.Text(0);
    run.receivedMs = select.Int(1);
    run.document = nlohmann::json::parse(select.Text(2), nullptr, false);
    run.components = ExtractScores(run.document);
    return run;
}

std::optional<ResultPageView> RunStore::Page(long long id)
{
    // A run's rows never change once it is marked as paged.
    const auto paged = [&]() -> std::optional<bool>
    {
        const Reader reader = Read();
        StoreStatement select(reader, "SELECT paged FROM runs WHERE id = ?");
        select.Bind(1, id);
        if (!select.Step()) return std::nullopt;
        return select.Int(0) != 0;
    };
    const std::optional<bool> stored = paged();
    if (!stored) return std::nullopt;
    if (!*stored) StorePageOf(id);

    const Reader reader = Read();
    StoreStatement select(reader, "SELECT kind, received FROM runs WHERE id = ?");
    select.Bind(1, id);
    if (!select.Step()) return std::nullopt;
    ResultPageView page;
    page.id = id;
    page.kind = select.Text(0);
    page.receivedMs = select.Int(1);
    // Runs stored before the bounds may hold more rows and longer texts than a run
    // document may now: the page reads no more than the bounds (a text is cut in the
    // query, as bytes: a NUL of an earlier version's text does not end it) and counts
    // the rest.
    const auto count = [&](const char* sql, long long part = -1)
    {
        StoreStatement rows(reader, sql);
        rows.Bind(1, id);
        if (part >= 0) rows.Bind(2, part);
        rows.Step();
        return rows.Int(0);
    };
    const auto text = [](StoreStatement& row, int column, std::size_t bytes) { return Shortened(row.Text(column), bytes); };
    const auto bound = [](std::size_t value) { return static_cast<long long>(value); };

    StoreStatement components(reader, "SELECT part, substr(CAST(family AS BLOB), 1, ?), "
                                 "substr(CAST(model AS BLOB), 1, ?) FROM components "
                                 "WHERE run_id = ? ORDER BY part LIMIT ?");
    components.Bind(1, bound(MaxNameBytes + 1)).Bind(2, bound(MaxTextBytes + 1)).Bind(3, id);
    components.Bind(4, bound(MaxRunComponents));
    std::vector<long long> parts;
    while (components.Step())
    {
        parts.push_back(components.Int(0));
        page.components.push_back({text(components, 1, MaxNameBytes), text(components, 2, MaxTextBytes), {}});
    }
    page.moreComponents = count("SELECT COUNT(*) FROM components WHERE run_id = ?") - bound(parts.size());

    StoreStatement scores(reader, "SELECT substr(CAST(label AS BLOB), 1, ?), value FROM scores "
                             "WHERE run_id = ? AND part = ? "
                             "ORDER BY rowid LIMIT ?");
    std::size_t left = MaxRunScores;
    for (std::size_t c = 0; c < parts.size(); ++c)
    {
        const std::size_t wanted = std::min(MaxComponentScores, left);
        auto& shown = page.components[c].scores;
        scores.Bind(1, bound(LabelBytes + 1)).Bind(2, id).Bind(3, parts[c]).Bind(4, bound(wanted));
        while (scores.Step())
            shown.emplace_back(text(scores, 0, LabelBytes), scores.Real(1));
        scores.Reset();
        left -= shown.size();
        page.moreScores.push_back(
            shown.size() < wanted ? 0
                                  : count("SELECT COUNT(*) FROM scores WHERE run_id = ? AND part = ?", parts[c]) -
                                        bound(shown.size()));
    }

    StoreStatement system(reader, "SELECT substr(CAST(name AS BLOB), 1, ?), substr(CAST(text AS BLOB), 1, ?) "
                             "FROM system_info WHERE run_id = ? "
                             "ORDER BY position LIMIT ?");
    system.Bind(1, bound(MaxNameBytes + 1)).Bind(2, bound(MaxTextBytes + 1)).Bind(3, id);
    system.Bind(4, bound(MaxSystemRows));
    while (system.Step())
        page.system.emplace_back(text(system, 0, MaxNameBytes), text(system, 1, MaxTextBytes));
    page.moreSystemRows = count("SELECT COUNT(*) FROM system_info WHERE run_id = ?") - bound(page.system.size());
    return page;
}

void RunStore::StorePageOf(long long id)
{
    {
        std::unique_lock lock(m_pagingMutex);
        if (m_paging.contains(id))
        {
            m_paged.wait(lock, [&] { return !m_paging.contains(id); });
            return;
        }
        m_paging.insert(id);
    }
    // Whatever happens below, the waiters for this run go on.
    struct Done
    {
        RunStore& store;
        long long id;
        ~Done()
        {
            {
                std::lock_guard lock(store.m_pagingMutex);
                store.m_paging.erase(id);
            }
            store.m_paged.notify_all();
        }
    } done{*this, id};

    std::string text;
    {
        const Reader reader = Read();
        StoreStatement select(reader, "SELECT document FROM runs WHERE id = ? AND paged = 0");
        select.Bind(1, id);
        if (!select.Step()) return;
        text = select.Text(0);
    }
    // Beyond the bounds of a stored document: the page shows the scores stored with
    // the run, and no system table.
    nlohmann::json document = ReadStoredDocument(text).value_or(nlohmann::json());
    text = {};
    std::vector<ComponentScores> parts = ExtractScores(document);
    std::vector<std::pair<std::string, std::string>> system = SystemRows(document);
    document = nullptr;
    // Within the bounds the page shows (the texts of earlier versions were not).
    for (ComponentScores& part : parts)
    {
        part.family = Shortened(std::move(part.family), MaxNameBytes);
        part.model = Shortened(std::move(part.model), MaxTextBytes);
        for (auto& score : part.scores)
            score.first = Shortened(std::move(score.first), LabelBytes);
    }
    for (auto& [name, row] : system)
    {
        name = Shortened(std::move(name), MaxNameBytes);
        row = Shortened(std::move(row), MaxTextBytes);
    }
    // The run's best values, where it counts with them only now.
    BestScores best;
    std::lock_guard lock(m_mutex);
    const LightCommit light(*this);
    Transaction(
        [&]
        {
            // Scores stored with the run are what the standings count (since the store
            // was opened): they stay, and the page shows them. A run stored without
            // any counts with the scores its document gives.
            StoreStatement scores(m_db, "SELECT COUNT(*) FROM scores WHERE run_id = ?");
            scores.Bind(1, id).Step();
            const bool scored = scores.Int(0) > 0;
            if (!scored) best = BestValues(parts);
            InsertPage(id, parts, system, scored ? nullptr : &best);
            if (scored)
            {
                // A component for every part that has scores and that the document
                // does not give.
                StoreStatement missing(m_db, "INSERT OR IGNORE INTO components(run_id, part, family, model) "
                                        "SELECT run_id, part, MIN(family), MIN(model) FROM scores "
                                        "WHERE run_id = ? GROUP BY part");
                missing.Bind(1, id).Step();
            }
            StoreStatement paged(m_db, "UPDATE runs SET paged = 1 WHERE id = ?");
            paged.Bind(1, id).Step();
        });
    if (!best.empty()) StandingsChanged({&best});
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
