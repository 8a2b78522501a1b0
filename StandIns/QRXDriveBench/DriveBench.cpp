/*
 * Measures how fast a drive reads and writes, using a temporary file on the requested volume. Run
 * parses the request, checks the target, picks a folder and a file size, and prepares the data
 * before any clock starts. One of two suites then times its transfers and returns a JSON reply,
 * which Run writes as the last line. Expected failures travel as Failure exceptions up to Run,
 * which turns them into an error line, an error reply and exit code 1. The file's direct flag
 * links the steps: buffered files need a sync before the clock is read, direct ones do not.
 */
#include "StandIns/QRXDriveBench/DriveBench.h"

#include "Core/Clock.h"
#include "Core/JsonV1.h"
#include "Core/SafeText.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace DriveBench
{
namespace
{
// Every file size is a whole number of these blocks, which lets the loops write full blocks
// without passing the end of the file.
constexpr std::size_t SequentialBlock = 1 << 20;
constexpr std::size_t RandomBlock = 4096;
constexpr std::uint64_t FreeSpaceReserve = 64ull << 20;
constexpr std::uint64_t SmallestFile = 4ull << 20;

// Not derived from std::exception, so Run catches it separately and passes its message on as it
// stands.
struct Failure
{
    std::string message;
};

std::string ErrnoText(int error)
{
    return fmt::format("{} (errno {})", std::strerror(error), error);
}

// Both times are in nanoseconds.
double Seconds(std::int64_t from, std::int64_t to)
{
    return static_cast<double>(to - from) / 1e9;
}

// Rounds halves up to one decimal: 12.36 becomes 123.6, then 124.1, is cut to 124 and returns as
// 12.4.
double RoundTo1(double x)
{
    return std::floor(x * 10.0 + 0.5) / 10.0;
}

// A file descriptor closed on every path out.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

// Returns a request only when every field present has the right type; otherwise it sets the error
// and returns nothing. The target and the suite are required, the other two may be missing. Types
// are checked before any value is taken, so the conversions further down do not throw on a wrong
// type.
std::optional<Request> ParseRequest(std::string_view text, std::string& error)
{
    nlohmann::json json;
    try
    {
        json = nlohmann::json::parse(text);
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return std::nullopt;
    }
    if (!json.is_object())
    {
        error = "the request is not a JSON object";
        return std::nullopt;
    }
    Request request;
    const auto target = json.find("DRIVE_TARGETDRIVE");
    const auto suite = json.find("DRIVE_TESTSUITE");
    const auto fast = json.find("DRIVE_RUNFAST_DEV");
    const auto measured = json.find("DRIVE_MEASURED_SW_MBPS");
    if (target == json.end() || !target->is_string())
    {
        error = "DRIVE_TARGETDRIVE must be a text";
        return std::nullopt;
    }
    if (suite == json.end() || !suite->is_string() || (*suite != "Core" && *suite != "SustainedWrite"))
    {
        error = "DRIVE_TESTSUITE must be \"Core\" or \"SustainedWrite\"";
        return std::nullopt;
    }
    if (fast != json.end() && !fast->is_boolean())
    {
        error = "DRIVE_RUNFAST_DEV must be true or false";
        return std::nullopt;
    }
    if (measured != json.end() && !measured->is_number())
    {
        error = "DRIVE_MEASURED_SW_MBPS must be a number";
        return std::nullopt;
    }
    // Still in its escaped form. Run echoes this form and unescapes it just before touching the
    // file system.
    request.target = target->get<std::string>();
    // The name is echoed on protocol lines: a line break in it would plant a line.
    // The engine sends control characters as "\ooo" (mountinfo's escapes).
    if (HasControlCharacter(request.target))
    {
        error = "DRIVE_TARGETDRIVE holds a control character";
        return std::nullopt;
    }
    request.suite = suite->get<std::string>();
    request.fast = fast != json.end() && fast->get<bool>();
    // Zero stands for a missing value, and Run logs the figure only when it is above zero.
    request.measuredMBps = measured != json.end() ? measured->get<double>() : 0.0;
    return request;
}

namespace
{
void CheckTarget(const std::string& target)
{
    if (target.empty() || target[0] != '/')
        throw Failure{"Target drive is not an absolute path: " + EscapePathName(target)};
    struct stat info
    {
    };
    // lstat looks at the last part of the path itself. With stat a link would be followed, and the
    // test for links below could not see it.
    if (::lstat(target.c_str(), &info) != 0)
        throw Failure{"Target drive not found: " + EscapePathName(target) + ": " + ErrnoText(errno)};
    if (S_ISLNK(info.st_mode)) throw Failure{"Target drive is a symbolic link: " + EscapePathName(target)};
    if (!S_ISDIR(info.st_mode)) throw Failure{"Target drive is not a folder: " + EscapePathName(target)};
    // Nothing may be left for the path to resolve differently later: no ".", "..",
    // doubled or trailing slash, no link in a parent folder.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
    // The path must equal its own resolved form, byte for byte. "/mnt/disk/" resolves to
    // "/mnt/disk" and is refused.
    if (!real || target != real.get())
        throw Failure{"Target drive is not a canonical path: " + EscapePathName(target)};
}

// The folder the file goes into: the target, else a writable folder of the same
// volume.
std::string ChooseFolder(const std::string& target)
{
    struct stat targetInfo
    {
    };
    if (::stat(target.c_str(), &targetInfo) != 0)
        throw Failure{"Target drive not found: " + EscapePathName(target)};
    std::vector<std::string> candidates = {target};
    // The home folder comes from the user database and not from the environment, and is skipped
    // when there is no entry.
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr)
        candidates.emplace_back(user->pw_dir);
    candidates.emplace_back("/var/tmp");
    candidates.emplace_back("/tmp");
    for (const std::string& candidate : candidates)
    {
        // Links are resolved first, so a candidate such as "/tmp" that points elsewhere is judged
        // by, and returned as, its real location.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(candidate.c_str(), nullptr), &std::free);
        if (!real) continue;
        struct stat info
        {
        };
        // An equal device number means the same file system. Without this test a read-only target
        // could lead to a measurement of some other drive.
        if (::stat(real.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_dev != targetInfo.st_dev)
            continue;
        // Creating a file needs both write and search permission on the folder. AT_EACCESS asks
        // for the effective user, the one that opening the file will go by.
        if (::faccessat(AT_FDCWD, real.get(), W_OK | X_OK, AT_EACCESS) == 0) return real.get();
    }
    throw Failure{"No writable folder on the volume of " + EscapePathName(target)};
}

// The open test file and how it is written.
struct TestFile
{
    // Takes over the descriptor and closes it when destroyed. Copying is disabled because two
    // owners would close it twice.
    TestFile(int descriptor, std::string where) : fd(descriptor), folder(std::move(where)) {}
    ~TestFile() { ::close(fd); }
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;

    int fd;
    std::string folder;
    // True when transfers go past the page cache. It decides whether the suites sync and whether
    // DropCache does anything.
    bool direct = false;
};

std::unique_ptr<TestFile> CreateTestFile(const std::string& folder, std::uint64_t bytes, BlockData& data)
{
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) throw Failure{"Cannot open " + EscapePathName(folder) + ": " + ErrnoText(errno)};
    // The file has no name, so its space is given back when the descriptor closes, even after a
    // crash. O_EXCL also keeps it from being linked into a folder later. Opening relative to the
    // folder's descriptor holds both ways of creating it to the same folder.
    int fd = ::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        // No nameless files here: a fresh name that cannot be an existing file or a
        // link, removed at once so that only the open descriptor holds the data.
        static unsigned counter = 0;
        // A name already taken moves on to the next counter value, up to 100 times. Any other
        // error would come back for every name, so it ends the loop at once.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
        {
            const std::string name = fmt::format(".qrxdrivebench-{}-{}.tmp", ::getpid(), counter++);
            fd = ::openat(dir.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::unlinkat(dir.get(), name.c_str(), 0);
            else if (errno != EEXIST)
                break;
        }
    }
    if (fd < 0)
        throw Failure{"Cannot create a test file in " + EscapePathName(folder) + ": " + ErrnoText(errno)};
    // From here the TestFile owns the descriptor, so the throw below closes it too.
    auto file = std::make_unique<TestFile>(fd, folder);
    // Reserve the space up front, as reference tools do, so a full volume fails here
    // and not half-way; file systems without fallocate just grow the file.
    if (::fallocate(fd, 0, 0, static_cast<off_t>(bytes)) != 0 && errno == ENOSPC)
        throw Failure{"Not enough free space in " + EscapePathName(folder)};
    // Some file systems accept O_DIRECT when it is set and refuse the first write.
    const int flags = ::fcntl(fd, F_GETFL);
    file->direct = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    if (file->direct)
    {
        // A real write of 4 KiB at offset 0 settles whether direct I/O works. The suites start
        // writing at the same offset, so the probe's data is simply overwritten.
        const unsigned char* probe = data.Next(RandomBlock);
        ssize_t n = -1;
        do
            n = ::pwrite(fd, probe, RandomBlock, 0);
        while (n < 0 && errno == EINTR);
        // An error or a short count brings back the old flags, and the run goes on buffered
        // instead of failing.
        if (n != static_cast<ssize_t>(RandomBlock))
        {
            ::fcntl(fd, F_SETFL, flags);
            file->direct = false;
        }
    }
    return file;
}

// One pwrite may take fewer bytes than asked for, so the loop carries on from where it stopped. An
// interrupted call is repeated. A result of 0 is a failure, since repeating it could loop forever.
void WriteAll(TestFile& file, const unsigned char* bytes, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::pwrite(file.fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure{"Write failed in " + EscapePathName(file.folder) + ": " + ErrnoText(errno)};
        if (n == 0) throw Failure{"Write failed in " + EscapePathName(file.folder) + ": no progress"};
        done += static_cast<std::size_t>(n);
    }
}

void ReadAll(TestFile& file, unsigned char* bytes, std::size_t size, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t n = ::pread(file.fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // The end of the file is a failure as well: callers count whole blocks, and a short one
        // would falsify the rate.
        if (n <= 0)
            throw Failure{"Read failed in " + EscapePathName(file.folder) + ": " +
                          (n < 0 ? ErrnoText(errno) : "end of file")};
        done += static_cast<std::size_t>(n);
    }
}

// Called before the clock is read at the end of a buffered span, so that the time includes getting
// the data to the drive and not just into memory.
void Sync(TestFile& file)
{
    if (::fdatasync(file.fd) != 0)
        throw Failure{"fdatasync failed in " + EscapePathName(file.folder) + ": " + ErrnoText(errno)};
}

// Cached pages of the file would turn reads into memory copies.
void DropCache(TestFile& file)
{
    // The kernel drops clean pages but keeps dirty ones, so written data has to be synced first,
    // as RunCore does. Direct files do not fill the cache and need no call.
    if (!file.direct) ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Turns seconds into nanoseconds on the same clock: 0.25 adds 250000000.
std::int64_t Deadline(std::int64_t start, double seconds)
{
    return start + static_cast<std::int64_t>(seconds * 1e9);
}

// Counts megabytes of 1000000 bytes, although the blocks are binary: 1 GiB in 5 s is 1073.74 / 5,
// reported as 214.7. The lower bound on the time prevents a division by zero.
double MBps(std::uint64_t bytes, std::int64_t from, std::int64_t to)
{
    const double seconds = std::max(Seconds(from, to), 1e-9);
    return RoundTo1(static_cast<double>(bytes) / 1e6 / seconds);
}

// Gives block-aligned offsets within the extent from a xorshift generator. Its state must not
// start at zero, since zero would only ever produce zero. The fixed start repeats the same
// sequence for each object. For 16 MiB there are 4096 slots, so the highest offset is 4095 * 4096
// = 16773120.
class RandomOffsets
{
public:
    explicit RandomOffsets(std::uint64_t extent) : m_slots(std::max<std::uint64_t>(extent / RandomBlock, 1))
    {
    }
    std::uint64_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return (m_state % m_slots) * RandomBlock;
    }

private:
    std::uint64_t m_slots;
    std::uint64_t m_state = 0x2545F4914F6CDD1Dull;
};

using Emit = std::function<void(const std::string&)>;

// Every span below is timed by the clock from its first request to its last
// (and its sync): the requests follow one another with no pause that the drive
// could use to catch up, as they would for any program writing prepared data.
nlohmann::json RunCore(TestFile& file, BlockData& data, std::uint64_t size, const Limits& limits,
                       const Emit& line)
{
    // Allocated before the first clock reading, and aligned as direct reads require.
    IoBuffer into(SequentialBlock);
    nlohmann::json benchmarks = nlohmann::json::array();
    // Records the figure in the reply and writes it as a line at once, so results already measured
    // are shown even if a later pattern fails.
    const auto report = [&](const char* key, const char* label, double value)
    {
        benchmarks.push_back({{key, value}});
        line(fmt::format("B: INFO: {}: {} MB/s", label, JsonV1Number(value)));
    };

    std::int64_t start = SteadyNanoseconds();
    std::int64_t deadline = Deadline(start, limits.patternSeconds);
    std::uint64_t written = 0;
    // Stops at the file size or at the deadline, whichever comes first. The amount written then
    // bounds the other three patterns.
    while (written < size && SteadyNanoseconds() < deadline)
    {
        WriteAll(file, data.Next(SequentialBlock), SequentialBlock, written);
        written += SequentialBlock;
    }
    // Has to come before the report, because the report's arguments read the clock that ends the
    // span.
    if (!file.direct) Sync(file);
    report("sequentialWrite", "Sequential write 1 MiB", MBps(written, start, SteadyNanoseconds()));

    DropCache(file);
    start = SteadyNanoseconds();
    deadline = Deadline(start, limits.patternSeconds);
    std::uint64_t read = 0;
    // A slow drive may not have filled the file, so reading ends at what was written. Beyond that
    // lies reserved space, which could be answered without reading the drive.
    while (read < written && SteadyNanoseconds() < deadline)
    {
        ReadAll(file, into.Data(), SequentialBlock, read);
        read += SequentialBlock;
    }
    report("sequentialRead", "Sequential read 1 MiB", MBps(read, start, SteadyNanoseconds()));

    DropCache(file);
    RandomOffsets readOffsets(written);
    start = SteadyNanoseconds();
    deadline = Deadline(start, limits.patternSeconds);
    std::uint64_t reads = 0;
    // The random patterns have no size limit and run until the deadline. The clock is checked
    // between requests, so the last one may end a little after it, and the real end time is what
    // counts.
    for (; SteadyNanoseconds() < deadline; ++reads)
        ReadAll(file, into.Data(), RandomBlock, readOffsets.Next());
    report("random4KRead", "Random read 4 KiB", MBps(reads * RandomBlock, start, SteadyNanoseconds()));

    // Covers the part already written, so these requests overwrite existing blocks and do not
    // extend the file.
    RandomOffsets writeOffsets(written);
    start = SteadyNanoseconds();
    deadline = Deadline(start, limits.patternSeconds);
    std::uint64_t writes = 0;
    for (; SteadyNanoseconds() < deadline; ++writes)
        WriteAll(file, data.Next(RandomBlock), RandomBlock, writeOffsets.Next());
    if (!file.direct) Sync(file);
    report("random4KWrite", "Random write 4 KiB", MBps(writes * RandomBlock, start, SteadyNanoseconds()));

    return nlohmann::json{
        {"benchmarks", benchmarks},
        {"componentInfo", nlohmann::json::array({{{"ioMode", file.direct ? "direct" : "buffered"}},
                                                 {{"testFileMB", std::to_string(size >> 20)}}})}};
}

nlohmann::json RunSustained(TestFile& file, BlockData& data, std::uint64_t size, const Limits& limits,
                            const Emit& line)
{
    const std::int64_t start = SteadyNanoseconds();
    const std::int64_t end = Deadline(start, limits.sustainedSeconds);
    // The slowest whole second shows where the drive's write cache ran out.
    const std::int64_t window = 1'000'000'000;
    std::int64_t windowStart = start;
    std::uint64_t windowBytes = 0;
    std::optional<double> slowest;
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    while (SteadyNanoseconds() < end)
    {
        WriteAll(file, data.Next(SequentialBlock), SequentialBlock, offset);
        // Starts again at the front once the next block would not fit. In a file of 16 MiB, the
        // block at 15 MiB is followed by offset 0, so the total can be far larger than the file.
        offset = offset + SequentialBlock >= size ? 0 : offset + SequentialBlock;
        total += SequentialBlock;
        windowBytes += SequentialBlock;
        // A window closes at the first block that ends a second or more after its start, so its
        // real length is used for the rate. The sync comes before that clock reading and is
        // charged to the window that wrote the data.
        if (SteadyNanoseconds() - windowStart >= window)
        {
            if (!file.direct) Sync(file);
            const std::int64_t now = SteadyNanoseconds();
            const double rate = MBps(windowBytes, windowStart, now);
            slowest = slowest ? std::min(*slowest, rate) : rate;
            windowStart = now;
            windowBytes = 0;
        }
    }
    // Flushes what the last, unfinished window wrote. Those bytes count towards the average but
    // not towards the slowest second.
    if (!file.direct) Sync(file);
    const std::int64_t stop = SteadyNanoseconds();
    const double average = MBps(total, start, stop);
    line(fmt::format("B: INFO: Sustained write 1 MiB: {} MB/s", JsonV1Number(average)));
    // A run too short to complete a window, as with the fast limits of half a second or less, has
    // no slowest value and reports the average in its place.
    return nlohmann::json{
        {"benchmarks", nlohmann::json::array({{{"sustainedWrite", average}},
                                              {{"sustainedWriteMin", slowest.value_or(average)}}})},
        {"componentInfo",
         nlohmann::json::array({{{"sustainedWriteMB", std::to_string(total >> 20)}},
                                {{"sustainedWriteSeconds", JsonV1Number(RoundTo1(Seconds(start, stop)))}}})}};
}

// Leaves 64 MiB free and uses at most half of the rest. With 1064 MiB available, the room is (1064
// - 64) / 2 = 500 MiB; with 70 MiB it is 3 MiB, which is below the smallest file and refused.
std::uint64_t FitFile(const std::string& folder, std::uint64_t wanted)
{
    struct statvfs info
    {
    };
    if (::statvfs(folder.c_str(), &info) != 0)
        throw Failure{"Cannot read the free space of " + EscapePathName(folder)};
    const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // number on a nearly full volume.
    const std::uint64_t room = available > FreeSpaceReserve ? (available - FreeSpaceReserve) / 2 : 0;
    const std::uint64_t size = std::min(wanted, room) / SequentialBlock * SequentialBlock;
    if (size < SmallestFile) throw Failure{"Not enough free space in " + EscapePathName(folder)};
    return size;
}
} // namespace

IoBuffer::IoBuffer(std::size_t size)
{
    // Rounds up to whole huge pages, so the buffer may be larger than asked for.
    m_size = (size + HugePage - 1) / HugePage * HugePage;
    // One huge page more than needed, so that an aligned run of whole huge pages fits.
    m_mappingSize = m_size + HugePage;
    m_mapping = ::mmap(nullptr, m_mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A constructor that throws does not run the destructor, and at this point there is nothing to
    // unmap.
    if (m_mapping == MAP_FAILED) throw std::bad_alloc();
    const auto address = reinterpret_cast<std::uintptr_t>(m_mapping);
    // Moves up to the next huge page boundary. This skips less than one huge page, which the extra
    // one in the mapping covers.
    m_data = reinterpret_cast<unsigned char*>((address + HugePage - 1) / HugePage * HugePage);
    // Advice only: without transparent huge pages the buffer keeps ordinary pages.
    ::madvise(m_data, m_size, MADV_HUGEPAGE);
    // Touch every page now, so that no page is first faulted inside a timed span.
    std::memset(m_data, 0, m_size);
}

// Unmaps from the address that mmap returned, not from m_data, which may lie further in.
IoBuffer::~IoBuffer()
{
    ::munmap(m_mapping, m_mappingSize);
}

// Fills the whole pool once, before any timing, with a different word in every 8 bytes. The
// counter runs on into Next, so later stamps do not repeat these words.
BlockData::BlockData() : m_pool(PoolBytes)
{
    for (std::size_t i = 0; i < PoolBytes; i += 8)
    {
        const std::uint64_t word = Mix(m_counter++);
        std::memcpy(m_pool.Data() + i, &word, 8);
    }
}

// Each step can be undone, so different counter values give different words.
std::uint64_t BlockData::Mix(std::uint64_t n)
{
    // splitmix64: no pattern a compressor or deduplication can use.
    std::uint64_t z = n * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Hands out the next stretch of the pool after changing 8 bytes in each stamped unit. That makes
// repeated use of the pool look like new data at far less cost than refilling it inside a timed
// span. The pointer belongs to the pool, and its contents change when the pool comes round again,
// so it has to be written out before further calls.
const unsigned char* BlockData::Next(std::size_t size)
{
    if (size == 0 || size % StampEvery != 0 || size > PoolBytes)
        throw std::invalid_argument("a block is a whole number of 4 KiB, at most 1 MiB");
    // A block that would pass the end starts again at the front, as it must be one contiguous run.
    // Sizes are multiples of the stamp distance, so the position stays aligned to it.
    if (m_at + size > PoolBytes) m_at = 0;
    unsigned char* block = m_pool.Data() + m_at;
    for (std::size_t at = 0; at < size; at += StampEvery)
    {
        const std::uint64_t stamp = Mix(m_counter++);
        std::memcpy(block + at, &stamp, 8);
    }
    m_at += size;
    return block;
}

// The values are matched to the fields of Limits by position, so the order here must follow the
// declaration.
Limits LimitsFor(bool fast)
{
    if (fast) return {16ull << 20, 0.25, 16ull << 20, 0.5};
    return {1ull << 30, 5.0, 2ull << 30, 20.0};
}

// Every outcome is reported through lines and the exit code. A request that does not parse gets an
// error line and no reply; after that point a reply line is written on success and on failure
// alike.
int Run(std::string_view text, const Emit& line)
{
    std::string error;
    const std::optional<Request> request = ParseRequest(text, error);
    if (!request)
    {
        line("B: ERROR: Invalid drive benchmark request: " + error);
        return 1;
    }
    const bool sustained = request->suite == "SustainedWrite";
    line(fmt::format("B: INFO: Launching {} on {}",
                     sustained ? "sustained write benchmark" : "drive benchmarks", request->target));
    if (request->fast) line("S: WARN: DRIVE_RUNFAST_DEV mode");
    if (sustained && request->measuredMBps > 0)
        line("S: INFO: Measured sequential write " + JsonV1Number(request->measuredMBps) + " MB/s");

    const Limits limits = LimitsFor(request->fast);
    nlohmann::json reply;
    int exitCode = 0;
    try
    {
        // The system calls need the real bytes of the path, while messages escape it again so that
        // it stays on one line.
        const std::string target = UnescapePathName(request->target);
        CheckTarget(target);
        const std::string folder = ChooseFolder(target);
        // The size is settled before the file exists, because creating the file reserves space and
        // would lower the free space being measured.
        const std::uint64_t size =
            FitFile(folder, sustained ? limits.sustainedFileBytes : limits.coreFileBytes);
        BlockData data;
        std::unique_ptr<TestFile> file = CreateTestFile(folder, size, data);
        line(fmt::format("S: INFO: Test file of {} MiB in {}", size >> 20, EscapePathName(folder)));
        if (!file->direct)
            line("B: WARN: Direct I/O is not supported in " + EscapePathName(folder) +
                 ": buffered I/O with fdatasync");
        // The file closes when the try block ends, so its space is released before the final lines
        // are written.
        reply = sustained ? RunSustained(*file, data, size, limits, line)
                          : RunCore(*file, data, size, limits, line);
    }
    catch (const Failure& failure)
    {
        line("B: ERROR: " + failure.message);
        reply = {{"componentInfo", nlohmann::json::array({{{"driveBenchError", failure.message}}})}};
        exitCode = 1;
    }
    catch (const std::exception& e)
    {
        // Catches what the checks do not foresee, such as a failed memory mapping, and still
        // produces a reply.
        line(std::string("B: ERROR: Unexpected ") + e.what());
        reply = {{"componentInfo", nlohmann::json::array({{{"driveBenchError", e.what()}}})}};
        exitCode = 1;
    }
    line(exitCode == 0 ? "B: INFO: Exiting drive benchmarks"
                       : "B: INFO: Exiting drive benchmarks with errors");
    line("R: " + DumpJsonV1(reply));
    return exitCode;
}
} // namespace DriveBench
