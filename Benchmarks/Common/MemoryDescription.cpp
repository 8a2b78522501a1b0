/*
 * Turns the firmware's raw SMBIOS table into text entries about the memory modules.
 * ReadRamConfiguration checks header and version, lets the parser split the table into structures,
 * gathers one list per field from those of type 17 and writes the lists to the reply. The
 * structures only view the parser's own copy of the table, so they must not be used after the
 * parser is gone or fed again. A table that cannot be used leads to a console line and leaves the
 * reply untouched.
 */
#include "Benchmarks/Common/MemoryDescription.h"

#include "Core/SafeText.h"
#include "Core/TextUtils.h"
#include "Platform/Smbios.h"

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>

namespace smbios
{
std::uint8_t Structure::Byte(std::size_t offset) const
{
    // Shorter structures lack the later fields, which therefore read as 0.
    return offset < formatted.size() ? formatted[offset] : 0;
}

std::uint16_t Structure::Word(std::size_t offset) const
{
    // Low byte first: the bytes 00 20 (hexadecimal) give 0x2000, which is 8192.
    return static_cast<std::uint16_t>(Byte(offset) | (Byte(offset + 1) << 8));
}

bool parser::Feed(const std::uint8_t* bytes, std::size_t size)
{
    // The old structures point into the old table bytes, so they are dropped before those are
    // replaced.
    m_structures.clear();
    m_table.assign(bytes, bytes + size);
    const std::uint8_t* table = m_table.data();

    std::size_t pos = 0;
    while (pos < size)
    {
        if (size - pos < 2) return false;
        Structure s;
        s.type = table[pos];
        s.length = table[pos + 1];
        // Compared with the bytes left, not with a sum. A length of 0 still cannot stall the walk,
        // since the string set takes at least two bytes.
        if (s.length > size - pos) return false;
        s.formatted = {table + pos, s.length};

        std::size_t next = pos + s.length;
        if (next >= size) return false; // no room for the string set
        // A structure without strings ends in two zero bytes, so there is no first string to read.
        if (table[next] == 0)
        {
            if (size - next < 2) return false;
            next += 2;
        }
        else
        {
            // Each string ends at a zero byte and an empty one closes the set: "A", 0, "BC", 0, 0
            // gives two strings and moves on by 6 bytes.
            for (;;)
            {
                if (next >= size) return false;
                const void* end = std::memchr(table + next, 0, size - next);
                if (end == nullptr) return false;
                const std::size_t stringLength = static_cast<const std::uint8_t*>(end) - (table + next);
                const std::string_view text(reinterpret_cast<const char*>(table + next), stringLength);
                next += stringLength + 1;
                if (text.empty()) break;
                s.strings.push_back(text);
            }
        }
        // Added only once its string set is complete, so a false return leaves whole structures
        // only.
        m_structures.push_back(std::move(s));
        pos = next;
    }
    return true;
}
} // namespace smbios

const std::map<int, std::string_view> FormFactorNames = {
    {0x01, "Other"},  {0x02, "Unknown"}, {0x03, "SIMM"},         {0x04, "SIP"},
    {0x05, "Chip"},   {0x06, "DIP"},     {0x07, "ZIP"},          {0x08, "Proprietary Card"},
    {0x09, "DIMM"},   {0x0A, "TSOP"},    {0x0B, "Row of chips"}, {0x0C, "RIMM"},
    {0x0D, "SODIMM"}, {0x0E, "SRIMM"},   {0x0F, "FB-DIMM"},      {0x10, "Die"},
    {0x11, "CAMM"},
};

