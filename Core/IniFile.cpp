/*
 * Reads INI text into ordered sections and keys, and turns such a structure back into text.
 * Reading goes from ReadWhole through SplitLines and ParseIniLine into ParseIniText, which fills
 * the structure and collects the raw lines worth keeping. Writing generates plain text when the
 * file does not exist; otherwise MergeIniText parses the old text again and walks its raw lines
 * against the new structure. Both containers pair a vector for the order with a map from
 * normalised name to vector position, and the two must change together.
 */
#include "Core/IniFile.h"

#include "Core/Log.h"
#include "Platform/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{
constexpr std::string_view Whitespace = " \t\n\r\f\v";
constexpr std::string_view ByteOrderMark = "\xEF\xBB\xBF";

std::string Normalise(std::string name) { return IniLower(IniTrim(name)); }

// The search resumes behind the inserted text, so a replacement that contains the search text, as
// "\=" contains "=", is not matched again. An empty `from` would match for ever and must not be
// passed.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string KeyLine(const std::string& key, const std::string& value)
{
    // Escaping keeps the separator findable: key "a=b" with value "1" becomes "a\=b=1". The value
    // needs no escape, since the first unescaped sign ends the key.
    std::string escaped = key;
    ReplaceAll(escaped, "=", "\\=");
    return escaped + "=" + IniTrim(value);
}

// Where the value of a raw key-value line starts: the first non-whitespace character
// after the first "=" that is not part of "\=", or the line's end when none follows.
std::size_t ValueStart(const std::string& raw)
{
    // The mask puts two spaces for the two characters of "\=", so positions in mask and raw line
    // agree. In "Rate = 60" the sign is at 5 and the result is 7, so a merge can keep "Rate = "
    // and swap only the number.
    std::string masked = raw;
    ReplaceAll(masked, "\\=", "  ");
    const std::size_t equals = masked.find('=');
    if (equals == std::string::npos) return raw.size();
    const std::size_t start = raw.find_first_not_of(Whitespace, equals + 1);
    return start == std::string::npos ? raw.size() : start;
}

// Splits at line feeds; carriage returns and NUL bytes vanish wherever they are.
std::vector<std::string> SplitLines(std::string_view content)
{
    std::vector<std::string> lines;
    if (content.empty()) return lines;
    std::string line;
    for (char c : content)
    {
        if (c == '\n')
        {
            lines.push_back(std::move(line));
            line.clear();
        }
        else if (c != '\r' && c != '\0')
        {
            line.push_back(c);
        }
    }
    // What follows the last line feed is a line too, even when empty: "a\n" gives "a" and "".
    // JoinLines puts breaks only between lines, so this empty entry preserves the final line
    // break.
    lines.push_back(std::move(line));
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (i) out += "\r\n";
        out += lines[i];
    }
    return out;
}

// Reads the whole file; false when it cannot be opened or read to its end.
bool ReadWhole(const std::filesystem::path& path, std::string& content, bool& opened)
{
    std::ifstream in(path, std::ios::binary);
    // Reported apart from the result, so that Read can pass over a missing file silently and log
    // one that opened but failed.
    opened = static_cast<bool>(in);
    if (!opened) return false;
    try
    {
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    catch (const std::exception&)
    {
        return false; // a read error part-way (a folder, an I/O error)
    }
    return !in.bad();
}
} // namespace

std::string IniTrim(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(Whitespace);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(Whitespace);
    return std::string(text.substr(first, last - first + 1));
}

std::string IniLower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The reference points into the vector and holds only until a new key is appended, which may move
// the entries.
std::string& IniSection::operator[](std::string key)
{
    key = Normalise(std::move(key));
    if (auto it = m_index.find(key); it != m_index.end()) return m_entries[it->second].second;
    // The size before the append is the new entry's position. The map copies the key here because
    // the next line moves it away.
    m_index.emplace(key, m_entries.size());
    m_entries.emplace_back(std::move(key), std::string());
    return m_entries.back().second;
}

bool IniSection::Has(std::string key) const { return m_index.count(Normalise(std::move(key))) != 0; }

const std::string* IniSection::Find(const std::string& normalisedKey) const
{
    auto it = m_index.find(normalisedKey);
    return it == m_index.end() ? nullptr : &m_entries[it->second].second;
}

IniSection& IniStructure::operator[](std::string name)
{
    name = Normalise(std::move(name));
    if (auto it = m_index.find(name); it != m_index.end()) return m_sections[it->second].second;
    m_index.emplace(name, m_sections.size());
    m_sections.emplace_back(std::move(name), IniSection());
    return m_sections.back().second;
}

