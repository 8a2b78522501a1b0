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
// bound, further ones are refused, nothing stored is dropped. Every write (runs,
// sessions, messages) is within the store's bound, the write-ahead log and its index
// counted, and keeps on the disk the room a checkpoint of the log needs (StoreBound.h):
// one beyond is refused (StoreFull, saying what holds the store back: the runs, a reader
// that holds back the log's checkpoint, the disk, or a post larger than the messages'
// room) before anything of it is stored.
//
// The store counts the database's pages by what holds them. The pages of the messages'
// and sessions' tables and indexes are read from SQLite's page statistics (dbstat) when
// the store is opened, and then measured as each write adds and drops their rows (the
// pages in use, the database's pages less its free ones, before and after): every row
// with all its columns, its index entries and the pages' slack. Every other page in use
// is the runs' (also pages another program adds or frees, until the store is opened
// again); free pages, left where rows were deleted, are no one's. So the runs' room is judged by what the runs take:
// messages replaced, however long their kinds and texts, leave free pages that refuse no
// upload, and a store that refused runs for a reader takes them again once the reader
// has gone and the runs fit. The messages and sessions keep within their room by their
// pages: a write of them drops the oldest messages (never its own) until its rows fit
// by their estimate (MessageRowBytes, SessionRowBytes) before it adds them, and after,
// until what they take fits as measured.
// While a reader holds the log past its room, what the log holds beyond counts against
// the room of whatever is written (the messages' and sessions' bounds drop rows the log
// still holds) and against what the database's file, its free pages too, leaves of the
// bound: writes are refused once it fills either.
//
// A checkpoint waits a moment for the store's own reads (a page's rows, each read
// short; CheckpointWaitMilliseconds at most), so that page views alone do not keep the
// log past its room, and not at all for a reader of another program: it takes what no
// reader holds back and cuts the log back when none reads it (a `sqlite3` left open on
// the store holds up no write behind the writer's lock beyond that moment). It is tried
// after every commit that leaves the log at its checkpoint length or beyond, and once
// before a write is refused for the log or the disk (the write is then tried again where
// the log was cut back): once the reader has gone, the next write cuts the log back and
// is stored. (The rows of the page of a run an earlier version stored, written once at
// its first view, are not checked: there are no more of them than such runs.)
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
#include "StandIns/WebService/StoreBound.h"

