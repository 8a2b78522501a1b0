#include "StandIns/WebService/RunStore.h"

#include "StandIns/WebService/StoreStatement.h"

#include <functional>

void RunStore::AddMessages(const std::string& session, const std::vector<StoredMessage>& messages,
                           long long receivedMs)
{
    if (messages.empty()) return;
    std::lock_guard lock(m_mutex);
    long long bytes = 0;
    long long count = 0;
    const LightCommit light(*this);
    // Deletes the rows a query selects by id and takes them off the totals.
    const auto drop = [&](const char* sql, const std::function<void(StoreStatement&)>& bind)
    {
        StoreStatement remove(m_db, sql);
        bind(remove);
        while (remove.Step())
        {
            bytes -= remove.Int(0);
            --count;
        }
    };
    bool cutBack = true;
    Write(
        [&]
        {
            bytes = m_messageBytes;
            count = m_messageCount;
            StoreStatement insert(m_db,
                                  "INSERT INTO messages(received, session, kind, body) VALUES(?, ?, ?, ?)");
            for (const StoredMessage& message : messages)
            {
                insert.Bind(1, receivedMs)
                    .Bind(2, session)
                    .Bind(3, message.kind)
                    .Bind(4, message.text)
                    .Step();
                insert.Reset();
                bytes += static_cast<long long>(message.text.size());
                ++count;
            }

            StoreStatement mine(m_db, "SELECT COUNT(*) FROM messages WHERE session = ?");
            mine.Bind(1, session).Step();
            if (const long long over = mine.Int(0) - m_limits.messagesPerSession; over > 0)
                drop("DELETE FROM messages WHERE id IN "
                     "(SELECT id FROM messages WHERE session = ? ORDER BY id LIMIT ?) "
                     "RETURNING LENGTH(CAST(body AS BLOB))",
                     [&](StoreStatement& s) { s.Bind(1, session).Bind(2, over); });
            if (const long long over = count - m_limits.messages; over > 0)
                drop("DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY id LIMIT ?) "
                     "RETURNING LENGTH(CAST(body AS BLOB))",
                     [&](StoreStatement& s) { s.Bind(1, over); });
            // By size: the oldest go until the rest fit (the newest stays in any case).
            while (bytes > m_limits.messageBytes && count > 1)
                drop("DELETE FROM messages WHERE id = (SELECT MIN(id) FROM messages) "
                     "RETURNING LENGTH(CAST(body AS BLOB))",
                     [](StoreStatement&) {});
            // What the log holds of the rows dropped stays until it is checkpointed: counted.
            CheckLight(bytes, count, m_sessionCount);
        },
        cutBack);
    m_messageBytes = bytes;
    m_messageCount = count;
}

long long RunStore::MessageCount()
{
    return CountOf(Read(), "SELECT COUNT(*) FROM messages");
}

long long RunStore::MessageCount(const std::string& session)
{
    const Reader reader = Read();
    StoreStatement count(reader, "SELECT COUNT(*) FROM messages WHERE session = ?");
    count.Bind(1, session).Step();
    return count.Int(0);
}

std::vector<std::string> RunStore::MessageTexts(const std::string& session)
{
    const Reader reader = Read();
    StoreStatement select(reader, "SELECT body FROM messages WHERE session = ? ORDER BY id");
    select.Bind(1, session);
    std::vector<std::string> texts;
    while (select.Step())
        texts.push_back(select.Text(0));
    return texts;
}

bool RunStore::KnownSession(const std::string& id)
{
    const Reader reader = Read();
    StoreStatement select(reader, "SELECT 1 FROM sessions WHERE id = ?");
    select.Bind(1, id);
    return select.Step();
}

void RunStore::InsertSession(const std::string& id, long long createdMs, long long& count)
{
    StoreStatement insert(m_db, "INSERT OR IGNORE INTO sessions(id, created) VALUES(?, ?)");
    insert.Bind(1, id).Bind(2, createdMs).Step();
    count += sqlite3_changes(m_db);
    // Rowids grow with every insertion: the smallest are the oldest.
    if (const long long over = count - m_limits.sessions; over > 0)
    {
        StoreStatement remove(
            m_db, "DELETE FROM sessions WHERE rowid IN (SELECT rowid FROM sessions ORDER BY rowid LIMIT ?)");
        remove.Bind(1, over).Step();
        count -= sqlite3_changes(m_db);
    }
}

void RunStore::AddSession(const std::string& id, long long createdMs)
{
    std::lock_guard lock(m_mutex);
    const LightCommit light(*this);
    long long count = 0;
    bool cutBack = true;
    Write(
        [&]
        {
            count = m_sessionCount;
            InsertSession(id, createdMs, count);
            CheckLight(m_messageBytes, m_messageCount, count);
        },
        cutBack);
    m_sessionCount = count;
}

long long RunStore::SessionCount()
{
    return CountOf(Read(), "SELECT COUNT(*) FROM sessions");
}
