#include "StandIns/WebService/RunStore.h"

#include "StandIns/WebService/StoreStatement.h"

#include <functional>
#include <limits>

namespace
{
// A message's bytes as its bounds count them: its kind and its text.
constexpr const char* MessageSizeSql = "LENGTH(CAST(kind AS BLOB)) + LENGTH(CAST(body AS BLOB))";

// Deletes the messages a statement selects, returning each one's kind and text (RETURNING
// MessageSizeSql), and takes them off the totals.
void Drop(StoreStatement& remove, long long& bytes, long long& count)
{
    while (remove.Step())
    {
        bytes -= remove.Int(0);
        --count;
    }
}
} // namespace

bool RunStore::MakeLightRoom(long long adding, long long keepFrom)
{
    const long long room = m_bound.LightRoom();
    // The oldest first, as many as their estimate says make room; then measured again,
    // since rows dropped free whole pages only once a page is empty.
    StoreStatement oldest(m_db, "SELECT id, LENGTH(CAST(kind AS BLOB)) + LENGTH(CAST(body AS BLOB)) FROM messages "
                                "WHERE id < ? ORDER BY id");
    for (long long excess = m_pending.pages * m_pageBytes + adding - room; excess > 0;
         excess = m_pending.pages * m_pageBytes + adding - room)
    {
        long long last = 0;
        long long freed = 0;
        oldest.Bind(1, keepFrom);
        while (freed < excess && oldest.Step())
        {
            last = oldest.Int(0);
            freed += oldest.Int(1) + MessageRowBytes;
        }
        oldest.Reset();
        if (last == 0) return false;
        ChangeLight(
            [&]
            {
                StoreStatement remove(m_db, "DELETE FROM messages WHERE id <= ? RETURNING "
                                            "LENGTH(CAST(kind AS BLOB)) + LENGTH(CAST(body AS BLOB))");
                remove.Bind(1, last);
                Drop(remove, m_pending.messageBytes, m_pending.messages);
            });
    }
    return true;
}

void RunStore::AddMessages(const std::string& session, const std::vector<StoredMessage>& messages,
                           long long receivedMs)
{
    if (messages.empty()) return;
    std::lock_guard lock(m_mutex);
    const LightCommit light(*this);
    // Deletes the rows a query selects by id (RETURNING MessageSizeSql).
    const auto drop = [&](const std::string& sql, const std::function<void(StoreStatement&)>& bind)
    {
        ChangeLight(
            [&]
            {
                StoreStatement remove(m_db, sql.c_str());
                bind(remove);
                Drop(remove, m_pending.messageBytes, m_pending.messages);
            });
    };
    const std::string returning = std::string(" RETURNING ") + MessageSizeSql;
    // What the new rows take, as the room of the messages and sessions estimates them.
    long long adding = 0;
    for (const StoredMessage& message : messages)
        adding += MessageRowBytes + static_cast<long long>(message.kind.size() + message.text.size());
    bool cutBack = true;
    Write(
        [&]
        {
            // Their room is made before they are added, so that the database does not grow
            // for rows about to be dropped; the margin of a write (StoreBound.h) holds
            // what the estimate falls short of.
            MakeLightRoom(adding, std::numeric_limits<long long>::max());
            long long first = 0;
            ChangeLight(
                [&]
                {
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
                        if (first == 0) first = sqlite3_last_insert_rowid(m_db);
                        m_pending.messageBytes += static_cast<long long>(message.kind.size() + message.text.size());
                        ++m_pending.messages;
                    }
                });

            StoreStatement mine(m_db, "SELECT COUNT(*) FROM messages WHERE session = ?");
            mine.Bind(1, session).Step();
            if (const long long over = mine.Int(0) - m_limits.messagesPerSession; over > 0)
                drop("DELETE FROM messages WHERE id IN "
                     "(SELECT id FROM messages WHERE session = ? ORDER BY id LIMIT ?)" +
                         returning,
                     [&](StoreStatement& s) { s.Bind(1, session).Bind(2, over); });
            if (const long long over = m_pending.messages - m_limits.messages; over > 0)
                drop("DELETE FROM messages WHERE id IN (SELECT id FROM messages ORDER BY id LIMIT ?)" + returning,
                     [&](StoreStatement& s) { s.Bind(1, over); });
            // By size: the oldest go until the rest fit (the newest stays in any case).
            while (m_pending.messageBytes > m_limits.messageBytes && m_pending.messages > 1)
                drop("DELETE FROM messages WHERE id = (SELECT MIN(id) FROM messages)" + returning,
                     [](StoreStatement&) {});
            // By what they take, measured: the older go until the rest fit, and a post that
            // does not fit with none of them left is refused.
            if (!MakeLightRoom(0, first))
                throw StoreFull(StoreHold::TooLarge, m_pending.pages * m_pageBytes, m_bound.LightRoom(),
                                m_bound.LogBeyond(m_logAtBegin));
            // What the log holds of the rows dropped stays until it is checkpointed: counted.
            CheckLight();
        },
        cutBack);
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

void RunStore::InsertSession(const std::string& id, long long createdMs)
{
    // The messages' oldest make its room first (the sessions' bound keeps theirs).
    MakeLightRoom(SessionRowBytes, std::numeric_limits<long long>::max());
    ChangeLight(
        [&]
        {
            StoreStatement insert(m_db, "INSERT OR IGNORE INTO sessions(id, created) VALUES(?, ?)");
            insert.Bind(1, id).Bind(2, createdMs).Step();
            m_pending.sessions += sqlite3_changes(m_db);
            // Rowids grow with every insertion: the smallest are the oldest.
            if (const long long over = m_pending.sessions - m_limits.sessions; over > 0)
            {
                StoreStatement remove(
                    m_db, "DELETE FROM sessions WHERE rowid IN (SELECT rowid FROM sessions ORDER BY rowid LIMIT ?)");
                remove.Bind(1, over).Step();
                m_pending.sessions -= sqlite3_changes(m_db);
            }
        });
    if (!MakeLightRoom(0, std::numeric_limits<long long>::max()))
        throw StoreFull(StoreHold::TooLarge, m_pending.pages * m_pageBytes, m_bound.LightRoom(),
                        m_bound.LogBeyond(m_logAtBegin));
}

void RunStore::AddSession(const std::string& id, long long createdMs)
{
    std::lock_guard lock(m_mutex);
    const LightCommit light(*this);
    bool cutBack = true;
    Write(
        [&]
        {
            InsertSession(id, createdMs);
            CheckLight();
        },
        cutBack);
}

long long RunStore::SessionCount()
{
    return CountOf(Read(), "SELECT COUNT(*) FROM sessions");
}
