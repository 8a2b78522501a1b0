/*
 * Shows that NamedLocale falls back to ungrouped digits for a name the system lacks, returning the
 * same object when asked again, and groups digits by the named locale where it is installed.
 */
#include "Core/Locale.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

TEST(LocaleTest, AMissingLocaleFallsBackToTheClassicOneOnce)
{
    const std::locale& missing = NamedLocale("xx_NOWHERE.UTF-8");
    EXPECT_EQ(fmt::format(missing, "{:L}", 1234567), "1234567");
    EXPECT_EQ(&NamedLocale("xx_NOWHERE.UTF-8"), &missing) << "made once";
}

TEST(LocaleTest, AnInstalledLocaleGroupsDigits)
{
    try
    {
        // The constructor throws for an unknown name, which tells a missing locale from a failing
        // NamedLocale.
        std::locale probe("en_US.UTF-8");
    }
    catch (const std::runtime_error&)
    {
        GTEST_SKIP() << "en_US.UTF-8 is not installed here";
    }
    EXPECT_EQ(fmt::format(NamedLocale("en_US.UTF-8"), "{:L}", 1234567), "1,234,567");
}
