/*
 * Builds SMBIOS tables byte by byte and checks what ReadRamConfiguration prints to the console and
 * puts into the JSON reply. A Module is turned into a type 17 structure by MemoryDevice, Table
 * joins structures and closes them with an end structure, and Raw puts the 8-byte header in front.
 * Describe runs the reader on those bytes and flattens the outcome, so a test compares plain lines
 * and key/value pairs. Damaged input is made by cutting or extending the finished bytes, which
 * leaves the length fields claiming what was there before. The last test feeds the parser
 * directly, without header or console.
 */
#include "Benchmarks/Common/MemoryDescription.h"
#include "Core/JsonV1.h"
#include "tests/Benchmarks/BenchTestSupport.h"

#include <algorithm>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
using Bytes = std::vector<std::uint8_t>;

// The defaults describe one complete module, so a test sets just the fields it is about, and
// MemoryDevice({}) gives the same good module each time.
struct Module
{
    // Size of the formatted area in bytes, without the strings. It decides which of the fields
    // below reach the structure: at 21 the speed, both strings and the clock are left out.
    std::uint8_t length = 84;
    std::uint16_t sizeMb = 8192;
    std::uint8_t formFactor = 0x09; // DIMM
    std::uint8_t type = 0x1A;       // DDR4
    std::uint16_t speed = 3200;
    const char* maker = "Samsung";
    // The blanks on both sides are deliberate: the expected texts have none, so the reader must
    // trim them.
    const char* part = " M378A1K43EB2-CWE  ";
    std::uint16_t clock = 3200;
};