const std::map<int, std::string_view> MemoryTypeNames = {
    {0x01, "Other"},        {0x02, "Unknown"},      {0x03, "DRAM"},         {0x04, "EDRAM"},
    {0x05, "VRAM"},         {0x06, "SRAM"},         {0x07, "RAM"},          {0x08, "ROM"},
    {0x09, "FLASH"},        {0x0A, "EEPROM"},       {0x0B, "FEPROM"},       {0x0C, "EPROM"},
    {0x0D, "CDRAM"},        {0x0E, "3DRAM"},        {0x0F, "SDRAM"},        {0x10, "SGRAM"},
    {0x11, "RDRAM"},        {0x12, "DDR"},          {0x13, "DDR2"},         {0x14, "DDR2 FB-DIMM"},
    {0x15, "15h Reserved"}, {0x16, "16h Reserved"}, {0x17, "17h Reserved"}, {0x18, "DDR3"},
    {0x19, "FBD2"},         {0x1A, "DDR4"},         {0x1B, "LPDDR"},        {0x1C, "LPDDR2"},
    {0x1D, "LPDDR3"},       {0x1E, "LPDDR4"},       {0x1F, "LNV"},          {0x20, "HBM"},
    {0x21, "HBM2"},         {0x22, "DDR5"},         {0x23, "LPDDR5"},       {0x24, "HBM3"},
};

std::string ByteToHex(std::uint8_t value)
{
    std::ostringstream text;
    // Without the cast the stream would write the byte as a character. There is no padding: 0x0A
    // gives "A".
    text << std::uppercase << std::hex << static_cast<int>(value);
    return text.str();
}

std::string NameOrHex(const std::map<int, std::string_view>& names, int code)
{
    if (const auto it = names.find(code); it != names.end()) return std::string(it->second);
    return ByteToHex(static_cast<std::uint8_t>(code));
}

std::string StructureString(const std::vector<std::string_view>& strings, std::uint8_t number)
{
    if (number == 0 || number > strings.size()) return "na";
    // Firmware fills unset strings with 0xFF bytes: the reply must stay readable JSON.
    return ValidUtf8(TrimCopy(strings[number - 1]));
}

namespace
{
std::string FloatText(float value)
{
    std::ostringstream text;
    // Keeps the decimal point whatever the global locale is.
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// Module version by the length of its Memory Device structure (0: not processed).
float ModuleVersion(std::uint8_t length)
{
    // Tested from the longest down, so 28 to 33 give 2.6 and 21 to 26 give 2.1. The one caller has
    // already skipped lengths below 21.
    if (length >= 40) return 2.8f;
    if (length >= 34) return 2.7f;
    if (length >= 28) return 2.6f;
    if (length == 27) return 2.3f;
    if (length >= 21) return 2.1f;
    return 0;
}

template <typename T> bool AllEqual(const std::vector<T>& list)
{
    // Looks for two unequal neighbours; a list with no or one element counts as equal.
    return std::adjacent_find(list.begin(), list.end(), std::not_equal_to<T>()) == list.end();
}

std::string Text(int value)
{
    return std::to_string(value);
}

std::string Text(const std::string& value)
{
    return value;
}

template <typename T> std::string JoinList(const std::vector<T>& list, bool firstOnly)
{
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        if (i > 0) text += ", ";
        text += Text(list[i]);
        if (firstOnly) break;
    }
    return text;
}

constexpr std::string_view UnableLine = "B: ERROR: Unable to determine RAM configuration";
} // namespace

