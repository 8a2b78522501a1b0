// QRXDriveBench: the drive benchmark the run engine starts once per selected volume
// (suite "Core") and again on a thread of its own ("SustainedWrite").
//
// Request (standard input, one JSON object, no line end needed):
//   DRIVE_TARGETDRIVE       string  the volume's mount point ("/", "/media/x"), control
//                                   characters, backslashes and bytes that are no
//                                   UTF-8 as mountinfo's "\ooo" escapes; a raw
//                                   control character is refused before anything
//                                   is echoed, and paths are written escaped
//   DRIVE_TESTSUITE         string  "Core" or "SustainedWrite"
//   DRIVE_RUNFAST_DEV       bool    short runs on small files (optional, false)
//   DRIVE_MEASURED_SW_MBPS  number  the core run's sequential write (optional,
//                                   logged by the sustained-write suite)
// Output: channel-prefixed lines ending in CR LF ("B: ", "S: ", "R: "); the last is
// "R: " + the reply, compact JSON:
//   Core            {"benchmarks":[{"sequentialWrite":MB/s},{"sequentialRead":MB/s},
//                    {"random4KRead":MB/s},{"random4KWrite":MB/s}],
//                    "componentInfo":[{"ioMode":"direct"|"buffered"},{"testFileMB":"1024"}]}
//   SustainedWrite  {"benchmarks":[{"sustainedWrite":MB/s},{"sustainedWriteMin":MB/s}],
//                    "componentInfo":[{"sustainedWriteMB":"..."},{"sustainedWriteSeconds":"..."}]}
//   a failure on the target {"componentInfo":[{"driveBenchError":"..."}]}
// MB/s are 10^6 bytes per second, rounded to one decimal. A request that cannot be
// read gets an error line and no reply. Exit code 0 on success, 1 otherwise.
//
// What it measures, on one temporary file on the target's volume: sequential writes
// and reads in 1 MiB blocks, then random 4 KiB reads and writes, one request at a
// time, through direct I/O (O_DIRECT) where the file system allows it, else through
// the page cache with fdatasync inside the timed span (the reply's ioMode says
// which). Each pattern is timed by the clock from its first request to its last,
// with the requests back to back. The blocks written are pseudo-random bytes made
// before the timed spans and stamped afresh for every block (BlockData); blocks
// are read into and written from memory in whole huge pages (IoBuffer). Core: a
// 1 GiB file (16 MiB fast), each pattern at most 5 s (0.25 s fast).
// SustainedWrite: 1 MiB writes for 20 s (0.5 s fast), wrapping within a 2 GiB file
// (16 MiB fast). The file never takes more than half the free space beyond a 64 MiB
// reserve.
//
// Safety: the target must be an existing folder given by its canonical absolute
// path (no symbolic link anywhere in it). The file goes into the target itself, or,
// when that is not writable, into the user's home, /var/tmp or /tmp when one of them
// is on the same volume. It is created nameless (O_TMPFILE) or, where the file system
// cannot, under a fresh name with O_EXCL and O_NOFOLLOW and unlinked at once; so it
// never replaces or follows anything, and it disappears with the process however
// that ends. Nothing else is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace DriveBench
{
// Sizes and limits of one run; the defaults are the program's.
struct Limits
{
    std::uint64_t coreFileBytes;
    double patternSeconds;
    std::uint64_t sustainedFileBytes;
    double sustainedSeconds;
};
Limits LimitsFor(bool fast);

// Memory that requests are read into and written from: whole huge pages (2 MiB,
// aligned, advised with MADV_HUGEPAGE, all pages touched at once), so that a 1 MiB
// request is one physically contiguous piece. Where each physically separate piece
// costs the device something (a virtual disk's host handles every piece as a
// descriptor of its own), the same disk reads and writes 1 MiB blocks up to 1.6
// times faster from contiguous memory than from 256 scattered pages, and which of
// the two an ordinary allocation gets is chance. Without transparent huge pages
// the buffer keeps ordinary pages. Size rounded up to whole huge pages.
class IoBuffer
{
public:
    static constexpr std::size_t HugePage = 2u << 20;

    explicit IoBuffer(std::size_t size);
    ~IoBuffer();
    IoBuffer(const IoBuffer&) = delete;
    IoBuffer& operator=(const IoBuffer&) = delete;

    unsigned char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    void* m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

// The bytes of the blocks a run writes: 1 MiB of pseudo-random bytes made once,
// handed out block by block with the first 8 bytes of every 4 KiB replaced by a
// fresh pseudo-random stamp. Storage that deduplicates sees no two 4 KiB alike,
// storage that compresses a block finds nothing to shrink, and readying a block
// costs one store per 4 KiB, so the writes follow one another without a pause.
class BlockData
{
public:
    static constexpr std::size_t PoolBytes = 1u << 20;
    static constexpr std::size_t StampEvery = 4096;

    BlockData();

    // The next block of `size` bytes (a whole number of 4 KiB, at most 1 MiB),
    // valid until the next call; aligned for direct I/O.
    const unsigned char* Next(std::size_t size);

private:
    static std::uint64_t Mix(std::uint64_t n);

    IoBuffer m_pool;
    std::size_t m_at = 0;
    std::uint64_t m_counter = 0;
};

// The request as Run reads it; nothing, with `error` set, for one it refuses.
struct Request
{
    std::string target;
    std::string suite;
    bool fast = false;
    double measuredMBps = 0;
};
std::optional<Request> ParseRequest(std::string_view text, std::string& error);

// Runs one request; every output line (without its line end) goes to `line`.
// Returns the exit code.
int Run(std::string_view request, const std::function<void(const std::string&)>& line);
} // namespace DriveBench
