/*
 * Turns the raw table into a list of structures, each owning copies of its bytes and strings.
 * ReadSmbiosTable reads the version and the structures independently, so either can be present
 * without the other. ParseSmbiosStructures finds each structure's start only from the end of the
 * one before, which is why it stops at the first that doesn't add up. Byte, Word and Dword then
 * answer from the stored bytes, with nullopt for a field the structure is too short to hold.
 */
#include "Platform/SmbiosStructures.h"

#include "Platform/SafeText.h"
#include "Platform/TextUtils.h"
#include "Platform/LinuxFiles.h"

std::optional<std::uint8_t> SmbiosStructure::Byte(std::size_t offset) const
{
    if (offset + 1 > formatted.size()) return std::nullopt;
    return formatted[offset];
}

std::optional<std::uint16_t> SmbiosStructure::Word(std::size_t offset) const
{
    // Both bytes must lie inside: with 6 bytes, offset 4 is the last that works and 5 gives
    // nullopt.
    if (offset + 2 > formatted.size()) return std::nullopt;
    return static_cast<std::uint16_t>(formatted[offset] | formatted[offset + 1] << 8);
}

std::optional<std::uint32_t> SmbiosStructure::Dword(std::size_t offset) const
{
    if (offset + 4 > formatted.size()) return std::nullopt;
    std::uint32_t value = 0;
    // Goes from the highest byte down, so 78 56 34 12 reads as 0x12345678.
    for (int i = 3; i >= 0; --i)
        value = value << 8 | formatted[offset + static_cast<std::size_t>(i)];
    return value;
}

std::string SmbiosStructure::String(std::optional<std::uint8_t> index) const
{
    // Accepting a missing index lets the result of Byte be passed straight in, without a check in
    // between.
    if (!index || *index == 0 || *index > strings.size()) return {};
    return TrimCopy(strings[*index - 1u]);
}

std::vector<SmbiosStructure> ParseSmbiosStructures(std::string_view bytes)
{
    std::vector<SmbiosStructure> structures;
    std::size_t at = 0;
    while (at + 4 <= bytes.size())
    {
        // The cast keeps lengths of 0x80 and above positive where char is signed.
        const auto length = static_cast<std::uint8_t>(bytes[at + 1]);
        // A length under 4 couldn't even cover the type, length and handle bytes.
        if (length < 4 || at + length > bytes.size()) break;
        SmbiosStructure s;
        s.type = static_cast<std::uint8_t>(bytes[at]);
        s.handle = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at + 2]) |
                                              static_cast<std::uint8_t>(bytes[at + 3]) << 8);
        s.formatted.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        // The string set follows: NUL-terminated strings, ended by one more NUL (two
        // NULs at once when the structure has no strings).
        std::size_t p = at + length;
        bool terminated = false;
        // Without this case the loop below would take the first NUL as the end of an empty string
        // and store it as string 1.
        if (p + 1 < bytes.size() && bytes[p] == '\0' && bytes[p + 1] == '\0')
        {
            p += 2;
            terminated = true;
        }
        while (!terminated && p < bytes.size())
        {
            const std::size_t end = bytes.find('\0', p);
            if (end == std::string_view::npos) break;
            // Firmware strings are meant to be ASCII; some hold stray bytes ("\xff"
            // for an unset maker) that no JSON reader would take.
            s.strings.push_back(ValidUtf8(bytes.substr(p, end - p)));
            // For "AB", NUL, "C", NUL, NUL with p at 0, p moves to 3, then 5, finds the closing
            // NUL there and ends at 6, where the next structure starts.
            p = end + 1;
            if (p < bytes.size() && bytes[p] == '\0')
            {
                ++p;
                terminated = true;
            }
        }
        // A structure whose string set never closes is dropped; those before it are kept.
        if (!terminated) break;
        // Type 127 marks the end of the table. It is stored like the others, but bytes after it
        // are not parsed.
        const bool end = s.type == 127;
        structures.push_back(std::move(s));
        if (end) break;
        at = p;
    }
    return structures;
}

SmbiosTable ReadSmbiosTable(const std::filesystem::path& sysRoot)
{
    SmbiosTable table;
    const std::filesystem::path folder = sysRoot / "firmware/dmi/tables";
    if (const auto entry = LinuxFiles::ReadFile(folder / "smbios_entry_point", 4096))
    {
        // "_SM_" (32-bit entry point): version at bytes 6 and 7; "_SM3_": 7 and 8.
        if (entry->size() >= 8 && entry->starts_with("_SM_"))
        {
            table.majorVersion = static_cast<std::uint8_t>((*entry)[6]);
            table.minorVersion = static_cast<std::uint8_t>((*entry)[7]);
        }
        else if (entry->size() >= 9 && entry->starts_with("_SM3_"))
        {
            table.majorVersion = static_cast<std::uint8_t>((*entry)[7]);
            table.minorVersion = static_cast<std::uint8_t>((*entry)[8]);
        }
    }
    if (const auto bytes = LinuxFiles::ReadFile(folder / "DMI", 4u << 20))
        table.structures = ParseSmbiosStructures(*bytes);
    return table;
}
