// The blocks the drive benchmark writes must not let deduplicating or compressing
// storage write less than the benchmark counts.
#include "StandIns/QRXDriveBench/DriveBench.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#include <zlib.h>

TEST(DriveBenchData, BlocksAreFreshAndIncompressible)
{
    constexpr std::size_t Block = 1 << 20;
    constexpr std::size_t Chunk = 4096; // the smallest unit storage deduplicates
    DriveBench::BlockData data;
    std::vector<unsigned char> block(Block);
    std::set<std::string> chunks;
    for (int n = 0; n < 8; ++n)
    {
        data.Fill(block.data(), Block);
        for (std::size_t at = 0; at < Block; at += Chunk)
            EXPECT_TRUE(chunks.emplace(reinterpret_cast<const char*>(block.data() + at), Chunk).second)
                << "block " << n << " chunk " << at / Chunk << " repeats";
    }

    // A short block continues the stream as well.
    std::vector<unsigned char> small(4096);
    data.Fill(small.data(), small.size());
    EXPECT_EQ(chunks.count(std::string(small.begin(), small.end())), 0u);

    uLongf packed = compressBound(Block);
    std::vector<unsigned char> out(packed);
    ASSERT_EQ(compress2(out.data(), &packed, block.data(), Block, Z_BEST_COMPRESSION), Z_OK);
    EXPECT_GT(packed, Block * 99 / 100);
}
