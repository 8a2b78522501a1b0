#include "StandIns/WebService/RunStore.h"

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

long long Count(sqlite3* db, const char* sql)
{
    Statement count(db, sql);
    count.Step();
    return count.Int(0);
}
} // namespace

RunStore::RunStore(const std::filesystem::path& file, StoreLimits limits) : m_limits(limits)
{
    m_db = Open(file);
    try
    {
        Execute("PRAGMA journal_mode=WAL");
        Execute("PRAGMA synchronous=FULL");
        Execute("CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
                "received INTEGER NOT NULL, session TEXT NOT NULL, document TEXT NOT NULL)");
        Execute("CREATE TABLE IF NOT EXISTS scores(run_id INTEGER NOT NULL REFERENCES runs(id), part INTEGER NOT NULL, "
                "family TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, value REAL NOT NULL)");
        Execute("CREATE INDEX IF NOT EXISTS scores_by_label ON scores(family, label, value)");
        Execute("CREATE INDEX IF NOT EXISTS scores_by_run ON scores(run_id)");
        Execute("CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, received INTEGER NOT NULL, "
                "session TEXT NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL)");
        Execute("CREATE INDEX IF NOT EXISTS messages_by_session ON messages(session, id)");
        Execute("CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, created INTEGER NOT NULL)");
        m_messageBytes = Count(m_db, "SELECT COALESCE(SUM(LENGTH(CAST(body AS BLOB))), 0) FROM messages");
        m_messageCount = Count(m_db, "SELECT COUNT(*) FROM messages");
        m_sessionCount = Count(m_db, "SELECT COUNT(*) FROM sessions");
        // In write-ahead logging a reader sees the last commit while a writer works.
        m_reader = Open(file);
    }
    catch (...)
    {
        sqlite3_close(m_db);
        throw;
    }
}

RunStore::~RunStore()
{
    sqlite3_close(m_reader);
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
                Statement insert(m_db, "INSERT INTO runs(kind, received, session, document) VALUES(?, ?, ?, ?)");
                Statement score(
                    m_db,
                    "INSERT INTO scores(run_id, part, family, model, label, value) VALUES(?, ?, ?, ?, ?, ?)");
                for (PendingRun* run : runs)
                {
                    insert.Bind(1, run->kind)
                        .Bind(2, run->receivedMs)
                        .Bind(3, run->session)
                        .Bind(4, run->text)
                        .Step();
                    insert.Reset();
                    run->id = sqlite3_last_insert_rowid(m_db);
                    const auto& parts = run->parts;
                    for (std::size_t p = 0; p < parts.size(); ++p)
                        for (const auto& [label, value] : parts[p].scores)
                        {
                            score.Bind(1, run->id).Bind(2, static_cast<long long>(p)).Bind(3, parts[p].family);
                            score.Bind(4, parts[p].model).Bind(5, label).Bind(6, value).Step();
                            score.Reset();
                        }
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

std::optional<RunStore::StoredRun> RunStore::Run(long long id)
{
    std::lock_guard lock(m_readMutex);
    Statement select(m_reader, "SELECT kind, received, document FROM runs WHERE id = ?");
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

long long RunStore::RunCount()
{
    std::lock_guard lock(m_readMutex);
    return Count(m_reader, "SELECT COUNT(*) FROM runs");
}

ScoreStats RunStore::Stats(const std::string& family, const std::string& label)
{
    std::lock_guard lock(m_readMutex);
    ++m_statsQueries;
    ScoreStats stats;
    // One value per run (its best when a run holds the score more than once).
    Statement values(m_reader, "SELECT MAX(value) FROM scores WHERE family = ? AND label = ? GROUP BY run_id "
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

void RunStore::AddMessage(const std::string& session, const std::string& kind, const std::string& text,
                          long long receivedMs)
{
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
            insert.Bind(1, receivedMs).Bind(2, session).Bind(3, kind).Bind(4, text).Step();
            bytes += static_cast<long long>(text.size());
            ++count;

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
    std::lock_guard lock(m_readMutex);
    return Count(m_reader, "SELECT COUNT(*) FROM messages");
}

long long RunStore::MessageCount(const std::string& session)
{
    std::lock_guard lock(m_readMutex);
    Statement count(m_reader, "SELECT COUNT(*) FROM messages WHERE session = ?");
    count.Bind(1, session).Step();
    return count.Int(0);
}

std::vector<std::string> RunStore::MessageTexts(const std::string& session)
{
    std::lock_guard lock(m_readMutex);
    Statement select(m_reader, "SELECT body FROM messages WHERE session = ? ORDER BY id");
    select.Bind(1, session);
    std::vector<std::string> texts;
    while (select.Step())
        texts.push_back(select.Text(0));
    return texts;
}

bool RunStore::KnownSession(const std::string& id)
{
    std::lock_guard lock(m_readMutex);
    Statement select(m_reader, "SELECT 1 FROM sessions WHERE id = ?");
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
    std::lock_guard lock(m_readMutex);
    return Count(m_reader, "SELECT COUNT(*) FROM sessions");
}