void ReadRamConfiguration(nlohmann::json& reply, BenchConsole& console,
                          const std::function<std::vector<std::uint8_t>()>& readRawTable)
{
    console.Line("C: INFO: Checking RAM configuration");
    const std::vector<std::uint8_t> raw = readRawTable ? readRawTable() : ReadRawSmbiosTable();
    // Must come before the header bytes are read and before the header size is subtracted, which
    // would wrap for a shorter table.
    if (raw.size() < RawSmbiosHeaderSize)
    {
        console.Line(UnableLine);
        return;
    }

    // "3" "." "10" reads as 3.1, as the version always has been read.
    float version = 0;
    {
        std::istringstream in(std::to_string(raw[1]) + "." + std::to_string(raw[2]));
        in.imbue(std::locale::classic());
        in >> version;
    }
    // The float suffix matters: 2.1f lies just below the double 2.1, so a double limit would turn
    // version 2.1 away.
    if (version < 2.1f)
    {
        console.Line("B: WARN: Unable to process RAM configuration " + FloatText(version));
        return;
    }
    console.Line("S: DEBUG: master smbios version: " + FloatText(version));

    // Little-endian. The top byte is widened to unsigned first, because shifting it by 24 as an
    // int could reach the sign bit.
    const std::uint32_t length = raw[4] | (raw[5] << 8) | (raw[6] << 16) | (std::uint32_t{raw[7]} << 24);
    smbios::parser parser;
    if (length > raw.size() - RawSmbiosHeaderSize)
    {
        console.Line(UnableLine);
        return;
    }
    if (!parser.Feed(raw.data() + RawSmbiosHeaderSize, length))
    {
        // Firmware that leaves damaged bytes after good structures still describes
        // the modules before them, as the walk over the whole table would.
        if (parser.Structures().empty())
        {
            console.Line(UnableLine);
            return;
        }
        console.Line("S: WARN: SMBIOS table damaged after structure " +
                     std::to_string(parser.Structures().size()) + ", the structures before it are used");
    }

    std::vector<int> sizes;
    std::vector<std::string> formFactors;
    std::vector<std::string> types;
    std::vector<int> speeds;
    std::vector<std::string> models;
    std::vector<int> clocks;
    int modules = 0;
    long long totalMb = 0;
    for (const auto& s : parser.Structures())
    {
        if (s.type != 17) continue;
        // 21 bytes cover the size, form factor and type read below. A shorter structure is not
        // counted as a module at all.
        if (s.length < 21)
        {
            console.Line("B: WARN: Unable to process RAM module " + ByteToHex(s.length));
            continue;
        }
        const float moduleVersion = ModuleVersion(s.length);
        if (moduleVersion != version)
            console.Line("S: WARN: different memory module specific smbios version: " +
                         FloatText(moduleVersion));
        // Counted before the size test, so empty slots are part of ramModulesTotal but not of
        // ramModulesUsed.
        ++modules;
        const int size = s.Word(0x0C);
        if (size == 0) continue;
        totalMb += size;
        sizes.push_back(size);
        formFactors.push_back(NameOrHex(FormFactorNames, s.Byte(0x0E)));
        types.push_back(NameOrHex(MemoryTypeNames, s.Byte(0x12)));
        // The part number's string index at 0x1A is the 27th byte. Modules with shorter structures
        // add nothing here, so the lists may differ in length and must not be matched by position.
        if (s.length >= 27)
        {
            speeds.push_back(s.Word(0x15));
            models.push_back(TrimCopy(StructureString(s.strings, s.Byte(0x17)) + " " +
                                      StructureString(s.strings, s.Byte(0x1A))));
        }
        if (s.length >= 34) clocks.push_back(s.Word(0x20));
    }

    // The map is sorted by key, which fixes the order of the entries in the reply.
    std::map<std::string, std::string> entries;
    entries["familyGroup"] = "Memory Kit";
    // One differing field makes every list appear in full: two modules of 8192 with different
    // speeds give "8192, 8192", two identical ones just "8192". With no modules all lists are
    // empty and this is true.
    const bool same = AllEqual(sizes) && AllEqual(formFactors) && AllEqual(types) && AllEqual(speeds) &&
                      AllEqual(models) && AllEqual(clocks);
    const auto put = [&](const char* key, const auto& list)
    {
        // A field that no module supplied gets no entry, rather than an empty one.
        if (!list.empty()) entries[key] = JoinList(list, same);
    };
    put("ramSizes", sizes);
    put("ramFormFactors", formFactors);
    put("ramTypes", types);
    put("ramSpeeds", speeds);
    put("phyModel", models);
    put("ramConfClocks", clocks);
    entries["ramModulesUsed"] = std::to_string(sizes.size());
    entries["ramModulesTotal"] = std::to_string(modules);
    entries["ramSMBTotalGB"] = StreamNumber(static_cast<double>(totalMb) / 1024);
    entries["ramSticksAllSame"] = same ? "true" : "false";
    for (const auto& [key, value] : entries)
        AppendReplyEntry(reply, "componentInfo", key, value);
}
