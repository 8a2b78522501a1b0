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
// A run that is uploaded again (the same kind and document: a client that never got
// the first reply sends it once more) is stored once: AddRun answers with the first
// one's id and time. Runs stored before digests were kept do not count as the same.
//
// Each run counts once per score label in the standings (Stats), with its best value
// of it; the standings are kept per label as a histogram of values in logarithmic
// steps, updated in the run's commit, so a page's standings cost the same however
// many runs are stored.
//
// Sessions and messages come from anyone who asks: they are bounded (StoreLimits),
// the oldest going first. Runs are kept: once they fill their room in the store's
// bound (what the messages and sessions may take at their bounds, and the write-ahead
// log its room, is kept free for them), further ones are refused (StoreFull), nothing
// stored is dropped. The bound counts the files whole: the database with its free
// pages, the write-ahead log and its index (-wal, -shm). The log is checkpointed
// within its room; what a reader that holds it back makes it take beyond counts
// against the runs. Nothing waits for a reader: a checkpoint is tried once a commit
// (the one that takes the log to its length) and takes what no reader holds back
// without waiting, so a reader that stays (a `sqlite3` left open on the store) holds up
// no session, message or upload behind the writer's lock; the next commit once it has
// gone cuts the log back.
//
// Each address may store so many bytes of runs in an hour (StoreLimits::
// addressBytesPerHour, as the store estimates what a run takes of the file, at least
// MinRunCharge): beyond, an upload is refused (OverBudget) until its earlier runs
// leave the hour. The budget is kept in the runs' own rows (their address, time and
// charge), so it costs no table of its own and holds across restarts; runs stored
// before addresses were kept count for none. A run sent again is answered as before,
// whatever the budget.
//
// Opening a store sets up its tables, columns and indexes and migrates a store of an
// earlier version in one transaction: a start ended at any moment leaves the store as
// it was or as it is to be, and the next start goes on from there.
//
// Every stored run counts in the standings: runs stored before the standings were
// kept with the scores stored with them, once, when the store is opened. The page of
// a run stored before the rows of pages existed is made once from its document; the
// scores stored with it stay (they are what the standings count), and where its
// document is beyond the bounds the page shows its components from those scores.
#pragma once

#include "StandIns/WebService/ResultPage.h"
#include "StandIns/WebService/ScoreStandings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

struct StoreLimits
{
    long long sessions = 100000;
    long long messagesPerSession = 1000;
    long long messages = 100000;
    long long messageBytes = 256ll << 20; // the texts of all messages together
    // The store in all, its write-ahead log with it. A stored run takes some 11 KB
    // (measured: the fast run of the tests' machine, its session with it), a full run
    // of a machine with several drives up to some 50 KB (most of it the run engine's
    // log): with the room the messages and sessions may take at their bounds (some
    // 285 MiB) and the log's (12 MiB) kept for them (ReservedBytes), the runs have
    // some 727 MiB, 15,000 to 70,000 runs, a run a day for 40 years and more.
    long long storeBytes = 1ll << 30;
    // The runs one address may store in an hour, in bytes of the store: by default
    // storeBytes / 128 (8 MiB, some 700 real runs or 4 of the largest a run document
    // may be), so one address at full speed takes less than 1 % of the store an hour.
    // An address that has stored nothing within the hour may store one run of any size.
    long long addressBytesPerHour = storeBytes / 128;
};

// What a run is charged at least: a page of the file, whatever it holds.
inline constexpr long long MinRunCharge = 4096;

// The bounds of a store of `storeBytes` in all: the defaults, with the messages' and
// sessions' cut down in proportion where at their bounds they would take more than
// half of it.
StoreLimits StoreLimitsFor(long long storeBytes);

// What the messages and the sessions may take of the file at their bounds (estimated
// per row), and the room of the write-ahead log and its index (WalRoomBytes); the
// runs have the rest of storeBytes.
long long ReservedBytes(const StoreLimits& limits);

// The write-ahead log of a store of `storeBytes`: it is checkpointed when it reaches
// WalCheckpointBytes (and truncated to it, or to nothing when it has passed it); its
// room adds what one commit may write beyond that (the page cache's dirty pages) and
// the log's index.
long long WalCheckpointBytes(long long storeBytes);
long long WalRoomBytes(long long storeBytes);

// An upload refused because the runs have filled their room; nothing of it is stored.
// Part of what they take may be the write-ahead log grown past its own room (a reader
// holding back its checkpoint): that part goes once the log is checkpointed, where
// the rest goes only with runs removed.
struct StoreFull : std::runtime_error
{
    StoreFull(long long used, long long room, long long logBeyond)
        : std::runtime_error("the store is full"), usedBytes(used), roomBytes(room), logBeyondBytes(logBeyond)
    {
    }
    long long usedBytes; // what the runs take, about, with the log beyond its room
    long long roomBytes;
    long long logBeyondBytes; // the log beyond its room, counted in usedBytes

    // Whether the runs alone fit their room: the refusals end by themselves once the
    // log is checkpointed.
    bool ClearsWithCheckpoint() const { return usedBytes - logBeyondBytes <= roomBytes; }
};

// An upload refused because its address has stored its budget within the hour;
// nothing of it is stored.
struct OverBudget : std::runtime_error
{
    explicit OverBudget(long long seconds) : std::runtime_error("over the address's budget"), retryAfterSeconds(seconds)
    {
    }
    long long retryAfterSeconds; // when the budget has room for it again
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