// Stores a word low byte first. A word that doesn't fit whole is dropped: with 22 bytes, offset
// 0x15 would need indexes 21 and 22, so neither byte is written.
void PutWord(Bytes& b, std::size_t at, std::uint16_t v)
{
    if (at + 1 < b.size())
    {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

// A Memory Device structure with its string set.
Bytes MemoryDevice(const Module& m)
{
    // The length must be at least 1, because the type byte is stored without a check; each later
    // field is written only if the area reaches it.
    Bytes s(m.length, 0);
    s[0] = 17;
    if (m.length > 1) s[1] = m.length;
    PutWord(s, 0x0C, m.sizeMb);
    if (m.length > 0x0E) s[0x0E] = m.formFactor;
    if (m.length > 0x12) s[0x12] = m.type;
    PutWord(s, 0x15, m.speed);
    std::uint8_t next = 1;
    Bytes strings;
    // Strings are not stored in the area itself: the byte at the offset holds a number, counted
    // from 1 in the order the texts are appended. A null text takes no number and leaves 0 there,
    // which the reader shows as "na".
    for (const auto& [offset, text] : {std::pair{0x17, m.maker}, std::pair{0x1A, m.part}})
    {
        if (text == nullptr || m.length <= offset) continue;
        s[offset] = next++;
        strings.insert(strings.end(), text, text + std::strlen(text));
        strings.push_back(0);
    }
    PutWord(s, 0x20, m.clock);
    // The set ends with an extra zero after the last string's own zero. Without strings there is
    // no such terminator, so one is added here to make the required two zero bytes.
    if (strings.empty()) strings.push_back(0);
    strings.push_back(0);
    s.insert(s.end(), strings.begin(), strings.end());
    return s;
}

// A minimal structure of another type: a 4-byte area and the single string "x", 7 bytes in all.
Bytes OtherStructure(std::uint8_t type)
{
    return {type, 4, 0, 0, 'x', 0, 0};
}

// The length is a separate argument so that a test can make the header disagree with the bytes
// that follow it.
Bytes Raw(std::uint8_t major, std::uint8_t minor, const Bytes& table, std::uint32_t length)
{
    Bytes raw(8 + table.size());
    raw[1] = major;
    raw[2] = minor;
    // The length goes in low byte first: 300 (0x12C) becomes 2C 01 00 00 in bytes 4 to 7.
    for (int k = 0; k < 4; ++k)
        raw[4 + k] = static_cast<std::uint8_t>(length >> (8 * k));
    std::copy(table.begin(), table.end(), raw.begin() + 8);
    return raw;
}

Bytes Raw(std::uint8_t major, std::uint8_t minor, const Bytes& table)
{
    return Raw(major, minor, table, static_cast<std::uint32_t>(table.size()));
}

Bytes Table(std::initializer_list<Bytes> structures)
{
    Bytes table;
    for (const auto& s : structures)
        table.insert(table.end(), s.begin(), s.end());
    // Type 127 marks the end of the table. Its area is 4 bytes long and its empty string set is
    // two zeros.
    const Bytes end{127, 4, 0, 0, 0, 0};
    table.insert(table.end(), end.begin(), end.end());
    return table;
}

// What one run left behind. hasInfo tells a reply without "componentInfo" from one where the list
// is there but empty.
struct Described
{
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> info;
    bool hasInfo = false;
};

Described Describe(const Bytes& raw)
{
    CapturedConsole out;
    nlohmann::json reply;
    ReadRamConfiguration(reply, out.console, [&] { return raw; });
    Described d;
    d.lines = out.Lines();
    d.hasInfo = reply.contains("componentInfo");
    if (d.hasInfo)
        for (const auto& entry : reply["componentInfo"])
            for (auto it = entry.begin(); it != entry.end(); ++it)
            {
                // Numbers and booleans must arrive as JSON strings too, such as "4" or "true";
                // get<std::string>() would throw on another type.
                EXPECT_TRUE(it.value().is_string()) << it.key();
                d.info.emplace_back(it.key(), it.value().get<std::string>());
            }
    return d;
}

using Info = std::vector<std::pair<std::string, std::string>>;
} // namespace

TEST(MemoryDescription, TwoIdenticalModulesInFourSlots)
{
    Module empty;
    empty.sizeMb = 0;
    // Four type 17 structures give four slots, two of them with size 0 and so unused; the type 4
    // structure is passed over. Each slot prints the version warning, even an empty one, because
    // its 84-byte length reads as version 2.8 while the table says 3.2.
    const auto d = Describe(Raw(3, 2,
                                Table({MemoryDevice({}), MemoryDevice(empty), MemoryDevice({}),
                                       OtherStructure(4), MemoryDevice(empty)})));
    const std::string different = "S: WARN: different memory module specific smbios version: 2.8";
    EXPECT_EQ(d.lines, (std::vector<std::string>{"C: INFO: Checking RAM configuration",
                                                 "S: DEBUG: master smbios version: 3.2", different, different,
                                                 different, different}));
    // With identical modules each value appears once instead of once per module. The total is 2 *
    // 8192 MB / 1024 = 16 GB.
    EXPECT_EQ(d.info, (Info{{"familyGroup", "Memory Kit"},
                            {"phyModel", "Samsung M378A1K43EB2-CWE"},
                            {"ramConfClocks", "3200"},
                            {"ramFormFactors", "DIMM"},
                            {"ramModulesTotal", "4"},
                            {"ramModulesUsed", "2"},
                            {"ramSMBTotalGB", "16"},
                            {"ramSizes", "8192"},
                            {"ramSpeeds", "3200"},
                            {"ramSticksAllSame", "true"},
                            {"ramTypes", "DDR4"}}));
}

TEST(MemoryDescription, MixedModulesAreListedInFull)
{
    Module big;
    big.sizeMb = 16384;
    const auto d = Describe(Raw(3, 2, Table({MemoryDevice({}), MemoryDevice(big)})));
    // One differing size is enough to list each field per module, even those that are equal. The
    // total is (8192 + 16384) / 1024 = 24 GB.
    EXPECT_EQ(d.info, (Info{{"familyGroup", "Memory Kit"},
                            {"phyModel", "Samsung M378A1K43EB2-CWE, Samsung M378A1K43EB2-CWE"},
                            {"ramConfClocks", "3200, 3200"},
                            {"ramFormFactors", "DIMM, DIMM"},
                            {"ramModulesTotal", "2"},
                            {"ramModulesUsed", "2"},
                            {"ramSMBTotalGB", "24"},
                            {"ramSizes", "8192, 16384"},
                            {"ramSpeeds", "3200, 3200"},
                            {"ramSticksAllSame", "false"},
                            {"ramTypes", "DDR4, DDR4"}}));
}

TEST(MemoryDescription, FirmwareBytesThatAreNoTextStillMakeAReadableReply)
{
    Module odd;
    odd.maker = "\xff\xff";
    // 0xC3 opens a two-byte UTF-8 sequence that the end of the string cuts off, while 0xFF can't
    // occur in UTF-8 at all.
    odd.part = "KHX\xC3";
    CapturedConsole out;
    nlohmann::json reply;
    ReadRamConfiguration(reply, out.console, [&] { return Raw(3, 2, Table({MemoryDevice(odd)})); });
    // The engine reads the reply as JSON text: it must parse.
    const nlohmann::json back = nlohmann::json::parse(DumpJsonV1(reply));
    std::string model;
    for (const auto& entry : back.at("componentInfo"))
        if (entry.contains("phyModel")) model = entry["phyModel"].get<std::string>();
    // Each bad byte becomes one U+FFFD, written here as its bytes EF BF BD, and the readable "KHX"
    // stays.
    EXPECT_EQ(model, "\xEF\xBF\xBD\xEF\xBF\xBD KHX\xEF\xBF\xBD");
}

TEST(MemoryDescription, ShortAndOddModules)
{
    // Version 2.1 modules (length 21-26) in a 2.1 table: sizes, form factors and
    // types only, and no version warning. Unknown codes come out in hex.
    Module shortModule;
    // An area of 21 bytes ends at index 20, just before the speed word at 0x15. That is why
    // speeds, clocks and the model are absent from the reply, rather than empty.
    shortModule.length = 21;
    shortModule.formFactor = 0x20;
    shortModule.type = 0x00;
    shortModule.sizeMb = 0x7FFF;
    Module tooShort;
    tooShort.length = 20;
    const auto d = Describe(Raw(2, 1, Table({MemoryDevice(shortModule), MemoryDevice(tooShort)})));
    // The number in the warning is the refused module's length in hex: 20 is 0x14. That module
    // isn't counted in ramModulesTotal either.
    EXPECT_EQ(d.lines, (std::vector<std::string>{"C: INFO: Checking RAM configuration",
                                                 "S: DEBUG: master smbios version: 2.1",
                                                 "B: WARN: Unable to process RAM module 14"}));
    // The size 0x7FFF is reported as 32767 MB, and 32767 / 1024 gives the 31.999 GB.
    EXPECT_EQ(d.info, (Info{{"familyGroup", "Memory Kit"},
                            {"ramFormFactors", "20"},
                            {"ramModulesTotal", "1"},
                            {"ramModulesUsed", "1"},
                            {"ramSMBTotalGB", "31.999"},
                            {"ramSizes", "32767"},
                            {"ramSticksAllSame", "true"},
                            {"ramTypes", "0"}}));
}

TEST(MemoryDescription, MissingStringsAndVersionTexts)
{
    Module nameless;
    // An area of 27 bytes just includes the part number byte at 0x1A (26), so both string numbers
    // are present but 0. The speed at 0x15 fits as well.
    nameless.length = 27;
    nameless.maker = nullptr;
    nameless.part = nullptr;
    // "3" "." "10" has always read as 3.1.
    const auto d = Describe(Raw(3, 10, Table({MemoryDevice(nameless)})));
    EXPECT_THAT(d.lines, ::testing::Contains("S: DEBUG: master smbios version: 3.1"));
    EXPECT_THAT(d.lines,
                ::testing::Contains("S: WARN: different memory module specific smbios version: 2.3"));
    EXPECT_THAT(d.info, ::testing::Contains(std::pair<std::string, std::string>{"phyModel", "na na"}));
    EXPECT_THAT(d.info, ::testing::Contains(std::pair<std::string, std::string>{"ramSpeeds", "3200"}));
}

TEST(MemoryDescription, TablesThatCannotBeUsed)
{
    const Bytes good = Table({MemoryDevice({})});
    Bytes lengthPastEnd = MemoryDevice({});
    lengthPastEnd.resize(60); // the formatted area claims 84 bytes
    Bytes noStringEnd = MemoryDevice({});
    noStringEnd.resize(noStringEnd.size() - 1); // the string set never ends
    Bytes noStringSet = MemoryDevice({});
    noStringSet.resize(84);
    Bytes oneZero = MemoryDevice({});
    // Cutting to 85 bytes keeps the first letter of the maker at index 84, so it has to be
    // overwritten to leave a lone zero.
    oneZero.resize(85);
    oneZero[84] = 0; // "no strings" needs two zero bytes

    // raw is the complete input including its header, and line must be among the printed lines,
    // not necessarily the only one.
    struct Case
    {
        const char* name;
        Bytes raw;
        const char* line;
    };
    const Case cases[] = {
        {"no table", {}, "B: ERROR: Unable to determine RAM configuration"},
        {"short header", {0, 3, 2, 0}, "B: ERROR: Unable to determine RAM configuration"},
        {"length past the end", Raw(3, 2, lengthPastEnd), "B: ERROR: Unable to determine RAM configuration"},
        {"string set without end", Raw(3, 2, noStringEnd), "B: ERROR: Unable to determine RAM configuration"},
        {"no string set", Raw(3, 2, noStringSet), "B: ERROR: Unable to determine RAM configuration"},
        {"one zero after the area", Raw(3, 2, oneZero), "B: ERROR: Unable to determine RAM configuration"},
        {"header length past the data", Raw(3, 2, good, static_cast<std::uint32_t>(good.size() + 1)),
         "B: ERROR: Unable to determine RAM configuration"},
        {"version too old", Raw(2, 0, good), "B: WARN: Unable to process RAM configuration 2"},
    };
    for (const auto& c : cases)
    {
        const auto d = Describe(c.raw);
        // Unusable input must leave "componentInfo" out entirely.
        EXPECT_FALSE(d.hasInfo) << c.name;
        EXPECT_THAT(d.lines, ::testing::Contains(c.line)) << c.name;
    }
}

// Unlike the tables above, these hold at least one intact structure before the damage, so the
// reader warns and still reports those modules.
TEST(MemoryDescription, DamageAfterGoodStructuresKeepsTheirModules)
{
    Module big;
    big.sizeMb = 16384;
    Bytes truncated = MemoryDevice({});
    truncated.resize(60);
    struct Case
    {
        const char* name;
        Bytes table;
        const char* sizes;
        const char* total;
        const char* kept;
    };
    // The number in the warning counts intact structures of any type: two modules and the end
    // structure make 3 in the first case, and the single good module makes 1 in the second.
    const Case cases[] = {
        {"one stray byte after the end structure", [&] {
             Bytes t = Table({MemoryDevice({}), MemoryDevice(big)});
             t.push_back(17);
             return t;
         }(),
         "8192, 16384",
         "2", "S: WARN: SMBIOS table damaged after structure 3, the structures before it are used"},
        {"a cut module after a good one", [&] {
             Bytes t = MemoryDevice(big);
             t.insert(t.end(), truncated.begin(), truncated.end());
             return t;
         }(),
         "16384", "1", "S: WARN: SMBIOS table damaged after structure 1, the structures before it are used"},
    };
    for (const auto& c : cases)
    {
        const auto d = Describe(Raw(3, 2, c.table));
        EXPECT_THAT(d.lines, ::testing::Contains(c.kept)) << c.name;
        EXPECT_THAT(d.info, ::testing::Contains(std::pair<std::string, std::string>{"ramSizes", c.sizes}))
            << c.name;
        EXPECT_THAT(d.info, ::testing::Contains(std::pair<std::string, std::string>{"ramModulesTotal", c.total}))
            << c.name;
    }
}

TEST(MemoryDescription, ParserSplitsStructuresAndStrings)
{
    const Bytes table = Table({OtherStructure(1), MemoryDevice({})});
    smbios::parser parser;
    ASSERT_TRUE(parser.Feed(table.data(), table.size()));
    const auto& s = parser.Structures();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].type, 1);
    EXPECT_EQ(s[0].strings, (std::vector<std::string_view>{"x"}));
    EXPECT_EQ(s[1].type, 17);
    EXPECT_EQ(s[1].Word(0x0C), 8192);
    EXPECT_EQ(s[1].Byte(200), 0); // outside the formatted area
    EXPECT_EQ(s[2].type, 127);
    EXPECT_TRUE(s[2].strings.empty());
    // String numbers start at 1, so 2 is the part number, trimmed. Both 0 and 3, one past the last
    // string, give "na".
    EXPECT_EQ(StructureString(s[1].strings, 2), "M378A1K43EB2-CWE");
    EXPECT_EQ(StructureString(s[1].strings, 0), "na");
    EXPECT_EQ(StructureString(s[1].strings, 3), "na");
    EXPECT_EQ(NameOrHex(MemoryTypeNames, 0x22), "DDR5");
    // Codes without a name come out as upper-case hex without prefix or padding, which is why 0 is
    // "0" and not "00".
    EXPECT_EQ(NameOrHex(FormFactorNames, 0x25), "25");
    EXPECT_EQ(NameOrHex(FormFactorNames, 0xAB), "AB");
    EXPECT_EQ(ByteToHex(0), "0");

    // Feeding again replaces everything.
    ASSERT_TRUE(parser.Feed(table.data(), 7));
    EXPECT_EQ(parser.Structures().size(), 1u);
}
