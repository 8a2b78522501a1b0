/*
 * Works out how a store's byte bound is shared out and refuses writes that would pass their share.
 * The free functions are pure arithmetic on the store's size, so the same size gives the same
 * rooms wherever they are called. StoreBound fixes the rooms once at construction, then compares
 * them with figures its caller measured inside a transaction and with file lengths and free space
 * read from the disk at each call. Nothing is stored or cut back here: a check either returns or
 * throws StoreFull, and the caller has to roll back.
 */
#include "StandIns/WebService/StoreBound.h"

#include <algorithm>
#include <limits>
#include <sys/statvfs.h>
#include <system_error>

namespace
{
// The write-ahead log's index: 32 KiB for every 4,096 pages of the log.
constexpr long long ShmBytes = 64 << 10;

// A file that is missing or cannot be read counts as 0 bytes, so a store whose log does not exist
// yet needs no special case.
long long FileBytes(const std::filesystem::path& file)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<long long>(size);
}

// Appends to the whole name and leaves the extension in place: runs.db gives runs.db-wal, the name
// SQLite uses for the log.
std::filesystem::path WithSuffix(const std::filesystem::path& file, const char* suffix)
{
    return std::filesystem::path(file.string() + suffix);
}
} // namespace

StoreLimits StoreLimitsFor(long long storeBytes)
{
    StoreLimits limits;
    limits.storeBytes = storeBytes;
    // MinRunCharge is the floor, which matters below 512 KiB, where storeBytes / 128 would be less
    // than one page.
    limits.addressBytesPerHour = std::max(storeBytes / 128, MinRunCharge);
    const long long light = LightBytes(limits.messageBytes, limits.messages, limits.sessions);
    if (2 * (light + LightTreeBytes) > storeBytes)
    {
        // At 4 MiB the half is 2,097,152 bytes, less 32,768 for the trees, over some 297.2 million
        // at the default bounds: a share near 0.00695, so 100,000 sessions become 694.
        const double share =
            std::max(0.0, (static_cast<double>(storeBytes) / 2.0 - LightTreeBytes) / static_cast<double>(light));
        const auto cut = [&](long long& bound)
        { bound = std::max(1LL, static_cast<long long>(bound * share)); };
        cut(limits.sessions);
        cut(limits.messages);
        cut(limits.messageBytes);
        // No session may hold more than the whole store: with messages cut to 694, the default of
        // 1,000 a session falls to 694 too.
        limits.messagesPerSession = std::min(limits.messagesPerSession, limits.messages);
    }
    return limits;
}

long long LightBytes(long long messageBytes, long long messages, long long sessions)
{
    return messageBytes + messages * MessageRowBytes + sessions * SessionRowBytes;
}

long long ReservedBytes(const StoreLimits& limits)
{
    return LightBytes(limits.messageBytes, limits.messages, limits.sessions) + LightTreeBytes +
           WalRoomBytes(limits.storeBytes) + WriteMarginBytes;
}

long long CacheBytes(long long storeBytes)
{
    // The floor holds below 16 MiB and the ceiling above 128 MiB; a store of 64 MiB gets 1 MiB.
    return std::clamp(storeBytes / 64, 256ll << 10, 2ll << 20);
}

long long WalCheckpointBytes(long long storeBytes)
{
    return std::clamp(storeBytes / 128, 256ll << 10, 8ll << 20);
}

long long WalRoomBytes(long long storeBytes)
{
    // The log as a checkpoint leaves it, the commit that passed the checkpoint size,
    // and the one being made.
    return WalCheckpointBytes(storeBytes) + 2 * CacheBytes(storeBytes) + ShmBytes;
}

long long FreeSpaceOf(const std::filesystem::path& folder)
{
    struct statvfs disk = {};
    if (::statvfs(folder.c_str(), &disk) != 0) return -1;
    const auto bytes = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
    // Capped before the conversion, as a larger unsigned value would turn negative and read as a
    // failure.
    return static_cast<long long>(std::min<unsigned long long>(bytes, std::numeric_limits<long long>::max()));
}

StoreBound::StoreBound(const std::filesystem::path& file, const StoreLimits& limits)
    : m_file(file), m_limits(limits), m_walRoom(WalRoomBytes(limits.storeBytes)),
      m_lightRoom(LightBytes(limits.messageBytes, limits.messages, limits.sessions) + LightTreeBytes),
      m_runRoom(limits.storeBytes - ReservedBytes(limits))
{
    // Thrown at construction, so a bound too small shows at start and not as a refusal of every
    // upload.
    if (m_runRoom <= 0)
        throw std::invalid_argument(
            "the store's bound leaves no room for runs beside its messages, sessions and write-ahead log");
}

long long StoreBound::FilesBytes() const
{
    return FileBytes(m_file) + LogBytes();
}

long long StoreBound::LogBytes() const
{
    return FileBytes(WithSuffix(m_file, "-wal")) + FileBytes(WithSuffix(m_file, "-shm"));
}

long long StoreBound::LogBeyond(long long logBytes) const
{
    return std::max(0LL, logBytes - m_walRoom);
}

StoreFull StoreBound::DiskRefusal(long long databaseBytes) const
{
    // The checkpoint grows the file to the database's size; the commit writes the rest
    // of its pages to the log, and the log's index may grow by a block.
    const long long checkpoint = std::max(0LL, databaseBytes - FileBytes(m_file));
    const long long needed = checkpoint + CacheBytes(m_limits.storeBytes) + ShmBytes;
    const long long free = m_freeSpace(m_file.parent_path());
    // With a failed reading the room is set equal to the need, so CheckDisk, which throws only
    // when need exceeds room, lets the write through.
    return StoreFull(StoreHold::Disk, needed, free < 0 ? needed : free, LogBeyond(LogBytes()));
}

void StoreBound::CheckDisk(long long databaseBytes) const
{
    const StoreFull refusal = DiskRefusal(databaseBytes);
    if (refusal.usedBytes > refusal.roomBytes) throw refusal;
}

void StoreBound::CheckRuns(long long runBytes, long long databaseBytes, long long logBefore) const
{
    const long long beyond = LogBeyond(logBefore);
    const long long used = runBytes + beyond;
    // With a room of 100, runs of 90 and 20 of log beyond its room make 110: refused as Reader,
    // since the runs alone would fit. Runs of 105 would be refused as Runs.
    if (used > m_runRoom)
        throw StoreFull(used - beyond > m_runRoom ? StoreHold::Runs : StoreHold::Reader, used, m_runRoom, beyond);
    CheckFile(databaseBytes, beyond);
}

void StoreBound::CheckLight(long long lightBytes, long long databaseBytes, long long logBefore) const
{
    const long long beyond = LogBeyond(logBefore);
    // With the log inside its room there is nothing to refuse here, as the store has already
    // dropped old messages to fit.
    if (beyond == 0) return;
    if (lightBytes + beyond > m_lightRoom) throw StoreFull(StoreHold::Reader, lightBytes + beyond, m_lightRoom, beyond);
    CheckFile(databaseBytes, beyond);
}

void StoreBound::CheckFile(long long databaseBytes, long long beyond) const
{
    // The log's part beyond its room is written where the database's free pages are no
    // help: it counts against what the file leaves of its room, whatever the write's kind.
    const long long fileRoom = m_limits.storeBytes - m_walRoom;
    if (beyond > 0 && databaseBytes + beyond > fileRoom)
        throw StoreFull(StoreHold::Reader, databaseBytes + beyond, fileRoom, beyond);
}