bool IniStructure::Has(std::string name) const { return m_index.count(Normalise(std::move(name))) != 0; }

void IniStructure::Remove(std::string name)
{
    name = Normalise(std::move(name));
    auto it = m_index.find(name);
    if (it == m_index.end()) return;
    m_sections.erase(m_sections.begin() + static_cast<std::ptrdiff_t>(it->second));
    // Erasing shifts the later sections down by one, which makes their stored positions stale, so
    // the map is rebuilt from the vector.
    m_index.clear();
    for (std::size_t i = 0; i < m_sections.size(); ++i) m_index.emplace(m_sections[i].first, i);
}

void IniStructure::Clear()
{
    m_sections.clear();
    m_index.clear();
}

const IniSection* IniStructure::Find(const std::string& normalisedName) const
{
    auto it = m_index.find(normalisedName);
    return it == m_index.end() ? nullptr : &m_sections[it->second].second;
}

// A semicolon starts a comment only at the front of a line or after a section head: in "x=1 ;
// note" the value is "1 ; note". Name and key keep their letter case here; the callers lower it.
IniLine ParseIniLine(std::string line)
{
    IniLine result;
    line = IniTrim(line);
    if (line.empty()) return result;
    if (line[0] == ';')
    {
        result.kind = IniLineKind::Comment;
        return result;
    }
    if (line[0] == '[')
    {
        // Cuts a trailing comment before looking for the last bracket, so "[a] ; see [b]" gives
        // "a". A line such as "[a;b]" loses its bracket to the cut and falls through to the
        // key-value test.
        std::string head = line.substr(0, line.find(';'));
        const std::size_t close = head.rfind(']');
        if (close != std::string::npos && close > 0)
        {
            result.kind = IniLineKind::Section;
            result.name = IniTrim(std::string_view(head).substr(1, close - 1));
            return result;
        }
    }
    // For "a\=b = c" the mask reads "a  b = c" and the sign is at 5; the key part "a\=b" is
    // unescaped to "a=b" and the value is "c".
    std::string masked = line;
    ReplaceAll(masked, "\\=", "  ");
    const std::size_t equals = masked.find('=');
    if (equals == std::string::npos)
    {
        result.kind = IniLineKind::Unrecognised;
        return result;
    }
    result.kind = IniLineKind::KeyValue;
    result.key = IniTrim(std::string_view(line).substr(0, equals));
    ReplaceAll(result.key, "\\=", "=");
    result.value = IniTrim(std::string_view(line).substr(equals + 1));
    return result;
}

IniText ParseIniText(std::string_view content, IniStructure& structure)
{
    IniText text;
    // Left in place, the mark would stand before the first bracket and hide a section head on the
    // first line.
    if (content.size() > 2 && content.substr(0, 3) == ByteOrderMark)
    {
        text.byteOrderMark = true;
        content.remove_prefix(3);
    }
    std::string current;
    bool sectionSeen = false;
    for (std::string& raw : SplitLines(content))
    {
        const IniLine line = ParseIniLine(raw);
        switch (line.kind)
        {
        case IniLineKind::Section:
            current = line.name;
            // The bare lookup creates the section, so one without keys is still known and a merge
            // does not append it as new.
            structure[current];
            sectionSeen = true;
            break;
        case IniLineKind::KeyValue:
            // This `continue`, like the one for unrecognised lines, acts on the loop and skips the
            // append below, so a merge drops such lines from the file.
            if (!sectionSeen) continue;
            // A key given twice keeps its first position and takes the last value.
            structure[current][line.key] = line.value;
            break;
        case IniLineKind::Unrecognised:
            continue;
        default:
            break;
        }
        text.rawLines.push_back(std::move(raw));
    }
    return text;
}

std::string GenerateIniText(const IniStructure& structure)
{
    std::string out;
    bool first = true;
    for (const auto& [name, section] : structure.Sections())
    {
        if (!first) out += "\r\n";
        first = false;
        out += "[" + name + "]";
        for (const auto& [key, value] : section.Entries())
            out += "\r\n" + KeyLine(key, value);
    }
    return out;
}

