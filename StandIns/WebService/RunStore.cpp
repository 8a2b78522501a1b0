#include "StandIns/WebService/RunStore.h"

#include "Core/JsonV1.h"

#include <algorithm>
#include <functional>
#include <sqlite3.h>
#include <stdexcept>

namespace
{
// One prepared statement, finalised when it goes.
class Statement
{
public:
    Statement(sqlite3* db, const char* sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(int index, const std::string& text)
    {
        sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, long long value)
    {
        sqlite3_bind_int64(m_statement, index, value);
        return *this;
    }
    Statement& Bind(int index, double value)
    {
        sqlite3_bind_double(m_statement, index, value);
        return *this;
    }
    void Reset()
    {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
    // True while a row is ready.
    bool Step()
    {
        const int result = sqlite3_step(m_statement);
        if (result == SQLITE_ROW) return true;
        if (result == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("sqlite step: ") + sqlite3_errmsg(m_db));
    }
    long long Int(int column) { return sqlite3_column_int64(m_statement, column); }
    double Real(int column) { return sqlite3_column_double(m_statement, column); }
    std::string Text(int column)
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column))) : "";
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
};
} // namespace

namespace
{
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
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// Idle reading connections kept for the next reads; more are opened while more reads
// run at once, and closed again when they are done.
constexpr std::size_t IdleReaders = 16;

long long Count(sqlite3* db, const char* sql)
{
    Statement count(db, sql);
    count.Step();
    return count.Int(0);
}
} // namespace

class RunStore::Reader
{
public:
    Reader(RunStore& store, sqlite3* db) : m_store(store), m_db(db) {}
    ~Reader()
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
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    operator sqlite3*() const { return m_db; }

private:
    RunStore& m_store;
    sqlite3* m_db;
};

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
        Execute("CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
                "received INTEGER NOT NULL, session TEXT NOT NULL, document TEXT NOT NULL)");
        // Whether the run's page rows are written (runs of earlier versions have none).
        if (Count(m_db, "SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name = 'paged'") == 0)
            Execute("ALTER TABLE runs ADD COLUMN paged INTEGER NOT NULL DEFAULT 0");
        Execute("CREATE TABLE IF NOT EXISTS scores(run_id INTEGER NOT NULL REFERENCES runs(id), part INTEGER NOT NULL, "
                "family TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, value REAL NOT NULL)");
        Execute("CREATE INDEX IF NOT EXISTS scores_by_label ON scores(family, label, value)");
        Execute("CREATE INDEX IF NOT EXISTS scores_by_run ON scores(run_id)");
        // A run's page: every component (with scores or none) and the system table.
        Execute("CREATE TABLE IF NOT EXISTS components(run_id INTEGER NOT NULL REFERENCES runs(id), "
                "part INTEGER NOT NULL, family TEXT NOT NULL, model TEXT NOT NULL, PRIMARY KEY(run_id, part))");
        Execute("CREATE TABLE IF NOT EXISTS system_info(run_id INTEGER NOT NULL REFERENCES runs(id), "
                "position INTEGER NOT NULL, name TEXT NOT NULL, text TEXT NOT NULL, PRIMARY KEY(run_id, position))");
        Execute("CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, received INTEGER NOT NULL, "
                "session TEXT NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL)");
        Execute("CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session, id)");
        Execute("CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, created INTEGER NOT NULL)");
        m_messageBytes = Count(m_db, "SELECT COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) FROM messages");
        m_messageCount = Count(m_db, "SELECT COUNT(*) FROM messages");
        m_sessionCount = Count(m_db, "SELECT COUNT(*) FROM sessions");
    }
    catch (...)
    {
        sqlite3_close(m_db);
        throw;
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
    long long receivedMs;
    std::string text;
    std::vector<ComponentScores> parts;
    std::vector<std::pair<std::string, std::string>> system;
    bool newSession;
    long long id = 0;
    std::exception_ptr error;
    bool done = false; // under m_queueMutex
};

long long RunStore::AddRun(const std::string& kind, const std::string& session, const nlohmann::json& document,
                           long long receivedMs, bool newSession)
{
    PendingRun mine{kind,
                    session,
                    receivedMs,
                    document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    ExtractScores(document),
                    SystemRows(document),
                    newSession,
                    0,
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
    return mine.id;
}

void RunStore::CommitRuns(const std::vector<PendingRun*>& batch)
{
    std::lock_guard lock(m_mutex);
    const auto commit = [this](const std::vector<PendingRun*>& runs)
    {
        long long sessions = m_sessionCount;
        Transaction(
            [&]
            {
                Statement insert(m_db, "INSERT INTO runs(kind, received, session, document, paged) "
                                       "VALUES(?, ?, ?, ?, 1)");
                for (PendingRun* run : runs)
                {
                    insert.Bind(1, run->kind)
                        .Bind(2, run->receivedMs)
                        .Bind(3, run->session)
                        .Bind(4, run->text)
                        .Step();
                    insert.Reset();
                    run->id = sqlite3_last_insert_rowid(m_db);
                    InsertPage(run->id, run->parts, run->system);
                    if (run->newSession) InsertSession(run->session, run->receivedMs, sessions);
                }
            });
        m_sessionCount = sessions;
    };
    try
    {
        commit(batch);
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
            commit({run});
        }
        catch (...)
        {
            run->error = std::current_exception();
        }
    }
}

