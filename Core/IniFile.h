// Tarvoset's settings file, "User/settings.ini": an INI file read once at start into an
// IniStructure, changed in memory and written back with a merge that keeps the user's
// layout (comments, blank lines, order, the letters of keys, a byte-order mark).
//
//     IniFile file("User/settings.ini");
//     IniStructure settings;
//     file.Read(settings);                 // false: no file, settings unchanged
//     settings["tarvoset"]["is"] = "great";
//     file.Write(settings);                // new file, or a merge into the old one
//
// Section and key names are trimmed and lower-cased on the way in; values are kept as
// given. Lines end in CR LF. A write goes to a temporary file in the same folder that
// is renamed over the old one (mode 0600), so a crash never leaves half a file. A file
// that exists but cannot be read whole is never overwritten, and its content is never
// half-applied: the read either adds all of it or nothing.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Keys in insertion order with an index from key to position.
class IniSection
{
public:
    // The value of the key (trimmed, lower-cased), appended empty when new.
    std::string& operator[](std::string key);
    bool Has(std::string key) const;
    const std::vector<std::pair<std::string, std::string>>& Entries() const { return m_entries; }
    // Nullptr when the key (already trimmed and lower-cased) is absent.
    const std::string* Find(const std::string& normalisedKey) const;

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
    std::unordered_map<std::string, std::size_t> m_index;
};

// Sections in insertion order with an index from name to position.
class IniStructure
{
public:
    IniSection& operator[](std::string name);
    bool Has(std::string name) const;
    // Drops the section with that name, if any.
    void Remove(std::string name);
    void Clear();
    const std::vector<std::pair<std::string, IniSection>>& Sections() const { return m_sections; }
    const IniSection* Find(const std::string& normalisedName) const;

private:
    std::vector<std::pair<std::string, IniSection>> m_sections;
    std::unordered_map<std::string, std::size_t> m_index;
};

enum class IniLineKind
{
    None,
    Comment,
    Section,
    KeyValue,
    Unrecognised,
};

struct IniLine
{
    IniLineKind kind = IniLineKind::None;
    std::string name;  // section name
    std::string key;   // key of a key-value line, "\=" unescaped
    std::string value; // value of a key-value line, trimmed
};

IniLine ParseIniLine(std::string line);

// Trims the six whitespace characters " \t\n\r\f\v" at both ends; lower-cases A-Z only.
std::string IniTrim(std::string_view text);
std::string IniLower(std::string text);

// The text-level halves of reading and writing, apart from the file.
struct IniText
{
    bool byteOrderMark = false;
    std::vector<std::string> rawLines; // the lines a merge keeps
};
// Adds the content to the structure; returns the lines a merge keeps.
IniText ParseIniText(std::string_view content, IniStructure& structure);
// A new file's bytes for the structure.
std::string GenerateIniText(const IniStructure& structure);
// The merged file's bytes: `content` is the existing file, `structure` what to write.
std::string MergeIniText(std::string_view content, const IniStructure& structure);

class IniFile
{
public:
    explicit IniFile(std::filesystem::path path) : m_path(std::move(path)) {}

    const std::filesystem::path& Path() const { return m_path; }
    // Adds the file's content to the structure. False when the file cannot be opened,
    // or cannot be read whole (logged; the structure is then unchanged).
    bool Read(IniStructure& structure) const;
    // Writes the structure, generating the file when none exists and merging otherwise.
    // False when nothing was written.
    bool Write(const IniStructure& structure) const;
    // False without doing anything when the path is empty, else Write.
    bool SaveSettingsFile(const IniStructure& structure) const;

private:
    std::filesystem::path m_path;
};
