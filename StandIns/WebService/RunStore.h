// The web service's storage: uploaded runs with their scores, messages and the
// session ids it has handed out, in one SQLite file.
//
//     RunStore store(dataFolder / "runs.db");
//     long long id = store.AddRun("full", session, document);  // committed on return
//
// Every upload is one transaction (the run, its scores and what its result page shows),
// committed with full synchronisation before AddRun returns, so a run that was
// answered as accepted is on disk, and a failed upload leaves nothing behind. Values
// always go in as bound parameters. Thread-safe: writes go through one connection
// behind a mutex; reads each take a connection of their own from a pool, so a read
// never waits for a commit to reach the disk nor for another read.
//
// A result page is read from rows written with the run (its components, their scores
// and the system table), never by parsing the stored document again. A run stored
// before those rows existed gets them on its first view, parsed once.
//
// Sessions and messages come from anyone who asks: they are bounded (StoreLimits),
// the oldest going first. Runs are kept.
#pragma once

#include "StandIns/WebService/ResultPage.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

struct StoreLimits
{
    long long sessions = 100000;
    long long messagesPerSession = 1000;
    long long messages = 100000;
    long long messageBytes = 256ll << 20; // the texts of all messages together
};

struct StoredMessage
{
    std::string kind; // "GCLog", "GCPBRes", "PBREQ", "CEV", ...
    std::string text;
};

class RunStore
{
public:
    explicit RunStore(const std::filesystem::path& file, StoreLimits limits = {});
    ~RunStore();
    RunStore(const RunStore&) = delete;
    RunStore& operator=(const RunStore&) = delete;

    // A run as uploaded (for tests and diagnostics: its document is parsed anew).
    struct StoredRun
    {
        long long id = 0;
        std::string kind;
        long long receivedMs = 0;
        nlohmann::json document;
        std::vector<ComponentScores> components;
    };

    // Stores the run and its scores; returns its id once they are on disk. Runs
    // stored at the same time share one commit. With `newSession` the session is added
    // too (as AddSession would), in the same commit. Throws std::runtime_error when the
    // transaction does not commit (then nothing of it is stored).
    long long AddRun(const std::string& kind, const std::string& session, const nlohmann::json& document,
                     long long receivedMs, bool newSession = false);
    std::optional<StoredRun> Run(long long id);
    // What the run's result page shows (no stats): from its rows, without parsing.
    std::optional<ResultPageView> Page(long long id);
    long long RunCount();

    // The highest value and the median of one score over every stored run. Each call
    // is one query over the score's rows: a page asks once per label.
    ScoreStats Stats(const std::string& family, const std::string& label);
    // How many Stats queries were made (for diagnostics and tests).
    long long StatsQueries() const { return m_statsQueries; }

    // Stores the messages in one transaction; then drops the oldest of their session
    // beyond the per-session limit and the oldest of all beyond the total limits.
    void AddMessages(const std::string& session, const std::vector<StoredMessage>& messages, long long receivedMs);
    void AddMessage(const std::string& session, const std::string& kind, const std::string& text,
                    long long receivedMs)
    {
        AddMessages(session, {{kind, text}}, receivedMs);
    }
    long long MessageCount();
    long long MessageCount(const std::string& session);
    // The stored messages' texts, oldest first (for tests).
    std::vector<std::string> MessageTexts(const std::string& session);

    bool KnownSession(const std::string& id);
    // Adds a session; the oldest beyond the limit are forgotten.
    void AddSession(const std::string& id, long long createdMs);
    long long SessionCount();

private:
    // Sessions and messages are committed without waiting for the disk (a crash may
    // lose the last few, never the file's consistency); runs wait for it. The next
    // run's commit makes the earlier ones durable too.
    struct LightCommit
    {
        explicit LightCommit(RunStore& store) : m_store(store) { m_store.Synchronous(false); }
        ~LightCommit() { m_store.Synchronous(true); }
        LightCommit(const LightCommit&) = delete;
        LightCommit& operator=(const LightCommit&) = delete;
        RunStore& m_store;
    };

    struct PendingRun;
    void CommitRuns(const std::vector<PendingRun*>& batch);
    // Within a transaction: the run's scores and the rows of its page.
    void InsertPage(long long id, const std::vector<ComponentScores>& parts,
                    const std::vector<std::pair<std::string, std::string>>& system);
    // Gives a run stored without the rows of its page those rows, from its document;
    // one caller parses it, any others for the same run wait for that.
    void StorePageOf(long long id);
    // Within a transaction: adds a session, then forgets the oldest beyond the limit;
    // `count` follows the table.
    void InsertSession(const std::string& id, long long createdMs, long long& count);
    void Synchronous(bool full) noexcept;
    // Runs `work` in one immediate transaction: committed when it returns, rolled back
    // (and the exception passed on) when it or the commit throws. Under m_mutex.
    void Transaction(const std::function<void()>& work);
    void Execute(const char* sql);

    // A reading connection, taken from the pool and given back when it goes.
    class Reader;
    Reader Read();

    std::filesystem::path m_file;
    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    // Reading connections not in use: each sees the last committed state, whatever the
    // writer and the other readers are doing meanwhile.
    std::mutex m_readersMutex;
    std::vector<sqlite3*> m_readers;
    // The runs whose page rows are being written from their document.
    std::mutex m_pagingMutex;
    std::condition_variable m_paged;
    std::set<long long> m_paging;
    // Runs waiting for the next commit, and whether one is under way.
    std::mutex m_queueMutex;
    std::condition_variable m_queueDone;
    std::vector<PendingRun*> m_queue;
    bool m_committing = false;
    StoreLimits m_limits;
    // Kept beside the tables so that a bound costs no count of them.
    long long m_messageBytes = 0;
    long long m_messageCount = 0;
    long long m_sessionCount = 0;
    std::atomic<long long> m_statsQueries{0};
};