void RunStore::InsertPage(long long id, const std::vector<ComponentScores>& parts,
                          const std::vector<std::pair<std::string, std::string>>& system)
{
    Statement component(m_db, "INSERT INTO components(run_id, part, family, model) VALUES(?, ?, ?, ?)");
    Statement score(m_db, "INSERT INTO scores(run_id, part, family, model, label, value) VALUES(?, ?, ?, ?, ?, ?)");
    for (std::size_t p = 0; p < parts.size(); ++p)
    {
        const auto part = static_cast<long long>(p);
        component.Bind(1, id).Bind(2, part).Bind(3, parts[p].family).Bind(4, parts[p].model).Step();
        component.Reset();
        for (const auto& [label, value] : parts[p].scores)
        {
            score.Bind(1, id).Bind(2, part).Bind(3, parts[p].family);
            score.Bind(4, parts[p].model).Bind(5, label).Bind(6, value).Step();
            score.Reset();
        }
    }
    Statement row(m_db, "INSERT INTO system_info(run_id, position, name, text) VALUES(?, ?, ?, ?)");
    for (std::size_t r = 0; r < system.size(); ++r)
    {
        row.Bind(1, id).Bind(2, static_cast<long long>(r)).Bind(3, system[r].first).Bind(4, system[r].second).Step();
        row.Reset();
    }
}

std::optional<RunStore::StoredRun> RunStore::Run(long long id)
{
    const Reader reader = Read();
    Statement select(reader, "SELECT kind, received, document FROM runs WHERE id = ?");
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
        Statement select(reader, "SELECT paged FROM runs WHERE id = ?");
        select.Bind(1, id);
        if (!select.Step()) return std::nullopt;
        return select.Int(0) != 0;
    };
    const std::optional<bool> stored = paged();
    if (!stored) return std::nullopt;
    if (!*stored) StorePageOf(id);

    const Reader reader = Read();
    Statement select(reader, "SELECT kind, received FROM runs WHERE id = ?");
    select.Bind(1, id);
    if (!select.Step()) return std::nullopt;
    ResultPageView page;
    page.id = id;
    page.kind = select.Text(0);
    page.receivedMs = select.Int(1);
    Statement components(reader, "SELECT family, model FROM components WHERE run_id = ? ORDER BY part");
    components.Bind(1, id);
    while (components.Step())
        page.components.push_back({components.Text(0), components.Text(1), {}});
    Statement scores(reader, "SELECT part, label, value FROM scores WHERE run_id = ? ORDER BY rowid");
    scores.Bind(1, id);
    while (scores.Step())
    {
        const long long part = scores.Int(0);
        if (part >= 0 && part < static_cast<long long>(page.components.size()))
            page.components[static_cast<std::size_t>(part)].scores.emplace_back(scores.Text(1), scores.Real(2));
    }
    Statement system(reader, "SELECT name, text FROM system_info WHERE run_id = ? ORDER BY position");
    system.Bind(1, id);
    while (system.Step())
        page.system.emplace_back(system.Text(0), system.Text(1));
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
        Statement select(reader, "SELECT document FROM runs WHERE id = ? AND paged = 0");
        select.Bind(1, id);
        if (!select.Step()) return;
        text = select.Text(0);
    }
    nlohmann::json document;
    try
    {
        document = ParseJsonLimited(text);
    }
    catch (const std::exception&)
    {
        // Not a document the service would take now: a page without components.
    }
    text = {};
    const std::vector<ComponentScores> parts = ExtractScores(document);
    const std::vector<std::pair<std::string, std::string>> system = SystemRows(document);
    document = nullptr;
    std::lock_guard lock(m_mutex);
    const LightCommit light(*this);
    Transaction(
        [&]
        {
            // The scores as the page has always shown them, so that the page and the
            // standings count the same ones.
            Statement remove(m_db, "DELETE FROM scores WHERE run_id = ?");
            remove.Bind(1, id).Step();
            InsertPage(id, parts, system);
            Statement paged(m_db, "UPDATE runs SET paged = 1 WHERE id = ?");
            paged.Bind(1, id).Step();
        });
}

long long RunStore::RunCount()
{
    return Count(Read(), "SELECT COUNT(*) FROM runs");
}

