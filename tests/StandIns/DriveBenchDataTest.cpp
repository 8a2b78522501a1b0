// The blocks the drive benchmark writes must not let deduplicating or compressing
// storage write less than the benchmark counts, and the memory it reads into and
// writes from must be one physically contiguous piece per request.
#include "StandIns/QRXDriveBench/DriveBench.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <zlib.h>

TEST(DriveBenchData, BlocksAreFreshAndIncompressible)
{
    constexpr std::size_t Block = 1 << 20;
    constexpr std::size_t Chunk = 4096; // the smallest unit storage deduplicates
    DriveBench::BlockData data;
    std::set<std::string> chunks;
    std::vector<unsigned char> block(Block);
    for (int n = 0; n < 8; ++n)
    {
        const unsigned char* next = data.Next(Block);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(next) % 4096, 0u) << "not aligned for direct I/O";
        std::memcpy(block.data(), next, Block);
        for (std::size_t at = 0; at < Block; at += Chunk)
            EXPECT_TRUE(chunks.emplace(reinterpret_cast<const char*>(block.data() + at), Chunk).second)
                << "block " << n << " chunk " << at / Chunk << " repeats";
    }

    // Small blocks continue the stream as well, also once they wrap around the
    // prepared bytes (a 1 MiB block takes all of them).
    for (int n = 0; n < 300; ++n)
    {
        const unsigned char* small = data.Next(Chunk);
        EXPECT_TRUE(chunks.emplace(reinterpret_cast<const char*>(small), Chunk).second)
            << "small block " << n;
    }

    uLongf packed = compressBound(Block);
    std::vector<unsigned char> out(packed);
    ASSERT_EQ(compress2(out.data(), &packed, block.data(), Block, Z_BEST_COMPRESSION), Z_OK);
    EXPECT_GT(packed, Block * 99 / 100);

    for (const std::size_t bad : {std::size_t{0}, std::size_t{512}, Block + Chunk})
        EXPECT_THROW(data.Next(bad), std::invalid_argument) << bad;
}

namespace
{
// The mode the system gives transparent huge pages ("always", "madvise",
// "never"), empty when it has none.
std::string HugePageMode()
{
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string all;
    std::getline(in, all);
    const auto open = all.find('[');
    const auto close = all.find(']');
    return open == std::string::npos || close == std::string::npos ? ""
                                                                   : all.substr(open + 1, close - open - 1);
}

// Kilobytes of huge pages backing the mapping that holds `address`.
long HugeKilobytesAt(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);)
    {
        std::uintptr_t from = 0;
        std::uintptr_t to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(':') > line.find(' '))
        {
            inside = from <= target && target < to;
            continue;
        }
        if (inside && line.starts_with("AnonHugePages:")) return std::stol(line.substr(14));
    }
    return -1;
}
} // namespace

TEST(DriveBenchData, RequestMemoryIsWholeHugePages)
{
    const DriveBench::IoBuffer buffer(1 << 20);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % DriveBench::IoBuffer::HugePage, 0u);
    EXPECT_EQ(buffer.Size(), DriveBench::IoBuffer::HugePage);
    const std::string mode = HugePageMode();
    if (mode.empty() || mode == "never") GTEST_SKIP() << "no transparent huge pages here";
    EXPECT_GE(HugeKilobytesAt(buffer.Data()), 2048) << "the 1 MiB request buffer is not in a huge page";
}