#include <array>
#include <atomic>
#include <chrono>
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
    // `newSession` the session is added too (as AddSession would), in the same commit;
    // a run sent again then stores its session alone, which the store's bound checks as
    // AddSession's (refused, the upload is). A run from `address` (empty: none, as for a
    // run stored in-process) is charged to its budget. Throws OverBudget when the address has stored its budget
    // within the hour before receivedMs, StoreFull when the store's bound refuses it
    // (StoreBound.h), and std::runtime_error when the transaction does not commit (then
    // nothing of it is stored).
    RunReceipt AddRun(const std::string& kind, const std::string& session, const nlohmann::json& document,
                      long long receivedMs, bool newSession = false, const std::string& address = {});
    std::optional<StoredRun> Run(long long id);
    // What the run's result page shows (no stats): from its rows, without parsing,
    // within the bounds of a run document (ResultPage.h), counting what is beyond.
    std::optional<ResultPageView> Page(long long id);
    long long RunCount();
    // What the runs take of the database (their pages), and their room.
    long long RunBytes();
    long long RunRoom() const { return m_bound.RunRoom(); }
    // What the messages and sessions take of the database (their pages), and their room.
    long long MessagesAndSessionsBytes();
    long long MessagesAndSessionsRoom() const { return m_bound.LightRoom(); }
    // What the runs from `address` stored within the hour before `nowMs` were charged.
    long long AddressBytes(const std::string& address, long long nowMs);
    // The database, its write-ahead log and the log's index, in bytes on disk now.
    long long FilesBytes() const { return m_bound.FilesBytes(); }
    // How the free space of the store's disk is read (by default FreeSpaceOf; for tests
    // of a nearly full disk).
    void ReadFreeSpaceWith(FreeSpaceReader reader);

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
    // beyond the per-session limit and the oldest of all beyond the total limits and
    // the messages' and sessions' room. Throws StoreFull when the store's bound refuses
    // them (nothing of them is stored).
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
    // Adds a session; the oldest beyond the limit are forgotten, and the oldest messages
    // beyond the messages' and sessions' room. Throws StoreFull when the store's bound
    // refuses it.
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
    // Within a transaction: the database as of its commit, in bytes (its free pages
    // too), and its pages in use (less the free ones). Outside one: as last committed.
    long long DatabaseBytes();
    long long InUsePages();
    // Within a write's transaction, after its rows: throws StoreFull when its commit
    // passes the store's bound, for runs or for messages and sessions (StoreBound.h).
    void CheckRuns();
    void CheckLight();
    // Within a transaction: runs `change`, which adds or drops messages or sessions (and
    // keeps m_pending's totals), and counts the pages it takes or frees as theirs.
    void ChangeLight(const std::function<void()>& change);
    // Within a transaction: drops the oldest messages (those before message `keepFrom`)
    // until the messages and sessions with `adding` bytes more fit their room; false where
    // they do not with no such message left.
    bool MakeLightRoom(long long adding, long long keepFrom);
    // Gives a run stored without the rows of its page those rows, from its document;
    // one caller parses it, any others for the same run wait for that.
    void StorePageOf(long long id);
    // The run's best value of each label that counts in the standings.
    static BestScores BestValues(const std::vector<ComponentScores>& parts);
    // Within a transaction: adds a session, then forgets the oldest beyond the limit and
    // drops the oldest messages beyond the messages' and sessions' room.
    void InsertSession(const std::string& id, long long createdMs);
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
    // checkpointed when the commit left it at its length or beyond. m_pending holds the
    // messages' and sessions' totals meanwhile, and m_light takes them once committed.
    // Under m_mutex.
    void Transaction(const std::function<void()>& work);
    // Transaction, for a write the store's bound checks: when it is refused for the log
    // or the disk and `cutBack` is still true, the log is checkpointed (TryCheckpoint)
    // and `cutBack` set false; where that cut it back the work runs once more, else the
    // refusal goes on, saying the disk where the checkpoint could not write for it.
    // `work` starts afresh each time. Under m_mutex.
    void Write(const std::function<void()>& work, bool& cutBack);
    // Checkpoints the log and cuts it back to nothing, as far as its readers let it,
    // waiting for the store's own reads at most CheckpointWaitMilliseconds and not for
    // another program's; SQLITE_OK when it was all done, else SQLite's code (SQLITE_BUSY:
    // a reader), kept in m_lastCheckpoint. Under m_mutex.
    int TryCheckpoint();
    // The checkpoint's busy handler: whether to try again (above).
    static int WaitForOwnReads(void* store, int tries);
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
    // Reading connections in use: the store's own reads a checkpoint waits for.
    std::atomic<int> m_reading{0};
    // While a checkpoint waits: until when, and whether it found none of the store's own
    // reads under way when it was last held back.
    std::chrono::steady_clock::time_point m_checkpointUntil;
    bool m_checkpointFoundNoRead = false;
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
    StoreBound m_bound;
    // The log and its index as the write under way found them (StoreBound::CheckRuns).
    long long m_logAtBegin = 0;
    // What the messages and sessions hold, kept beside the tables so that a bound costs
    // no count of them: the messages' kinds and texts, their number, the sessions', and
    // the pages of their tables and indexes.
    struct Light
    {
        long long messageBytes = 0;
        long long messages = 0;
        long long sessions = 0;
        long long pages = 0;
    };
    Light m_light;   // as committed
    Light m_pending; // within a transaction: as of its commit
    long long m_pageBytes = 4096;
    // The log's length, in frames, at which it is checkpointed and cut back, and whether
    // the last commit left it there or beyond (the write-ahead log's hook sets it after
    // every commit, under m_mutex).
    std::pair<int, bool> m_checkpoint{0, false};
    int m_lastCheckpoint = 0; // SQLITE_OK
    std::atomic<long long> m_statsQueries{0};
    // The standings' generation, and per slot of labels the one of its last change.
    std::atomic<long long> m_standingsGeneration{0};
    std::array<std::atomic<long long>, StandingSlots> m_slotGenerations{};
};