ScoreStats RunStore::Stats(const std::string& family, const std::string& label)
{
    const Reader reader = Read();
    ++m_statsQueries;
    ScoreStats stats;
    // One value per run (its best when a run holds the score more than once).
    Statement values(reader, "SELECT MAX(value) FROM scores WHERE family = ? AND label = ? GROUP BY run_id "
                             "ORDER BY 1");
    values.Bind(1, family).Bind(2, label);
    std::vector<double> sorted;
    while (values.Step())
        sorted.push_back(values.Real(0));
    stats.runs = static_cast<long long>(sorted.size());
    if (sorted.empty()) return stats;
    stats.best = sorted.back();
    const std::size_t middle = sorted.size() / 2;
    stats.median = sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
    return stats;
}

void RunStore::AddMessages(const std::string& session, const std::vector<StoredMessage>& messages,
                           long long receivedMs)
{
    if (messages.empty()) return;
    std::lock_guard lock(m_mutex);
    long long bytes = m_messageBytes;
    long long count = m_messageCount;
    const LightCommit light(*this);
    // Deletes the rows a query selects by id and takes them off the totals.
    const auto drop = [&](const char* sql, const std::function<void(Statement&)>& bind)
    {
        Statement remove(m_db, sql);
        bind(remove);
        while (remove.Step())
        {
            bytes -= remove.Int(0);
            --count;
        }
    };
    Transaction(
        [&]
        {
            Statement insert(m_db, "INSERT INTO messages(received, session, kind, body) VALUES(?, ?, ?, ?)");
            for (const StoredMessage& message : messages)
            {
                insert.Bind(1, receivedMs).Bind(2, session).Bind(3, message.kind).Bind(4, message.text).Step();
                insert.Reset();
                bytes += static_cast<long long>(message.text.size());
                ++count;
            }

            Statement mine(m_db, "SELECT COUNT(*) FROM messages WHERE session = ?");
            mine.Bind(1, session).Step();
            if (const long long over = mine.Int(0) - m_limits.messagesPerSession; over > 0)
                drop("DELETE FROM messages WHERE id IN "
                     "(SELECT id FROM messages WHERE session = ? ORDER BY id LIMIT ?) "
                     "RETURNING LENGTH(CAST(body AS BLOB))",
                     [&](Statement& s) { s.Bind(1, session).Bind(2, over); });
            if (const long long over = count - m_limits.messages; over > 0)
                drop("DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY id LIMIT ?) "
                     "RETURNING LENGTH(CAST(body AS BLOB))",
                     [&](Statement& s) { s.Bind(1, over); });
            // By size: the oldest go until the rest fit (the newest stays in any case).
            while (bytes > m_limits.messageBytes && count > 1)
                drop("DELETE FROM messages WHERE id = (SELECT MIN(id) FROM messages) "
                     "RETURNING LENGTH(CAST(body AS BLOB))",
                     [](Statement&) {});
        });
    m_messageBytes = bytes;
    m_messageCount = count;
}

long long RunStore::MessageCount()
{
    return Count(Read(), "SELECT COUNT(*) FROM messages");
}

long long RunStore::MessageCount(const std::string& session)
{
    const Reader reader = Read();
    Statement count(reader, "SELECT COUNT(*) FROM messages WHERE session = ?");
    count.Bind(1, session).Step();
    return count.Int(0);
}

std::vector<std::string> RunStore::MessageTexts(const std::string& session)
{
    const Reader reader = Read();
    Statement select(reader, "SELECT body FROM messages WHERE session = ? ORDER BY id");
    select.Bind(1, session);
    std::vector<std::string> texts;
    while (select.Step())
        texts.push_back(select.Text(0));
    return texts;
}

bool RunStore::KnownSession(const std::string& id)
{
    const Reader reader = Read();
    Statement select(reader, "SELECT 1 FROM sessions WHERE id = ?");
    select.Bind(1, id);
    return select.Step();
}

void RunStore::InsertSession(const std::string& id, long long createdMs, long long& count)
{
    Statement insert(m_db, "INSERT OR IGNORE INTO sessions(id, created) VALUES(?, ?)");
    insert.Bind(1, id).Bind(2, createdMs).Step();
    count += sqlite3_changes(m_db);
    // Rowids grow with every insertion: the smallest are the oldest.
    if (const long long over = count - m_limits.sessions; over > 0)
    {
        Statement remove(m_db,
                         "DELETE FROM sessions WHERE rowid IN (SELECT rowid FROM sessions ORDER BY rowid LIMIT ?)");
        remove.Bind(1, over).Step();
        count -= sqlite3_changes(m_db);
    }
}

void RunStore::AddSession(const std::string& id, long long createdMs)
{
    std::lock_guard lock(m_mutex);
    const LightCommit light(*this);
    long long count = m_sessionCount;
    Transaction([&] { InsertSession(id, createdMs, count); });
    m_sessionCount = count;
}

long long RunStore::SessionCount()
{
    return Count(Read(), "SELECT COUNT(*) FROM sessions");
}
