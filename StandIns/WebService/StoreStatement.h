// One prepared SQLite statement of the store (RunStore.h), finalised when it goes: values go in as
// bound parameters, every failure is a std::runtime_error with SQLite's message.
//
//     StoreStatement select(db, "SELECT id FROM runs WHERE digest = ?");
//     select.BindBlob(1, digest);
//     while (select.Step()) ids.push_back(select.Int(0));
#pragma once

#include <sqlite3.h>
#include <stdexcept>
#include <string>

class StoreStatement
{
public:
    StoreStatement(sqlite3* db, const char* sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
    }
    ~StoreStatement() { sqlite3_finalize(m_statement); }
    StoreStatement(const StoreStatement&) = delete;
    StoreStatement& operator=(const StoreStatement&) = delete;

    StoreStatement& Bind(int index, const std::string& text)
    {
        sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    StoreStatement& Bind(int index, long long value)
    {
        sqlite3_bind_int64(m_statement, index, value);
        return *this;
    }
    StoreStatement& Bind(int index, double value)
    {
        sqlite3_bind_double(m_statement, index, value);
        return *this;
    }
    StoreStatement& BindBlob(int index, const std::string& bytes)
    {
        sqlite3_bind_blob(m_statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    bool IsNull(int column) { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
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
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)))
                    : "";
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_statement = nullptr;
};

// The first column of the first row of a query of one number (a count).
inline long long CountOf(sqlite3* db, const char* sql)
{
    StoreStatement count(db, sql);
    count.Step();
    return count.Int(0);
}
