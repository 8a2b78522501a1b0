// The per-user registry key that keeps the client token, as a typed key/value file.
//
//     Registry::RegistryKey key = Registry::RegistryKey::Open("SOFTWARE\\QRX", Registry::KeyRead);
//     if (key.HasValue("gct")) std::u16string text = key.GetStringValue("gct");
//
// A key path such as "SOFTWARE\QRX" below the current user becomes the file
// "<root>/SOFTWARE-QRX.reg" (root: "~/.config/QRX", folder mode 0700, file mode 0600).
// Each value keeps its name, its type (1 text, 2 expandable text, 4 32-bit number) and
// its bytes exactly as stored (texts as UTF-16 with their terminating NUL). A change
// rewrites the file through a temporary file and a rename. Failures throw the errors
// the callers know: std::system_error with "RegOpenKeyEx() failed",
// "RegSetValueEx() failed", "RegQueryValueEx() failed" or "RegGetValue() failed",
// std::runtime_error "Wrong registry value type N for string value.".
//
// Not thread-safe; two processes writing the same key are not coordinated (the last
// writer wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Registry
{
inline constexpr std::uint32_t TypeString = 1;
inline constexpr std::uint32_t TypeExpandString = 2;
inline constexpr std::uint32_t TypeDword = 4;

inline constexpr std::uint32_t KeyRead = 0x20019;
inline constexpr std::uint32_t KeyReadWrite = 0x2001F;

// The folder that holds the user's keys. Defaults to "~/.config/QRX" of the user
// running the program; tests point it elsewhere.
void SetRoot(std::filesystem::path root);
std::filesystem::path Root();

struct Value
{
    std::uint32_t type = TypeString;
    std::vector<std::uint8_t> bytes;
};

// The text-level halves of the key file: its lines "name<TAB>type<TAB>hex bytes".
// Lines that do not parse are skipped.
std::map<std::string, Value> ParseKeyFile(std::string_view text);
std::string FormatKeyFile(const std::map<std::string, Value>& values);

class RegistryKey
{
public:
    // Opens the key; its folder is made when write access is asked for. A key never
    // written reads as one without values.
    static RegistryKey Open(const std::string& path, std::uint32_t access);

    bool HasValue(const std::string& name) const;
    // A text or expandable text value up to its first NUL (not expanded).
    std::u16string GetStringValue(const std::string& name) const;
    void SetStringValue(const std::string& name, const std::u16string& text);
    void SetValue(const std::string& name, Value value);

    const std::filesystem::path& File() const { return m_file; }

private:
    RegistryKey(std::filesystem::path file, bool writable);
    std::filesystem::path m_file;
    bool m_writable = false;
    std::map<std::string, Value> m_values;
};
} // namespace Registry