    struct RunReceipt
    {
        long long id = 0;
        long long receivedMs = 0;
        bool repeated = false; // stored before: nothing new was
    };

    // Stores the run and its scores; returns its id once they are on disk. Runs
    // stored at the same time share one commit. A run stored before (the same kind
    // and document) is not stored again: the receipt is the first one's. With
    // `newSession` the session is added too (as AddSession would), in the same
    // commit. A run from `address` (empty: none, as for a run stored in-process) is
    // charged to its budget. Throws OverBudget when the address has stored its budget
    // within the hour before receivedMs, StoreFull when the runs have filled their
    // room, and std::runtime_error when the transaction does not commit (then nothing
    // of it is stored).
    RunReceipt AddRun(const std::string& kind, const std::string& session, const nlohmann::json& document,
                      long long receivedMs, bool newSession = false, const std::string& address = {});
    std::optional<StoredRun> Run(long long id);
    // What the run's result page shows (no stats): from its rows, without parsing,
    // within the bounds of a run document (ResultPage.h), counting what is beyond.
    std::optional<ResultPageView> Page(long long id);
    long long RunCount();
    // What the runs take of the store, about (the database file less the messages'
    // and sessions' estimate, and what the write-ahead log takes beyond its room),
    // and their room.
    long long RunBytes();
    long long RunRoom() const { return m_runRoom; }
    // What the runs from `address` stored within the hour before `nowMs` were charged.
    long long AddressBytes(const std::string& address, long long nowMs);
    // The database, its write-ahead log and the log's index, in bytes on disk now.
    long long FilesBytes() const;

    // The standing of one score over every stored run (StandingOf). Each call reads
    // the label's buckets, at most some 1,600 rows however many runs are stored: a
    // page asks once per label.
    ScoreStats Stats(const std::string& family, const std::string& label);
    // How many Stats queries were made (for diagnostics and tests).
    long long StatsQueries() const { return m_statsQueries; }

    // When standings were read, for what was made of them (a result page): whether any
    // of them has changed since is then known without reading them again. Each commit
    // that changes standings raises a generation and marks its labels' slots with it
    // before its uploads are answered; labels share StandingSlots slots, so a change
    // of another label may count as one of these (never the other way round).
    struct StandingsStamp
    {
        long long generation = 0;
        std::vector<std::uint16_t> slots; // of its labels, each once, ascending
    };
    static constexpr std::size_t StandingSlots = 4096;
    // The stamp of these labels' standings as they are now: taken before they are read.
    StandingsStamp Stamp(const std::vector<std::pair<std::string, std::string>>& labels) const;
    // True while none of the stamp's labels' standings has changed since it was taken.
    bool Unchanged(const StandingsStamp& stamp) const;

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
    // A run's best value of each label that counts in the standings (family, label).
    using BestScores = std::map<std::pair<std::string, std::string>, double>;
    // Within a transaction: the rows of the run's page, and (with `best`, its best
    // values) its scores with its best value of each label in the standings.
    void InsertPage(long long id, const std::vector<ComponentScores>& parts,
                    const std::vector<std::pair<std::string, std::string>>& system, const BestScores* best);
    // Within a transaction: the standings of the stored runs (`unpagedOnly`: of those
    // without the rows of their pages), from the scores stored with them (once, when
    // the store is opened).
    void CountStoredStandings(bool unpagedOnly);
    // Within a transaction: RunBytes with `sessions` sessions.
    long long RunBytesWithin(long long sessions);
    // The write-ahead log beyond its room, with what a commit may still write to it.
    long long LogBeyondBytes() const;
    // Gives a run stored without the rows of its page those rows, from its document;
    // one caller parses it, any others for the same run wait for that.
    void StorePageOf(long long id);
    // Within a transaction: adds a session, then forgets the oldest beyond the limit;
    // `count` follows the table.
    void InsertSession(const std::string& id, long long createdMs, long long& count);
    // Within a transaction: the tables, their columns and indexes, and the migration
    // of a store of an earlier version.
    void SetUpTables();
    // After a commit that changed the standings of these runs' labels (their best
    // values), under m_mutex.
    void StandingsChanged(const std::vector<const BestScores*>& changes);
    static std::size_t StandingSlot(const std::string& family, const std::string& label);
    void Synchronous(bool full) noexcept;
    // Runs `work` in one immediate transaction: committed when it returns, rolled back
    // (and the exception passed on) when it or the commit throws; then the log is
    // checkpointed once when it has reached its length. Under m_mutex.
    void Transaction(const std::function<void()>& work);
    // Checkpoints the log and cuts it back to nothing, as far as its readers let it now,
    // without waiting for them; whether it was all done. Under m_mutex.
    bool TryCheckpoint();
    void Execute(const char* sql);

    // A reading connection, taken from the pool and given back when it goes.
    class Reader
    {
    public:
        Reader(RunStore& store, sqlite3* db) : m_store(store), m_db(db) {}
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        operator sqlite3*() const { return m_db; }

    private:
        RunStore& m_store;
        sqlite3* m_db;
    };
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
    long long m_runRoom = 0;
    long long m_pageBytes = 4096;
    // The log's length, in frames, at which it is checkpointed and cut back, and whether
    // the last commit reached it (the write-ahead log's hook sets it, under m_mutex).
    std::pair<int, bool> m_checkpoint{0, false};
    std::atomic<long long> m_statsQueries{0};
    // The standings' generation, and per slot of labels the one of its last change.
    std::atomic<long long> m_standingsGeneration{0};
    std::array<std::atomic<long long>, StandingSlots> m_slotGenerations{};
};