// With the old lines "[a]", "x=1", "", "; note" and a structure where a holds x=2 and y=3, the
// output is "[a]", "x=2", "y=3", "", "; note". Keys and sections that the structure lacks lose
// their lines, while comments inside a dropped section stay.
std::string MergeIniText(std::string_view content, const IniStructure& structure)
{
    IniStructure old;
    const IniText text = ParseIniText(content, old);
    const std::vector<std::string>& lines = text.rawLines;

    std::vector<std::string> output;
    std::string current;
    bool inSection = false, skipSection = false, dropNextBlank = false, addPending = false;
    // Counts the output lines up to the section's head or its latest kept key. Used as an index it
    // is the place right below, so added keys go ahead of trailing blanks and comments.
    std::size_t lastKeyLine = 0;

    auto addMissingKeys = [&] {
        const IniSection* now = structure.Find(current);
        const IniSection* before = old.Find(current);
        // The file may end with a comment inside a dropped section; `current` is then absent from
        // the structure and there is nothing to add.
        if (!now || !before) return;
        std::vector<std::string> added;
        for (const auto& [key, value] : now->Entries())
            if (!before->Find(key)) added.push_back(KeyLine(key, value));
        output.insert(output.begin() + static_cast<std::ptrdiff_t>(lastKeyLine), added.begin(), added.end());
    };

    for (std::size_t i = 0; i < lines.size();)
    {
        const std::string& raw = lines[i];
        if (!addPending)
        {
            const IniLine line = ParseIniLine(raw);
            bool skipStep2 = false;
            switch (line.kind)
            {
            case IniLineKind::Section:
                if (inSection)
                {
                    // The next head closes the current section. Missing keys must be inserted
                    // while `current` still names the old one, so the head is only noted here and
                    // handled when the same line comes round again.
                    addPending = true;
                    inSection = false;
                    break;
                }
                current = IniLower(line.name);
                if (structure.Find(current))
                {
                    inSection = true;
                    skipSection = dropNextBlank = false;
                    output.push_back(raw);
                    lastKeyLine = output.size();
                }
                else
                {
                    // The head, the key lines and the first empty line after them are left out, so
                    // the gap that followed the section goes with it.
                    skipSection = dropNextBlank = true;
                    skipStep2 = true;
                }
                break;
            case IniLineKind::KeyValue:
            {
                if (skipSection)
                {
                    skipStep2 = true;
                    break;
                }
                const IniSection* now = structure.Find(current);
                const std::string* value = now ? now->Find(IniLower(line.key)) : nullptr;
                if (value)
                {
                    if (line.value == *value)
                        output.push_back(raw);
                    else
                        output.push_back(raw.substr(0, ValueStart(raw)) + IniTrim(*value));
                    lastKeyLine = output.size();
                }
                break;
            }
            default:
                if (dropNextBlank && raw.empty())
                    dropNextBlank = false;
                else
                    output.push_back(raw);
                break;
            }
            if (skipStep2)
            {
                ++i;
                continue;
            }
        }
        // The last line counts as well, since no further head comes to close the last section.
        if (addPending || i + 1 == lines.size())
        {
            addMissingKeys();
            if (addPending)
            {
                addPending = false;
                continue; // line i again
            }
        }
        ++i;
    }

    for (const auto& [name, section] : structure.Sections())
    {
        if (old.Find(name)) continue;
        output.push_back("[" + name + "]");
        for (const auto& [key, value] : section.Entries())
            output.push_back(KeyLine(key, value));
    }

    std::string out = text.byteOrderMark ? std::string(ByteOrderMark) : std::string();
    return out + JoinLines(output);
}

bool IniFile::Read(IniStructure& structure) const
{
    std::string content;
    bool opened = false;
    if (!ReadWhole(m_path, content, opened))
    {
        if (opened) LogLine("E: Settings file {} unreadable, using defaults", m_path.string());
        return false;
    }
    // Values from the file replace those of equal keys already in the structure; its other keys
    // stay.
    ParseIniText(content, structure);
    return true;
}

bool IniFile::Write(const IniStructure& structure) const
{
    std::string bytes;
    std::error_code ec;
    if (!std::filesystem::exists(m_path, ec))
    {
        bytes = GenerateIniText(structure);
    }
    else
    {
        std::string content;
        bool opened = false;
        // Merging with partial content would lose the lines that were not read, so this returns
        // before anything is written.
        if (!ReadWhole(m_path, content, opened)) return false;
        bytes = MergeIniText(content, structure);
    }
    std::string error;
    if (!WriteFileAtomically(m_path, bytes, 0600, &error))
    {
        LogLine("W: Settings file {} not written: {}", m_path.string(), error);
        return false;
    }
    return true;
}

bool IniFile::SaveSettingsFile(const IniStructure& structure) const
{
    if (m_path.empty()) return false;
    return Write(structure);
}
