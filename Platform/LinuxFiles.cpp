/*
 * Turns small text files, folders and links of the system into strings, numbers, lists and maps.
 * ReadFile does the raw reading, and ReadAttribute, ReadEnvFile and ReadUdevProperties build on
 * it, with ReadNumber going through ReadAttribute. Parsing is kept apart from reading, so the
 * parsers also work on text that comes from elsewhere. No state is kept between calls, so they can
 * be made in any order. Malformed lines and list pieces are skipped rather than reported.
 */
#include "Platform/LinuxFiles.h"

#include "Platform/HexDigit.h"
#include "Platform/SafeText.h"
#include "Platform/TextUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace LinuxFiles
{
std::optional<std::string> ReadFile(const fs::path& path, std::size_t limit)
{
    // Plain read(2): sysfs attributes report a size of 4096 whatever they hold, so
    // the stream length cannot be trusted.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    // A regular file is read into one allocation of its size: growing a large text
    // step by step costs more in page faults than the reading does.
    struct stat info
    {
    };
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        text.reserve(std::min(limit, static_cast<std::size_t>(info.st_size)) + 1);
    // Reading goes on until end of file or `limit`; text beyond the limit is cut off without an
    // error, so a result of exactly `limit` bytes may be incomplete.
    char buffer[8192];
    while (text.size() < limit)
    {
        // Asking for no more than what is left keeps the text from growing past `limit`. One read
        // may return less than asked, hence the loop.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        // A failure halfway discards what was read so far, so a caller never takes a partial text
        // for the whole file.
        if (n < 0)
        {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string ReadAttribute(const fs::path& path)
{
    auto text = ReadFile(path, 64u << 10);
    // A missing file and an empty one look the same to the caller; ReadFile tells them apart.
    if (!text) return {};
    Trim(*text);
    // Attributes copied from firmware and devices (DMI, model names) end up in JSON.
    return ValidUtf8(*text);
}

std::optional<std::uint64_t> ReadNumber(const fs::path& path, int base)
{
    std::string text = ReadAttribute(path);
    std::string_view digits = text;
    // std::from_chars accepts no "0x" prefix, so it has to go first: "0x0320" is parsed as "0320"
    // and gives 800.
    if (base == 16 && (digits.starts_with("0x") || digits.starts_with("0X"))) digits.remove_prefix(2);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The digits must reach the end of the text, so "12 MB" gives nothing rather than 12. A minus
    // sign and a value beyond 64 bits are refused too.
    if (error != std::errc() || digits.empty() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::map<std::string, std::string> ReadEnvFile(const fs::path& path)
{
    const auto text = ReadFile(path, 1u << 20);
    return text ? ParseEnvText(*text) : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> ParseEnvText(std::string_view text)
{
    std::map<std::string, std::string> values;
    for (std::string line : SplitText(text, "\n"))
    {
        Trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The first "=" splits the line, so the value may contain more of them. A line with no key
        // before it is skipped.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = TrimCopy(std::string_view(line).substr(0, eq));
        std::string_view raw = std::string_view(line).substr(eq + 1);
        std::string value;
        // The size check keeps a lone quote character from counting as both the opening and the
        // closing quote.
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
        {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i)
            {
                // The backslash is dropped and the next character taken as it stands, so \" gives
                // a quote and \n gives the letter n. A backslash at the very end is kept.
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        }
        else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'')
        {
            value = std::string(raw.substr(1, raw.size() - 2));
        }
        else
        {
            value = std::string(raw);
        }
        // When a key occurs twice, the last line wins.
        values[key] = ValidUtf8(value);
    }
    return values;
}

std::map<std::string, std::string> ReadUdevProperties(const fs::path& path)
{
    const auto text = ReadFile(path, 1u << 20);
    return text ? ParseUdevProperties(*text) : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> ParseUdevProperties(std::string_view text)
{
    std::map<std::string, std::string> values;
    for (const std::string& line : SplitText(text, "\n"))
    {
        if (!line.starts_with("E:")) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The "E:" prefix puts the "=" at position 2 or later, so `eq - 2` cannot wrap around.
        // Values are stored undecoded, with any "\x20" still in them; DecodeUdevText resolves
        // those.
        values[line.substr(2, eq - 2)] = line.substr(eq + 1);
    }
    return values;
}

std::string DecodeUdevText(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // An incomplete escape, or one without two hex digits, is copied literally. "\x20" gives 2
        // * 16 + 0 = 32, a space.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexDigit(text[i + 2]) >= 0 &&
            HexDigit(text[i + 3]) >= 0)
        {
            out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
            i += 3;
        }
        else
        {
            out += text[i];
        }
    }
    // A "\xNN" escape may decode to a byte that is no UTF-8 on its own.
    return ValidUtf8(out);
}

std::vector<int> ParseCpuList(std::string_view text)
{
    std::vector<int> cpus;
    for (const std::string& piece : SplitText(TrimCopy(text), ","))
    {
        const std::size_t dash = piece.find('-');
        int first = 0;
        int last = 0;
        // Without a dash, `dash` is npos and substr takes the whole piece, so "8" becomes the
        // range 8 to 8.
        const std::string_view a = std::string_view(piece).substr(0, dash);
        if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc()) continue;
        last = first;
        if (dash != std::string::npos)
        {
            const std::string_view b = std::string_view(piece).substr(dash + 1);
            if (std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc()) continue;
        }
        // A malformed range must not make us loop over billions of numbers.
        if (first < 0 || last < first || last - first > 65536) continue;
        for (int cpu = first; cpu <= last; ++cpu)
            cpus.push_back(cpu);
    }
    return cpus;
}

std::string DecodeMountPath(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // The first digit stops at 3 because "\377" is 255, the largest byte. "\040" gives 0 * 64
        // + 4 * 8 + 0 = 32, a space. Decoded bytes are not scanned again, so a decoded backslash
        // cannot start a new escape.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7')
        {
            out +=
                static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        }
        else
        {
            out += text[i];
        }
    }
    // Unlike DecodeUdevText, this does not repair invalid UTF-8: a path must keep its exact bytes
    // to name the same folder.
    return out;
}

std::vector<std::string> ListFolder(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep the iterator from throwing. If the listing fails midway, the
    // names found so far are returned.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string LinkTargetName(const fs::path& link)
{
    std::error_code error;
    // Only the link's own text is read, so the target need not exist.
    const fs::path target = fs::read_symlink(link, error);
    if (error) return {};
    return target.filename().string();
}

bool AllDigits(std::string_view text)
{
    // std::all_of is true for an empty range, so emptiness is tested separately.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool NaturalLess(std::string_view a, std::string_view b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size())
    {
        // std::isdigit is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the casts.
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j])))
        {
            std::size_t ie = i;
            std::size_t je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie])))
                ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je])))
                ++je;
            std::string_view da = a.substr(i, ie - i);
            std::string_view db = b.substr(j, je - j);
            // Leading zeros do not change the value, but one digit stays so that "000" still
            // compares as "0".
            while (da.size() > 1 && da[0] == '0')
                da.remove_prefix(1);
            while (db.size() > 1 && db[0] == '0')
                db.remove_prefix(1);
            // Without leading zeros, the longer run is the larger number, and runs of equal length
            // order as text. No conversion is needed, so long runs cannot overflow: in "sda9" and
            // "sda10" the runs have 1 and 2 digits, so "sda9" comes first.
            if (da.size() != db.size()) return da.size() < db.size();
            if (da != db) return da < db;
            i = ie;
            j = je;
        }
        else
        {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // At least one text is used up here, so a prefix sorts first: "sda" before "sda1". Names that
    // differ only in leading zeros, such as "a01" and "a1", rank as equal, and an ordered set
    // using this comparison would keep just one of them.
    return a.size() - i < b.size() - j;
}
} // namespace LinuxFiles
