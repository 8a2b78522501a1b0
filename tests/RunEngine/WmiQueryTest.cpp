/*
 * Checks how WMI objects become text, both as rows through WmiQuery and as joined fields through
 * WmiQueryFields. The fixture installs a provider whose source knows a single class, so a query
 * for another class takes the failure path. Expected log lines and console text are compared along
 * with the values.
 */
#include "RunEngine/WmiQuery.h"

#include "EngineTestSupport.h"
#include "Platform/WmiProvider.h"

#include <gtest/gtest.h>

using namespace EngineTest;

namespace
{
// Two graphics adapters, one with a value in every type WMI can deliver.
class TwoAdapters : public WmiRowSource
{
public:
    std::optional<std::vector<WmiObject>> Instances(std::string_view className,
                                                    const std::vector<std::string>&) override
    {
        // A class other than this one gets nullopt, which the queries below see as a failure. The
        // requested property names are ignored, so each object carries all four properties.
        if (!WmiNameEquals(className, "Win32_VideoController")) return std::nullopt;
        WmiObject first("Win32_VideoController");
        first.Put("Caption", WmiValue::String("A"));
        // Above the largest signed 32-bit number, 2147483647, so reading it as signed would turn
        // it negative.
        first.Put("AdapterRAM", WmiValue::UInt32(3221225472u));
        first.Put("DriverDate", WmiValue::Null());
        first.Put("Size", WmiValue::UInt64(5000000000ull));
        WmiObject second("Win32_VideoController");
        second.Put("Caption", WmiValue::String(" B "));
        second.Put("AdapterRAM", WmiValue::Int32(-1));
        second.Put("DriverDate", WmiValue::String("20240101000000.000000-000"));
        second.Put("Size", WmiValue::Null());
        return std::vector<WmiObject>{first, second};
    }
    std::optional<std::vector<Associated>> Associators(std::string_view, std::string_view, const WmiValue&) override
    {
        return std::nullopt;
    }
};

class WmiQueryTest : public EngineLogFixture
{
protected:
    void SetUp() override
    {
        EngineLogFixture::SetUp();
        // The provider's diagnostics are discarded; the previous provider is kept for TearDown to
        // put back.
        m_previous = ReplaceWmiProvider(std::make_unique<WMIProvider>(
            [] { return std::make_unique<TwoAdapters>(); }, [](const std::string&) {}));
    }
    void TearDown() override
    {
        ReplaceWmiProvider(std::move(m_previous));
        EngineLogFixture::TearDown();
    }
    std::unique_ptr<WMIProvider> m_previous;
};
} // namespace

TEST_F(WmiQueryTest, RowsHoldTextAndUnsignedIntegers)
{
    std::vector<WmiRow> rows;
    ASSERT_EQ(WmiQuery("select Caption,AdapterRAM,DriverDate,Size from Win32_VideoController",
                       "Caption,AdapterRAM,DriverDate,Size", rows),
              0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (WmiRow{{"AdapterRAM", "3221225472"}, {"Caption", "A"}, {"DriverDate", ""},
                               {"Size", "5000000000"}}));
    // The signed -1 comes out as its unsigned 32 bits.
    EXPECT_EQ(rows[1].at("AdapterRAM"), "4294967295");
    // Each null value gives an empty text and one warning: DriverDate in the first row, Size in
    // the second.
    EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{"S WARN: failed to get string or INT for field-> DriverDate",
                                                          "S WARN: failed to get string or INT for field-> Size"}));
}

TEST_F(WmiQueryTest, EmptyFieldNamesAndMissingPropertiesGiveEmptyValues)
{
    std::vector<WmiRow> rows;
    // The empty name between the commas is looked up too, fails with 0x80041002 and still gets an
    // empty entry. The repeated Caption falls on the same key, so two entries remain.
    ASSERT_EQ(WmiQuery("select Caption from Win32_VideoController", "Caption,,Caption", rows), 0);
    EXPECT_EQ(rows[0], (WmiRow{{"", ""}, {"Caption", "A"}}));
    EXPECT_NE(console.str().find("pclsObj->Get () failed: 0x80041002\r\n"), std::string::npos);
}

TEST_F(WmiQueryTest, FailedOrEmptyQueryLeavesRowsAlone)
{
    // A row is put in beforehand to show that a failed query neither clears nor extends the
    // vector.
    std::vector<WmiRow> rows{{{"kept", "1"}}};
    EXPECT_EQ(WmiQuery("select Name from Win32_BaseBoard", "Name", rows), 1);
    EXPECT_EQ(rows.size(), 1u);
}

TEST_F(WmiQueryTest, FieldsJoinTrimmedRowValues)
{
    // The keys choose the properties to query, and the values are filled in.
    WmiFieldMap fields{{"Caption", ""}, {"AdapterRAM", ""}};
    WmiQueryFields(fields, "Win32_VideoController");
    EXPECT_EQ(fields, (WmiFieldMap{{"AdapterRAM", "3221225472, 4294967295"}, {"Caption", "A, B"}}));

    WmiFieldMap board{{"Product", ""}};
    WmiQueryFields(board, "Win32_BaseBoard");
    // After a failed query the field keeps the empty text it came with.
    EXPECT_EQ(board, (WmiFieldMap{{"Product", ""}}));
    EXPECT_EQ(LoggedMessages().back(), "S ERROR Failed to execute query select Product from Win32_BaseBoard");
}
