// The store's bound (RunStore.h): what its files may take, and what each write may take
// of them and of the disk beneath them.
//
//     StoreBound bound(dataFolder / "runs.db", limits);
//     bound.CheckDisk(databaseBytes);                        // throws StoreFull
//     bound.CheckRuns(databaseBytes, lightBytes, logBefore); // throws StoreFull
//
// The store's files are the database, its write-ahead log and the log's index; they are
// kept within StoreLimits::storeBytes. Of it the messages and sessions keep what they take
// at their own bounds (LightBytes per row, at the bounds: LightRoom), the log keeps its
// room (WalRoomBytes: the length at which it is checkpointed and cut back, what commits
// write beyond that, its index); the runs have the rest (RunRoom).
//
// Every write of a client's (runs, sessions, messages) is checked in its transaction,
// after its rows and before it commits, so a refused write has stored nothing:
// - The disk. The free space of the store's folder (statvfs, for a writer without
//   privileges), less what the commit may still write to the log (the writer's dirty
//   pages, CacheBytes) and the growth of the log's index, must hold what a checkpoint
//   then adds to the database file: the database's pages beyond the file's length (a
//   checkpoint copies the log's pages into the file, which grows to the database's
//   size, and only then cuts the log back). So the store never takes the room a
//   checkpoint needs, and its log can always be cut back once no reader holds it.
//   Refused: StoreHold::Disk.
// - Its room. What the log holds beyond its room as the transaction found it (a reader
//   holds back its checkpoint) counts against the room of the write's kind. A write of
//   runs is refused when the runs (the database as of the commit, less the messages' and
//   sessions' estimate) and that part of the log pass the runs' room: StoreHold::Runs
//   when the runs alone do, else StoreHold::Reader. A write of messages or sessions is
//   refused when the log is beyond its room and their estimate (after the rows their own
//   bounds drop) and that part of the log pass their room: StoreHold::Reader. Within its
//   room the log costs them nothing: their own bounds (the oldest going first) keep them
//   within theirs, and nothing a reader does not hold back refuses them.
// The room is checked before the disk: where both refuse, the refusal names the room.
// The commit's own pages are counted by the database's size (runs) or the estimate
// (messages, sessions), so the files stay within the bound but for the last commit's
// pages in the log while a reader holds it. A free-space reading that fails counts as
// room enough: the disk's own refusal is then the bound.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>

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
// room adds what commits write beyond that (twice the writer's page cache) and the
// log's index.
long long WalCheckpointBytes(long long storeBytes);
long long WalRoomBytes(long long storeBytes);
// The writing connection's page cache: what a commit may write to the log beyond what
// it wrote while it ran.
long long CacheBytes(long long storeBytes);

// What messages, their texts, and sessions take of the database, estimated per row.
long long LightBytes(long long messageTextBytes, long long messages, long long sessions);

// What holds the store back when a write is refused.
enum class StoreHold
{
    Runs,   // the runs fill their room: refused until runs are removed
    Reader, // the log is past its room, a reader holding back its checkpoint
    Disk,   // the disk's free space is below what a checkpoint of the log needs
};

// A write refused for the store's bound; nothing of it is stored.
struct StoreFull : std::runtime_error
{
    StoreFull(StoreHold held, long long used, long long room, long long logBeyond)
        : std::runtime_error("the store is full"), hold(held), usedBytes(used), roomBytes(room),
          logBeyondBytes(logBeyond)
    {
    }
    StoreHold hold;
    // Runs and Reader: what the write's kind takes with it (the log beyond its room
    // counted), and its room. Disk: what the commit and the checkpoint after it need of
    // the disk, and its free space.
    long long usedBytes;
    long long roomBytes;
    long long logBeyondBytes; // the log beyond its room
    // The last checkpoint tried was held back by a reader (with Disk: the log would be
    // cut back and the refusals end once it has gone).
    bool readerHolds = false;
};

// The free space of the disk that holds `folder`, in bytes; below 0 when it cannot be read.
using FreeSpaceReader = std::function<long long(const std::filesystem::path& folder)>;
long long FreeSpaceOf(const std::filesystem::path& folder);

class StoreBound
{
public:
    // Throws std::invalid_argument when the bound leaves no room for runs.
    StoreBound(const std::filesystem::path& file, const StoreLimits& limits);

    long long RunRoom() const { return m_runRoom; }
    long long LightRoom() const { return m_lightRoom; }
    // The database, its log and the log's index, on disk now.
    long long FilesBytes() const;
    // The log and its index, on disk now, and what of `logBytes` is beyond its room.
    long long LogBytes() const;
    long long LogBeyond(long long logBytes) const;
    // What the runs take with the database at `databaseBytes`, the messages and sessions
    // at `lightBytes` and the log at `logBytes`.
    long long RunBytes(long long databaseBytes, long long lightBytes, long long logBytes) const;

    // The checks of a commit (above): `databaseBytes` the database as of the commit (its
    // pages), `lightBytes` the messages' and sessions' estimate after it, `logBefore` the
    // log and its index as its transaction found them. Each throws StoreFull.
    void CheckDisk(long long databaseBytes) const;
    void CheckRuns(long long databaseBytes, long long lightBytes, long long logBefore) const;
    void CheckLight(long long lightBytes, long long logBefore) const;
    // A refusal for the disk as it is now, where a checkpoint could not write for the disk.
    StoreFull DiskRefusal(long long databaseBytes) const;

    // The free space's reading (by default FreeSpaceOf); not while a check runs.
    void ReadFreeSpaceWith(FreeSpaceReader reader) { m_freeSpace = std::move(reader); }

private:
    std::filesystem::path m_file;
    StoreLimits m_limits;
    long long m_walRoom = 0;
    long long m_lightRoom = 0;
    long long m_runRoom = 0;
    FreeSpaceReader m_freeSpace = FreeSpaceOf;
};
