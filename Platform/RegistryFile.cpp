/*
 * Keeps each registry key as a text file under one root folder, one line per value: name, decimal
 * type and hex bytes, split by tabs. Open turns the key's path into a file name and parses that
 * file into a map, and reads are answered from the map without going back to the disk. Setting a
 * value rewrites the whole file first and then updates the map. SetRoot affects only keys opened
 * after it, because a key holds its own full file path.
 */
#include "Platform/Registry.h"

#include "Platform/AtomicFile.h"
#include "Platform/HexDigit.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Registry
{
namespace
{
std::filesystem::path& RootSetting()
{
    static std::filesystem::path root;
    return root;
}

std::filesystem::path HomeFolder()
{
    // The password database names the home of the user the program runs as.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The call can return 0 with no entry found, so `found` is tested too. pw_dir points into
    // `buffer`; returning it as a path copies the text before the buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/tmp";
}

[[noreturn]] void ThrowSystem(int code, const char* what)
{
    throw std::system_error(code, std::system_category(), what);
}
} // namespace

void SetRoot(std::filesystem::path root) { RootSetting() = std::move(root); }

std::filesystem::path Root()
{
    // The default is worked out on first use and then kept; setting an empty root brings it back.
    if (RootSetting().empty()) RootSetting() = HomeFolder() / ".config" / "QRX";
    return RootSetting();
}

std::map<std::string, Value> ParseKeyFile(std::string_view text)
{
    std::map<std::string, Value> values;
    while (!text.empty())
    {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t tab1 = line.find('\t');
        // Without a first tab the search must not run: npos + 1 wraps to 0 and would start again
        // at the line's beginning.
        const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos || tab1 == 0) continue;
        const std::string_view typeText = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view hex = line.substr(tab2 + 1);
        // Nine digits at most keep the type below 2^32 (999999999 fits). Empty hex passes and
        // gives a value with no bytes.
        if (typeText.empty() || typeText.size() > 9 || hex.size() % 2) continue;
        Value value;
        value.type = 0;
        bool good = true;
        for (char c : typeText)
        {
            if (c < '0' || c > '9') good = false;
            value.type = value.type * 10 + static_cast<std::uint32_t>(c - '0');
        }
        for (std::size_t i = 0; good && i < hex.size(); i += 2)
        {
            const int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
            if (high < 0 || low < 0) good = false;
            else value.bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        // A malformed line is dropped without spoiling the rest; when a name occurs twice, the
        // later good line wins.
        if (good) values[std::string(line.substr(0, tab1))] = std::move(value);
    }
    return values;
}

// The inverse of ParseKeyFile: name "A", type 1 and bytes 0x41 0x00 become "A", tab, "1", tab,
// "4100". Names go in unescaped, which is why SetValue refuses tabs and line breaks.
std::string FormatKeyFile(const std::map<std::string, Value>& values)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    for (const auto& [name, value] : values)
    {
        out += name + "\t" + std::to_string(value.type) + "\t";
        for (std::uint8_t b : value.bytes)
        {
            out += Digits[b >> 4];
            out += Digits[b & 15];
        }
        out += "\n";
    }
    return out;
}

RegistryKey::RegistryKey(std::filesystem::path file, bool writable) : m_file(std::move(file)), m_writable(writable) {}

RegistryKey RegistryKey::Open(const std::string& path, std::uint32_t access)
{
    if (path.empty()) throw std::invalid_argument("Specified path to registry key cannot be empty");
    std::string fileName = path;
    // Keys lie flat in the root folder: "A\B" becomes "A-B.reg", so no subfolders are needed.
    for (char& c : fileName)
        if (c == '\\' || c == '/') c = '-';
    const std::filesystem::path root = Root();
    // Either of the bits 0x2 and 0x4 makes the key writable; only then is the root folder created.
    RegistryKey key(root / (fileName + ".reg"), (access & 0x6) != 0);

    if (key.m_writable)
    {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) ThrowSystem(ec.value(), "RegOpenKeyEx() failed");
        ::chmod(root.c_str(), 0700);
    }

    // A file that does not exist is no error: the key opens with no values.
    std::ifstream in(key.m_file, std::ios::binary);
    if (in)
    {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) ThrowSystem(EIO, "RegOpenKeyEx() failed");
        key.m_values = ParseKeyFile(text);
    }
    else if (errno != ENOENT)
    {
        ThrowSystem(errno, "RegOpenKeyEx() failed");
    }
    return key;
}

bool RegistryKey::HasValue(const std::string& name) const { return m_values.count(name) != 0; }

std::u16string RegistryKey::GetStringValue(const std::string& name) const
{
    const auto it = m_values.find(name);
    if (it == m_values.end()) ThrowSystem(ENOENT, "RegGetValue() failed");
    const Value& value = it->second;
    if (value.type != TypeString && value.type != TypeExpandString)
        throw std::runtime_error("Wrong registry value type " + std::to_string(value.type) + " for string value.");
    std::u16string text;
    // Units are stored low byte first, so 0x41 0x00 gives 0x0041. An odd last byte is ignored, and
    // the text ends at the first zero unit or at the end of the data.
    for (std::size_t i = 0; i + 1 < value.bytes.size(); i += 2)
    {
        const char16_t unit = static_cast<char16_t>(value.bytes[i] | (value.bytes[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

void RegistryKey::SetStringValue(const std::string& name, const std::u16string& text)
{
    Value value;
    value.type = TypeString;
    for (char16_t unit : text)
    {
        value.bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
        value.bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    value.bytes.push_back(0);
    value.bytes.push_back(0);
    SetValue(name, std::move(value));
}

void RegistryKey::SetValue(const std::string& name, Value value)
{
    if (!m_writable) ThrowSystem(EACCES, "RegSetValueEx() failed");
    if (name.empty() || name.find_first_of("\t\n\r") != std::string::npos)
        ThrowSystem(EINVAL, "RegSetValueEx() failed");
    // The change is made on a copy, so a failed write throws with m_values still as it was.
    std::map<std::string, Value> values = m_values;
    values[name] = std::move(value);
    if (!WriteFileAtomically(m_file, FormatKeyFile(values), 0600)) ThrowSystem(errno ? errno : EIO, "RegSetValueEx() failed");
    m_values = std::move(values);
}
} // namespace Registry
