// The store's bound (RunStore.h): what its files may take, and what each write may take
// of them and of the disk beneath them.
//
//     StoreBound bound(dataFolder / "runs.db", limits);
//     bound.CheckDisk(databaseBytes);                         // throws StoreFull
//     bound.CheckRuns(runBytes, databaseBytes, logBefore);    // throws StoreFull
//
// The store's files are the database, its write-ahead log and the log's index; they are
// kept within StoreLimits::storeBytes. Of it the messages and sessions have the room
// their own bounds give them (LightRoom: LightBytes, their whole rows estimated, at the
// bounds, and LightTreeBytes), the log has its room (WalRoomBytes: the length at which
// it is checkpointed and cut back, what commits write beyond that, its index), a write
// its margin (the pages it may take before it drops what it replaces:
// WriteMarginBytes); the runs have the rest (RunRoom).
//
// The database's pages are counted by what holds them, as the store measures them
// (RunStore.h): the pages of the messages' and sessions' tables and indexes are theirs,
// every other page in use is the runs', and free pages (left where rows were deleted,
// as when messages are replaced) are no one's: the database takes them again before it
// grows. So while the runs keep within their room and the messages and sessions within
// theirs, the database file keeps within both together, however often rows are replaced,
// and a store whose runs fit takes runs, whatever went before.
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
//   runs is refused when the runs' pages as of the commit and that part of the log pass
//   the runs' room: StoreHold::Runs when the runs alone do, else StoreHold::Reader.
//   Messages and sessions make their own room: the store drops the oldest messages until
//   what they take as of the commit, the new rows' with them, fits theirs (RunStore.h); a
//   write whose own messages pass that room with every older one gone is refused
//   (StoreHold::TooLarge). A write of messages or sessions is refused when the log is
//   beyond its room and what they take and that part of the log pass their room:
//   StoreHold::Reader. And a write of either kind is refused when the log is beyond its
//   room and that part and the database as of the commit, its free pages too (the log's
//   pages go to the log, not to them), pass what the bound leaves the database's file
//   beside the log's room: StoreHold::Reader. Within its room the log costs nothing, and
//   nothing a reader does not hold back refuses messages and sessions.
// The room is checked before the disk: where both refuse, the refusal names the room.
// The commit's own pages are counted as of the commit, so the files stay within the
// bound but for the last commit's pages in the log while a reader holds it (and once it
// has gone, until the next write cuts the log back). A free-space
// reading that fails counts as room enough: the disk's own refusal is then the bound.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>

struct StoreLimits
{
    long long sessions = 100000;
    long long messagesPerSession = 1000;
    long long messages = 100000;
    long long messageBytes = 256ll << 20; // the kinds and texts of all messages together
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

// What a message and a session take in the file beside the message's kind and text: the
// row (its session, time and id), its index entry (the session again) and their
// overhead, with room for the pages' slack (measured with sessions of 32 characters
// replaced again and again: some 111 and 94 bytes).
inline constexpr long long MessageRowBytes = 160;
inline constexpr long long SessionRowBytes = 128;
// What the messages' and sessions' tables and indexes (four) take however few rows they
// hold: each its root page and a last page it fills in part, of 4 KiB (SQLite's pages).
inline constexpr long long LightTreeBytes = 4 * 2 * 4096;

// The bounds of a store of `storeBytes` in all: the defaults, with the messages' and
// sessions' cut down in proportion where at their bounds they would take more than
// half of it.
StoreLimits StoreLimitsFor(long long storeBytes);

// What the messages and the sessions may take of the file at their bounds (estimated
// per whole row, with LightTreeBytes), the room of the write-ahead log and its index (WalRoomBytes) and a
// write's margin (WriteMarginBytes); the runs have the rest of storeBytes.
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
// What a write of messages or sessions may take beyond their room while it runs: the
// pages its rows split before the rows it replaces are gone, and what the estimate of
// its rows (by which it drops those first) falls short of them.
inline constexpr long long WriteMarginBytes = 64 << 10;

// What messages (their kinds and texts together: `messageBytes`) and sessions take of
// the database, estimated per whole row.
long long LightBytes(long long messageBytes, long long messages, long long sessions);

// What holds the store back when a write is refused.
enum class StoreHold
{
    Runs,     // the runs fill their room: refused until runs are removed
    Reader,   // the log is past its room, a reader holding back its checkpoint
    Disk,     // the disk's free space is below what a checkpoint of the log needs
    TooLarge, // the write's own messages pass the messages' and sessions' room alone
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
    // Runs, Reader and TooLarge: what the write's kind takes with it (the log beyond its
    // room counted), and its room. Disk: what the commit and the checkpoint after it need
    // of the disk, and its free space.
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

    // The checks of a commit (above): `databaseBytes` the database as of the commit (its
    // pages, free ones too: what a checkpoint makes of the file), `runBytes` the runs'
    // pages and `lightBytes` the messages' and sessions' as of the commit, `logBefore` the
    // log and its index as its transaction found them. Each throws StoreFull.
    void CheckDisk(long long databaseBytes) const;
    void CheckRuns(long long runBytes, long long databaseBytes, long long logBefore) const;
    void CheckLight(long long lightBytes, long long databaseBytes, long long logBefore) const;
    // A refusal for the disk as it is now, where a checkpoint could not write for the disk.
    StoreFull DiskRefusal(long long databaseBytes) const;

    // The free space's reading (by default FreeSpaceOf); not while a check runs.
    void ReadFreeSpaceWith(FreeSpaceReader reader) { m_freeSpace = std::move(reader); }

private:
    // With the log `beyond` its room: throws StoreFull where the database and it pass the
    // room of the database's file.
    void CheckFile(long long databaseBytes, long long beyond) const;

    std::filesystem::path m_file;
    StoreLimits m_limits;
    long long m_walRoom = 0;
    long long m_lightRoom = 0;
    long long m_runRoom = 0;
    FreeSpaceReader m_freeSpace = FreeSpaceOf;
};
