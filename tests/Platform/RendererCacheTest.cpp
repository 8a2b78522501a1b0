#include "Platform/RendererCache.h"

#include "Platform/Gfx.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// The members are public because the change functions in the table below reach them through a
// RendererCacheTest&, which protected access from a derived test would not allow.
class RendererCacheTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        m_folder = fs::temp_directory_path() / ("qrx-renderer-cache-" + std::to_string(::getpid()));
        fs::create_directories(m_folder / "dri");
        m_driver = m_folder / "dri" / "swrast_dri.so";
        m_compiler = m_folder / "libLLVM-15.so.1";
        Write(m_driver, "driver");
        Write(m_compiler, "compiler");
        m_facts = {"Some CPU | fpu avx2", {"GALLIUM_DRIVER=llvmpipe"}};
        // The folders above the file are not created here, so storing has to make them.
        m_cache = m_folder / "cache" / "QRX" / "software-renderer";
    }
    void TearDown() override { fs::remove_all(m_folder); }

    static void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    bool Store() { return WriteCachedRenderer(m_cache, Name, {m_driver, m_compiler}, m_facts); }

    static constexpr const char* Name = "llvmpipe (LLVM 15.0.6, 256 bits)";
    fs::path m_folder, m_driver, m_compiler, m_cache;
    RendererKeyFacts m_facts;
};

} // namespace

TEST_F(RendererCacheTest, TheNameComesBackWhileEveryKeyFactHolds)
{
    EXPECT_FALSE(ReadCachedRenderer(m_cache, m_facts)); // nothing stored yet
    ASSERT_TRUE(Store());
    EXPECT_EQ(ReadCachedRenderer(m_cache, m_facts), std::optional<std::string>(Name));
    EXPECT_EQ(fs::status(m_cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RendererCacheTest, AnyChangedFactMakesTheCacheStale)
{
    struct Case
    {
        const char* what;
        std::function<void(RendererCacheTest&)> change;
    };
    const Case cases[] = {
        {"driver rewritten", [](RendererCacheTest& t) { Write(t.m_driver, "newer driver"); }},
        {"driver replaced", [](RendererCacheTest& t)
         {
             // The new file has the same path, size and content as the old one, so the key must
             // rest on more than these three. It is the second of the two stored files, which
             // shows that not only the first is watched.
             fs::remove(t.m_compiler);
             Write(t.m_compiler, "compiler");
         }},
        {"driver removed", [](RendererCacheTest& t) { fs::remove(t.m_driver); }},
        {"other processor", [](RendererCacheTest& t) { t.m_facts.processor = "Some CPU | fpu"; }},
        {"variable set", [](RendererCacheTest& t) { t.m_facts.environment.push_back("LP_NATIVE_VECTOR_WIDTH=128"); }},
        {"variable unset", [](RendererCacheTest& t) { t.m_facts.environment.clear(); }},
        {"foreign file", [](RendererCacheTest& t) { Write(t.m_cache, "name llvmpipe\n"); }},
        {"unknown line", [](RendererCacheTest& t)
         { std::ofstream(t.m_cache, std::ios::app) << "extra line\n"; }},
    };
    for (const Case& c : cases)
    {
        // The framework has already called SetUp once, but each case needs fresh files and facts,
        // or the change made by the one before would still be in effect. Its own TearDown after
        // the loop then finds no folder, which remove_all accepts.
        SetUp();
        ASSERT_TRUE(Store()) << c.what;
        c.change(*this);
        EXPECT_FALSE(ReadCachedRenderer(m_cache, m_facts)) << c.what;
        TearDown();
    }
}

TEST_F(RendererCacheTest, WhatCannotBeKeyedIsNotStored)
{
    // Each call breaks one condition: a name that is not empty, a name on one line, at least one
    // driver file, driver files that exist, and a path to write to. None may leave a file behind.
    EXPECT_FALSE(WriteCachedRenderer(m_cache, "", {m_driver}, m_facts));
    EXPECT_FALSE(WriteCachedRenderer(m_cache, "two\nlines", {m_driver}, m_facts));
    EXPECT_FALSE(WriteCachedRenderer(m_cache, Name, {}, m_facts));
    EXPECT_FALSE(WriteCachedRenderer(m_cache, Name, {m_folder / "missing.so"}, m_facts));
    EXPECT_FALSE(WriteCachedRenderer({}, Name, {m_driver}, m_facts));
    EXPECT_FALSE(fs::exists(m_cache));
}

TEST(RendererCacheFacts, AProbedDriverIsFoundInThisProcess)
{
    EXPECT_NE(CurrentRendererKeyFacts().processor.find(" | "), std::string::npos);
    EXPECT_FALSE(RendererCacheFile().empty());
    Gfx::RendererProbe probe;
    if (!Gfx::ProbeRenderer(probe)) GTEST_SKIP() << "no GL context on this machine";
    // Taken while the context lived: the driver proper is among them, not only the
    // libraries that stay loaded after it.
    EXPECT_FALSE(probe.driverFiles.empty());
    bool driver = false;
    for (const fs::path path : probe.driverFiles)
    {
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        // One file from a folder named dri is enough; the other entries may be libraries from
        // elsewhere.
        driver = driver || path.parent_path().filename() == "dri";
    }
    EXPECT_TRUE(driver);
}
